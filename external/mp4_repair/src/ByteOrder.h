// Big-endian fields of ISO BMFF boxes and NAL length prefixes, read one at a
// time from bytes the caller has checked are there.
#pragma once

#include <cstddef>
#include <cstdint>

namespace mp4engine {

constexpr uint32_t ReadBe16(const uint8_t* at)
{
    return uint32_t{at[0]} << 8 | at[1];
}

constexpr uint32_t ReadBe32(const uint8_t* at)
{
    return uint32_t{at[0]} << 24 | uint32_t{at[1]} << 16 | uint32_t{at[2]} << 8 | at[3];
}

constexpr uint64_t ReadBe64(const uint8_t* at)
{
    return uint64_t{ReadBe32(at)} << 32 | ReadBe32(at + 4);
}

// A length prefix of 1, 2, 3 or 4 bytes.
constexpr uint32_t ReadBeN(const uint8_t* at, int bytes)
{
    uint32_t value = 0;
    for (int i = 0; i < bytes; ++i)
        value = value << 8 | at[i];
    return value;
}

// A four-character code as a big-endian word ("moov" -> 0x6D6F6F76).
constexpr uint32_t FourCc(const char (&code)[5])
{
    return uint32_t{static_cast<uint8_t>(code[0])} << 24 | uint32_t{static_cast<uint8_t>(code[1])} << 16 |
           uint32_t{static_cast<uint8_t>(code[2])} << 8 | static_cast<uint8_t>(code[3]);
}

}  // namespace mp4engine
