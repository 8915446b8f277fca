// Large buffers: every byte asked for is there, zero until written, and sizes
// the system cannot give are refused rather than handed out short.
#include "platform/large_buffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>

namespace {

TEST(LargeBuffer, HoldsEveryByteAskedForZeroUntilWritten)
{
    for (const size_t size : {size_t{1}, size_t{4096}, (size_t{2} << 20) + 1, size_t{16} << 20}) {
        const auto buffer = platform::LargeBuffer::Allocate(size);
        ASSERT_NE(buffer, nullptr) << size;
        ASSERT_EQ(buffer->Size(), size);
        EXPECT_TRUE(std::all_of(buffer->Data(), buffer->Data() + size, [](uint8_t b) { return b == 0; })) << size;
        std::fill_n(buffer->Data(), size, uint8_t{0xA5});
        EXPECT_EQ(buffer->Data()[size - 1], 0xA5) << size;
    }
}

TEST(LargeBuffer, EmptyOrImpossibleSizesAreRefused)
{
    EXPECT_EQ(platform::LargeBuffer::Allocate(0), nullptr);
    EXPECT_EQ(platform::LargeBuffer::Allocate(SIZE_MAX), nullptr);
    EXPECT_EQ(platform::LargeBuffer::Allocate(SIZE_MAX / 2), nullptr) << "more than any address space holds";
}

}  // namespace
