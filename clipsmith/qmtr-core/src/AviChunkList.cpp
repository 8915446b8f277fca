// Chunk list of the AVI repairer, spilled to a temporary file beyond its budget.
#include "AviChunkList.h"

#include <algorithm>

namespace {

// Chunks read back from the temporary file at a time.
constexpr uint64_t kReadBlockChunks = uint64_t{1} << 14;
constexpr uint64_t kPadBit = uint64_t{1} << 63;
constexpr uint64_t kKeyFrameBit = uint64_t{1} << 62;
constexpr uint64_t kSizeFromIndexBit = uint64_t{1} << 61;
constexpr uint64_t kFlagBits = kPadBit | kKeyFrameBit | kSizeFromIndexBit;

}  // namespace

AviChunkList::Record AviChunkList::Pack(const Chunk& chunk)
{
    return {static_cast<uint64_t>(chunk.position) | (chunk.padInSource ? kPadBit : 0) |
                (chunk.keyFrame ? kKeyFrameBit : 0) | (chunk.sizeFromIndex ? kSizeFromIndexBit : 0),
            chunk.id, chunk.size};
}

AviChunkList::Chunk AviChunkList::Unpack(const Record& record)
{
    const uint64_t flags = record.positionAndFlags;
    return {static_cast<int64_t>(flags & ~kFlagBits), record.id, record.size, (flags & kPadBit) != 0,
            (flags & kKeyFrameBit) != 0, (flags & kSizeFromIndexBit) != 0};
}

AviChunkList::AviChunkList(size_t memoryBudget) : memoryBudget_(std::max<size_t>(memoryBudget, 1)) {}

void AviChunkList::Clear()
{
    memory_.clear();
    memory_.shrink_to_fit();
    spill_.reset();
    spilled_ = 0;
}

bool AviChunkList::Append(const Chunk& chunk)
{
    if (memory_.size() >= memoryBudget_ && !Spill())
        return false;
    // Taken whole once: growing it step by step would copy it and touch fresh memory at every step.
    if (memory_.capacity() < memoryBudget_)
        memory_.reserve(memoryBudget_);
    memory_.push_back(Pack(chunk));
    return true;
}

bool AviChunkList::Spill()
{
    if (!spill_)
        spill_.reset(std::tmpfile());
    if (!spill_ || std::fseek(spill_.get(), 0, SEEK_END) != 0)
        return false;
    if (std::fwrite(memory_.data(), sizeof(Record), memory_.size(), spill_.get()) != memory_.size())
        return false;
    spilled_ += memory_.size();
    memory_.clear();
    return true;
}

bool AviChunkList::ForEach(const std::function<bool(const Chunk&)>& visit)
{
    if (spilled_ > 0) {
        if (!spill_ || std::fflush(spill_.get()) != 0)
            return false;
        std::vector<Record> block(std::min<uint64_t>(kReadBlockChunks, spilled_));
        for (uint64_t done = 0; done < spilled_;) {
            const size_t want = static_cast<size_t>(std::min<uint64_t>(block.size(), spilled_ - done));
            // Placed before every block: a visit may walk the list itself.
            if (std::fseek(spill_.get(), static_cast<long>(done * sizeof(Record)), SEEK_SET) != 0 ||
                std::fread(block.data(), sizeof(Record), want, spill_.get()) != want)
                return false;
            for (size_t i = 0; i < want; ++i)
                if (!visit(Unpack(block[i])))
                    return false;
            done += want;
        }
    }
    for (const auto& record : memory_)
        if (!visit(Unpack(record)))
            return false;
    return true;
}
