// The rebuild's scan window over a file whose every byte is known: whatever
// order the scan asks in (stepping over long stretches, byte after byte, across
// what an earlier read left off, keeping a sample whole while the window
// moves), the bytes handed out are the file's; past the end, or once the file
// shrank, it hands out nothing rather than stale memory.
#include "ScanWindow.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "temp_folder.h"

namespace fs = std::filesystem;

namespace {

constexpr size_t kCapacity = 1 << 20;
constexpr int64_t kFileBytes = 6 << 20;

uint8_t ByteAt(int64_t offset)
{
    return static_cast<uint8_t>((offset * 2654435761u) >> 13);
}

// Whether count bytes at bytes are the file's from offset on.
::testing::AssertionResult AreFileBytes(const uint8_t* bytes, int64_t offset, size_t count)
{
    if (bytes == nullptr)
        return ::testing::AssertionFailure() << "no bytes at " << offset;
    for (size_t i = 0; i < count; ++i)
        if (bytes[i] != ByteAt(offset + static_cast<int64_t>(i)))
            return ::testing::AssertionFailure() << "byte " << offset + static_cast<int64_t>(i) << " differs";
    return ::testing::AssertionSuccess();
}

class ScanWindowTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::vector<char> bytes(kFileBytes);
        for (int64_t i = 0; i < kFileBytes; ++i)
            bytes[static_cast<size_t>(i)] = static_cast<char>(ByteAt(i));
        std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        std::error_code error;
        file = platform::ReadOnlyFile::Open(path, error);
        ASSERT_NE(file, nullptr) << error.message();
    }

    testsupport::TempFolder folder;
    fs::path path = folder / "media.bin";
    std::unique_ptr<platform::ReadOnlyFile> file;
};

// One request of a walk through the window.
struct Ask {
    enum Kind { At, Peek, Place } kind;
    int64_t offset;
    size_t count;
    int64_t keepFrom = -1;  // At: bytes held from here on stay in memory
    size_t head = 16;       // Place: bytes read
};

struct Walk {
    const char* name;
    std::vector<Ask> asks;
};

std::vector<Ask> Stepping(int64_t from, int64_t step, size_t count, int times)
{
    std::vector<Ask> asks;
    for (int i = 0; i < times; ++i)
        asks.push_back({Ask::At, from + i * step, count});
    return asks;
}

std::vector<Walk> Walks()
{
    std::vector<Walk> walks;
    // Headers of samples far apart (large pictures): the payloads between are stepped over.
    walks.push_back({"SteppingOverLongStretches", Stepping(10, 150000, 56, 30)});
    // Small samples one after another: reads grow until a thread fills them.
    walks.push_back({"ByteAfterByte", Stepping(3, 997, 64, 3000)});
    // A header read, then the whole sample it starts, which runs past what the first read held.
    walks.push_back({"SampleLongerThanItsFirstRead",
                     {{Ask::At, 500000, 16}, {Ask::At, 500000, 300000}, {Ask::At, 500010, 40}}});
    // A look at a few bytes far ahead, then at the bytes between.
    walks.push_back({"PeekAheadThenBetween",
                     {{Ask::At, 0, 100}, {Ask::Peek, 900000, 56}, {Ask::Peek, 4000000, 56}, {Ask::At, 899990, 80},
                      {Ask::At, 200, 800000}}});
    // A payload placed with its head only, then bytes around and inside it.
    walks.push_back({"PlacedPayloadThenItsNeighbours",
                     {{Ask::At, 100000, 64}, {Ask::Place, 100064, 400000}, {Ask::At, 500064, 4000},
                      {Ask::At, 300000, 10}}});
    // A sample kept whole while the window moves past its capacity, twice.
    walks.push_back({"KeptSampleAcrossMoves",
                     {{Ask::At, 700000, 400064}, {Ask::At, 1100000, 64, 700000}, {Ask::At, 1500000, 100000},
                      {Ask::At, 1600000, 200000, 1500000}, {Ask::Place, 2500000, 900000}, {Ask::At, 2400000, 64}}});
    // Back before the window, as a resync's confirmation may ask.
    walks.push_back({"BackBeforeTheWindow", {{Ask::At, 3000000, 64}, {Ask::At, 100, 5000}, {Ask::At, 3000000, 64}}});
    // Up to the very end, and past it.
    walks.push_back({"AtTheEnd", {{Ask::At, kFileBytes - 100, 1000}, {Ask::Peek, kFileBytes - 1, 56}}});
    return walks;
}

TEST_F(ScanWindowTest, HandsOutTheFilesOwnBytesInAnyOrderOfAsking)
{
    for (const Walk& walk : Walks()) {
        SCOPED_TRACE(walk.name);
        mp4engine::ScanWindow window(*file, kFileBytes, kCapacity);
        for (const Ask& ask : walk.asks) {
            SCOPED_TRACE(ask.offset);
            const size_t wanted = std::min<size_t>(ask.count, static_cast<size_t>(kFileBytes - ask.offset));
            size_t available = 0;
            switch (ask.kind) {
            case Ask::At: {
                const uint8_t* bytes = window.At(ask.offset, ask.count, available, ask.keepFrom);
                ASSERT_GE(available, wanted);
                ASSERT_TRUE(AreFileBytes(bytes, ask.offset, available));
                if (ask.keepFrom >= 0) {
                    const int64_t kept = ask.offset - ask.keepFrom;
                    EXPECT_TRUE(AreFileBytes(bytes - kept, ask.keepFrom, static_cast<size_t>(kept)));
                }
                break;
            }
            case Ask::Peek: {
                std::vector<uint8_t> scratch(ask.count);
                const uint8_t* bytes = window.Peek(ask.offset, ask.count, scratch.data(), available);
                ASSERT_GE(available, wanted);
                ASSERT_TRUE(AreFileBytes(bytes, ask.offset, wanted));
                break;
            }
            case Ask::Place: {
                const uint8_t* bytes = window.Place(ask.offset, ask.count, ask.head);
                ASSERT_TRUE(AreFileBytes(bytes, ask.offset, ask.head));
                // The rest lies in place: asking for it reads it there.
                EXPECT_EQ(window.At(ask.offset, ask.count, available), bytes);
                EXPECT_TRUE(AreFileBytes(bytes, ask.offset, ask.count));
                break;
            }
            }
        }
        size_t available = 0;
        EXPECT_EQ(window.At(kFileBytes, 1, available), nullptr);
        EXPECT_EQ(available, 0u);
    }
}

TEST_F(ScanWindowTest, FileThatShrankEndsTheWindowWhereItsBytesEnd)
{
    constexpr int64_t kShrunk = 2 << 20;
    struct Case {
        const char* name;
        int64_t before;  // read before the file shrinks
        Ask after;
    };
    const Case cases[] = {
        {"StepPastTheNewEnd", 100, {Ask::At, 3000000, 56}},
        {"SampleRunningPastTheNewEnd", kShrunk - 200000, {Ask::At, kShrunk - 100, 5000, kShrunk - 200000}},
        {"PeekPastTheNewEnd", 100, {Ask::Peek, 3000000, 56}},
        {"PlacePastTheNewEnd", 100, {Ask::Place, 3000000, 300000}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        mp4engine::ScanWindow window(*file, kFileBytes, kCapacity);
        size_t available = 0;
        ASSERT_TRUE(AreFileBytes(window.At(c.before, 16, available), c.before, 16));
        fs::resize_file(path, kShrunk);
        std::vector<uint8_t> scratch(c.after.count);
        const uint8_t* bytes = nullptr;
        switch (c.after.kind) {
        case Ask::At: bytes = window.At(c.after.offset, c.after.count, available, c.after.keepFrom); break;
        case Ask::Peek: bytes = window.Peek(c.after.offset, c.after.count, scratch.data(), available); break;
        case Ask::Place: bytes = window.Place(c.after.offset, c.after.count, c.after.head); break;
        }
        if (c.after.offset >= kShrunk) {
            EXPECT_EQ(bytes, nullptr);
        } else {
            EXPECT_LE(c.after.offset + static_cast<int64_t>(available), kShrunk);
            EXPECT_TRUE(AreFileBytes(bytes, c.after.offset, available));
        }
        // Nothing past where reading stopped is handed out afterwards (a
        // peek outside the window reads for itself and leaves it as it was).
        if (c.after.kind != Ask::Peek) {
            EXPECT_LE(window.End(), std::max(kShrunk, c.after.offset));
        }
        EXPECT_EQ(window.At(std::max(kShrunk, c.after.offset), 1, available), nullptr);
    }
}

}  // namespace
