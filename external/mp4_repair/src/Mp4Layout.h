// Where an MP4/MOV file keeps its index (moov) and its media data (mdat):
// found by walking the top-level boxes from the start and, when the start is
// damaged, by searching the file for the index box.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/file_io.h"

namespace mp4engine {

struct BoxRange {
    int64_t offset = -1;  // of the box header
    int64_t size = 0;     // header included
    int64_t headerSize = 0;
    bool Found() const { return offset >= 0; }
    int64_t End() const { return offset + size; }
    int64_t PayloadOffset() const { return offset + headerSize; }
};

// Bytes that stand in for damaged bytes when the file is read through its own
// index: a box header that makes a reader skip the damage, or the lost header
// of the index box itself.
struct BytePatch {
    int64_t offset = 0;
    std::vector<uint8_t> bytes;
};

struct Mp4Layout {
    int64_t fileSize = 0;
    bool sawMp4Box = false;  // ftyp, moov or mdat seen at a box boundary
    BoxRange moov;           // a whole, well-formed index box, wherever it lies
    // A whole index box of the top-level walk whose children do not chain
    // (a track box that runs past it, for one): libavformat may still read it.
    BoxRange malformedMoov;
    BoxRange mdat;           // the first media data box of the top-level walk; cut at the end of the file
    // Patches that make the index readable from the start of the file: empty
    // when the top-level boxes chain up to the index.
    std::vector<BytePatch> patches;
};

// Reads the layout with a few small reads, plus one pass over the file when the
// top-level walk breaks before it reaches a well-formed index.
Mp4Layout ReadMp4Layout(platform::ReadOnlyFile& file);

}  // namespace mp4engine
