// MtsAdvanceRepair: learning the packet layout from the sample, finding
// packet runs, what the output holds, and bad input. What every repairer
// promises (output guard, pause and stop, files closed) is in the contract suite.
#include <gtest/gtest.h>

#include "MtsAdvanceRepair.h"
#include "container_units.h"
#include "repairer_unit_support.h"
#include "temp_folder.h"

namespace {

namespace fs = std::filesystem;
using namespace testsupport;
using Bytes = std::vector<uint8_t>;

Bytes Ts188()
{
    return ReadAll(MakeClip(TsMpeg2()));
}

Bytes M2ts192()
{
    return ReadAll(MakeClip(M2tsH264()));
}

// A 188-byte stream with 16 bytes in front of every sync byte.
Bytes With16BytePrefix(const Bytes& ts188)
{
    Bytes out;
    for (size_t at = 0; at + 188 <= ts188.size(); at += 188) {
        out.insert(out.end(), 16, 0x00);
        out.insert(out.end(), ts188.begin() + at, ts188.begin() + at + 188);
    }
    return out;
}

Bytes Slice(const Bytes& bytes, size_t begin, size_t end)
{
    return {bytes.begin() + begin, bytes.begin() + std::min(end, bytes.size())};
}

Bytes Join(std::initializer_list<Bytes> parts)
{
    Bytes joined;
    for (const auto& part : parts)
        joined.insert(joined.end(), part.begin(), part.end());
    return joined;
}

class MtsRepairUnitTest : public ::testing::Test {
protected:
    RepairOutcome Repair(const Bytes& damaged, const Bytes& sample)
    {
        WriteAll(damagedPath, damaged);
        WriteAll(samplePath, sample);
        // The last output is read-only, and an existing read-only file is never written over.
        fs::remove(outputPath);
        return RunRepairer(repairer, damagedPath, samplePath, outputPath);
    }

    TempFolder folder;
    fs::path damagedPath = folder / "broken.m2ts";
    fs::path samplePath = folder / "sample.m2ts";
    fs::path outputPath = folder / "out.m2ts";
    MtsAdvanceRepair repairer;
};

TEST_F(MtsRepairUnitTest, PacketLayoutIsLearnedFromTheSamplesFirstBytes)
{
    struct Case {
        const char* name;
        Bytes sample;
        int32_t packetSize;
        int32_t syncOffset;
    };
    const Case cases[] = {
        {"188-byte packets", Ts188(), 188, 0},
        {"192-byte packets with a time stamp in front", M2ts192(), 192, 4},
        {"204-byte packets with 16 bytes in front", With16BytePrefix(Ts188()), 204, 16},
        {"204-byte packets with parity behind", With204BytePackets(Ts188()), 204, 0},
        {"no pattern: 192-byte packets", ReadAll(MakeClip(FlvFlv1Mp3())), 192, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WriteAll(samplePath, c.sample);
        WriteAll(damagedPath, c.sample);
        repairer.SetVideoPath(Wide(damagedPath), Wide(samplePath));
        repairer.Repair();
        EXPECT_EQ(repairer.PacketSize(), c.packetSize);
        EXPECT_EQ(repairer.SyncOffset(), c.syncOffset);
    }
}

// 204-byte packets most often carry their sync byte first and 16 bytes of
// parity behind: that layout must not be taken for 192-byte packets.
TEST_F(MtsRepairUnitTest, SyncByteAtOffsetZeroIn204BytePacketsIsDetectedAs204)
{
    const Bytes stream = With204BytePackets(Ts188());
    const auto outcome = Repair(stream, stream);
    ASSERT_EQ(outcome.result, 0);
    EXPECT_EQ(repairer.PacketSize(), 204);
    EXPECT_EQ(outcome.bytes, stream);
}

TEST_F(MtsRepairUnitTest, StreamWithPrefixStartingAtZeroKeepsItsFirstPrefix)
{
    const Bytes stream = M2ts192();
    const auto outcome = Repair(stream, stream);
    ASSERT_EQ(outcome.result, 0);
    EXPECT_EQ(outcome.bytes, stream);
}

TEST_F(MtsRepairUnitTest, SyncBytesBeforeTheFirstPrefixCannotStartARun)
{
    // Layout learned as 16 bytes in front of the sync byte; a damaged file
    // whose first sync byte is at 0 loses that first packet only.
    const Bytes sample = With16BytePrefix(Ts188());
    const Bytes damaged = Slice(sample, 16, sample.size());
    const auto outcome = Repair(damaged, sample);
    ASSERT_EQ(outcome.result, 0);
    EXPECT_EQ(outcome.bytes, Slice(damaged, 188, damaged.size()));
}

// Garbage of any length in front of the stream: not one packet (the program
// tables at its start among them) is lost, wherever the first one begins.
TEST_F(MtsRepairUnitTest, GarbageInFrontOfTheFirstPacketKeepsEveryPacket)
{
    const Bytes stream = M2ts192();
    for (const size_t garbage : {size_t{1000}, size_t{1919}, size_t{5000}}) {
        SCOPED_TRACE(garbage);
        const auto outcome = Repair(Join({Garbage(garbage), stream}), stream);
        ASSERT_EQ(outcome.result, 0);
        EXPECT_EQ(outcome.bytes, stream);
    }
}

// A packet whose sync byte is broken goes with its prefix: every packet
// behind it stays on the 192-byte grid.
TEST_F(MtsRepairUnitTest, BrokenPacketLeavesNoStrayPrefixBetweenRuns)
{
    const Bytes stream = M2ts192();
    const size_t broken = 100 * 192;
    Bytes damaged = stream;
    damaged[broken + 4] = 0x00;  // the sync byte of packet 100
    const auto outcome = Repair(damaged, stream);
    ASSERT_EQ(outcome.result, 0);
    EXPECT_EQ(outcome.bytes, Join({Slice(stream, 0, broken), Slice(stream, broken + 192, stream.size())}));
}

TEST_F(MtsRepairUnitTest, ZeroedStretchSplitsTheStreamIntoRunsOfWholePackets)
{
    const Bytes stream = Ts188();
    Bytes damaged = stream;
    std::fill(damaged.begin() + 50000, damaged.begin() + 53000, 0);
    const auto outcome = Repair(damaged, stream);
    ASSERT_EQ(outcome.result, 0);
    // The packet holding offset 50000 keeps its sync byte and stays (its tail zeroed).
    const size_t firstLost = (50000 / 188 + 1) * 188, firstKept = (53000 / 188 + 1) * 188;
    EXPECT_EQ(outcome.bytes, Join({Slice(damaged, 0, firstLost), Slice(damaged, firstKept, damaged.size())}));
}

// A recording that stopped inside a packet ends at the last whole one, and
// leaves out the packets of the picture that the cut tore: the output
// decodes without an error. A file that ends where a packet does keeps all.
TEST_F(MtsRepairUnitTest, FileEndingInsideAPacketEndsAtTheLastWholePicture)
{
    const Bytes stream = M2ts192();
    const size_t whole = 300 * 192;
    for (const size_t cutInto : {size_t{0}, size_t{1}, size_t{5}, size_t{77}, size_t{191}}) {
        SCOPED_TRACE(cutInto);
        const auto outcome = Repair(Slice(stream, 0, whole + cutInto), stream);
        ASSERT_EQ(outcome.result, 0);
        if (cutInto == 0) {
            EXPECT_EQ(outcome.bytes, Slice(stream, 0, whole));
            continue;
        }
        EXPECT_EQ(outcome.bytes.size() % 192, 0u);
        EXPECT_LT(outcome.bytes.size(), whole) << "the torn picture's packets are left out";
        EXPECT_TRUE(Decodes(outputPath)) << DecodeErrors(outputPath);
        // One picture less, which ffprobe counts twice (the program lists the stream again).
        EXPECT_GE(CountFrames(outputPath).video + 2, CountFrames(damagedPath).video);
    }
}

// A file without a chain of sync bytes fails instead of giving an empty output.
TEST_F(MtsRepairUnitTest, NoPacketChainFailsInsteadOfAnEmptyOutput)
{
    EXPECT_EQ(Repair(Garbage(100000), Ts188()).result, -1);
    EXPECT_TRUE(repairer.GetRepairedVideo(Wide(damagedPath), Wide(outputPath), 0).empty());
    EXPECT_FALSE(fs::exists(outputPath));
}

TEST_F(MtsRepairUnitTest, BadInputFailsOrGivesWholePackets)
{
    struct Case {
        const char* name;
        Bytes damaged;
        int32_t expected;
    };
    Bytes fourSyncs(188 * 4 + 100, 0xFF);
    for (size_t at = 0; at < 188 * 4; at += 188)
        fourSyncs[at] = 0x47;
    const Case cases[] = {
        {"one byte", {0x47}, -1},
        {"empty", {}, -1},
        {"four packets only: no confirmed chain", fourSyncs, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Repair(c.damaged, Ts188()).result, c.expected);
        EXPECT_FALSE(fs::exists(outputPath));
    }
}

// Packets that chain but carry nothing that plays (sync bytes only, a stream
// of program tables alone) are found by the scan, and the output is refused.
TEST_F(MtsRepairUnitTest, PacketsWithoutAFrameThatPlaysGiveNoOutput)
{
    const Bytes stream = Ts188();
    Bytes tablesOnly;  // the packets of PID 0 (the program association table)
    for (size_t at = 0; at + 188 <= stream.size(); at += 188)
        if ((stream[at + 1] & 0x1F) == 0 && stream[at + 2] == 0)
            tablesOnly.insert(tablesOnly.end(), stream.begin() + at, stream.begin() + at + 188);
    ASSERT_GE(tablesOnly.size(), 188u * 5);
    for (const Bytes& damaged : {Bytes(3 << 20, 0x47), tablesOnly}) {
        const auto outcome = Repair(damaged, stream);
        EXPECT_EQ(outcome.result, 0) << "the packets chain";
        EXPECT_TRUE(outcome.written.empty());
        EXPECT_FALSE(fs::exists(outputPath));
    }
}

// The recipe's only key frame is its first: a zeroed head takes the video
// with it, and leaves the sound, which the damaged file plays as it is.
TEST_F(MtsRepairUnitTest, HeadZeroedWithTheOnlyKeyFrameKeepsTheSound)
{
    const Bytes stream = M2ts192();
    Bytes damaged = stream;
    std::fill(damaged.begin(), damaged.begin() + static_cast<std::ptrdiff_t>(damaged.size() / 4), 0);
    const auto outcome = Repair(damaged, stream);
    ASSERT_EQ(outcome.result, 0);
    ASSERT_FALSE(outcome.written.empty());
    const auto asIs = CountFrames(damagedPath);
    ASSERT_EQ(asIs.video, 0);
    const auto repaired = CountFrames(outputPath);
    EXPECT_GE(repaired.audio, asIs.audio);
    EXPECT_GT(repaired.audio, 0);
}

TEST_F(MtsRepairUnitTest, UnusableSampleGivesMinusTwoBeforeAnyProgress)
{
    std::vector<int32_t> progress;
    repairer.SetProgressCallback([&progress](int32_t percent) { progress.push_back(percent); });
    WriteAll(damagedPath, Ts188());
    WriteAll(samplePath, Garbage(5000));
    for (const fs::path& sample : {samplePath, folder / "missing.mts", folder.path()}) {
        SCOPED_TRACE(sample.string());
        repairer.SetVideoPath(Wide(damagedPath), Wide(sample));
        EXPECT_EQ(repairer.Repair(), -2);
    }
    EXPECT_TRUE(progress.empty());
    WriteAll(samplePath, Ts188());
    repairer.SetVideoPath(Wide(folder / "missing.mts"), Wide(samplePath));
    EXPECT_EQ(repairer.Repair(), -1);
    EXPECT_TRUE(progress.empty()) << "inputs are opened before any work";
    repairer.SetVideoPath(Wide(damagedPath), u"");
    EXPECT_EQ(repairer.Repair(), -1);
}

TEST_F(MtsRepairUnitTest, FormatNameIsTheDamagedFilesExtensionAsWritten)
{
    EXPECT_EQ(repairer.GetFormatName(), u"mts");
    repairer.SetVideoPath(u"/videos/CLIP.M2TS", u"/videos/sample.mts");
    EXPECT_EQ(repairer.GetFormatName(), u"M2TS");
    EXPECT_EQ(repairer.ExtraCommand(u"a.mts", u"x", nullptr, 0), -1);
    EXPECT_EQ(repairer.ReservedCall(), -1);
}

}  // namespace
