// Where the kept chunks of one "LIST movi" lie in a repaired AVI. Chunks that
// follow one another in the damaged file form a run, copied in one piece.
// Once a run has gone on for a MiB, a JUNK chunk (RIFF's own padding, which
// every reader passes over) goes in front of its next chunk, sized so that
// the rest of the run lies at its input's place within a memory page: the
// kernel then copies it a whole page at a time. The writers, the indexes and
// the plan of the RIFFs all place the chunks through this one rule.
#pragma once

#include <cstdint>
#include <vector>

#include "AviChunkList.h"
#include "ByteHelpers.h"

class AviMoviLayout {
public:
    // A run shorter than this is copied where it falls; behind it a filler of
    // at most a page costs under half a percent.
    static constexpr int64_t kAlignedRunBytes = int64_t{1} << 20;
    // A filler's header and data; its size is even, so the chunks behind it
    // stay on even offsets.
    static constexpr int64_t kFillerHeaderBytes = 8;
    static constexpr int64_t kMaxFillerBytes = kFillerHeaderBytes + bytes::kCopyPageBytes - 2;

    struct Placement {
        int64_t filler = 0;     // JUNK bytes to write in front of the chunk: 0, or a whole JUNK chunk
        int64_t at = 0;         // output offset of the chunk's header
        bool aligning = false;  // the chunk is where its run's filler goes (0 bytes when it already lies right)
    };

    // firstChunk: output offset where the list's first chunk lands.
    explicit AviMoviLayout(int64_t firstChunk);

    // Places the next kept chunk behind the ones placed before.
    Placement Place(const AviChunkList::Chunk& chunk);
    // Output offset where the first chunk lands, and where the next one would.
    int64_t First() const { return first_; }
    int64_t Next() const { return next_; }

    // A JUNK chunk of exactly this many bytes (even, at least its header).
    static std::vector<uint8_t> Filler(int64_t bytes);

private:
    int64_t first_;
    int64_t next_;
    int64_t runStart_ = 0;  // damaged-file offset of the run's first chunk
    int64_t runEnd_ = -1;   // where the run's next chunk would begin; -1 ends it
    bool runPlaced_ = false;  // the run has had its filler, or been found unable to take one
};
