// A picture that starts a run of samples copied from the damaged file can
// carry a filler SEI (the H.264 / H.265 filler payload message, bytes that
// decoders discard) that moves the run to the same place within a page of the
// output as it has in the input: the system copies such a run page by page,
// much faster than one that straddles pages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "VideoParameterSets.h"

namespace mp4engine {

// The unit of the system's file cache.
constexpr int64_t kPageBytes = 4096;

// The access unit of length-prefixed NAL units that lies at inputOffset of the
// input, to be written at outputOffset of the output, with the filler SEI NAL
// unit that puts its end (and the samples that follow it in the input) at the
// same place within a page in both files: before its first slice, after any
// delimiter, parameter sets and SEI. Empty when its end is there already, or
// its NAL units do not add up to its size.
std::vector<uint8_t> PagePaddedUnit(VideoCodec codec, int lengthSize, const uint8_t* unit, size_t size,
                                    int64_t outputOffset, int64_t inputOffset);

}  // namespace mp4engine
