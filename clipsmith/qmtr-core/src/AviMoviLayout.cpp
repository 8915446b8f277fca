// Placement of the kept chunks in a repaired AVI's movi list.
#include "AviMoviLayout.h"

#include "RiffFourCc.h"

AviMoviLayout::AviMoviLayout(int64_t firstChunk) : first_(firstChunk), next_(firstChunk) {}

AviMoviLayout::Placement AviMoviLayout::Place(const AviChunkList::Chunk& chunk)
{
    if (chunk.position != runEnd_) {
        runStart_ = chunk.position;
        runPlaced_ = false;
    }
    Placement placement;
    if (!runPlaced_ && chunk.position - runStart_ >= kAlignedRunBytes) {
        runPlaced_ = true;
        placement.aligning = true;
        // Already in place; or an odd distance, which no RIFF chunk makes up: the run stays where it falls.
        const int64_t fill = bytes::PageCongruentFill(next_, chunk.position, kFillerHeaderBytes);
        if ((chunk.position - next_) % bytes::kCopyPageBytes != 0 && fill % 2 == 0)
            placement.filler = fill;
    }
    placement.at = next_ + placement.filler;
    const int64_t padded = int64_t{chunk.size} + (chunk.size & 1);
    next_ = placement.at + 8 + padded;
    const bool odd = (chunk.size & 1) != 0;
    // An odd chunk without its padding byte ends the file: the writer adds the byte, and a new run begins.
    runEnd_ = odd && !chunk.padInSource ? -1 : chunk.position + 8 + padded;
    return placement;
}

std::vector<uint8_t> AviMoviLayout::Filler(int64_t bytes)
{
    std::vector<uint8_t> chunk(static_cast<size_t>(bytes), 0);
    bytes::WriteLe32(chunk.data(), riff::kJunk);
    bytes::WriteLe32(chunk.data() + 4, static_cast<uint32_t>(bytes - kFillerHeaderBytes));
    return chunk;
}
