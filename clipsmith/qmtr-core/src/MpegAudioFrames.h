// MPEG audio frame headers (ISO/IEC 11172-3 2.4.2.3, 13818-3), so that the
// MPEG repairer can cut a sound stream at whole frames where packets were lost.
#pragma once

#include <cstddef>
#include <cstdint>

namespace mpeg_audio {

constexpr size_t kHeaderSize = 4;

// Length in bytes of the frame whose header is at bytes (Layer I, II or III
// of MPEG-1, MPEG-2 or MPEG-2.5), or 0 when the four bytes are no usable
// header (no sync word, a reserved field, free-format bit rate).
int32_t FrameLength(const uint8_t* header);

// Whether two headers belong to one stream: same version, layer and sample rate.
bool SameStream(const uint8_t* first, const uint8_t* second);

}  // namespace mpeg_audio
