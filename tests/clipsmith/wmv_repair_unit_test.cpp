// The AVI and WAV writers and the WMV repairer's payload lists, judged by
// ffmpeg reading what they produce.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "AviGenerator.h"
#include "WavGenerator.h"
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

std::string Probe(const fs::path& file, const std::string& entries)
{
    return RunProgram("ffprobe", {"-v", "error", "-select_streams", "0", "-show_entries", entries, "-of",
                                  "default=noprint_wrappers=1:nokey=1", file.string()},
                      false)
        .output;
}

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

uint32_t Le32At(const std::vector<uint8_t>& bytes, size_t at)
{
    uint32_t value = 0;
    std::memcpy(&value, bytes.data() + at, 4);
    return value;
}

// JPEG pictures run together in one file, each listed as two payloads of one
// media object (a frame split over two packets).
struct JpegPayloads {
    fs::path input;
    std::vector<wmv::AsfPayload> payloads;
    int frames = 0;
};

JpegPayloads MakeJpegPayloads(const TempFolder& folder, int frames)
{
    JpegPayloads made;
    made.input = folder / "pictures.bin";
    std::vector<uint8_t> all(333, 0xEE);  // bytes in front that belong to no payload
    for (int i = 0; i < frames; ++i) {
        const fs::path picture = folder / ("p" + std::to_string(i) + ".jpg");
        const auto result = RunProgram(VR_FFMPEG, {"-v", "error", "-y", "-f", "lavfi", "-i",
                                                   "testsrc2=size=96x64:rate=25", "-vf",
                                                   "select=eq(n\\," + std::to_string(i) + ")", "-frames:v", "1",
                                                   picture.string()});
        EXPECT_EQ(result.exitCode, 0) << result.output;
        const auto bytes = ReadAll(picture);
        const uint64_t half = bytes.size() / 2;
        made.payloads.push_back({true, half, all.size(), 1, i + 5, true});
        made.payloads.push_back({true, bytes.size() - half, all.size() + half, 1, i + 5, false});
        all.insert(all.end(), bytes.begin(), bytes.end());
        all.insert(all.end(), 17, 0xEE);  // bytes between payloads are not copied
    }
    WriteAll(made.input, all);
    made.frames = frames;
    return made;
}

TEST(AviGenerator, JpegPayloadsMakeAnAviWithOneFramePerMediaObject)
{
    TempFolder folder;
    const auto jpeg = MakeJpegPayloads(folder, 4);
    wmv::AsfVideoInfo info;
    info.compression = "MJPG";
    info.width = 96;
    info.height = 64;
    info.bitCount = 24;
    info.frameRate = 25.0;
    const fs::path avi = folder / "out.avi";
    ASSERT_EQ(AviGenerator(jpeg.input.string(), avi.string(), jpeg.payloads, info).Generate(), 0);

    EXPECT_EQ(Probe(avi, "stream=codec_name,width,height"), "mjpeg\n96\n64\n");
    const auto counts = testsupport::CountFrames(avi);
    EXPECT_EQ(counts.video, jpeg.frames);
    EXPECT_EQ(testsupport::DecodeErrors(avi), "");

    const auto bytes = ReadAll(avi);
    EXPECT_EQ(Le32At(bytes, 4), bytes.size() - 8);
    EXPECT_EQ(Le32At(bytes, 48), 4u);   // total frames
    EXPECT_EQ(Le32At(bytes, 140), 4u);  // stream length
    EXPECT_EQ(Le32At(bytes, 132), 50000u) << "two chunks per frame: twice the frame rate";
    // Mended: codecs outside the WMV family kept the plain rate, so the two
    // chunks of each frame played at half speed and the merge cut the second half.
    const auto times = RunProgram("ffprobe", {"-v", "error", "-select_streams", "v", "-show_entries", "packet=pts_time",
                                              "-of", "csv=p=0", avi.string()},
                                  false)
                           .output;
    EXPECT_EQ(times, "0.020000\n0.060000\n0.100000\n0.140000\n");
    EXPECT_EQ(std::string(bytes.begin() + 1012, bytes.begin() + 1016), "LIST");
    EXPECT_EQ(Le32At(bytes, 1016), bytes.size() - 1020);
}

TEST(AviGenerator, HeaderLayoutForEmptyListsAndCodecData)
{
    TempFolder folder;
    WriteAll(folder / "in.bin", std::vector<uint8_t>(64, 1));
    struct Case {
        const char* compression;
        double rate;
        size_t codecData;
        uint32_t expectedRate;
    };
    const Case cases[] = {{"WMV3", 29.97, 10, 59940}, {"H264", 29.97, 0, 59940}, {"WMV2", 25.0, 792, 50000}};
    int n = 0;
    for (const auto& c : cases) {
        wmv::AsfVideoInfo info;
        info.compression = c.compression;
        info.frameRate = c.rate;
        info.codecData.assign(c.codecData, 0x42);
        const fs::path avi = folder / ("empty" + std::to_string(n++) + ".avi");
        ASSERT_EQ(AviGenerator((folder / "in.bin").string(), avi.string(), {}, info).Generate(), 0);
        const auto bytes = ReadAll(avi);
        ASSERT_EQ(bytes.size(), 1024u) << c.compression;
        EXPECT_EQ(Le32At(bytes, 56), 0u);  // streams
        EXPECT_EQ(Le32At(bytes, 48), 0u);
        EXPECT_EQ(Le32At(bytes, 1016), 4u);  // movi list holds only its type
        EXPECT_EQ(Le32At(bytes, 132), c.expectedRate) << c.compression;
        EXPECT_EQ(std::string(bytes.begin() + 112, bytes.begin() + 116), c.compression);
        if (c.codecData == 10) {
            EXPECT_EQ(std::string(bytes.begin() + 222, bytes.begin() + 226), "JUNK");
            EXPECT_EQ(Le32At(bytes, 226), 782u);
        }
    }
}

TEST(AviGenerator, CodecDataTooLongForThePaddingMovesTheMoviListBack)
{
    TempFolder folder;
    const auto jpeg = MakeJpegPayloads(folder, 2);
    wmv::AsfVideoInfo info;
    info.compression = "MJPG";
    info.width = 96;
    info.height = 64;
    info.frameRate = 25.0;
    info.codecData.assign(1001, 0);
    const fs::path avi = folder / "long.avi";
    ASSERT_EQ(AviGenerator(jpeg.input.string(), avi.string(), jpeg.payloads, info).Generate(), 0);
    EXPECT_EQ(testsupport::CountFrames(avi).video, 2);
}

TEST(AviGenerator, PayloadsPastTheEndOfATruncatedInputAreWrittenOnlyAsFarAsTheyExist)
{
    TempFolder folder;
    auto jpeg = MakeJpegPayloads(folder, 2);
    const auto input = ReadAll(jpeg.input);
    const auto& last = jpeg.payloads.back();
    testsupport::TruncateFile(jpeg.input, last.offset + last.length / 2);
    wmv::AsfVideoInfo info;
    info.compression = "MJPG";
    info.frameRate = 25.0;
    const fs::path avi = folder / "cut.avi";
    ASSERT_EQ(AviGenerator(jpeg.input.string(), avi.string(), jpeg.payloads, info).Generate(), 0);
    const auto bytes = ReadAll(avi);
    EXPECT_EQ(Le32At(bytes, 4), bytes.size() - 8);
    EXPECT_EQ(Le32At(bytes, 1016), bytes.size() - 1020) << "the sizes describe what was written";
    EXPECT_EQ(testsupport::CountPackets(avi).video, 2);

    // A payload that lies wholly past the end adds nothing.
    jpeg.payloads.push_back({true, 100, input.size() + 50, 1, 99, false});
    const fs::path beyond = folder / "beyond.avi";
    ASSERT_EQ(AviGenerator(jpeg.input.string(), beyond.string(), jpeg.payloads, info).Generate(), 0);
    EXPECT_EQ(ReadAll(beyond).size(), bytes.size() + 16);
}

TEST(AviGenerator, NeverWritesOverItsInputOrWithoutOne)
{
    TempFolder folder;
    const auto jpeg = MakeJpegPayloads(folder, 1);
    const auto before = ReadAll(jpeg.input);
    wmv::AsfVideoInfo info;
    EXPECT_EQ(AviGenerator(jpeg.input.string(), jpeg.input.string(), jpeg.payloads, info).Generate(), -1);
    EXPECT_EQ(ReadAll(jpeg.input), before);
    EXPECT_EQ(AviGenerator((folder / "missing").string(), (folder / "x.avi").string(), jpeg.payloads, info).Generate(),
              -1);
    EXPECT_FALSE(fs::exists(folder / "x.avi"));
}

TEST(WavGenerator, PcmPayloadsDecodeBackByteIdentical)
{
    TempFolder folder;
    std::vector<uint8_t> input(5000);
    for (size_t i = 0; i < input.size(); ++i)
        input[i] = static_cast<uint8_t>(i * 7 + i / 256);
    WriteAll(folder / "in.bin", input);
    // Three stretches of whole 4-byte frames, with bytes between them left out.
    const std::vector<wmv::AsfPayload> payloads = {
        {true, 1200, 100, 2, 1, false}, {true, 800, 1400, 2, 2, false}, {true, 2000, 2500, 2, 3, false}};
    std::string expected;
    for (const auto& payload : payloads)
        expected.append(reinterpret_cast<const char*>(input.data() + payload.offset), payload.length);

    wmv::AsfAudioInfo info;
    info.formatTag = 1;
    info.channels = 2;
    info.samplesPerSecond = 44100;
    info.averageBytesPerSecond = 44100 * 4;
    info.blockAlign = 4;
    info.bitsPerSample = 16;
    const fs::path wav = folder / "out.wav";
    ASSERT_EQ(WavGenerator((folder / "in.bin").string(), wav.string(), payloads, info).Generate(), 0);
    const auto decoded = RunProgram(VR_FFMPEG, {"-v", "error", "-i", wav.string(), "-f", "s16le", "-"}, false);
    EXPECT_EQ(decoded.exitCode, 0);
    EXPECT_EQ(decoded.output, expected);
    EXPECT_EQ(ReadAll(wav).size(), 46u + expected.size());

    const fs::path empty = folder / "empty.wav";
    info.extraSize = 3;
    info.extraData = {7, 8, 9};
    ASSERT_EQ(WavGenerator((folder / "in.bin").string(), empty.string(), {}, info).Generate(), 0);
    EXPECT_EQ(ReadAll(empty).size(), 46u + 3);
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

// Mended: a packet of the sample that ended early (a payload of a stream the
// repair does not want) used to throw the walk off the packet grid, so the
// frames that followed were not counted and the frame rate came out wrong.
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

// Mended: a sample whose preroll is as long as its play leaves no duration,
// and the merge's duration was a division by zero.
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

// Mended: payloads were wanted by the sample's stream numbers even when the
// damaged file's own header named others, so such a file lost its streams.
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

// Mended: a packet start in the last two bytes of a buffered window was
// skipped with the window, losing the packet behind a long damaged stretch.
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

// Mended: a stopped run used to count as a repair and be written out.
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
