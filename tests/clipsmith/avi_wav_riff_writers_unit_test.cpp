// The RIFF writer and the AVI and WAV writers built on it, which the WMV
// repair feeds with payload lists; outputs are judged by parsing them and by
// ffmpeg reading them.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "AviGenerator.h"
#include "ByteHelpers.h"
#include "RandomAccessReader.h"
#include "RepairOutputFile.h"
#include "RiffWriter.h"
#include "WavGenerator.h"
#include "media_fixtures.h"
#include "temp_folder.h"
#include "test_process.h"

namespace fs = std::filesystem;
using testsupport::ReadAll;
using testsupport::RunProgram;
using testsupport::TempFolder;
using testsupport::WriteAll;

namespace {

uint32_t Le32At(const std::vector<uint8_t>& bytes, size_t at)
{
    return bytes::ReadLe32(bytes.data() + at);
}

std::string WordAt(const std::vector<uint8_t>& bytes, size_t at)
{
    return std::string(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                       bytes.begin() + static_cast<std::ptrdiff_t>(at + 4));
}

std::string Probe(const fs::path& file, const std::string& entries)
{
    return RunProgram("ffprobe", {"-v", "error", "-select_streams", "0", "-show_entries", entries, "-of",
                                  "default=noprint_wrappers=1:nokey=1", file.string()},
                      false)
        .output;
}

// Chunk ids of a list's children, walked by their sizes and padding; "!" marks
// a child that runs past the list's end or a list that is not filled exactly.
std::vector<std::string> ChildrenOf(const std::vector<uint8_t>& bytes, size_t list)
{
    std::vector<std::string> ids;
    const size_t end = list + 8 + Le32At(bytes, list + 4);
    size_t at = list + 12;
    while (at + 8 <= end) {
        ids.push_back(WordAt(bytes, at));
        const uint32_t size = Le32At(bytes, at + 4);
        at += 8 + size + (size & 1);
    }
    if (at != end)
        ids.push_back("!");
    return ids;
}

// The writers run as the WMV repair runs them: over its reader of the input,
// guarding that input.
// Begin, an Add per payload until one fails, Finish: the repair's feed.
// inMemory, when given, is the whole input, from which the payloads are
// handed over as the scan's buffer hands them.
template <typename Generator>
int32_t Feed(Generator&& generator, const RandomAccessReader& reader, const std::vector<wmv::AsfPayload>& payloads,
             const std::function<bool()>& stop, const std::vector<uint8_t>* inMemory = nullptr)
{
    if (generator.Begin({reader.Identity()}))
        for (const auto& payload : payloads)
            if (!generator.Add(payload, stop, inMemory != nullptr ? inMemory->data() + payload.offset : nullptr))
                break;
    return generator.Finish();
}

int32_t WriteAvi(const fs::path& input, const fs::path& output, const std::vector<wmv::AsfPayload>& payloads,
                 const wmv::AsfVideoInfo& info, const std::function<bool()>& stop = {})
{
    RandomAccessReader reader;
    if (!reader.Open(input.string()))
        return -2;
    return Feed(AviGenerator(reader, output.string(), info), reader, payloads, stop);
}

int32_t WriteWav(const fs::path& input, const fs::path& output, const std::vector<wmv::AsfPayload>& payloads,
                 const wmv::AsfAudioInfo& info, const std::function<bool()>& stop = {})
{
    RandomAccessReader reader;
    if (!reader.Open(input.string()))
        return -2;
    return Feed(WavGenerator(reader, output.string(), info), reader, payloads, stop);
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
        auto bytes = ReadAll(picture);
        if (i % 2 == 0 && bytes.size() % 2 == 0)
            bytes.push_back(0);  // every other frame odd: ffmpeg ignores bytes behind the end of a JPEG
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

wmv::AsfVideoInfo MjpegInfo()
{
    wmv::AsfVideoInfo info;
    info.compression = "MJPG";
    info.width = 96;
    info.height = 64;
    info.bitCount = 24;
    info.frameRate = 25.0;
    return info;
}

wmv::AsfAudioInfo PcmInfo()
{
    wmv::AsfAudioInfo info;
    info.formatTag = 1;
    info.channels = 2;
    info.samplesPerSecond = 44100;
    info.averageBytesPerSecond = 44100 * 4;
    info.blockAlign = 4;
    info.bitsPerSample = 16;
    return info;
}

// ---- RiffWriter

class RiffWriterTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string refusal;
        ASSERT_TRUE(out.Create(path.string(), {}, OutputAccess::Ordinary, refusal)) << refusal;
    }

    TempFolder folder;
    fs::path path = folder / "out.riff";
    RepairOutputFile out;
};

TEST_F(RiffWriterTest, SizesArePatchedWhenChunksEndAndOddDataIsPadded)
{
    RiffWriter riff(out);
    riff.BeginList(bytes::FourCcLe("RIFF"), bytes::FourCcLe("TEST"));
    riff.BeginChunk(bytes::FourCcLe("odd ")).Bytes("abc", 3).End();
    riff.BeginList(bytes::FourCcLe("LIST"), bytes::FourCcLe("kids"));
    riff.BeginChunk(bytes::FourCcLe("none")).End();
    riff.BeginChunk(bytes::FourCcLe("wide")).Le16(0x0102).Le32(0x03040506).Le64(0x0708090A0B0C0D0Eull).End();
    riff.End().End();
    EXPECT_EQ(riff.OpenDepth(), 0u);
    ASSERT_TRUE(riff.Flush());
    ASSERT_TRUE(out.Finish());

    const auto bytes = ReadAll(path);
    ASSERT_EQ(bytes.size(), 12u + 12u + 12u + 8u + 22u);
    EXPECT_EQ(Le32At(bytes, 4), bytes.size() - 8);
    EXPECT_EQ(Le32At(bytes, 16), 3u) << "the size leaves the padding out";
    EXPECT_EQ(bytes[23], 0) << "the padding byte";
    EXPECT_EQ(ChildrenOf(bytes, 0), (std::vector<std::string>{"odd ", "LIST"}));
    EXPECT_EQ(ChildrenOf(bytes, 24), (std::vector<std::string>{"none", "wide"}));
    EXPECT_EQ(Le32At(bytes, 48), 14u);
    EXPECT_EQ(bytes::ReadLe16(bytes.data() + 52), 0x0102);
    EXPECT_EQ(bytes::ReadLe64(bytes.data() + 58), 0x0708090A0B0C0D0Eull);
}

// A list larger than what the writer gathers has its size field written to
// the output before the list ends; copies of input runs, long and short, sit
// between gathered bytes in order.
TEST_F(RiffWriterTest, ListsLargerThanTheGatheredBytesAndCopiedRunsKeepTheirSizes)
{
    std::vector<uint8_t> input(3 << 20);
    for (size_t i = 0; i < input.size(); ++i)
        input[i] = static_cast<uint8_t>(i * 31 + i / 4093);
    WriteAll(folder / "input.bin", input);
    RandomAccessReader reader(64 << 10);
    ASSERT_TRUE(reader.Open((folder / "input.bin").string()));

    RiffWriter riff(out);
    riff.BeginList(bytes::FourCcLe("RIFF"), bytes::FourCcLe("TEST"));
    riff.BeginChunk(bytes::FourCcLe("big "));
    riff.Zeros(1 << 20).Bytes("x", 1);
    ASSERT_TRUE(riff.Copy(reader, 5, 1001, {}));                      // through the window
    ASSERT_TRUE(riff.Copy(reader, 7, (2 << 20) + 7, {}));             // in the kernel
    ASSERT_TRUE(riff.Copy(reader, (3 << 20) - 1, 3 << 20, {}));       // the last byte
    riff.End().End();
    ASSERT_TRUE(riff.Flush());
    ASSERT_TRUE(out.Finish());

    const auto bytes = ReadAll(path);
    const size_t data = 20;
    const size_t size = (1 << 20) + 1 + 996 + (2 << 20) + 1;
    EXPECT_EQ(Le32At(bytes, 16), size);
    EXPECT_EQ(Le32At(bytes, 4), bytes.size() - 8);
    EXPECT_EQ(bytes.size(), data + size);
    EXPECT_EQ(bytes[data + (1 << 20)], 'x');
    EXPECT_TRUE(std::equal(input.begin() + 5, input.begin() + 1001, bytes.begin() + data + (1 << 20) + 1));
    EXPECT_TRUE(std::equal(input.begin() + 7, input.begin() + (2 << 20) + 7, bytes.begin() + data + (1 << 20) + 997));
    EXPECT_EQ(bytes[data + size - 1], input.back());
}

TEST_F(RiffWriterTest, ShortInputStopsAndUnbalancedEndsFailTheWriter)
{
    WriteAll(folder / "input.bin", std::vector<uint8_t>(100, 1));
    RandomAccessReader reader;
    ASSERT_TRUE(reader.Open((folder / "input.bin").string()));
    for (int variant = 0; variant < 4; ++variant) {
        RiffWriter riff(out);
        riff.BeginChunk(bytes::FourCcLe("data"));
        switch (variant) {
        case 0: EXPECT_FALSE(riff.Copy(reader, 50, 150, {})) << "the input falls short"; break;
        case 1: EXPECT_FALSE(riff.Copy(reader, 0, 10, [] { return true; })) << "a stop"; break;
        case 2: riff.End().End(); break;
        default: riff.PatchLe32(riff.Position(), 1); break;
        }
        EXPECT_FALSE(riff.Good()) << variant;
        EXPECT_FALSE(riff.Flush()) << variant;
    }
}

// ---- AviGenerator

TEST(AviGenerator, JpegPayloadsMakeAnAviWithOneFramePerMediaObject)
{
    TempFolder folder;
    const auto jpeg = MakeJpegPayloads(folder, 4);
    const fs::path avi = folder / "out.avi";
    ASSERT_EQ(WriteAvi(jpeg.input, avi, jpeg.payloads, MjpegInfo()), 0);

    EXPECT_EQ(Probe(avi, "stream=codec_name,width,height"), "mjpeg\n96\n64\n");
    const auto counts = testsupport::CountFrames(avi);
    EXPECT_EQ(counts.video, jpeg.frames);
    EXPECT_EQ(testsupport::DecodeErrors(avi), "");

    const auto bytes = ReadAll(avi);
    EXPECT_EQ(Le32At(bytes, 4), bytes.size() - 8);
    EXPECT_EQ(Le32At(bytes, 48), 4u);   // total frames
    EXPECT_EQ(Le32At(bytes, 140), 4u);  // stream length
    EXPECT_EQ(Le32At(bytes, 132), 50000u) << "two chunks per frame: twice the frame rate";
    // With the plain rate the two chunks of each frame play at half speed and
    // the merge cuts the second half.
    const auto times = RunProgram("ffprobe", {"-v", "error", "-select_streams", "v", "-show_entries", "packet=pts_time",
                                              "-of", "csv=p=0", avi.string()},
                                  false)
                           .output;
    EXPECT_EQ(times, "0.020000\n0.060000\n0.100000\n0.140000\n");
    EXPECT_EQ(WordAt(bytes, 1012), "LIST");
    EXPECT_EQ(Le32At(bytes, 1016), bytes.size() - 1020);
    EXPECT_EQ(ChildrenOf(bytes, 0), (std::vector<std::string>{"LIST", "JUNK", "LIST"}));
    // Odd frames are padded, so the frames chain to the end of the movi list.
    EXPECT_EQ(ChildrenOf(bytes, 1012), std::vector<std::string>(8, "00dc"));
}

// Payloads that the scan still holds in memory are written from there: the
// same files as when they are read from the input.
TEST(AviGenerator, PayloadsHeldInMemoryMakeTheSameFiles)
{
    TempFolder folder;
    const auto jpeg = MakeJpegPayloads(folder, 3);
    const auto input = ReadAll(jpeg.input);
    RandomAccessReader reader;
    ASSERT_TRUE(reader.Open(jpeg.input.string()));
    ASSERT_EQ(Feed(AviGenerator(reader, (folder / "read.avi").string(), MjpegInfo()), reader, jpeg.payloads, {}), 0);
    ASSERT_EQ(Feed(AviGenerator(reader, (folder / "held.avi").string(), MjpegInfo()), reader, jpeg.payloads, {},
                   &input),
              0);
    EXPECT_EQ(ReadAll(folder / "held.avi"), ReadAll(folder / "read.avi"));
    ASSERT_EQ(Feed(WavGenerator(reader, (folder / "read.wav").string(), PcmInfo()), reader, jpeg.payloads, {}), 0);
    ASSERT_EQ(Feed(WavGenerator(reader, (folder / "held.wav").string(), PcmInfo()), reader, jpeg.payloads, {},
                   &input),
              0);
    EXPECT_EQ(ReadAll(folder / "held.wav"), ReadAll(folder / "read.wav"));

    int asked = 0;
    EXPECT_EQ(Feed(AviGenerator(reader, (folder / "stopped.avi").string(), MjpegInfo()), reader, jpeg.payloads,
                   [&asked] { return ++asked > 1; }, &input),
              -1);
    EXPECT_FALSE(fs::exists(folder / "stopped.avi"));
}

// The RIFF lists of a file, one after another: their types.
std::vector<std::string> RiffTypes(const std::vector<uint8_t>& bytes)
{
    std::vector<std::string> types;
    size_t at = 0;
    while (at + 12 <= bytes.size() && WordAt(bytes, at) == "RIFF") {
        types.push_back(WordAt(bytes, at + 8));
        at += 8 + Le32At(bytes, at + 4);
    }
    if (at != bytes.size())
        types.push_back("! at " + std::to_string(at));
    return types;
}

void PlannedAsWrittenWithoutAPlan(uint64_t riffLimit, const std::vector<std::string>& riffs)
{
    TempFolder folder;
    const auto jpeg = MakeJpegPayloads(folder, 3);
    RandomAccessReader reader;
    ASSERT_TRUE(reader.Open(jpeg.input.string()));
    const auto inputSize = static_cast<uint64_t>(reader.Size());
    const auto plainAvi = folder / "plain.avi";
    ASSERT_EQ(Feed(AviGenerator(reader, plainAvi.string(), MjpegInfo(), riffLimit), reader, jpeg.payloads, {}), 0);
    ASSERT_EQ(Feed(WavGenerator(reader, (folder / "plain.wav").string(), PcmInfo()), reader, jpeg.payloads, {}), 0);
    EXPECT_EQ(RiffTypes(ReadAll(plainAvi)), riffs);
    EXPECT_EQ(testsupport::CountFrames(plainAvi).video, jpeg.frames);
    EXPECT_EQ(testsupport::DecodeErrors(plainAvi), "");
    const std::vector<wmv::AsfPayload> shorter(jpeg.payloads.begin(), jpeg.payloads.end() - 1);
    const struct {
        const char* name;
        std::vector<wmv::AsfPayload> planned;
        bool met;
    } cases[] = {{"all payloads", jpeg.payloads, true},
                 {"one payload fewer", shorter, false},
                 {"none", {}, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AviGenerator::Plan plan(MjpegInfo(), riffLimit);
        uint64_t soundBytes = 0;
        for (const auto& payload : c.planned) {
            plan.Add(payload, inputSize);
            soundBytes += wmv::BytesInFile(payload, inputSize);
        }
        AviGenerator video(reader, (folder / "planned.avi").string(), MjpegInfo(), riffLimit);
        WavGenerator sound(reader, (folder / "planned.wav").string(), PcmInfo());
        ASSERT_TRUE(video.Begin({reader.Identity()}));
        ASSERT_TRUE(sound.Begin({reader.Identity()}));
        video.Expect(plan);
        sound.Expect(soundBytes);
        int64_t settled = video.SettledBytes();
        for (const auto& payload : jpeg.payloads) {
            ASSERT_TRUE(video.Add(payload, {}));
            ASSERT_TRUE(sound.Add(payload, {}));
            // Never back: what was settled is fed on.
            EXPECT_GE(video.SettledBytes(), settled);
            settled = video.SettledBytes();
        }
        ASSERT_EQ(video.Finish(), 0);
        ASSERT_EQ(sound.Finish(), 0);
        EXPECT_EQ(video.AsExpected(), c.met);
        EXPECT_EQ(sound.AsExpected(), c.met);
        EXPECT_EQ(ReadAll(folder / "planned.avi"), ReadAll(folder / "plain.avi"));
        EXPECT_EQ(ReadAll(folder / "planned.wav"), ReadAll(folder / "plain.wav"));
        EXPECT_LT(settled, static_cast<int64_t>(fs::file_size(folder / "plain.avi")));
    }
}

// Headers written from a plan before the payloads (so that the files can be
// read as they grow) come out as the files written without one, in one RIFF
// or, past the RIFF size limit (lowered here to a picture's size), in a RIFF
// AVIX for every further picture; a plan that the payloads do not meet is
// told at the end, and the files are right anyway.
TEST(AviGenerator, PlannedHeadersMatchTheFinishedFilesAndAMissedPlanIsTold)
{
    {
        SCOPED_TRACE("one RIFF");
        PlannedAsWrittenWithoutAPlan(RiffWriter::kAviRiffSizeLimit, {"AVI "});
    }
    SCOPED_TRACE("a RIFF per picture");
    PlannedAsWrittenWithoutAPlan(1024, {"AVI ", "AVIX", "AVIX"});
}

// A video past 4 GiB (frames of a sparse input that reads as zeros; only the
// headers are written): the plan puts its frames into RIFFs that pass the
// limit by less than a frame, so no size field wraps, and the first RIFF's
// planned sizes stand in the header before any frame is written.
TEST(AviGenerator, PlanPastFourGibibytesSplitsIntoRiffsWithinTheLimit)
{
    TempFolder folder;
    const fs::path input = folder / "sparse.bin";
    WriteAll(input, {});
    constexpr uint64_t kFrameBytes = uint64_t{4} << 20;
    constexpr int kFrames = 1100;  // 4.3 GiB
    fs::resize_file(input, kFrameBytes * kFrames);
    const auto info = MjpegInfo();
    AviGenerator::Plan plan(info);
    for (int i = 0; i < kFrames; ++i)
        plan.Add({true, kFrameBytes, kFrameBytes * i, 1, i, i % 12 == 0}, kFrameBytes * kFrames);
    const auto riffs = plan.Riffs();
    ASSERT_EQ(riffs.size(), 5u);
    uint64_t total = 0;
    uint32_t frames = 0;
    for (const auto& riff : riffs) {
        EXPECT_LE(riff.size, RiffWriter::kAviRiffSizeLimit + 16 + kFrameBytes);
        total += riff.size + 8;
        frames += riff.frames;
    }
    EXPECT_GT(total, uint64_t{1} << 32);
    EXPECT_EQ(frames, static_cast<uint32_t>(kFrames));

    // The first two frames written: the header, as a reader of the growing file finds it.
    RandomAccessReader reader;
    ASSERT_TRUE(reader.Open(input.string()));
    AviGenerator video(reader, (folder / "planned.avi").string(), info);
    ASSERT_TRUE(video.Begin({reader.Identity()}));
    video.Expect(plan);
    for (int i = 0; i < 2; ++i)
        ASSERT_TRUE(video.Add({true, kFrameBytes, kFrameBytes * i, 1, i, false}, {}));
    const auto header = ReadAll(folder / "planned.avi");
    ASSERT_GT(header.size(), kFrameBytes);
    const auto moviAt = static_cast<size_t>(AviGenerator::MoviListAt(info));
    EXPECT_EQ(Le32At(header, 4), riffs.front().size);
    EXPECT_EQ(Le32At(header, moviAt + 4), riffs.front().size + 8 - moviAt - 8);
    EXPECT_EQ(Le32At(header, 48), static_cast<uint32_t>(kFrames));
    ASSERT_EQ(video.Finish(), 0);
    EXPECT_FALSE(video.AsExpected()) << "two frames of the plan's 1100";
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
        ASSERT_EQ(WriteAvi(folder / "in.bin", avi, {}, info), 0);
        const auto bytes = ReadAll(avi);
        ASSERT_EQ(bytes.size(), 1024u) << c.compression;
        EXPECT_EQ(Le32At(bytes, 4), 1016u);
        EXPECT_EQ(Le32At(bytes, 16), 192u + c.codecData);
        EXPECT_EQ(Le32At(bytes, 92), 116u + c.codecData);
        EXPECT_EQ(Le32At(bytes, 168), 40u + c.codecData);
        EXPECT_EQ(Le32At(bytes, 56), 0u);  // streams
        EXPECT_EQ(Le32At(bytes, 48), 0u);
        EXPECT_EQ(Le32At(bytes, 1016), 4u);  // movi list holds only its type
        EXPECT_EQ(Le32At(bytes, 132), c.expectedRate) << c.compression;
        EXPECT_EQ(WordAt(bytes, 112), c.compression);
        if (c.codecData == 10) {
            EXPECT_EQ(WordAt(bytes, 222), "JUNK");
            EXPECT_EQ(Le32At(bytes, 226), 782u);
        }
    }
}

TEST(AviGenerator, CodecDataTooLongForThePaddingMovesTheMoviListBack)
{
    TempFolder folder;
    const auto jpeg = MakeJpegPayloads(folder, 2);
    auto info = MjpegInfo();
    info.codecData.assign(1001, 0);
    const fs::path avi = folder / "long.avi";
    ASSERT_EQ(WriteAvi(jpeg.input, avi, jpeg.payloads, info), 0);
    EXPECT_EQ(testsupport::CountFrames(avi).video, 2);
    EXPECT_EQ(ChildrenOf(ReadAll(avi), 0), (std::vector<std::string>{"LIST", "LIST"}));
}

TEST(AviGenerator, PayloadsPastTheEndOfATruncatedInputAreWrittenOnlyAsFarAsTheyExist)
{
    TempFolder folder;
    auto jpeg = MakeJpegPayloads(folder, 2);
    const auto input = ReadAll(jpeg.input);
    const auto& last = jpeg.payloads.back();
    testsupport::TruncateFile(jpeg.input, last.offset + last.length / 2);
    const fs::path avi = folder / "cut.avi";
    ASSERT_EQ(WriteAvi(jpeg.input, avi, jpeg.payloads, MjpegInfo()), 0);
    const auto bytes = ReadAll(avi);
    EXPECT_EQ(Le32At(bytes, 4), bytes.size() - 8);
    EXPECT_EQ(Le32At(bytes, 1016), bytes.size() - 1020) << "the sizes describe what was written";
    EXPECT_EQ(testsupport::CountPackets(avi).video, 2);

    // A payload that lies wholly past the end adds an empty frame.
    jpeg.payloads.push_back({true, 100, input.size() + 50, 1, 99, false});
    const fs::path beyond = folder / "beyond.avi";
    ASSERT_EQ(WriteAvi(jpeg.input, beyond, jpeg.payloads, MjpegInfo()), 0);
    EXPECT_EQ(ReadAll(beyond).size(), bytes.size() + 16);
}

TEST(AviGenerator, NeverWritesOverItsInputAStoppedRunOrWithoutAnOpenInput)
{
    TempFolder folder;
    const auto jpeg = MakeJpegPayloads(folder, 3);
    const auto before = ReadAll(jpeg.input);
    EXPECT_EQ(WriteAvi(jpeg.input, jpeg.input, jpeg.payloads, MjpegInfo()), -1);
    EXPECT_EQ(ReadAll(jpeg.input), before);

    int asked = 0;
    EXPECT_EQ(WriteAvi(jpeg.input, folder / "stopped.avi", jpeg.payloads, MjpegInfo(), [&asked] { return ++asked > 2; }),
              -1);
    EXPECT_EQ(asked, 3) << "asked after every payload";
    EXPECT_FALSE(fs::exists(folder / "stopped.avi"));

    RandomAccessReader closed;
    EXPECT_EQ(Feed(AviGenerator(closed, (folder / "x.avi").string(), MjpegInfo()), closed, jpeg.payloads, {}), -1);
    EXPECT_FALSE(fs::exists(folder / "x.avi"));
}

// ---- WavGenerator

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

    const fs::path wav = folder / "out.wav";
    ASSERT_EQ(WriteWav(folder / "in.bin", wav, payloads, PcmInfo()), 0);
    const auto decoded = RunProgram(VR_FFMPEG, {"-v", "error", "-i", wav.string(), "-f", "s16le", "-"}, false);
    EXPECT_EQ(decoded.exitCode, 0);
    EXPECT_EQ(decoded.output, expected);
    const auto bytes = ReadAll(wav);
    EXPECT_EQ(bytes.size(), 46u + expected.size());
    EXPECT_EQ(Le32At(bytes, 4), 38u + expected.size());
    EXPECT_EQ(Le32At(bytes, 16), 18u);
    EXPECT_EQ(Le32At(bytes, 42), expected.size());
}

// An odd extra size pads the fmt chunk, so "data" begins on an even offset.
TEST(WavGenerator, OddExtraDataIsPaddedAndEmptyListsGiveAnEmptyDataChunk)
{
    TempFolder folder;
    WriteAll(folder / "in.bin", std::vector<uint8_t>(64, 1));
    auto info = PcmInfo();
    info.extraSize = 3;
    info.extraData = {7, 8, 9};
    const fs::path empty = folder / "empty.wav";
    ASSERT_EQ(WriteWav(folder / "in.bin", empty, {}, info), 0);
    const auto bytes = ReadAll(empty);
    ASSERT_EQ(bytes.size(), 46u + 3 + 1);
    EXPECT_EQ(Le32At(bytes, 16), 21u);
    EXPECT_EQ(ChildrenOf(bytes, 0), (std::vector<std::string>{"fmt ", "data"}));
    EXPECT_EQ(Le32At(bytes, 46), 0u);

    int asked = 0;
    const std::vector<wmv::AsfPayload> payloads(4, {true, 8, 0, 2, 1, false});
    EXPECT_EQ(WriteWav(folder / "in.bin", folder / "stopped.wav", payloads, info, [&asked] { return ++asked > 1; }),
              -1);
    EXPECT_FALSE(fs::exists(folder / "stopped.wav"));
}

}  // namespace
