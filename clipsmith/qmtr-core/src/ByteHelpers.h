// Byte-order helpers that every container parser and writer of the library
// shares: four-character codes, little- and big-endian fields read and written
// one at a time (never a struct cast onto bytes), and the size of one copy step.
#pragma once

#include <cstddef>
#include <cstdint>

namespace bytes {

// Bytes moved between two looks at the pause and stop flags while an output is
// written, and the largest buffer a copy through user memory uses.
inline constexpr int64_t kCopyChunkBytes = int64_t{1} << 20;

// The kernel copies a range fastest when it starts at the same place within a
// memory page in the input and in the output: each output page then comes
// from one input page instead of being pieced together from two (a GB copies
// in about 70 % of the time).
inline constexpr int64_t kCopyPageBytes = 4096;

// Filler bytes to write before a range copied from inputOffset so that it
// lands at the same place within a page as it lies in the input: at least
// minimum (a filler element's own header), less than minimum + one page.
constexpr int64_t PageCongruentFill(int64_t outputOffset, int64_t inputOffset, int64_t minimum = 0)
{
    const int64_t shortfall = ((inputOffset - outputOffset - minimum) % kCopyPageBytes + kCopyPageBytes) %
                              kCopyPageBytes;
    return minimum + shortfall;
}

// Whether fill bytes of filler are worth writing before a copied stretch of
// stretch bytes: a page-congruent copy saves about 70 ms per GB, so the
// stretch must be a few MiB long, and the filler stays small beside it (at
// most 1/256 of the stretch and 64 KiB), so padding grows a file by < 0.4 %.
inline constexpr int64_t kFillWorthStretchBytes = int64_t{4} << 20;
inline constexpr int64_t kFillLimitBytes = int64_t{64} << 10;
constexpr bool FillPays(int64_t fill, int64_t stretch)
{
    return fill <= kFillLimitBytes && stretch >= kFillWorthStretchBytes && stretch >= 256 * fill;
}

// A four-character code as the little-endian word that RIFF stores
// ("RIFF" -> 0x46464952): compare it with ReadLe32 of the file's bytes.
constexpr uint32_t FourCcLe(const char (&text)[5])
{
    return static_cast<uint32_t>(static_cast<uint8_t>(text[0])) |
           static_cast<uint32_t>(static_cast<uint8_t>(text[1])) << 8 |
           static_cast<uint32_t>(static_cast<uint8_t>(text[2])) << 16 |
           static_cast<uint32_t>(static_cast<uint8_t>(text[3])) << 24;
}

// The same code as a big-endian word ("ftyp" -> 0x66747970): compare it with ReadBe32.
constexpr uint32_t FourCcBe(const char (&text)[5])
{
    return static_cast<uint32_t>(static_cast<uint8_t>(text[0])) << 24 |
           static_cast<uint32_t>(static_cast<uint8_t>(text[1])) << 16 |
           static_cast<uint32_t>(static_cast<uint8_t>(text[2])) << 8 |
           static_cast<uint32_t>(static_cast<uint8_t>(text[3]));
}

constexpr uint16_t ReadLe16(const uint8_t* at)
{
    return static_cast<uint16_t>(at[0] | at[1] << 8);
}

constexpr uint32_t ReadLe24(const uint8_t* at)
{
    return uint32_t{at[0]} | uint32_t{at[1]} << 8 | uint32_t{at[2]} << 16;
}

constexpr uint32_t ReadLe32(const uint8_t* at)
{
    return uint32_t{at[0]} | uint32_t{at[1]} << 8 | uint32_t{at[2]} << 16 | uint32_t{at[3]} << 24;
}

constexpr uint64_t ReadLe64(const uint8_t* at)
{
    return uint64_t{ReadLe32(at)} | uint64_t{ReadLe32(at + 4)} << 32;
}

constexpr uint16_t ReadBe16(const uint8_t* at)
{
    return static_cast<uint16_t>(at[0] << 8 | at[1]);
}

constexpr uint32_t ReadBe24(const uint8_t* at)
{
    return uint32_t{at[0]} << 16 | uint32_t{at[1]} << 8 | uint32_t{at[2]};
}

constexpr uint32_t ReadBe32(const uint8_t* at)
{
    return uint32_t{at[0]} << 24 | uint32_t{at[1]} << 16 | uint32_t{at[2]} << 8 | uint32_t{at[3]};
}

constexpr uint64_t ReadBe64(const uint8_t* at)
{
    return uint64_t{ReadBe32(at)} << 32 | uint64_t{ReadBe32(at + 4)};
}

// Writers store the low bytes of value; each returns the byte after the field.
constexpr uint8_t* WriteLe16(uint8_t* at, uint16_t value)
{
    for (int i = 0; i < 2; ++i)
        at[i] = static_cast<uint8_t>(value >> (8 * i));
    return at + 2;
}

constexpr uint8_t* WriteLe32(uint8_t* at, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        at[i] = static_cast<uint8_t>(value >> (8 * i));
    return at + 4;
}

constexpr uint8_t* WriteLe64(uint8_t* at, uint64_t value)
{
    for (int i = 0; i < 8; ++i)
        at[i] = static_cast<uint8_t>(value >> (8 * i));
    return at + 8;
}

constexpr uint8_t* WriteBe16(uint8_t* at, uint16_t value)
{
    for (int i = 0; i < 2; ++i)
        at[i] = static_cast<uint8_t>(value >> (8 * (1 - i)));
    return at + 2;
}

constexpr uint8_t* WriteBe24(uint8_t* at, uint32_t value)
{
    for (int i = 0; i < 3; ++i)
        at[i] = static_cast<uint8_t>(value >> (8 * (2 - i)));
    return at + 3;
}

constexpr uint8_t* WriteBe32(uint8_t* at, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        at[i] = static_cast<uint8_t>(value >> (8 * (3 - i)));
    return at + 4;
}

constexpr uint8_t* WriteBe64(uint8_t* at, uint64_t value)
{
    for (int i = 0; i < 8; ++i)
        at[i] = static_cast<uint8_t>(value >> (8 * (7 - i)));
    return at + 8;
}

}  // namespace bytes
