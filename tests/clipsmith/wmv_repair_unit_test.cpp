// The WMV repairer's raw streams and payload tallies, judged by ffmpeg
// reading what they produce.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
#include <latch>
#include <sstream>
#include <string>
#include <vector>

#include "ByteHelpers.h"
#include "Logger.h"
#include "WmvAdvanceRepair.h"
#include "media_fixtures.h"
#include "repairer_unit_support.h"
#include "temp_folder.h"
#include "test_process.h"

namespace fs = std::filesystem;
using testsupport::ReadAll;
using testsupport::RunProgram;
using testsupport::TempFolder;
using testsupport::Wide;
using testsupport::WriteAll;

namespace {

// What ffmpeg demuxes of one kind of stream, packet data run together.
std::string DemuxedBytes(const fs::path& file, const char* map)
{
    return RunProgram(VR_FFMPEG, {"-v", "error", "-i", file.string(), "-map", map, "-c", "copy", "-f", "data", "-"},
                      false)
        .output;
}

// The same payloads counted and the same first ones named.
bool SameTally(const WmvAdvanceRepair::PayloadTally& left, const WmvAdvanceRepair::PayloadTally& right)
{
    if (left.count != right.count || left.first.size() != right.first.size())
        return false;
    for (size_t i = 0; i < left.first.size(); ++i)
        if (left.first[i].offset != right.first[i].offset || left.first[i].length != right.first[i].length)
            return false;
    return true;
}

// The decoded frames' hashes alone, in order: the time stamps differ between containers.
std::vector<std::string> DecodedHashes(const fs::path& file, const std::string& kind)
{
    std::istringstream lines(testsupport::FrameHashes(file, kind));
    std::vector<std::string> hashes;
    for (std::string line; std::getline(lines, line);)
        hashes.push_back(line.substr(line.rfind(',') + 1));
    return hashes;
}

// ---- the repairer's raw streams against ffmpeg's demuxer

class WmvPayloadLists : public ::testing::Test {
protected:
    void SetUp() override { clip_ = testsupport::MakeClip(testsupport::WmvWmv2Wmav2()); }

    fs::path clip_;
    TempFolder folder_;
};

TEST_F(WmvPayloadLists, IntactFileGivesWhatFfmpegDemuxes)
{
    WmvAdvanceRepair repairer;
    repairer.SetVideoPath(Wide(clip_), Wide(clip_));
    ASSERT_EQ(repairer.Repair(), 0);
    EXPECT_GT(repairer.VideoTally().count, 10u);
    ASSERT_FALSE(repairer.AudioStreamPath().empty());
    EXPECT_EQ(DemuxedBytes(repairer.VideoStreamPath(), "0:v"), DemuxedBytes(clip_, "0:v"));
    EXPECT_EQ(DemuxedBytes(repairer.AudioStreamPath(), "0:a"), DemuxedBytes(clip_, "0:a"));
    EXPECT_NEAR(repairer.ChosenVideo().frameRate, 25.0, 2.0);
    EXPECT_EQ(repairer.ChosenVideo().compression, "WMV2");
    repairer.Close();
}

TEST_F(WmvPayloadLists, HeaderLostGivesTheSameListsByTheSamplesStreamNumbers)
{
    const fs::path damaged = testsupport::CopyClip(clip_, folder_.path(), "damaged.wmv");
    const int64_t firstPacket = testsupport::FindBytes(clip_, std::string("\x82\x00\x00", 3));
    ASSERT_GT(firstPacket, 0);
    testsupport::ZeroRange(damaged, 0, static_cast<uint64_t>(firstPacket));

    WmvAdvanceRepair intact;
    intact.SetVideoPath(Wide(clip_), Wide(clip_));
    ASSERT_EQ(intact.Repair(), 0);
    WmvAdvanceRepair repairer;
    repairer.SetVideoPath(Wide(damaged), Wide(clip_));
    ASSERT_EQ(repairer.Repair(), 0);
    EXPECT_TRUE(SameTally(repairer.VideoTally(), intact.VideoTally()));
    EXPECT_TRUE(SameTally(repairer.AudioTally(), intact.AudioTally()));
    EXPECT_EQ(ReadAll(repairer.VideoStreamPath()), ReadAll(intact.VideoStreamPath()));
    EXPECT_EQ(ReadAll(repairer.AudioStreamPath()), ReadAll(intact.AudioStreamPath()));
}

// A packet of the sample that ends early (a payload of a stream the repair
// does not want) must not throw the walk off the packet grid, or the frames
// behind it go uncounted and the frame rate comes out wrong.
TEST_F(WmvPayloadLists, SampleWithAThirdStreamStillGivesItsFrameRate)
{
    auto spec = testsupport::WmvWmv2Wmav2();
    spec.name = "wmv-wmv2-wmav2-two-audio";
    spec.outputArgs.insert(spec.outputArgs.begin(), {"-map", "0:v", "-map", "1:a", "-map", "1:a"});
    const fs::path sample = testsupport::MakeClip(spec);
    WmvAdvanceRepair repairer;
    repairer.SetVideoPath(Wide(clip_), Wide(sample));
    ASSERT_EQ(repairer.Repair(), 0);
    EXPECT_NEAR(repairer.ChosenVideo().frameRate, 25.0, 2.0);
}

// A sample whose preroll is as long as its play leaves no duration to turn
// frames into a rate: the sample cannot be used.
TEST_F(WmvPayloadLists, SampleWithoutDurationFails)
{
    auto bytes = ReadAll(clip_);
    const uint8_t fileProperties[] = {0xA1, 0xDC, 0xAB, 0x8C};
    const auto at = std::search(bytes.begin(), bytes.end(), fileProperties, fileProperties + 4) - bytes.begin();
    std::fill(bytes.begin() + at + 80, bytes.begin() + at + 88, 0xFF);  // preroll
    const fs::path sample = folder_ / "sample.wmv";
    WriteAll(sample, bytes);
    WmvAdvanceRepair repairer;
    repairer.SetVideoPath(Wide(clip_), Wide(sample));
    EXPECT_EQ(repairer.Repair(), -1);
}

// A damaged file whose own header names other stream numbers than the
// sample's: its payloads are wanted by its own numbers.
TEST_F(WmvPayloadLists, DamagedFileWithOtherStreamNumbersKeepsItsOwn)
{
    auto spec = testsupport::WmvWmv2Wmav2();
    spec.name = "wmv-wmv2-wmav2-audio-first";
    spec.outputArgs.insert(spec.outputArgs.begin(), {"-map", "1:a", "-map", "0:v"});
    const fs::path sample = testsupport::MakeClip(spec);
    WmvAdvanceRepair intact;
    intact.SetVideoPath(Wide(clip_), Wide(clip_));
    ASSERT_EQ(intact.Repair(), 0);
    WmvAdvanceRepair repairer;
    repairer.SetVideoPath(Wide(clip_), Wide(sample));
    ASSERT_EQ(repairer.Repair(), 0);
    EXPECT_EQ(repairer.VideoTally().count, intact.VideoTally().count);
    EXPECT_EQ(repairer.AudioTally().count, intact.AudioTally().count);
    EXPECT_EQ(repairer.ChosenVideo().streamNumber, intact.ChosenVideo().streamNumber);
}

// A packet start in the last two bytes of a buffered window, behind a long
// damaged stretch: it is found, not skipped with the window.
TEST_F(WmvPayloadLists, PacketStartAcrossTheEndOfAWindowIsFound)
{
    const auto bytes = ReadAll(clip_);
    const uint8_t start[] = {0x82, 0x00, 0x00};
    const auto first = std::search(bytes.begin(), bytes.end(), start, start + 3);
    std::vector<uint8_t> damaged = testsupport::Garbage(WmvAdvanceRepair::kBufferCapacity - 2, 5);
    damaged.insert(damaged.end(), first, bytes.end());
    const fs::path broken = folder_ / "long.wmv";
    WriteAll(broken, damaged);

    WmvAdvanceRepair intact;
    intact.SetVideoPath(Wide(clip_), Wide(clip_));
    ASSERT_EQ(intact.Repair(), 0);
    WmvAdvanceRepair repairer;
    repairer.SetVideoPath(Wide(broken), Wide(clip_));
    ASSERT_EQ(repairer.Repair(), 0);
    ASSERT_EQ(repairer.VideoTally().count, intact.VideoTally().count);
    EXPECT_EQ(repairer.VideoTally().first.front().offset,
              intact.VideoTally().first.front().offset + damaged.size() - (bytes.end() - first) -
                  (first - bytes.begin()));
}

// A run stopped during the scan is no repair and writes nothing.
TEST_F(WmvPayloadLists, StopDuringTheScanIsNoSuccess)
{
    WmvAdvanceRepair repairer;
    repairer.SetVideoPath(Wide(clip_), Wide(clip_));
    int calls = 0;
    // The sample walk reports up to 10, the damaged scan from there to 100.
    repairer.SetProgressCallback([&](int32_t percent) {
        if (++calls > 1 && percent >= 50)
            repairer.Stop(0);
    });
    EXPECT_EQ(repairer.Repair(), -1);
    EXPECT_TRUE(repairer.GetRepairedVideo(Wide(clip_), Wide(folder_ / "out.wmv"), 0).empty());
    EXPECT_FALSE(fs::exists(folder_ / "out.wmv"));
}

// ---- the merge beside the scan

class WmvMergeBesideTheScan : public ::testing::Test {
protected:
    TempFolder folder_;
};

// The merge runs beside the scan, fed from the intermediates as they grow,
// whatever the layout: the sound gone for most of the file, a long damaged
// stretch. The output decodes to the intermediates' frames and sound, and
// the merge never has to be run again after the scan.
TEST_F(WmvMergeBesideTheScan, TakesEveryLayout)
{
    auto gap = testsupport::WmvWmv2Wmav2();
    gap.name = "wmv-wmv2-wmav2-sound-gap";
    gap.seconds = 3.0;
    gap.outputArgs.insert(gap.outputArgs.end(), {"-af", "aselect='not(between(t,0.4,2.4))'"});
    const fs::path clip = testsupport::MakeClip(testsupport::WmvWmv2Wmav2());
    const fs::path soundGap = testsupport::MakeClip(gap);
    const fs::path stretch = testsupport::CopyClip(clip, folder_.path(), "stretch.wmv");
    const auto size = fs::file_size(stretch);
    testsupport::ZeroRange(stretch, size / 4, size / 2);
    const struct {
        const char* name;
        fs::path damaged;
    } cases[] = {{"whole", clip}, {"sound lost for a long stretch", soundGap}, {"long damaged stretch", stretch}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto log = folder_ / (std::string(c.name) + ".log");
        Logger caseLogger{LOG_DEBUG, log.string(), 0};
        WmvAdvanceRepair repairer;
        repairer.SetLogger(&caseLogger);
        const auto output = folder_ / "out.wmv";
        fs::remove(output);
        const auto outcome = testsupport::RunRepairer(repairer, c.damaged, clip, output);
        ASSERT_EQ(outcome.result, 0);
        ASSERT_EQ(outcome.written, Wide(output));
        const auto video = DecodedHashes(output, "v");
        EXPECT_GT(video.size(), 10u);
        EXPECT_EQ(video, DecodedHashes(repairer.VideoStreamPath(), "v"));
        ASSERT_FALSE(repairer.AudioStreamPath().empty());
        const auto sound = DecodedHashes(output, "a");
        const auto written = DecodedHashes(repairer.AudioStreamPath(), "a");
        ASSERT_FALSE(sound.empty());
        ASSERT_LE(sound.size(), written.size());
        EXPECT_TRUE(std::equal(sound.begin(), sound.end(), written.begin()));
        EXPECT_EQ(testsupport::StrictDecodeErrors(output), "");
        repairer.Close();
        repairer.SetLogger(nullptr);
        const std::string logged = testsupport::ReadText(log);
        EXPECT_EQ(logged.find("merged after the scan"), std::string::npos) << logged;
        EXPECT_EQ(testsupport::OwnScratchFiles(), 0u);
    }
}

// The key-frame bit of every picture, in order: "K" or "_" per video packet.
std::string KeyFlags(const fs::path& file)
{
    const auto listed = RunProgram(VR_FFPROBE, {"-v", "error", "-select_streams", "v:0", "-show_entries",
                                                "packet=flags", "-of", "csv=p=0", file.string()},
                                   false)
                            .output;
    std::string flags;
    std::istringstream lines(listed);
    for (std::string line; std::getline(lines, line);)
        if (!line.empty())
            flags += line[0];
    return flags;
}

// A repaired WMV seeks like the original: the video goes to the merge with
// each picture's key-frame bit, so the output marks the original's key
// frames alone, and a seek into the middle starts at a key frame (no "first
// frame is no keyframe") and decodes the original's pictures there (the
// moment counted from each file's first picture: the repair starts its video
// at 0). An encoder's default GOP (12 pictures) in a clip of four seconds,
// whole, with its header lost, and cut at three quarters.
TEST_F(WmvMergeBesideTheScan, RepairedFileSeeksLikeTheOriginal)
{
    auto longer = testsupport::WmvWmv2Wmav2();
    longer.name = "wmv-wmv2-wmav2-4s";
    longer.seconds = 4.0;
    const fs::path clip = testsupport::MakeClip(longer);
    const fs::path headless = testsupport::CopyClip(clip, folder_.path(), "headless.wmv");
    const auto original = ReadAll(clip);
    const uint8_t packetStart[] = {0x82, 0x00, 0x00};
    const auto firstPacket = std::search(original.begin(), original.end(), packetStart, packetStart + 3);
    testsupport::ZeroRange(headless, 0, static_cast<uint64_t>(firstPacket - original.begin()));
    const fs::path cut = testsupport::CopyClip(clip, folder_.path(), "cut.wmv");
    testsupport::TruncateFile(cut, fs::file_size(cut) * 3 / 4);
    const std::string originalFlags = KeyFlags(clip);
    ASSERT_EQ(originalFlags.size(), 100u);
    ASSERT_NE(originalFlags.find('_'), std::string::npos);
    constexpr double kMoment = 1.9;
    const auto seekedOriginal =
        testsupport::DecodeAfterSeek(clip, kMoment + testsupport::ProbeVideoStartTime(clip), 0.5);
    ASSERT_EQ(seekedOriginal.messages.find("keyframe"), std::string::npos);
    const struct {
        const char* name;
        fs::path damaged;
    } cases[] = {{"whole", clip}, {"header lost", headless}, {"cut at three quarters", cut}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WmvAdvanceRepair repairer;
        const auto output = folder_ / "out.wmv";
        fs::remove(output);
        const auto outcome = testsupport::RunRepairer(repairer, c.damaged, clip, output);
        ASSERT_EQ(outcome.result, 0);
        ASSERT_EQ(outcome.written, Wide(output));
        const std::string flags = KeyFlags(output);
        ASSERT_GT(flags.size(), 60u);
        EXPECT_EQ(flags, originalFlags.substr(0, flags.size()));
        const auto seeked =
            testsupport::DecodeAfterSeek(output, kMoment + testsupport::ProbeVideoStartTime(output), 0.5);
        EXPECT_EQ(seeked.messages, seekedOriginal.messages);
        EXPECT_EQ(testsupport::HashColumn(seeked.frames), testsupport::HashColumn(seekedOriginal.frames));
        repairer.Close();
    }
}

// A pause holds the scan and the merge beside it with their scratch files in
// place; a stop then ends the merge's ffmpeg and leaves nothing, and a resume
// finishes the output.
TEST_F(WmvMergeBesideTheScan, HoldsOnPauseAndGoesOnStop)
{
    const fs::path clip = testsupport::MakeClip(testsupport::WmvWmv2Wmav2());
    for (const bool stop : {true, false}) {
        SCOPED_TRACE(stop ? "stopped" : "resumed");
        WmvAdvanceRepair repairer;
        repairer.SetVideoPath(Wide(clip), Wide(clip));
        std::latch paused(1);
        // The first step of the damaged scan, past the sample's walk.
        auto first = std::make_shared<bool>(true);
        repairer.SetProgressCallback([&repairer, &paused, first](int32_t percent) {
            if (percent > 10 && std::exchange(*first, false)) {
                repairer.Pause(0);
                paused.count_down();
            }
        });
        auto running = std::async(std::launch::async, [&repairer] { return repairer.Repair(); });
        paused.wait();
        testsupport::ExpectPausedMergeHoldsThenEnds(repairer, running, stop, clip, folder_ / "out.wmv", clip);
    }
}

}  // namespace
