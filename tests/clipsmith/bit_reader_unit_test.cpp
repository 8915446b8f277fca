// The big-endian bit reader: fields across the 64-bit register edges, skips,
// and what a shortage leaves behind.
#include <gtest/gtest.h>

#include <type_traits>
#include <vector>

#include "BitReader.h"

namespace {

// Bit i of the bytes, most significant bit first.
uint64_t ReferenceBits(const std::vector<uint8_t>& bytes, int64_t first, int32_t count)
{
    // Bit b lives in byte b/8 at shift 7 - b%8, so bit 9 is the second-highest bit of byte 1. Each
    // bit is shifted in from the right, so up to 64 bits fill the result. The caller must keep
    // first + count within bytes.size() * 8.
    uint64_t value = 0;
    for (int64_t bit = first; bit < first + count; ++bit)
        value = (value << 1) | ((bytes[static_cast<size_t>(bit / 8)] >> (7 - bit % 8)) & 1u);
    return value;
}

std::vector<uint8_t> Pattern(size_t size)
{
    std::vector<uint8_t> bytes(size);
    // A fixed seed gives the same bytes on every run. Each byte is bits 16 to 23 of the linear
    // congruential state.
    uint32_t state = 12345;
    for (auto& byte : bytes) {
        state = state * 1103515245u + 12345u;
        byte = static_cast<uint8_t>(state >> 16);
    }
    return bytes;
}

// The build fails if the reader ever becomes copyable.
static_assert(!std::is_copy_constructible_v<util::BitReader>, "the reader's core points back at it");
static_assert(!std::is_copy_assignable_v<util::BitReader>);

TEST(BitReader, SixtyFourBitsAreOneBigEndianNumber)
{
    const std::vector<uint8_t> bytes = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
    util::BitReader reader(bytes.data(), static_cast<int32_t>(bytes.size()));
    // Seeding value with 1 shows that ReadBits overwrites it. Once all 64 bits are consumed, the
    // 1-bit read fails and still stores 0.
    uint64_t value = 1;
    ASSERT_TRUE(reader.ReadBits(64, &value));
    EXPECT_EQ(value, 0x0123456789ABCDEFull);
    value = 1;
    EXPECT_FALSE(reader.ReadBits(1, &value));
    EXPECT_EQ(value, 0u);
}

TEST(BitReader, FieldsSplitInsideBytes)
{
    const std::vector<uint8_t> abcd = {0xAB, 0xCD};
    util::BitReader reader(abcd.data(), 2);
    uint64_t value = 0;
    // Twelve bits take 0xAB and the high nibble of 0xCD, giving 0xABC. The last four bits give
    // 0xD.
    ASSERT_TRUE(reader.ReadBits(12, &value));
    EXPECT_EQ(value, 0xABCu);
    ASSERT_TRUE(reader.ReadBits(4, &value));
    EXPECT_EQ(value, 0xDu);

    const uint8_t ff = 0xFF;
    util::BitReader skipping(&ff, 1);
    // Skipping 3 bits of 0xFF leaves five one-bits, which is 31.
    ASSERT_TRUE(skipping.SkipBits(3));
    ASSERT_TRUE(skipping.ReadBits(5, &value));
    EXPECT_EQ(value, 31u);

    // A zero-width read succeeds and stores 0, even with no bits left.
    EXPECT_TRUE(skipping.ReadBits(0, &value));
    EXPECT_EQ(value, 0u);
}

TEST(BitReader, ReadsAcrossRegisterEdges)
{
    const auto bytes = Pattern(40);
    // Each sequence of widths crosses the 64-bit boundaries of the current and
    // the next register at different places.
    const std::vector<std::vector<int32_t>> sequences = {
        {64, 64, 64, 64, 64},
        {1, 64, 63, 64, 64, 64},
        {7, 13, 57, 64, 3, 60, 1, 64, 50},
        {63, 2, 62, 3, 61, 4, 60, 5},
        {8, 8, 8, 8, 8, 8, 8, 8, 8, 64, 64},
        {33, 33, 33, 33, 33, 33, 33, 33, 33},
    };
    // The 40 bytes hold 320 bits. The widths of each sequence add up to at most 320, for example
    // 1+64+63+64+64+64 reaches exactly 320. A fresh reader starts each sequence at bit 0.
    for (const auto& widths : sequences) {
        util::BitReader reader(bytes.data(), static_cast<int32_t>(bytes.size()));
        int64_t position = 0;
        for (const int32_t width : widths) {
            uint64_t value = 0;
            ASSERT_TRUE(reader.ReadBits(width, &value)) << "width " << width << " at bit " << position;
            ASSERT_EQ(value, ReferenceBits(bytes, position, width)) << "width " << width << " at bit " << position;
            position += width;
        }
    }
}

TEST(BitReader, SkipsWithinAndBeyondTheBufferedBits)
{
    const auto bytes = Pattern(40);
    struct Case {
        int32_t before;  // bits read first, so that the registers hold some
        int64_t skip;
    } cases[] = {{0, 0}, {3, 5}, {4, 60}, {10, 118}, {0, 200}, {5, 207}, {1, 300}};
    for (const auto& c : cases) {
        util::BitReader reader(bytes.data(), static_cast<int32_t>(bytes.size()));
        uint64_t value = 0;
        ASSERT_TRUE(reader.ReadBits(c.before, &value));
        ASSERT_TRUE(reader.SkipBits(c.skip)) << c.before << " + " << c.skip;
        const int64_t position = c.before + c.skip;
        ASSERT_TRUE(reader.ReadBits(11, &value));
        EXPECT_EQ(value, ReferenceBits(bytes, position, 11)) << c.before << " + " << c.skip;
    }
}

TEST(BitReader, ShortageFailsWithZeroAndDropsBufferedBits)
{
    const std::vector<uint8_t> bytes = {0xFF, 0xFF, 0xFF};
    util::BitReader reader(bytes.data(), 3);
    uint64_t value = 0;
    ASSERT_TRUE(reader.ReadBits(4, &value));
    value = 7;
    // After 4 of the 24 bits, the 21-bit request fails and zeroes value. The following 1-bit read
    // also fails, so the 20 remaining bits were dropped rather than kept.
    EXPECT_FALSE(reader.ReadBits(21, &value));  // 20 bits are left
    EXPECT_EQ(value, 0u);
    EXPECT_FALSE(reader.ReadBits(1, &value));

    util::BitReader skipping(bytes.data(), 3);
    // Skipping 25 of 24 bits fails. An exact skip of 24 bits succeeds and leaves nothing to read.
    EXPECT_FALSE(skipping.SkipBits(25));
    util::BitReader exact(bytes.data(), 3);
    EXPECT_TRUE(exact.SkipBits(24));
    EXPECT_FALSE(exact.ReadBits(1, &value));
}

TEST(BitReader, EmptyOrMissingBytesReadNothing)
{
    uint64_t value = 3;
    // A null pointer or a negative size yields a reader with no bits.
    util::BitReader none(nullptr, 10);
    EXPECT_FALSE(none.ReadBits(1, &value));
    EXPECT_EQ(value, 0u);
    const uint8_t byte = 0x80;
    util::BitReader negative(&byte, -1);
    EXPECT_FALSE(negative.ReadBits(1, &value));
    util::BitReader one(&byte, 1);
    // Widths outside 0 to 64 and negative skips fail without consuming anything. The final read
    // still gets the top bit of 0x80, which is 1.
    EXPECT_FALSE(one.ReadBits(65, &value));
    EXPECT_FALSE(one.ReadBits(-1, &value));
    EXPECT_FALSE(one.SkipBits(-1));
    EXPECT_TRUE(one.ReadBits(1, &value));
    EXPECT_EQ(value, 1u);
}

}  // namespace
