// The WMV repairer's payload lists, judged by ffmpeg reading what they
// produce.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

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

std::string PayloadBytes(const std::vector<uint8_t>& file, const std::vector<wmv::AsfPayload>& payloads)
{
    std::string bytes;
    for (const auto& payload : payloads)
        bytes.append(reinterpret_cast<const char*>(file.data() + payload.offset), payload.length);
    return bytes;
}

// ---- the repairer's payload lists against ffmpeg's demuxer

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
    const auto file = ReadAll(clip_);
    EXPECT_GT(repairer.VideoPayloads().size(), 10u);
    EXPECT_EQ(PayloadBytes(file, repairer.VideoPayloads()), DemuxedBytes(clip_, "0:v"));
    EXPECT_EQ(PayloadBytes(file, repairer.AudioPayloads()), DemuxedBytes(clip_, "0:a"));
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
    const auto same = [](const auto& left, const auto& right) {
        if (left.size() != right.size())
            return false;
        for (size_t i = 0; i < left.size(); ++i)
            if (left[i].offset != right[i].offset || left[i].length != right[i].length)
                return false;
        return true;
    };
    EXPECT_TRUE(same(repairer.VideoPayloads(), intact.VideoPayloads()));
    EXPECT_TRUE(same(repairer.AudioPayloads(), intact.AudioPayloads()));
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
    EXPECT_EQ(repairer.VideoPayloads().size(), intact.VideoPayloads().size());
    EXPECT_EQ(repairer.AudioPayloads().size(), intact.AudioPayloads().size());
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
    ASSERT_EQ(repairer.VideoPayloads().size(), intact.VideoPayloads().size());
    EXPECT_EQ(repairer.VideoPayloads().front().offset,
              intact.VideoPayloads().front().offset + damaged.size() - (bytes.end() - first) - (first - bytes.begin()));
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

}  // namespace
