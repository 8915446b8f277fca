// The buffered stream reader: loading, stepping and jumping at window edges
// and at the end of the stream, over a byte table and a recording callback.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "StreamBuffer.h"

namespace {

// A stream whose byte at offset i is i % 251, served by a callback that
// records every call and may serve fewer bytes than asked.
class TableStream {
public:
    explicit TableStream(uint64_t size, int32_t servedLimit = -1) : size_(size), servedLimit_(servedLimit) {}

    struct Call {
        uint64_t offset;
        uint64_t length;
    };

    StreamBuffer::StreamReader Reader()
    {
        return [this](uint64_t offset, uint8_t* destination, uint64_t length) {
            calls.push_back({offset, length});
            EXPECT_LT(offset, size_) << "the buffer asked for bytes past the end";
            uint64_t count = std::min(length, offset < size_ ? size_ - offset : 0);
            if (servedLimit_ >= 0)
                count = std::min<uint64_t>(count, static_cast<uint64_t>(servedLimit_));
            for (uint64_t i = 0; i < count; ++i)
                destination[i] = ByteAt(offset + i);
            return static_cast<int32_t>(count);
        };
    }

    static uint8_t ByteAt(uint64_t offset) { return static_cast<uint8_t>(offset % 251); }

    std::vector<Call> calls;

private:
    uint64_t size_;
    int32_t servedLimit_;
};

// The available bytes are the stream's bytes from the offset on.
void ExpectStreamBytes(const StreamBuffer& buffer)
{
    ASSERT_EQ(buffer.DataEnd() - buffer.Data(), buffer.Available());
    for (int32_t i = 0; i < buffer.Available(); ++i)
        ASSERT_EQ(buffer.Data()[i], TableStream::ByteAt(buffer.Offset() + static_cast<uint64_t>(i)))
            << "at offset " << buffer.Offset() + static_cast<uint64_t>(i);
}

TEST(StreamBuffer, NewBufferIsEmptyAndFirstEnsureLoadsOneWindow)
{
    struct Case {
        uint64_t capacity, start, size, expectedLoad;
    } cases[] = {
        {64, 0, 1000, 64},   // a full window
        {64, 980, 1000, 20}, // only what is left of the stream
        {64, 10, 30, 20},
    };
    for (const auto& c : cases) {
        TableStream stream(c.size);
        StreamBuffer buffer(c.capacity, c.start, stream.Reader(), c.size);
        EXPECT_EQ(buffer.Available(), 0);
        EXPECT_EQ(buffer.Offset(), c.start);
        EXPECT_EQ(buffer.ReadIndex(), static_cast<int32_t>(c.capacity));
        EXPECT_TRUE(buffer.Ensure(1));
        ASSERT_EQ(stream.calls.size(), 1u);
        EXPECT_EQ(stream.calls[0].offset, c.start);
        EXPECT_EQ(stream.calls[0].length, c.expectedLoad);
        EXPECT_EQ(buffer.Available(), static_cast<int32_t>(c.expectedLoad));
        EXPECT_EQ(buffer.ReadIndex(), 0);
        ExpectStreamBytes(buffer);
    }
}

TEST(StreamBuffer, EnsureBeyondCapacityFailsEvenInALongStream)
{
    TableStream stream(100000);
    StreamBuffer buffer(64, 0, stream.Reader(), 100000);
    EXPECT_FALSE(buffer.Ensure(65));
    EXPECT_EQ(buffer.Available(), 64);
    EXPECT_TRUE(buffer.Ensure(64));
}

TEST(StreamBuffer, EnsureAtWindowEdgeKeepsUnreadTailAndLoadsOnlyTheFreeRoom)
{
    TableStream stream(1000);
    StreamBuffer buffer(64, 0, stream.Reader(), 1000);
    ASSERT_TRUE(buffer.Ensure(64));
    buffer.Consume(60);
    EXPECT_EQ(buffer.Available(), 4);
    EXPECT_EQ(buffer.ReadIndex(), 60);
    ASSERT_TRUE(buffer.Ensure(10));
    ASSERT_EQ(stream.calls.size(), 2u);
    EXPECT_EQ(stream.calls[1].offset, 64u);  // right behind the four kept bytes
    EXPECT_EQ(stream.calls[1].length, 60u);  // exactly the room made free
    EXPECT_EQ(buffer.ReadIndex(), 0);
    EXPECT_EQ(buffer.Available(), 64);
    EXPECT_EQ(buffer.Offset(), 60u);
    ExpectStreamBytes(buffer);
}

TEST(StreamBuffer, RefillCompactsAndLoadsAsMuchAsFits)
{
    TableStream stream(1000);
    StreamBuffer buffer(64, 0, stream.Reader(), 1000);
    buffer.Refill();
    buffer.Consume(10);
    buffer.Refill();
    EXPECT_EQ(buffer.Available(), 64);
    EXPECT_EQ(buffer.Offset(), 10u);
    ExpectStreamBytes(buffer);
    // Nothing consumed: nothing can be made free, so nothing is read.
    buffer.Refill();
    EXPECT_EQ(stream.calls.size(), 2u);
}

TEST(StreamBuffer, ShortReadMarksTheEndUntilRewind)
{
    TableStream stream(1000, 40);  // serves at most 40 bytes a call
    StreamBuffer buffer(64, 0, stream.Reader(), 1000);
    EXPECT_TRUE(buffer.Ensure(10));
    EXPECT_EQ(buffer.Available(), 40);
    EXPECT_FALSE(buffer.Ensure(50));
    EXPECT_EQ(stream.calls.size(), 1u) << "no further call after a short read";
    buffer.Consume(40);
    EXPECT_FALSE(buffer.Ensure(1));
    EXPECT_EQ(stream.calls.size(), 1u);

    buffer.Rewind();
    EXPECT_EQ(buffer.Offset(), 0u);
    EXPECT_TRUE(buffer.Ensure(1));
    EXPECT_EQ(stream.calls.size(), 2u);
    ExpectStreamBytes(buffer);
}

TEST(StreamBuffer, EndOfStreamGivesWhatIsLeftAndNoMore)
{
    TableStream stream(100);
    StreamBuffer buffer(64, 70, stream.Reader(), 100);
    EXPECT_FALSE(buffer.Ensure(31));
    EXPECT_EQ(buffer.Available(), 30);
    EXPECT_EQ(buffer.Remaining(), 0u);
    ExpectStreamBytes(buffer);
    buffer.Consume(30);
    EXPECT_FALSE(buffer.Ensure(1));
    EXPECT_EQ(buffer.Available(), 0);
    EXPECT_EQ(buffer.Data(), buffer.DataEnd());
    EXPECT_EQ(stream.calls.size(), 1u);
}

TEST(StreamBuffer, RemainingCountsUnloadedBytesAndIsZeroPastTheEnd)
{
    TableStream stream(100);
    StreamBuffer buffer(64, 0, stream.Reader(), 100);
    EXPECT_EQ(buffer.Remaining(), 100u);
    buffer.Ensure(1);
    EXPECT_EQ(buffer.Remaining(), 36u);
    buffer.Seek(150);
    EXPECT_EQ(buffer.Remaining(), 0u);
    EXPECT_FALSE(buffer.Ensure(1));
    EXPECT_EQ(stream.calls.size(), 1u);
}

TEST(StreamBuffer, ConsumeBeyondLoadedBytesSkipsThemUnread)
{
    TableStream stream(1000);
    StreamBuffer buffer(64, 0, stream.Reader(), 1000);
    ASSERT_TRUE(buffer.Ensure(64));
    buffer.Consume(100);  // 36 bytes more than loaded
    EXPECT_EQ(buffer.Offset(), 100u);
    EXPECT_EQ(buffer.Available(), 0);
    ASSERT_TRUE(buffer.Ensure(8));
    EXPECT_EQ(stream.calls.back().offset, 100u);
    ExpectStreamBytes(buffer);

}

TEST(StreamBuffer, UnreadWithinTheWindowOnlyMovesBack)
{
    TableStream stream(1000);
    StreamBuffer buffer(64, 0, stream.Reader(), 1000);
    buffer.Ensure(64);
    buffer.Consume(20);
    buffer.Unread(15);
    EXPECT_EQ(buffer.Offset(), 5u);
    EXPECT_EQ(buffer.ReadIndex(), 5);
    EXPECT_EQ(buffer.Available(), 59);
    EXPECT_EQ(stream.calls.size(), 1u);
    ExpectStreamBytes(buffer);
}

TEST(StreamBuffer, UnreadPastTheLastLoadEmptiesAndReloadsFromTheEarlierOffset)
{
    TableStream stream(1000);
    StreamBuffer buffer(64, 0, stream.Reader(), 1000);
    buffer.Ensure(64);
    buffer.Consume(60);
    buffer.Ensure(10);  // compacts: the read index is back at 0
    buffer.Consume(5);
    buffer.Unread(8);   // three bytes more than consumed since that load
    EXPECT_EQ(buffer.Offset(), 57u);
    EXPECT_EQ(buffer.Available(), 0);
    ASSERT_TRUE(buffer.Ensure(4));
    EXPECT_EQ(stream.calls.back().offset, 57u);
    ExpectStreamBytes(buffer);
}

TEST(StreamBuffer, UnreadAtTheEndClearsTheEnd)
{
    TableStream stream(100);
    StreamBuffer buffer(64, 60, stream.Reader(), 100);
    buffer.Ensure(64);  // the last 40 bytes
    buffer.Consume(40);
    EXPECT_FALSE(buffer.Ensure(1));  // the end is reached
    buffer.Unread(10);
    EXPECT_EQ(buffer.Offset(), 90u);
    EXPECT_EQ(buffer.Available(), 0);
    ASSERT_TRUE(buffer.Ensure(10));
    ExpectStreamBytes(buffer);
}

// Stepping back over bytes that were skipped, never loaded, must not present
// stale buffer contents as stream bytes.
TEST(StreamBuffer, UnreadAfterSkippingUnloadedBytesReloads)
{
    TableStream stream(100);
    StreamBuffer buffer(64, 0, stream.Reader(), 100);
    buffer.Seek(50);
    ASSERT_TRUE(buffer.Ensure(50));  // 50 bytes loaded into a 64-byte window
    buffer.Consume(60);              // 10 bytes past them, still inside the window
    buffer.Unread(45);
    EXPECT_EQ(buffer.Offset(), 65u);
    ASSERT_TRUE(buffer.Ensure(35));
    ExpectStreamBytes(buffer);

    StreamBuffer fresh(64, 100, stream.Reader(), 1000);
    fresh.Unread(10);  // nothing was ever loaded: no zero bytes may appear
    EXPECT_EQ(fresh.Available(), 0);
    EXPECT_EQ(fresh.Offset(), 90u);
    ASSERT_TRUE(fresh.Ensure(10));
    ExpectStreamBytes(fresh);
}

TEST(StreamBuffer, SeekAndRewindStartAfreshAtTheNewStart)
{
    TableStream stream(1000);
    StreamBuffer buffer(64, 0, stream.Reader(), 1000);
    buffer.Ensure(64);
    buffer.Seek(500);
    EXPECT_EQ(buffer.Available(), 0);
    EXPECT_EQ(buffer.Offset(), 500u);
    ASSERT_TRUE(buffer.Ensure(64));
    EXPECT_EQ(stream.calls.back().offset, 500u);
    buffer.Consume(100);
    buffer.Rewind();
    EXPECT_EQ(buffer.Offset(), 500u);
    ASSERT_TRUE(buffer.Ensure(1));
    ExpectStreamBytes(buffer);
}

TEST(StreamBuffer, CallbackThatClaimsTooMuchIsNotBelieved)
{
    const auto liar = [](uint64_t, uint8_t* destination, uint64_t length) {
        std::memset(destination, 7, length);
        return static_cast<int32_t>(length + 1000);
    };
    StreamBuffer buffer(64, 0, liar, 1000);
    EXPECT_TRUE(buffer.Ensure(64));
    EXPECT_EQ(buffer.Available(), 64);
    EXPECT_FALSE(buffer.Ensure(65));

    const auto negative = [](uint64_t, uint8_t*, uint64_t) { return int32_t{-5}; };
    StreamBuffer failing(64, 0, negative, 1000);
    EXPECT_FALSE(failing.Ensure(1));
    EXPECT_EQ(failing.Available(), 0);
}

TEST(StreamBuffer, SequentialParsingReadsEachByteOnce)
{
    TableStream stream(10000);
    StreamBuffer buffer(256, 0, stream.Reader(), 10000);
    uint64_t sum = 0;
    while (buffer.Ensure(7)) {
        for (int i = 0; i < 7; ++i)
            sum += buffer.Data()[i];
        buffer.Consume(7);
    }
    uint64_t read = 0;
    for (const auto& call : stream.calls)
        read += call.length;
    EXPECT_EQ(read, 10000u);
    EXPECT_EQ(buffer.Offset(), 10000u - 10000u % 7);
    EXPECT_GT(sum, 0u);
}

// Loaded shows bytes read already (while they are still the stream's own)
// and bytes not read yet, never bytes that were skipped or dropped.
TEST(StreamBuffer, LoadedShowsOnlyTheStreamsBytesInMemory)
{
    TableStream stream(10000);
    StreamBuffer buffer(100, 0, stream.Reader(), 10000);
    EXPECT_EQ(buffer.Loaded(0, 1), nullptr) << "nothing loaded yet";
    ASSERT_TRUE(buffer.Ensure(100));
    buffer.Consume(40);
    struct Case {
        uint64_t offset, length;
        bool held;
    } cases[] = {
        {0, 100, true}, {0, 40, true}, {30, 20, true}, {40, 60, true}, {99, 1, true},
        {0, 101, false}, {99, 2, false}, {100, 1, false}, {50, 0, false},
    };
    auto check = [&](const char* when) {
        for (const auto& c : cases) {
            const uint8_t* bytes = buffer.Loaded(c.offset, c.length);
            ASSERT_EQ(bytes != nullptr, c.held) << when << ": " << c.offset << "+" << c.length;
            for (uint64_t i = 0; bytes != nullptr && i < c.length; ++i)
                ASSERT_EQ(bytes[i], TableStream::ByteAt(c.offset + i)) << when << " at " << c.offset + i;
        }
    };
    check("after a consume");
    buffer.Unread(30);
    check("after an unread");

    // A refill drops what was read: only the unread bytes and the new ones stay.
    buffer.Consume(50);
    buffer.Refill();
    EXPECT_EQ(buffer.Loaded(59, 1), nullptr);
    ASSERT_NE(buffer.Loaded(60, 100), nullptr);
    EXPECT_EQ(buffer.Loaded(60, 100)[99], TableStream::ByteAt(159));

    // Bytes skipped unread never show, nor what lay in front of them.
    buffer.Consume(500);
    EXPECT_EQ(buffer.Loaded(60, 1), nullptr);
    EXPECT_EQ(buffer.Loaded(560, 1), nullptr);
    ASSERT_TRUE(buffer.Ensure(10));
    ASSERT_NE(buffer.Loaded(560, 10), nullptr);
    EXPECT_EQ(buffer.Loaded(560, 10)[9], TableStream::ByteAt(569));
    buffer.Seek(20);
    EXPECT_EQ(buffer.Loaded(560, 1), nullptr);
}

}  // namespace
