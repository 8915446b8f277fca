// The RIFF writer and the WAV writer built on it, and the Matroska video
// writer, which the WMV repair feeds with payload lists; outputs are judged
// by parsing them and by ffmpeg reading them.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "ByteHelpers.h"
#include "MatroskaElements.h"
#include "MatroskaVideoGenerator.h"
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

// ---- MatroskaVideoGenerator

// Payloads grouped into frames by their media object numbers, as the repair's
// list of whole objects hands them over: Begin, an AddFrame per object until
// one fails, Finish. inMemory as for Feed.
int32_t FeedFrames(MatroskaVideoGenerator&& generator, const RandomAccessReader& reader,
                   const std::vector<wmv::AsfPayload>& payloads, const std::function<bool()>& stop,
                   const std::vector<uint8_t>* inMemory = nullptr)
{
    const auto held = [inMemory](const wmv::AsfPayload& payload) -> const uint8_t* {
        return inMemory != nullptr ? inMemory->data() + payload.offset : nullptr;
    };
    if (generator.Begin({reader.Identity()}))
        for (size_t first = 0, end = 0; first < payloads.size(); first = end) {
            for (end = first + 1;
                 end < payloads.size() && payloads[end].mediaObjectNumber == payloads[first].mediaObjectNumber;)
                ++end;
            if (!generator.AddFrame(payloads.data() + first, end - first, stop, held))
                break;
        }
    return generator.Finish();
}

int32_t WriteMatroska(const fs::path& input, const fs::path& output, const std::vector<wmv::AsfPayload>& payloads,
                      const wmv::AsfVideoInfo& info, const std::function<bool()>& stop = {})
{
    RandomAccessReader reader;
    if (!reader.Open(input.string()))
        return -2;
    return FeedFrames(MatroskaVideoGenerator(reader, output.string(), info), reader, payloads, stop);
}

// The top-level elements of a Matroska file and the children of its Segment,
// by their sizes ("unknown" for the all-ones size); a Cluster is named with
// its children and the length of their size fields, a SimpleBlock with its
// key-frame bit ("Cluster[E7/1,A3/8:K]", or ":_" for a picture that is none).
std::vector<std::string> MatroskaLayout(const std::vector<uint8_t>& bytes)
{
    std::vector<std::string> names;
    const auto name = [](const matroska::EbmlElementHeader& header) -> std::string {
        if (header.IdIs(matroska::kEbmlId))
            return "EBML";
        if (header.IdIs(matroska::kSegmentId))
            return "Segment";
        if (header.IdIs(matroska::kInfoId))
            return "Info";
        if (header.IdIs(matroska::kTracksId))
            return "Tracks";
        if (header.IdIs(matroska::kClusterId))
            return "Cluster";
        return "?";
    };
    const auto size = static_cast<int64_t>(bytes.size());
    for (int64_t at = 0; at < size;) {
        matroska::EbmlElementHeader header;
        if (!matroska::ParseElementHeader(bytes.data() + at, size - at, size - at, &header)) {
            names.push_back("! at " + std::to_string(at));
            break;
        }
        std::string entry = name(header);
        if (header.IdIs(matroska::kSegmentId) &&
            header.dataSize == matroska::UnknownSizeValue(header.sizeLength)) {
            names.push_back(entry + "(unknown)");
            at += header.HeaderLength();  // its children follow at the top level
            continue;
        }
        if (header.IdIs(matroska::kClusterId)) {
            entry += "[";
            matroska::ForEachChild(bytes.data() + at, header.TotalLength(),
                                   [&](int64_t offset, const matroska::EbmlElementHeader& child) {
                                       char part[16];
                                       std::snprintf(part, sizeof part, "%s%02X/%d", entry.back() == '[' ? "" : ",",
                                                     child.id[0], child.sizeLength);
                                       entry += part;
                                       if (child.id[0] == matroska::kSimpleBlockId)
                                           entry += (bytes[static_cast<size_t>(at + offset + child.HeaderLength() + 3)] & 0x80) != 0
                                                        ? ":K"
                                                        : ":_";
                                       return true;
                                   });
            entry += "]";
        }
        names.push_back(entry);
        at += header.TotalLength();
    }
    return names;
}

// Pictures of two payloads each become one frame each, at the frame rate's
// times, key frames where the payloads carry the key-frame bit; a Segment of
// unknown size holds one Cluster per frame, whose size fields are 8 bytes
// long whatever the frame's size, and nothing holds a position: the stream
// goes on past any size limit and is read from a pipe as it grows.
TEST(MatroskaVideoGenerator, PicturesBecomeOneFrameEachWithTheirKeyFlags)
{
    TempFolder folder;
    auto jpeg = MakeJpegPayloads(folder, 4);
    for (auto& payload : jpeg.payloads)
        payload.keyFrame = payload.mediaObjectNumber % 3 == 2;  // the first and the last picture
    const fs::path mkv = folder / "out.mkv";
    ASSERT_EQ(WriteMatroska(jpeg.input, mkv, jpeg.payloads, MjpegInfo()), 0);

    EXPECT_EQ(Probe(mkv, "stream=codec_name,width,height"), "mjpeg\n96\n64\n");
    EXPECT_EQ(testsupport::CountFrames(mkv).video, jpeg.frames);
    EXPECT_EQ(testsupport::DecodeErrors(mkv), "");
    const auto times = RunProgram("ffprobe", {"-v", "error", "-select_streams", "v", "-show_entries",
                                              "packet=pts_time", "-of", "csv=p=0", mkv.string()},
                                  false)
                           .output;
    EXPECT_EQ(times, "0.000000\n0.040000\n0.080000\n0.120000\n");
    // ffmpeg takes every picture of an intra-only codec as a key frame; the blocks tell what was given.
    const std::string key = "Cluster[E7/1,A3/8:K]";
    const std::string other = "Cluster[E7/1,A3/8:_]";
    EXPECT_EQ(MatroskaLayout(ReadAll(mkv)),
              (std::vector<std::string>{"EBML", "Segment(unknown)", "Info", "Tracks", key, other, other, key}));
}

// The codec's own data follows the BITMAPINFOHEADER in the track's codec
// private data, where readers of VfW streams look for it. (Readers take the
// tracks as read at the first Cluster: one frame is written.)
TEST(MatroskaVideoGenerator, CodecDataFollowsTheBitmapHeader)
{
    TempFolder folder;
    WriteAll(folder / "in.bin", std::vector<uint8_t>(64, 1));
    const std::vector<wmv::AsfPayload> oneFrame = {{true, 64, 0, 1, 1, true}};
    for (const size_t codecData : {size_t{0}, size_t{4}, size_t{1001}}) {
        SCOPED_TRACE(codecData);
        wmv::AsfVideoInfo info;
        info.compression = "WMV2";
        info.width = 160;
        info.height = 120;
        info.frameRate = 29.97;
        info.codecData.assign(codecData, 0x42);
        const fs::path mkv = folder / "one.mkv";
        ASSERT_EQ(WriteMatroska(folder / "in.bin", mkv, oneFrame, info), 0);
        EXPECT_EQ(Probe(mkv, "stream=codec_name,codec_tag_string,width,height"), "wmv2\nWMV2\n160\n120\n");
        const auto extradata = RunProgram("ffprobe", {"-v", "error", "-select_streams", "0", "-show_data",
                                                      "-show_entries", "stream=extradata_size", "-of",
                                                      "default=noprint_wrappers=1:nokey=1", mkv.string()},
                                          false)
                                   .output;
        EXPECT_EQ(extradata, codecData > 0 ? std::to_string(codecData) + "\n" : "") << "none: not listed";
        EXPECT_EQ(MatroskaLayout(ReadAll(mkv)),
                  (std::vector<std::string>{"EBML", "Segment(unknown)", "Info", "Tracks", "Cluster[E7/1,A3/8:K]"}));
    }
}

// Payloads that the scan still holds in memory are written from there: the
// same files as when they are read from the input.
TEST(MatroskaVideoGenerator, PayloadsHeldInMemoryMakeTheSameFiles)
{
    TempFolder folder;
    const auto jpeg = MakeJpegPayloads(folder, 3);
    const auto input = ReadAll(jpeg.input);
    RandomAccessReader reader;
    ASSERT_TRUE(reader.Open(jpeg.input.string()));
    ASSERT_EQ(FeedFrames(MatroskaVideoGenerator(reader, (folder / "read.mkv").string(), MjpegInfo()), reader,
                         jpeg.payloads, {}),
              0);
    ASSERT_EQ(FeedFrames(MatroskaVideoGenerator(reader, (folder / "held.mkv").string(), MjpegInfo()), reader,
                         jpeg.payloads, {}, &input),
              0);
    EXPECT_EQ(ReadAll(folder / "held.mkv"), ReadAll(folder / "read.mkv"));
    ASSERT_EQ(Feed(WavGenerator(reader, (folder / "read.wav").string(), PcmInfo()), reader, jpeg.payloads, {}), 0);
    ASSERT_EQ(Feed(WavGenerator(reader, (folder / "held.wav").string(), PcmInfo()), reader, jpeg.payloads, {},
                   &input),
              0);
    EXPECT_EQ(ReadAll(folder / "held.wav"), ReadAll(folder / "read.wav"));

    int asked = 0;
    EXPECT_EQ(FeedFrames(MatroskaVideoGenerator(reader, (folder / "stopped.mkv").string(), MjpegInfo()), reader,
                         jpeg.payloads, [&asked] { return ++asked > 1; }, &input),
              -1);
    EXPECT_FALSE(fs::exists(folder / "stopped.mkv"));
}

// The bytes settled for the merge only grow, frame by frame, and at the end
// they are the whole file: nothing written is rewritten.
TEST(MatroskaVideoGenerator, SettledBytesGrowWithEveryFrameUpToTheWholeFile)
{
    TempFolder folder;
    const auto jpeg = MakeJpegPayloads(folder, 3);
    RandomAccessReader reader;
    ASSERT_TRUE(reader.Open(jpeg.input.string()));
    MatroskaVideoGenerator video(reader, (folder / "grown.mkv").string(), MjpegInfo());
    ASSERT_TRUE(video.Begin({reader.Identity()}));
    int64_t settled = video.SettledBytes();
    EXPECT_GT(settled, 0) << "the headers";
    for (size_t i = 0; i < jpeg.payloads.size(); i += 2) {
        ASSERT_TRUE(video.AddFrame(jpeg.payloads.data() + i, 2, {}));
        EXPECT_GT(video.SettledBytes(), settled);
        settled = video.SettledBytes();
    }
    EXPECT_EQ(video.Frames(), 3u);
    ASSERT_EQ(video.Finish(), 0);
    EXPECT_EQ(settled, static_cast<int64_t>(fs::file_size(folder / "grown.mkv")));
}

TEST(MatroskaVideoGenerator, PayloadsPastTheEndOfATruncatedInputAreWrittenOnlyAsFarAsTheyExist)
{
    TempFolder folder;
    auto jpeg = MakeJpegPayloads(folder, 2);
    const auto input = ReadAll(jpeg.input);
    const auto& last = jpeg.payloads.back();
    testsupport::TruncateFile(jpeg.input, last.offset + last.length / 2);
    const fs::path mkv = folder / "cut.mkv";
    ASSERT_EQ(WriteMatroska(jpeg.input, mkv, jpeg.payloads, MjpegInfo()), 0);
    const auto bytes = ReadAll(mkv);
    EXPECT_EQ(MatroskaLayout(bytes).back(), "Cluster[E7/1,A3/8:K]") << "the sizes describe what was written";
    EXPECT_EQ(testsupport::CountPackets(mkv).video, 2);

    // A payload that lies wholly past the end adds an empty frame: its Cluster alone.
    jpeg.payloads.push_back({true, 100, input.size() + 50, 1, 99, false});
    const fs::path beyond = folder / "beyond.mkv";
    ASSERT_EQ(WriteMatroska(jpeg.input, beyond, jpeg.payloads, MjpegInfo()), 0);
    EXPECT_EQ(ReadAll(beyond).size(), bytes.size() + 35);
}

// A recording whose video passes 4 GiB (a sparse input that reads as zeros
// but for two pictures near its end): frames are copied from past the
// 32-bit offsets, and no field of the stream counts the bytes in front of
// them, so there is nothing to wrap.
TEST(MatroskaVideoGenerator, PicturesFromPastFourGibibytesOfTheInput)
{
    TempFolder folder;
    const auto jpeg = MakeJpegPayloads(folder, 2);
    const auto pictures = ReadAll(jpeg.input);
    constexpr uint64_t kFarOffset = (uint64_t{9} << 29) + 3;  // 4.5 GiB and an odd byte
    const fs::path sparse = folder / "sparse.bin";
    {
        std::ofstream out(sparse, std::ios::binary);
        out.seekp(static_cast<std::streamoff>(kFarOffset));
        out.write(reinterpret_cast<const char*>(pictures.data()), static_cast<std::streamsize>(pictures.size()));
        ASSERT_TRUE(out.good());
    }
    auto payloads = jpeg.payloads;
    for (auto& payload : payloads)
        payload.offset += kFarOffset;
    const fs::path far = folder / "far.mkv";
    const fs::path near = folder / "near.mkv";
    ASSERT_EQ(WriteMatroska(sparse, far, payloads, MjpegInfo()), 0);
    ASSERT_EQ(WriteMatroska(jpeg.input, near, jpeg.payloads, MjpegInfo()), 0);
    EXPECT_EQ(ReadAll(far), ReadAll(near));
    EXPECT_EQ(testsupport::CountFrames(far).video, 2);
}

TEST(MatroskaVideoGenerator, NeverWritesOverItsInputAStoppedRunOrWithoutAnOpenInputOrARate)
{
    TempFolder folder;
    const auto jpeg = MakeJpegPayloads(folder, 3);
    const auto before = ReadAll(jpeg.input);
    EXPECT_EQ(WriteMatroska(jpeg.input, jpeg.input, jpeg.payloads, MjpegInfo()), -1);
    EXPECT_EQ(ReadAll(jpeg.input), before);

    int asked = 0;
    EXPECT_EQ(WriteMatroska(jpeg.input, folder / "stopped.mkv", jpeg.payloads, MjpegInfo(),
                            [&asked] { return ++asked > 2; }),
              -1);
    EXPECT_EQ(asked, 3) << "asked after every payload";
    EXPECT_FALSE(fs::exists(folder / "stopped.mkv"));

    RandomAccessReader closed;
    EXPECT_EQ(FeedFrames(MatroskaVideoGenerator(closed, (folder / "x.mkv").string(), MjpegInfo()), closed,
                         jpeg.payloads, {}),
              -1);
    EXPECT_FALSE(fs::exists(folder / "x.mkv"));

    auto noRate = MjpegInfo();
    noRate.frameRate = 0.0;
    EXPECT_EQ(WriteMatroska(jpeg.input, folder / "norate.mkv", jpeg.payloads, noRate), -1);
    EXPECT_FALSE(fs::exists(folder / "norate.mkv"));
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

// A header written from a plan before the payloads (so that the file can be
// read as it grows) comes out as the file written without one; a plan that
// the payloads do not meet is told at the end, and the file is right anyway.
TEST(WavGenerator, PlannedHeaderMatchesTheFinishedFileAndAMissedPlanIsTold)
{
    TempFolder folder;
    const auto jpeg = MakeJpegPayloads(folder, 3);
    RandomAccessReader reader;
    ASSERT_TRUE(reader.Open(jpeg.input.string()));
    const auto inputSize = static_cast<uint64_t>(reader.Size());
    ASSERT_EQ(Feed(WavGenerator(reader, (folder / "plain.wav").string(), PcmInfo()), reader, jpeg.payloads, {}), 0);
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
        uint64_t soundBytes = 0;
        for (const auto& payload : c.planned)
            soundBytes += wmv::BytesInFile(payload, inputSize);
        WavGenerator sound(reader, (folder / "planned.wav").string(), PcmInfo());
        ASSERT_TRUE(sound.Begin({reader.Identity()}));
        sound.Expect(soundBytes);
        for (const auto& payload : jpeg.payloads)
            ASSERT_TRUE(sound.Add(payload, {}));
        ASSERT_EQ(sound.Finish(), 0);
        EXPECT_EQ(sound.AsExpected(), c.met);
        EXPECT_EQ(ReadAll(folder / "planned.wav"), ReadAll(folder / "plain.wav"));
    }
}

}  // namespace
