// The picture and frame exports: a scaled first-frame JPEG, the first frames as
// a video or as pictures, and pictures back into a video, judged by probing and
// decoding what they wrote.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "media_fixtures.h"
#include "mp4_engine_session.h"
#include "temp_folder.h"
#include "test_process.h"

namespace fs = std::filesystem;
using namespace testsupport;

namespace {

// Needs at least four bytes, the first three being FF D8 FF: the JPEG start-of-image marker
// followed by the start of the next marker.
bool StartsLikeJpeg(const fs::path& file)
{
    const auto bytes = ReadAll(file);
    return bytes.size() > 3 && bytes[0] == 0xFF && bytes[1] == 0xD8 && bytes[2] == 0xFF;
}

// Sorted so that comparisons with expected name lists do not depend on directory iteration order.
std::vector<std::string> FileNames(const fs::path& folder)
{
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

std::string ProbeFrameRate(const fs::path& file)
{
    // Asks ffprobe for the first video stream's avg_frame_rate in CSV without a key, so the output
    // looks like "10/1\n".
    return RunProgram(VR_FFPROBE,
                      {"-v", "quiet", "-select_streams", "v:0", "-show_entries", "stream=avg_frame_rate", "-of",
                       "csv=p=0", file.string()},
                      false)
        .output;
}

// At 10 frames per second for 1 second the clip has 10 frames, which the count and frame-rate
// tests below rely on.
ClipSpec Mp4AtTenFramesPerSecond()
{
    auto spec = Mp4H264Aac();
    spec.name = "mp4-h264-aac-10fps";
    spec.rate = 10;
    spec.seconds = 1;
    return spec;
}

struct FirstFrameCase {
    const char* name;
    ClipSpec (*recipe)();
    int scale;
    int width;
    int height;
};

void PrintTo(const FirstFrameCase& param, std::ostream* out)
{
    *out << param.name;
}

class FirstFrame : public ::testing::TestWithParam<FirstFrameCase> {};

TEST_P(FirstFrame, WritesJpegOfTheScaledSize)
{
    const auto& param = GetParam();
    TempFolder folder;
    const fs::path photo = folder / "thumb.jpg";
    // The file is pre-filled with "old", so passing proves an existing picture is overwritten with
    // a JPEG.
    WriteAll(photo, {'o', 'l', 'd'});  // an earlier picture is replaced
    ASSERT_EQ(StagedMp4Engine().extractFirstFrameScale(Str(MakeClip(param.recipe())).c_str(), Str(photo).c_str(),
                                                       param.scale),
              kMp4Ok);
    EXPECT_TRUE(StartsLikeJpeg(photo));
    const auto size = ProbeVideoSize(photo);
    EXPECT_EQ(size.width, param.width);
    EXPECT_EQ(size.height, param.height);
    EXPECT_EQ(FileNames(folder.path()), std::vector<std::string>{"thumb.jpg"});  // no temporary file left
}

// The source frames are 160x120. Factor 2 gives 80x60, and 0, 1 and negatives keep full size.
// Factor 3 gives 160/3 = 53.3, rounded down to 53, and 120/3 = 40.
INSTANTIATE_TEST_SUITE_P(Scales, FirstFrame,
                         ::testing::Values(FirstFrameCase{"Mp4Half", Mp4H264Aac, 2, 80, 60},
                                           FirstFrameCase{"MovHalf", MovH264Aac, 2, 80, 60},
                                           FirstFrameCase{"ZeroIsFullSize", Mp4H264Aac, 0, 160, 120},
                                           FirstFrameCase{"OneIsFullSize", Mp4H264Aac, 1, 160, 120},
                                           FirstFrameCase{"NegativeIsFullSize", Mp4H264Aac, -4, 160, 120},
                                           FirstFrameCase{"ThirdRoundsDown", Mp4H264AacFaststart, 3, 53, 40}),
                         [](const auto& info) { return std::string(info.param.name); });

// 160/1000 and 120/1000 would both be 0, so the export must clamp each side to at least one pixel.
TEST(FirstFrameScale, FactorLargerThanTheFrameKeepsOnePixel)
{
    TempFolder folder;
    const fs::path photo = folder / "tiny.jpg";
    ASSERT_EQ(StagedMp4Engine().extractFirstFrameScale(Str(MakeClip(Mp4H264Aac())).c_str(), Str(photo).c_str(), 1000),
              kMp4Ok);
    const auto size = ProbeVideoSize(photo);
    EXPECT_EQ(size.width, 1);
    EXPECT_EQ(size.height, 1);
}

struct FramesCase {
    const char* name;
    ClipSpec (*recipe)();
    int frameNum;
    const char* outName;
    int expectedFrames;
};

void PrintTo(const FramesCase& param, std::ostream* out)
{
    *out << param.name;
}

class VideoFrames : public ::testing::TestWithParam<FramesCase> {};

TEST_P(VideoFrames, WritesVideoOfTheFirstFrames)
{
    const auto& param = GetParam();
    TempFolder folder;
    const fs::path out = folder / param.outName;
    ASSERT_EQ(StagedMp4Engine().extractVideoFrames(Str(MakeClip(param.recipe())).c_str(), param.frameNum,
                                                   Str(out).c_str()),
              kMp4Ok);
    EXPECT_EQ(DecodeErrors(out), "");
    const auto frames = CountFrames(out);
    EXPECT_EQ(frames.video, param.expectedFrames);
    // The frames video must carry no audio stream, even though the source has AAC audio.
    EXPECT_EQ(frames.audio, 0);
    const auto size = ProbeVideoSize(out);
    EXPECT_EQ(size.width, 160);
    EXPECT_EQ(size.height, 120);
    EXPECT_EQ(FileNames(folder.path()), std::vector<std::string>{param.outName});
}

// The container follows the output extension (.mp4, .mov, .avi). MoreThanTheClipHas asks for 1000
// frames and gets the clip's 50.
INSTANTIATE_TEST_SUITE_P(Counts, VideoFrames,
                         ::testing::Values(FramesCase{"FiveIntoMp4", Mp4H264Aac, 5, "five.mp4", 5},
                                           FramesCase{"TwelveIntoMov", MovH264Aac, 12, "twelve.mov", 12},
                                           FramesCase{"OneIntoAvi", Mp4H264AacFaststart, 1, "one.avi", 1},
                                           FramesCase{"MoreThanTheClipHas", Mp4H264Aac, 1000, "all.mp4", 50}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(VideoFramesRefusal, CountBelowOneOrUnknownFormatWritesNothing)
{
    const auto& engine = StagedMp4Engine();
    TempFolder folder;
    const std::string clip = Str(MakeClip(Mp4H264Aac()));
    // Counts of zero or below, unknown extensions, and picture or playlist formats are all refused
    // before anything is written, so the folder stays empty.
    EXPECT_EQ(engine.extractVideoFrames(clip.c_str(), 0, Str(folder / "none.mp4").c_str()), kMp4InvalidArgument);
    EXPECT_EQ(engine.extractVideoFrames(clip.c_str(), -3, Str(folder / "none.mp4").c_str()), kMp4InvalidArgument);
    EXPECT_EQ(engine.extractVideoFrames(clip.c_str(), 5, Str(folder / "none.nosuchformat").c_str()),
              kMp4InvalidArgument);
    // Picture and playlist muxers would write files of their own beside the output.
    EXPECT_EQ(engine.extractVideoFrames(clip.c_str(), 5, Str(folder / "none.jpg").c_str()), kMp4InvalidArgument);
    EXPECT_EQ(engine.extractVideoFrames(clip.c_str(), 5, Str(folder / "none.m3u8").c_str()), kMp4InvalidArgument);
    EXPECT_TRUE(FileNames(folder.path()).empty());
}

TEST(VideoToPics, WritesNumberedFullSizePictures)
{
    TempFolder folder;
    // None of these nested folders exist before the call.
    const fs::path out = folder / "made/by/engine";  // missing folders are created
    ASSERT_EQ(StagedMp4Engine().videoToPics(Str(MakeClip(MovH264Aac())).c_str(), 4, Str(out).c_str()), kMp4Ok);
    // Names are "frame_" plus a six-digit number starting at 1, in JPEG format at full source
    // size.
    const std::vector<std::string> expected = {"frame_000001.jpg", "frame_000002.jpg", "frame_000003.jpg",
                                               "frame_000004.jpg"};
    ASSERT_EQ(FileNames(out), expected);
    for (const auto& name : expected) {
        EXPECT_TRUE(StartsLikeJpeg(out / name)) << name;
        const auto size = ProbeVideoSize(out / name);
        EXPECT_EQ(size.width, 160) << name;
        EXPECT_EQ(size.height, 120) << name;
    }
}

TEST(VideoToPics, CountBeyondTheClipGivesEveryFrame)
{
    TempFolder folder;
    // Asking for 500 pictures from a 10-frame clip gives exactly one picture per frame.
    ASSERT_EQ(StagedMp4Engine().videoToPics(Str(MakeClip(Mp4AtTenFramesPerSecond())).c_str(), 500,
                                            Str(folder.path()).c_str()),
              kMp4Ok);
    EXPECT_EQ(FileNames(folder.path()).size(), 10u);
}

TEST(PicsToVideo, EncodesEveryPictureAtTheVideosFrameRate)
{
    const auto& engine = StagedMp4Engine();
    TempFolder folder;
    const fs::path pics = folder / "pics";
    const std::string clip = Str(MakeClip(Mp4AtTenFramesPerSecond()));
    // Three frames at full size plus one half-size picture (80x60) make the 4 expected frames.
    // Garbage saved as frame_000005.jpg and notes.txt are skipped.
    ASSERT_EQ(engine.videoToPics(clip.c_str(), 3, Str(pics).c_str()), kMp4Ok);
    // A smaller picture is scaled to the video's size, a '%' in a name is no
    // pattern; other files are passed over.
    ASSERT_EQ(engine.extractFirstFrameScale(clip.c_str(), Str(pics / "frame_9%03d.JPG").c_str(), 2), kMp4Ok);
    WriteAll(pics / "frame_000005.jpg", Garbage(2000));
    WriteAll(pics / "notes.txt", {'h', 'i'});

    const fs::path out = folder / "rebuilt.mp4";
    ASSERT_EQ(engine.picsToVideo(Str(pics).c_str(), clip.c_str(), Str(out).c_str()), kMp4Ok);
    EXPECT_EQ(DecodeErrors(out), "");
    EXPECT_EQ(CountFrames(out).video, 4);
    // The rate comes from the clip given as the second argument (10 fps), not from the pictures.
    EXPECT_EQ(ProbeFrameRate(out), "10/1\n");
    const auto size = ProbeVideoSize(out);
    EXPECT_EQ(size.width, 160);
    EXPECT_EQ(size.height, 120);
}

TEST(PicsToVideo, FolderWithoutDecodablePicturesWritesNothing)
{
    const auto& engine = StagedMp4Engine();
    TempFolder folder;
    const fs::path pics = folder / "pics";
    fs::create_directory(pics);
    WriteAll(pics / "broken.png", Garbage(500));
    const fs::path out = folder / "rebuilt.mp4";
    // The only file is an undecodable .png, so the export reports kMp4NothingDecodable and must
    // not create the output.
    EXPECT_EQ(engine.picsToVideo(Str(pics).c_str(), Str(MakeClip(Mp4H264Aac())).c_str(), Str(out).c_str()),
              kMp4NothingDecodable);
    EXPECT_FALSE(fs::exists(out));
}

}  // namespace
