// The good-or-bad verdict on intact and damaged clips and on files that are no
// videos at all.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "media_fixtures.h"
#include "mp4_engine_session.h"
#include "temp_folder.h"

namespace fs = std::filesystem;
using namespace testsupport;

namespace {

// Makes the file to judge in the folder.
using Preparation = std::function<fs::path(const fs::path& folder)>;

// One row of the table: the name titles the test and is all PrintTo shows, prepare builds the file
// to judge inside a fresh temporary folder, and verdict is the code videoIsGoodOrBad must return.
struct VerdictCase {
    const char* name;
    Preparation prepare;
    int32_t verdict;
};

// Lets failure messages show the row's name instead of the bytes of its std::function.
void PrintTo(const VerdictCase& param, std::ostream* out)
{
    *out << param.name;
}

fs::path Copy(ClipSpec (*recipe)(), const fs::path& folder)
{
    // The recipe is called twice, once for the clip and once for its extension, so the copy is
    // named clip.mp4 or clip.mov as the recipe says.
    return CopyClip(MakeClip(recipe()), folder, "clip." + recipe().extension);
}

// Cuts a fresh copy to a share of its size, e.g. 0.6 of 100000 bytes leaves 60000; the cast drops
// any fraction of a byte.
fs::path TruncatedAt(ClipSpec (*recipe)(), const fs::path& folder, double fraction)
{
    const fs::path clip = Copy(recipe, folder);
    TruncateFile(clip, static_cast<uint64_t>(fs::file_size(clip) * fraction));
    return clip;
}

// Damages only sample data: the faststart clip keeps its index before the media data, so zeroing
// half way between where "mdat" is found and the file's end, e.g. mdat at 2000 and 102000 bytes
// gives 4000 zeros from 52000, leaves the index readable.
fs::path MediaDataZeroed(const fs::path& folder)
{
    const fs::path clip = Copy(Mp4H264AacFaststart, folder);
    const int64_t mdat = FindBytes(clip, "mdat");
    const uint64_t middle = (static_cast<uint64_t>(mdat) + fs::file_size(clip)) / 2;
    ZeroRange(clip, middle, 4000);
    return clip;
}

class GoodOrBad : public ::testing::TestWithParam<VerdictCase> {};

TEST_P(GoodOrBad, JudgesTheWholeFile)
{
    TempFolder folder;
    const fs::path file = GetParam().prepare(folder.path());
    // The missing file and the folder have no content to fingerprint, so before stays empty and
    // the unchanged-file check below is skipped for them.
    const std::string before = fs::is_regular_file(file) ? Fingerprint(file) : "";
    EXPECT_EQ(StagedMp4Engine().videoIsGoodOrBad(Str(file).c_str()), GetParam().verdict);
    if (!before.empty()) {
        EXPECT_EQ(Fingerprint(file), before);  // judging never changes the file
    }
}

// Intact MP4, faststart MP4 and MOV must pass; cut, zeroed, noise and empty files are judged bad;
// a path that is absent or is a folder is unreadable rather than bad.
INSTANTIATE_TEST_SUITE_P(
    Files, GoodOrBad,
    ::testing::Values(
        VerdictCase{"IntactMp4", [](const fs::path& f) { return Copy(Mp4H264Aac, f); }, kMp4Ok},
        VerdictCase{"IntactFaststartMp4", [](const fs::path& f) { return Copy(Mp4H264AacFaststart, f); }, kMp4Ok},
        VerdictCase{"IntactMov", [](const fs::path& f) { return Copy(MovH264Aac, f); }, kMp4Ok},
        VerdictCase{"FaststartTruncatedMidData",
                    [](const fs::path& f) { return TruncatedAt(Mp4H264AacFaststart, f, 0.6); }, kMp4VideoBad},
        VerdictCase{"IndexAtEndTruncated", [](const fs::path& f) { return TruncatedAt(Mp4H264Aac, f, 0.6); },
                    kMp4VideoBad},
        VerdictCase{"MediaDataZeroed", MediaDataZeroed, kMp4VideoBad},
        VerdictCase{"NotAVideo",
                    [](const fs::path& f) {
                        // Random bytes under an .mp4 name: the extension alone must not make a
                        // file good.
                        WriteAll(f / "noise.mp4", Garbage(5000));
                        return f / "noise.mp4";
                    },
                    kMp4VideoBad},
        VerdictCase{"EmptyFile",
                    [](const fs::path& f) {
                        WriteAll(f / "empty.mp4", {});
                        return f / "empty.mp4";
                    },
                    kMp4VideoBad},
        VerdictCase{"Missing", [](const fs::path& f) { return f / "missing.mp4"; }, kMp4InputUnreadable},
        VerdictCase{"Folder", [](const fs::path& f) { return f; }, kMp4InputUnreadable}),
    [](const auto& info) { return std::string(info.param.name); });

// Checks the fixture rather than the engine: if ffmpeg decoded the zeroed clip without errors, the
// MediaDataZeroed row would prove nothing.
TEST(GoodOrBadDamage, ZeroedStretchIsVisibleToFfmpegToo)
{
    // Guards the fixture: the damage the engine calls bad is damage a decoder sees.
    TempFolder folder;
    EXPECT_NE(DecodeErrors(MediaDataZeroed(folder.path())), "");
}

}  // namespace
