// Video information and metadata: the 48-byte record of extract_video_info and
// the JSON object of extract_metadata_info, against what the clips were made with.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include <json/json.h>

#include "media_fixtures.h"
#include "mp4_engine_session.h"
#include "temp_folder.h"

namespace fs = std::filesystem;
using namespace testsupport;

namespace {

// Replaces the outputs' arguments whole, so only these apply, and shrinks the clip to 1 s at
// 320x240, which is why its rows expect 320, 240 and 1.
ClipSpec MovWithMake(const std::string& name, const std::string& make)
{
    auto spec = MovH264Aac();
    spec.name = name;
    spec.seconds = 1;
    spec.size = "320x240";
    spec.outputArgs = {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac",
                       "-metadata", "make=" + make};
    return spec;
}

// The clip to make and what the record must hold for it: size, duration in whole seconds and the
// manufacturer text.
struct InfoCase {
    const char* name;
    ClipSpec spec;
    int width;
    int height;
    int64_t duration;
    std::string manufacture;
};

void PrintTo(const InfoCase& param, std::ostream* out)
{
    *out << param.name;
}

class VideoInfoRecord : public ::testing::TestWithParam<InfoCase> {};

TEST_P(VideoInfoRecord, HoldsSizeDurationAndManufacturer)
{
    const auto& param = GetParam();
    VideoInfo info;
    // Filling with 0x5A makes any byte the engine skips show up, and leaves no zero for memchr to
    // find by chance.
    std::memset(&info, 0x5A, sizeof(info));  // every byte is written, also after the text's terminator
    ASSERT_EQ(StagedMp4Engine().extractVideoInfo(Str(MakeClip(param.spec)).c_str(), &info), kMp4Ok);
    EXPECT_EQ(info.width, param.width);
    EXPECT_EQ(info.height, param.height);
    EXPECT_EQ(info.duration, param.duration);
    // Checked before building a std::string so an unterminated field fails here instead of reading
    // past the array.
    ASSERT_NE(std::memchr(info.manufacture, '\0', sizeof(info.manufacture)), nullptr);
    EXPECT_EQ(std::string(info.manufacture), param.manufacture);
}

// The long make keeps 31 bytes with quotes, backslash and newline dropped; the accented make,
// counting two bytes per accented letter, also keeps 31 bytes, ending at the space before "Ô",
// whose two bytes would go past that length.
INSTANTIATE_TEST_SUITE_P(
    Clips, VideoInfoRecord,
    ::testing::Values(InfoCase{"Mp4WithoutTags", Mp4H264Aac(), 160, 120, 2, ""},
                      InfoCase{"MovWithMake", MovH264Aac(), 160, 120, 2, kFixtureMake},
                      InfoCase{"LongMakeIsCutWithoutQuotesOrControls",
                               MovWithMake("mov-long-make", "Very \"Long\" Maker\\Name\nOf Cameras And Phones Ltd"),
                               320, 240, 1, "Very Long MakerNameOf Cameras A"},
                      InfoCase{"CutNeverSplitsACharacter",
                               MovWithMake("mov-utf8-make", "Ünïcödé Çämérà Mäkér Ôf Thé Wörld"), 320, 240, 1,
                               "Ünïcödé Çämérà Mäkér "}),
    [](const auto& info) { return std::string(info.param.name); });

// Uses EXPECT, not ASSERT, so a failed parse reports the reader's errors and the text, and the
// checks after it then meet an empty value.
Json::Value ParseJson(const char* text)
{
    Json::Value value;
    std::string errors;
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    EXPECT_TRUE(reader->parse(text, text + std::strlen(text), &value, &errors)) << errors << " in " << text;
    return value;
}

// The caller's zero-filled 1 MiB buffer, on the heap as the service keeps it.
std::unique_ptr<char[]> MetadataBuffer()
{
    // make_unique value-initialises the array, which is what zero-fills it.
    return std::make_unique<char[]>(kMp4MetadataBufferSize);
}

// The file name carries quotes and non-ASCII letters, so the name member tests the JSON escaping
// of text taken from the path.
TEST(MetadataInfo, HoldsTheMembersTheClientReads)
{
    TempFolder folder;
    const fs::path clip = CopyClip(MakeClip(MovH264Aac()), folder.path(), "Holiday \"best\" ünïcode.MOV");
    auto buffer = MetadataBuffer();
    // An empty log folder text is passed in place of a folder.
    ASSERT_EQ(StagedMp4Engine().extractMetadataInfo("", Str(clip).c_str(), buffer.get()), kMp4Ok);
    EXPECT_LT(std::strlen(buffer.get()), kMp4MetadataTextLimit);
    const Json::Value metadata = ParseJson(buffer.get());
    ASSERT_TRUE(metadata.isObject());
    EXPECT_EQ(metadata["make"].asString(), kFixtureMake);
    EXPECT_EQ(metadata["model"].asString(), kFixtureModel);
    EXPECT_EQ(metadata["name"].asString(), "Holiday \"best\" ünïcode.MOV");
    EXPECT_EQ(metadata["video_codec"].asString(), "h264");
    EXPECT_EQ(metadata["audio_codec"].asString(), "aac");
    ASSERT_TRUE(metadata["video_frame_rate"].isNumeric());
    EXPECT_DOUBLE_EQ(metadata["video_frame_rate"].asDouble(), 25.0);
    ASSERT_TRUE(metadata["video_avg_bitrate"].isNumeric());
    EXPECT_GT(metadata["video_avg_bitrate"].asDouble(), 1000.0);
    // Width must be written as an integer, not as a number with a fraction.
    EXPECT_TRUE(metadata["width"].isIntegral());
    EXPECT_EQ(metadata["width"].asInt(), 160);
    EXPECT_EQ(metadata["height"].asInt(), 120);
    EXPECT_EQ(metadata["duration"].asInt(), 2);
}

// Unlike the 48-byte record, the JSON keeps the quotes and the backslash (escaped, since the text
// parses) and drops only the newline; the clip has no model tag, so model is empty.
TEST(MetadataInfo, KeepsQuotesAndControlsOutOfTheTextButValidJson)
{
    auto buffer = MetadataBuffer();
    const auto clip = MakeClip(MovWithMake("mov-long-make", "Very \"Long\" Maker\\Name\nOf Cameras And Phones Ltd"));
    ASSERT_EQ(StagedMp4Engine().extractMetadataInfo("", Str(clip).c_str(), buffer.get()), kMp4Ok);
    const Json::Value metadata = ParseJson(buffer.get());
    EXPECT_EQ(metadata["make"].asString(), "Very \"Long\" Maker\\NameOf Cameras And Phones Ltd");
    EXPECT_EQ(metadata["model"].asString(), "");
}

TEST(MetadataInfo, ClipWithoutAudioOrTagsHasEmptyTexts)
{
    auto spec = Mp4H264Aac();
    spec.name = "mp4-h264-silent";
    spec.audio = false;
    spec.outputArgs = {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"};
    auto buffer = MetadataBuffer();
    // A null log folder is accepted as well as an empty one.
    ASSERT_EQ(StagedMp4Engine().extractMetadataInfo(nullptr, Str(MakeClip(spec)).c_str(), buffer.get()), kMp4Ok);
    const Json::Value metadata = ParseJson(buffer.get());
    EXPECT_EQ(metadata["make"].asString(), "");
    EXPECT_EQ(metadata["audio_codec"].asString(), "");
    EXPECT_EQ(metadata["video_codec"].asString(), "h264");
}

TEST(MetadataInfo, UnreadableFileLeavesAnEmptyObject)
{
    TempFolder folder;
    auto buffer = MetadataBuffer();
    EXPECT_EQ(StagedMp4Engine().extractMetadataInfo("", Str(folder / "missing.mp4").c_str(), buffer.get()),
              kMp4InputUnreadable);
    // On failure the buffer still holds a parseable, empty JSON object.
    EXPECT_STREQ(buffer.get(), "{}");
}

TEST(MetadataInfo, WritesItsLinesIntoTheGivenLogFolderWithoutASession)
{
    TempFolder folder;
    auto buffer = MetadataBuffer();
    ASSERT_EQ(StagedMp4Engine().extractMetadataInfo(Str(folder / "logs").c_str(), Str(MakeClip(Mp4H264Aac())).c_str(),
                                                    buffer.get()),
              kMp4Ok);
    // The log is written as lib_mp4_repair.log inside the given folder, which the engine creates,
    // and records the call's return code.
    const auto log = ReadAll(folder / "logs" / "lib_mp4_repair.log");
    EXPECT_NE(std::string(log.begin(), log.end()).find("extract_metadata_info returned 0"), std::string::npos);
}

}  // namespace
