// Video samples stored as length-prefixed H.264/H.265 NAL units (avcC/hvcC
// form), as the quick repair judges and mends them before it copies them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace mp4engine {

enum class NalCodec { H264, H265 };

// Whether every NAL unit length of a sample fits the sample (a few trailing
// bytes shorter than a length prefix are ignored, as decoders do).
bool NalLengthsAddUp(const uint8_t* data, size_t size, int lengthSize);

// What mending a sample whose NAL lengths do not add up came to.
struct MendedSample {
    bool mended = false;         // bytes holds the sample with its units chained again
    bool keyPicture = false;     // it holds an IDR (H.264) or IRAP (H.265) slice
    std::vector<uint8_t> bytes;  // the mended sample
};

// Mends the length prefixes that damage zeroed: such a unit runs to the
// first later offset from which the remaining units chain to the sample's
// end; it keeps its place with a rebuilt prefix when its own NAL header is
// valid, and is dropped when the damage took that too. Not mended (a prefix
// that is not zero runs past the end, or no slice is left): mended is false.
MendedSample MendZeroedLengthPrefixes(const uint8_t* data, size_t size, int lengthSize, NalCodec codec);

}  // namespace mp4engine
