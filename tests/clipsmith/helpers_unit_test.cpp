// Naming of repaired outputs, extensions and the other shared helpers.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "ClipsmithHelpers.h"
#include "platform/text_encoding.h"
#include "temp_folder.h"

namespace {

const std::string kUuid = "[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}";

// Converts UTF-8 test literals to the UTF-16 strings that the helpers take, so paths can be
// written as plain text.
std::u16string U16(const std::string& text) { return platform::Utf8ToUtf16(text); }

TEST(Helpers, UuidIsThirtySixLowerCaseCharacters)
{
    const auto first = MakeUuidString();
    EXPECT_TRUE(std::regex_match(first, std::regex(kUuid))) << first;
    // Two calls in a row must differ, so a name is not fixed or cached.
    EXPECT_NE(first, MakeUuidString());
}

// With an empty output place the result stays in the input's folder. keepName 1 puts "_repaired"
// in front of the last extension, and 0 swaps the whole stem for a UUID. For "a.b.mkv" only the
// last dot splits, so the result is "a.b_repaired.mkv". An input with no extension gets no
// trailing dot.
TEST(Helpers, RepairedFilePathWithoutOutputPlace)
{
    struct Case {
        const char* input;
        int keepName;
        std::string pattern;
    } cases[] = {
        {"/v/clip.avi", 1, "/v/clip_repaired\\.avi"},
        {"/v/clip.avi", 0, "/v/" + kUuid + "\\.avi"},
        {"clip", 1, "clip_repaired"},
        {"clip", 0, kUuid},
        {"/v/a.b.mkv", 1, "/v/a\\.b_repaired\\.mkv"},
    };
    for (const auto& c : cases) {
        const auto path = MakeRepairedFilePath(U16(c.input), u"", c.keepName);
        EXPECT_TRUE(std::regex_match(path, std::regex(c.pattern))) << c.input << " -> " << path;
    }
}

TEST(Helpers, RepairedFilePathIntoAFolderOrAFile)
{
    testsupport::TempFolder out;
    const std::string folder = out.path().string();
    const auto u16folder = U16(folder);
    // Into an existing folder, keepName 1 keeps the input's name unchanged, with no "_repaired"
    // suffix.
    EXPECT_EQ(MakeRepairedFilePath(u"/v/clip.avi", u16folder, 1), folder + "/clip.avi");
    const auto named = MakeRepairedFilePath(u"/v/clip.avi", u16folder, 0);
    EXPECT_TRUE(std::regex_match(named, std::regex(folder + "/" + kUuid + "\\.avi"))) << named;
    // Into a folder, a name without extension still gets its dot.
    const auto bare = MakeRepairedFilePath(u"/v/clip", u16folder, 0);
    EXPECT_TRUE(std::regex_match(bare, std::regex(folder + "/" + kUuid + "\\."))) << bare;
    // A path that is not an existing folder is taken as the output file itself, even with keepName
    // 0 and a subfolder x that does not exist.
    EXPECT_EQ(MakeRepairedFilePath(u"/v/clip.avi", U16(folder + "/x/out.avi"), 0), folder + "/x/out.avi");
}

TEST(Helpers, FileExtension)
{
    // The extension is what follows the last dot, with its case kept. A dot in a folder name or a
    // trailing dot gives an empty extension.
    const std::pair<const char16_t*, const char16_t*> cases[] = {
        {u"A.MP4", u"MP4"},   {u"a.tar.gz", u"gz"}, {u"name.", u""},
        {u"folder.d/file", u""}, {u"", u""},         {u"/x/y/clip.Avi", u"Avi"},
    };
    for (const auto& [path, extension] : cases)
        EXPECT_EQ(GetFileExtension(path), extension) << platform::Utf16ToUtf8(path);
}

TEST(Helpers, ReplaceAllAndCaseInsensitiveCompare)
{
    std::u16string text = u"C:\\a\\b\\\\c";
    // Every occurrence is replaced, so the doubled backslash becomes two slashes.
    ReplaceAll(text, u"\\", u"/");
    EXPECT_EQ(text, u"C:/a/b//c");
    EXPECT_TRUE(EqualsIgnoreCase(u"AvI", u"avi"));
    // Strings of different lengths never compare equal, even when one is a prefix of the other.
    EXPECT_FALSE(EqualsIgnoreCase(u"avi", u"av"));
}

TEST(Helpers, WideToMultiByteStopsAtNulAndKeepsUnicode)
{
    // The explicit length 5 keeps the NUL inside the string, and conversion stops there.
    EXPECT_EQ(WideToMultiByte(std::u16string(u"ab\0cd", 5)), "ab");
    // Non-ASCII text comes out as UTF-8: "é" as two bytes, the CJK character as three.
    EXPECT_EQ(WideToMultiByte(u"/v/\u00e9t\u00e9 \u65e5.avi"), "/v/\xc3\xa9t\xc3\xa9 \xe6\x97\xa5.avi");
    EXPECT_EQ(WideToMultiByte(u""), "");
}

TEST(Helpers, ModuleFolderIsTheProgramsFolderAndFfmpegLiesBesideIt)
{
    const auto folder = GetModuleFolder();
    EXPECT_FALSE(folder.empty());
    EXPECT_NE(folder.back(), u'/');
    EXPECT_EQ(GetFfmpegPath(), folder + u"/ffmpeg");
}

// Only regular files are removed. A folder, a missing file or an empty path is passed over without
// throwing.
TEST(Helpers, RemoveFileQuietlyIgnoresFoldersAndMissingFiles)
{
    testsupport::TempFolder folder;
    const auto file = folder / "f.bin";
    std::ofstream(file) << "x";
    RemoveFileQuietly(file.string());
    EXPECT_FALSE(std::filesystem::exists(file));
    RemoveFileQuietly((folder / "missing").string());
    RemoveFileQuietly(folder.path().string());
    RemoveFileQuietly("");
    EXPECT_TRUE(std::filesystem::is_directory(folder.path()));
}

}  // namespace
