// FlvAdvanceRepair on hand-built FLV files: which tags form runs, what the
// output holds, bad input, flags and the output file's rules.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "FlvAdvanceRepair.h"
#include "repairer_unit_support.h"
#include "temp_folder.h"

namespace {

namespace fs = std::filesystem;
using namespace testsupport;
using Bytes = std::vector<uint8_t>;

const Bytes kSampleHeader = {'F', 'L', 'V', 1, 5, 0, 0, 0, 9, 0, 0, 0, 0};
// What a damaged file carried before its header was overwritten; never copied.
const Bytes kDamagedHeader = {'F', 'L', 'V', 1, 1, 0, 0, 0, 9, 0, 0, 0, 0};

// One tag: type, DataSize, timestamp, stream id 0, data, PreviousTagSize.
Bytes Tag(uint8_t type, uint32_t dataSize, uint32_t timestamp = 0, uint8_t fill = 0x55)
{
    Bytes tag = {type,
                 static_cast<uint8_t>(dataSize >> 16),
                 static_cast<uint8_t>(dataSize >> 8),
                 static_cast<uint8_t>(dataSize),
                 static_cast<uint8_t>(timestamp >> 16),
                 static_cast<uint8_t>(timestamp >> 8),
                 static_cast<uint8_t>(timestamp),
                 static_cast<uint8_t>(timestamp >> 24),
                 0,
                 0,
                 0};
    tag.insert(tag.end(), dataSize, fill);
    const uint32_t previous = dataSize + 11;
    for (int shift = 24; shift >= 0; shift -= 8)
        tag.push_back(static_cast<uint8_t>(previous >> shift));
    return tag;
}

Bytes Join(std::initializer_list<Bytes> parts)
{
    Bytes joined;
    for (const auto& part : parts)
        joined.insert(joined.end(), part.begin(), part.end());
    return joined;
}

class FlvRepairUnitTest : public ::testing::Test {
protected:
    // Repairs damaged bytes against the standard sample header.
    RepairOutcome Repair(const Bytes& damaged, const Bytes& sample = kSampleHeader)
    {
        WriteAll(damagedPath, damaged);
        WriteAll(samplePath, sample);
        // The last output is read-only, and an existing read-only file is never written over.
        fs::remove(outputPath);
        return RunRepairer(repairer, damagedPath, samplePath, outputPath);
    }

    TempFolder folder;
    fs::path damagedPath = folder / "broken.flv";
    fs::path samplePath = folder / "sample.flv";
    fs::path outputPath = folder / "out.flv";
    FlvAdvanceRepair repairer;
};

TEST_F(FlvRepairUnitTest, OwnHeaderIsNoRunAndEveryTagComesThroughBehindTheSamplesHeader)
{
    const Bytes tags = Join({Tag(18, 40), Tag(9, 300, 0), Tag(8, 20, 0), Tag(9, 250, 40)});
    const auto outcome = Repair(Join({kDamagedHeader, tags}));
    ASSERT_EQ(outcome.result, 0);
    EXPECT_EQ(outcome.written, Wide(outputPath));
    EXPECT_EQ(outcome.bytes, Join({kSampleHeader, tags}));
}

TEST_F(FlvRepairUnitTest, TagTypeThatIsNotAudioVideoOrScriptBreaksTheRun)
{
    // 0x29 is a video tag with its filter bit set; the whole byte is compared.
    for (const uint8_t type : {uint8_t{0x29}, uint8_t{0x28}, uint8_t{0x32}, uint8_t{0}, uint8_t{10}}) {
        SCOPED_TRACE(static_cast<int>(type));
        const auto outcome = Repair(Join({kDamagedHeader, Tag(9, 100), Tag(type, 100), Tag(8, 30, 20)}));
        ASSERT_EQ(outcome.result, 0);
        EXPECT_EQ(outcome.bytes, Join({kSampleHeader, Tag(9, 100), Tag(8, 30, 20)}));
    }
}

TEST_F(FlvRepairUnitTest, DamagedStretchSplitsTheFileAndTimestampsStayAsTheyStand)
{
    const Bytes first = Join({Tag(9, 500, 0), Tag(8, 40, 10)});
    const Bytes second = Join({Tag(9, 400, 80), Tag(8, 40, 90)});
    const auto outcome = Repair(Join({kDamagedHeader, first, Garbage(777), second}));
    ASSERT_EQ(outcome.result, 0);
    EXPECT_EQ(outcome.bytes, Join({kSampleHeader, first, second}));
}

TEST_F(FlvRepairUnitTest, RunEndingEarlyIsScannedAgainFromItsEnd)
{
    // The third tag's PreviousTagSize is wrong, so the run ends in front of
    // it; a tag starting inside its data is found by the scan that follows.
    Bytes broken = Tag(9, 200);
    const Bytes inner = Tag(8, 50, 7);
    std::copy(inner.begin(), inner.end(), broken.begin() + 20);
    broken.back() ^= 0xFF;
    const auto outcome = Repair(Join({kDamagedHeader, Tag(9, 100), broken, Tag(8, 60, 30)}));
    ASSERT_EQ(outcome.result, 0);
    EXPECT_EQ(outcome.bytes, Join({kSampleHeader, Tag(9, 100), inner, Tag(8, 60, 30)}));
}

TEST_F(FlvRepairUnitTest, TagWhoseHeaderStraddlesAReadBoundaryIsFound)
{
    // Garbage up to just before a 1 KiB, 64 KiB and 1 MiB boundary.
    for (const size_t offset : {size_t{1020}, size_t{65530}, size_t{1048570}}) {
        SCOPED_TRACE(offset);
        const Bytes tags = Join({Tag(9, 3000), Tag(8, 20)});
        const auto outcome = Repair(Join({Garbage(offset), tags}));
        ASSERT_EQ(outcome.result, 0);
        EXPECT_EQ(outcome.bytes, Join({kSampleHeader, tags}));
    }
}

TEST_F(FlvRepairUnitTest, TagLargerThanTheReadCacheIsWalked)
{
    const Bytes tags = Join({Tag(9, 100), Tag(9, 3 << 20), Tag(8, 20)});
    const auto outcome = Repair(Join({kDamagedHeader, tags}));
    ASSERT_EQ(outcome.result, 0);
    EXPECT_EQ(outcome.bytes, Join({kSampleHeader, tags}));
}

TEST_F(FlvRepairUnitTest, SampleShorterThanTheHeaderIsFollowedByZeroBytes)
{
    const auto outcome = Repair(Join({kDamagedHeader, Tag(9, 100)}), {'F', 'L', 'V', 1, 5});
    ASSERT_EQ(outcome.result, 0);
    EXPECT_EQ(outcome.bytes, Join({{'F', 'L', 'V', 1, 5, 0, 0, 0, 0, 0, 0, 0, 0}, Tag(9, 100)}));
}

// Mended: the sample's 13 bytes become the output's header, so a sample that
// is no FLV file would give an output no player accepts, reported as success.
TEST_F(FlvRepairUnitTest, SampleThatIsNoFlvFileFails)
{
    for (const Bytes& sample : {Bytes{}, Bytes{'F'}, Garbage(13), Bytes{'R', 'I', 'F', 'F', 0, 0, 0, 0, 'A', 'V', 'I'}}) {
        EXPECT_EQ(Repair(Join({kDamagedHeader, Tag(9, 100)}), sample).result, -1);
        EXPECT_FALSE(fs::exists(outputPath));
    }
}

// Mended: a file without a single valid tag used to give a 13-byte output
// reported as success.
TEST_F(FlvRepairUnitTest, NoValidTagFailsInsteadOfAHeaderOnlyOutput)
{
    EXPECT_EQ(Repair(kDamagedHeader).result, -1);
    EXPECT_EQ(Repair(Garbage(50000)).result, -1);
    EXPECT_TRUE(repairer.GetRepairedVideo(Wide(damagedPath), Wide(outputPath), 0).empty());
    EXPECT_FALSE(fs::exists(outputPath));
}

TEST_F(FlvRepairUnitTest, BadInputFailsOrKeepsOnlyWholeTags)
{
    struct Case {
        const char* name;
        Bytes damaged;
        Bytes expectedTags;  // empty: the repair fails
    };
    Bytes overflowing = Tag(9, 100);
    overflowing[1] = overflowing[2] = overflowing[3] = 0xFF;  // DataSize far past the end
    Bytes cutTag = Tag(9, 100);
    cutTag.resize(cutTag.size() - 2);
    const Case cases[] = {
        {"one byte", {9}, {}},
        {"empty", {}, {}},
        {"truncated file header", {'F', 'L', 'V', 1, 5}, {}},
        {"truncated tag header", Join({kDamagedHeader, Bytes{9, 0, 0, 100, 0}}), {}},
        {"tag cut before its PreviousTagSize", Join({kDamagedHeader, cutTag}), {}},
        {"size that overflows the file", Join({kDamagedHeader, Tag(9, 100), overflowing}), Tag(9, 100)},
        {"maximum sizes everywhere", Bytes(70000, 0xFF), {}},
        {"type bytes only", Bytes(3 << 20, 8), {}},
        {"script type bytes only", Bytes(70000, 18), {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto outcome = Repair(c.damaged);
        if (c.expectedTags.empty()) {
            EXPECT_EQ(outcome.result, -1);
        } else {
            ASSERT_EQ(outcome.result, 0);
            EXPECT_EQ(outcome.bytes, Join({kSampleHeader, c.expectedTags}));
        }
    }
}

TEST_F(FlvRepairUnitTest, NewOutputIsReadOnlyAndAnInputIsNeverWrittenOver)
{
    const Bytes damaged = Join({kDamagedHeader, Tag(9, 100)});
    ASSERT_EQ(Repair(damaged).result, 0);
    EXPECT_EQ(fs::status(outputPath).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    EXPECT_TRUE(repairer.GetRepairedVideo(Wide(damagedPath), Wide(damagedPath), 0).empty());
    EXPECT_TRUE(repairer.GetRepairedVideo(Wide(damagedPath), Wide(samplePath), 0).empty());
    EXPECT_EQ(ReadAll(damagedPath), damaged);
    EXPECT_EQ(ReadAll(samplePath), kSampleHeader);
}

// Mended: the output was opened without truncation, so a longer file already
// there kept its tail behind the repaired bytes.
TEST_F(FlvRepairUnitTest, ExistingOutputIsTruncatedFirst)
{
    WriteAll(outputPath, Bytes(100000, 0xAA));
    const auto outcome = Repair(Join({kDamagedHeader, Tag(9, 100)}));
    ASSERT_EQ(outcome.result, 0);
    EXPECT_EQ(outcome.bytes, Join({kSampleHeader, Tag(9, 100)}));
}

TEST_F(FlvRepairUnitTest, SecondRepairClosesTheFirstRunsFiles)
{
    ASSERT_EQ(Repair(Join({kDamagedHeader, Tag(9, 100)})).result, 0);
    const size_t open = OpenDescriptorCount();
    for (int i = 0; i < 5; ++i)
        ASSERT_EQ(Repair(Join({kDamagedHeader, Tag(9, 100)})).result, 0);
    EXPECT_EQ(OpenDescriptorCount(), open);
    repairer.Close();
    EXPECT_LT(OpenDescriptorCount(), open);
    EXPECT_TRUE(repairer.GetRepairedVideo(Wide(damagedPath), Wide(folder / "after.flv"), 0).empty());
}

// Mended: a write that failed (a full disk) was reported as a finished output.
TEST_F(FlvRepairUnitTest, FullDiskGivesNoOutputPath)
{
    if (!fs::exists("/dev/full"))
        GTEST_SKIP() << "no /dev/full here";
    WriteAll(damagedPath, Join({kDamagedHeader, Tag(9, 100)}));
    WriteAll(samplePath, kSampleHeader);
    repairer.SetVideoPath(Wide(damagedPath), Wide(samplePath));
    ASSERT_EQ(repairer.Repair(), 0);
    EXPECT_TRUE(repairer.GetRepairedVideo(Wide(damagedPath), u"/dev/full", 0).empty());
    EXPECT_TRUE(fs::exists("/dev/full")) << "a file it did not create is never removed";
}

// Mended: a stop while writing gave the cut file as the repaired one.
TEST_F(FlvRepairUnitTest, StopBeforeRepairIsForgottenAndStopBeforeWritingLeavesNoOutput)
{
    const Bytes damaged = Join({kDamagedHeader, Tag(9, 100), Garbage(100), Tag(8, 50)});
    WriteAll(damagedPath, damaged);
    WriteAll(samplePath, kSampleHeader);
    repairer.SetVideoPath(Wide(damagedPath), Wide(samplePath));
    repairer.Stop(0);
    ASSERT_EQ(repairer.Repair(), 0);
    ASSERT_FALSE(repairer.GetRepairedVideo(Wide(damagedPath), Wide(outputPath), 0).empty());
    EXPECT_EQ(ReadAll(outputPath), Join({kSampleHeader, Tag(9, 100), Tag(8, 50)}));

    fs::remove(outputPath);
    repairer.Stop(0);
    EXPECT_TRUE(repairer.GetRepairedVideo(Wide(damagedPath), Wide(outputPath), 0).empty());
    EXPECT_FALSE(fs::exists(outputPath));
}

TEST_F(FlvRepairUnitTest, PauseHoldsTheScanUntilResumeAndStopWhilePausedEndsIt)
{
    WriteAll(damagedPath, Join({kDamagedHeader, Tag(9, 100)}));
    WriteAll(samplePath, kSampleHeader);
    for (const bool stop : {false, true}) {
        SCOPED_TRACE(stop ? "stop" : "resume");
        repairer.SetVideoPath(Wide(damagedPath), Wide(samplePath));
        // Paused as soon as the files are open, released from another thread.
        repairer.SetProgressCallback([this](int32_t percent) {
            if (percent == 20)
                repairer.Pause(0);
        });
        const auto began = std::chrono::steady_clock::now();
        std::thread release([this, stop] {
            std::this_thread::sleep_for(std::chrono::milliseconds(700));
            stop ? repairer.Stop(0) : repairer.Resume(0);
        });
        const int32_t result = repairer.Repair();
        release.join();
        EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(700));
        EXPECT_EQ(result, stop ? -1 : 0) << "a stop before the first tag leaves nothing to write";
    }
}

TEST_F(FlvRepairUnitTest, ProgressAndCommonSlots)
{
    std::vector<int32_t> progress;
    repairer.SetProgressCallback([&progress](int32_t percent) { progress.push_back(percent); });
    ASSERT_EQ(Repair(Join({kDamagedHeader, Tag(9, 100)})).result, 0);
    EXPECT_EQ(progress, (std::vector<int32_t>{20, 100}));
    EXPECT_EQ(repairer.GetFormatName(), u"flv");
    EXPECT_EQ(repairer.ExtraCommand(u"a.flv", u"x", nullptr, 0), -1);
    EXPECT_EQ(repairer.ReservedCall(), -1);
    repairer.SetVideoPath(u"", Wide(samplePath));
    EXPECT_EQ(repairer.Repair(), -1);
    repairer.SetVideoPath(Wide(folder / "missing.flv"), Wide(samplePath));
    EXPECT_EQ(repairer.Repair(), -1);
    repairer.SetVideoPath(Wide(folder.path()), Wide(samplePath));
    EXPECT_EQ(repairer.Repair(), -1) << "a folder is no damaged file";
}

}  // namespace

namespace {

// A tag whose first data bytes say what it carries: AVC (0x17: key frame,
// codec 7) or AAC (0xAF: sound format 10) with the given packet type (0: the
// decoder configuration, 1: a coded frame).
Bytes CodecTag(uint8_t type, uint8_t packetType, uint32_t dataSize, uint32_t timestamp)
{
    Bytes tag = Tag(type, dataSize, timestamp);
    tag[11] = type == 9 ? 0x17 : 0xAF;
    tag[12] = packetType;
    return tag;
}

// Mended: with the head (and with it the codec configuration tags) lost, the
// output held coded frames that no decoder could start on, reported as success.
TEST_F(FlvRepairUnitTest, LostConfigurationTagsAreTakenFromTheSampleAtTimestampZero)
{
    const Bytes videoConfig = CodecTag(9, 0, 40, 0);
    const Bytes audioConfig = CodecTag(8, 0, 5, 0);
    const Bytes sample = Join({kSampleHeader, Tag(18, 30), CodecTag(9, 0, 40, 9), CodecTag(8, 0, 5, 9),
                               CodecTag(9, 1, 300, 9)});
    const Bytes survivors = Join({CodecTag(9, 1, 200, 400), CodecTag(8, 1, 30, 410), CodecTag(9, 1, 100, 440)});
    const auto outcome = Repair(Join({Garbage(100), survivors}), sample);
    ASSERT_EQ(outcome.result, 0);
    EXPECT_EQ(outcome.bytes, Join({kSampleHeader, videoConfig, audioConfig, survivors}));

    // A stream whose configuration survived takes nothing from the sample.
    const Bytes whole = Join({CodecTag(9, 0, 40, 0), CodecTag(9, 1, 200, 0), CodecTag(8, 1, 30, 0)});
    const auto partial = Repair(Join({Garbage(100), whole}), sample);
    ASSERT_EQ(partial.result, 0);
    EXPECT_EQ(partial.bytes, Join({kSampleHeader, audioConfig, whole}));
}

TEST_F(FlvRepairUnitTest, CodedFramesWithoutConfigurationInEitherFileFail)
{
    const Bytes damaged = Join({Garbage(100), CodecTag(9, 1, 200, 400)});
    EXPECT_EQ(Repair(damaged, Join({kSampleHeader, CodecTag(9, 1, 300, 0)})).result, -1);
    EXPECT_EQ(Repair(damaged, kSampleHeader).result, -1);
    EXPECT_FALSE(fs::exists(outputPath));
}

TEST_F(FlvRepairUnitTest, FirstSixtyFourKiBZeroedTakesTheSamplesCodecConfigurationAndDecodes)
{
    const auto clip = MakeClip(FlvH264Aac());
    ASSERT_GT(fs::file_size(clip), 80u << 10) << "the clip must outlast the lost stretch";
    fs::copy_file(clip, samplePath);
    fs::copy_file(clip, damagedPath);
    ZeroRange(damagedPath, 0, 64 << 10);
    const auto outcome = RunRepairer(repairer, damagedPath, samplePath, outputPath);
    ASSERT_EQ(outcome.result, 0);
    ASSERT_FALSE(outcome.written.empty());
    const auto frames = CountFrames(outputPath);
    EXPECT_GT(frames.video, 0);
    EXPECT_GT(frames.audio, 0);
    EXPECT_EQ(DecodeErrors(outputPath), "");
}

}  // namespace
