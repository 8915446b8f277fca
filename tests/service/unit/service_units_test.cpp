// The service's parts that need no process: the routing tables entry by entry,
// the alias helpers, request texts, reply texts and the checks of paths.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include "Common/Reply.h"
#include "Common/RequestPaths.h"
#include "Common/ServiceText.h"
#include "Repair/AsciiAlias.h"
#include "Repair/Repair.h"
#include "temp_folder.h"

namespace {

namespace fs = std::filesystem;
using testsupport::TempFolder;

struct TableRow {
    const char* extension;
    const char* quick;          // canonical_extension_general
    const char* advanced;       // canonical_extension_advanced
    const char* quickFamily;    // plugin_family_general
    const char* advancedFamily; // plugin_family_advanced
};

// Every name the tables know, and a few they do not.
const TableRow kRows[] = {
    {"mp4", "mp4", "mp4", "mp4", "mp4"},      {"MOV", "mp4", "mp4", "mov", "mov"},
    {"insv", "mp4", "mp4", "insv", "insv"},   {"dat", "mp4", "mp4", "dat", "dat"},
    {"wmv", "wmv", "wmv", "wmv", "wmv"},      {"asf", "wmv", "wmv", "asf", "asf"},
    {"mpeg", "mpeg", "mpeg", "mpeg", "mpeg"}, {"mpg", "mpeg", "mpeg", "mpg", "mpg"},
    {"mxf", "mxf", "mxf", "mxf", "mxf"},      {"rsv", "mxf", "mxf", "rsv", "rsv"},
    {"klv", "mxf", "mxf", "klv", "klv"},      {"rm", "rmvb", "rmvb", "rm", "rm"},
    {"rmvb", "rmvb", "rmvb", "rmvb", "rmvb"}, {"m2ts", "mts", "mts", "m2ts", "m2ts"},
    {"mts", "mts", "mts", "mts", "mts"},      {"Ts", "mts", "mts", "ts", "ts"},
    {"mkv", "mkv", "mkv", "mkv", "mkv"},      {"webm", "mkv", "mkv", "webm", "webm"},
    {"jpeg", "jpeg", "jpeg", "jpeg", "jpeg"}, {"jpg", "jpeg", "jpeg", "jpeg", "jpg"},
    {"arw", "jpeg", "raw", "jpeg", "raw"},    {"crw", "jpeg", "crw", "jpeg", "crw"},
    {"cr2", "jpeg", "raw", "jpeg", "raw"},    {"erf", "jpeg", "erf", "jpeg", "erf"},
    {"nef", "jpeg", "raw", "jpeg", "raw"},    {"pef", "jpeg", "pef", "jpeg", "pef"},
    {"orf", "jpeg", "raw", "jpeg", "raw"},    {"raw", "jpeg", "raw", "jpeg", "raw"},
    {"raf", "jpeg", "raw", "jpeg", "raw"},    {"srw", "jpeg", "srw", "jpeg", "srw"},
    {"dng", "jpeg", "raw", "jpeg", "raw"},    {"cr3", "jpeg", "raw", "jpeg", "raw"},
    {"sr2", "jpeg", "raw", "jpeg", "raw"},    {"tiff", "tiff", "tiff", "tiff", "tiff"},
    {"tif", "tiff", "tif", "tiff", "tif"},    {"svg", "svg", "svg", "svg", "svg"},
    {"docx", "docx", "docx", "docx", "docx"}, {"xlsx", "docx", "xlsx", "docx", "xlsx"},
    {"pptx", "docx", "pptx", "docx", "pptx"}, {"docm", "docx", "docm", "docx", "docm"},
    {"xlsm", "docx", "xlsm", "docx", "xlsm"}, {"pptm", "docx", "pptm", "docx", "pptm"},
    {"dotm", "docx", "dotm", "docx", "dotm"}, {"xltm", "docx", "xltm", "docx", "xltm"},
    {"potm", "docx", "potm", "docx", "potm"}, {"psd", "ps", "ps", "ps", "ps"},
    {"psb", "ps", "ps", "ps", "ps"},          {"pdf", "pdf", "pdf", "pdf", "pdf"},
    {"ai", "pdf", "ai", "pdf", "ai"},         {"doc", "cfb", "doc", "cfb", "doc"},
    {"xls", "cfb", "xls", "cfb", "xls"},      {"ppt", "cfb", "ppt", "cfb", "ppt"},
    {"key", "zip", "key", "zip", "key"},      {"numbers", "zip", "numbers", "zip", "numbers"},
    {"pages", "zip", "pages", "zip", "pages"}, {"mp3", "mp3", "mp3", "mp3", "mp3"},
    {"aac", "aac", "aac", "mp3", "mp3"},      {"avi", "avi", "avi", "avi", "avi"},
    {"", "", "", "", ""},                     {"xyz", "xyz", "xyz", "xyz", "xyz"},
};

TEST(RoutingTables, EveryEntryMapsAsTheTablesSay)
{
    for (const auto& row : kRows) {
        SCOPED_TRACE(row.extension);
        EXPECT_EQ(canonical_extension_general(row.extension), row.quick);
        EXPECT_EQ(canonical_extension_advanced(row.extension), row.advanced);
        EXPECT_EQ(plugin_family_general(row.extension), row.quickFamily);
        EXPECT_EQ(plugin_family_advanced(row.extension), row.advancedFamily);
    }
}

TEST(RoutingTables, ContainerSetHoldsTheTwentyThreeNames)
{
    const char* names[] = {"avi", "mkv", "mpg",  "mpeg", "wmv", "asf",  "3gp", "3g2", "rsv", "mts", "ts",  "flv",
                           "m4v", "webm", "m2ts", "swf", "mxf", "rmvb", "rm",  "klv", "aep", "360", "m4a"};
    for (const char* name : names)
        EXPECT_TRUE(is_clipsmith_extension(name)) << name;
    for (const char* name : {"mp4", "mov", "jpeg", "", "AVI"})
        EXPECT_FALSE(is_clipsmith_extension(name)) << name;
}

TEST(RoutingTables, ReplaceExtensionUsesTheLastDotOfThePath)
{
    EXPECT_EQ(replace_extension("/a/b.xyz", "mp4"), "/a/b.mp4");
    EXPECT_EQ(replace_extension("/a.d/b", "mp4"), "/a.mp4");
    EXPECT_EQ(replace_extension("/a/b", "mp4"), "/a/b");
}

TEST(ServiceText, ExtensionIsTakenFromTheFileNameOnly)
{
    EXPECT_EQ(extension_of("/x/clip.MOV"), "MOV");
    EXPECT_EQ(extension_of("/x.mp4/clip"), "");
    EXPECT_EQ(extension_of("/x/clip."), "");
    EXPECT_EQ(extension_of("/x/a.b.mts"), "mts");
    EXPECT_TRUE(is_mp4_like("InSv"));
    EXPECT_FALSE(is_mp4_like("m4v"));
}

std::string Nested(int depth)
{
    return std::string(depth, '[') + std::string(depth, ']');
}

TEST(ServiceText, RequestTextsAreOneFlatValue)
{
    struct Case {
        std::string text;
        bool parses;
    };
    const Case cases[] = {
        {"{\"method\":1}\n", true},
        {"{\"method\":1} \r\n\t", true},
        {"{\"method\":1}{\"method\":2}", false},  // two requests in one message
        {"{\"method\":1}\n{\"method\":2}\n", false},
        {"{\"method\":1", false},
        {"{\"a\":" + Nested(kMaxRequestDepth - 1) + "}", true},
        {Nested(999), false},
        {Nested(1000), false},
        {Nested(5000), false},
    };
    for (const auto& c : cases) {
        Json::Value value;
        EXPECT_EQ(text_to_json(c.text, value) == 0, c.parses) << c.text.substr(0, 40);
    }
}

TEST(Reply, MembersKeepTheOrderTheyWereAddedIn)
{
    Reply reply(0, 102);
    reply.Add("width", 160).Add("height", 120).Add("duration", Json::Int64(2)).Add("manufacture", "Ev\"il\\Cam");
    EXPECT_EQ(reply.Text(),
              "{\"err_code\":0,\"function\":102,\"width\":160,\"height\":120,\"duration\":2,"
              "\"manufacture\":\"Ev\\\"il\\\\Cam\"}\n");
    EXPECT_EQ(Reply(kReplyBadRequest, kNoMethod).Text(), "{\"err_code\":-400,\"function\":-1}\n");
    EXPECT_EQ(Reply(-1, 107).AddRaw("video_info", "{}").Text(), "{\"err_code\":-1,\"function\":107,\"video_info\":{}}\n");
}

TEST(AsciiAlias, OnlyAwkwardPathsNeedAnAlias)
{
    for (const char* path : {"/a b.avi", "/a&b.avi", "/a'b.avi", "/a(1).avi", "/a)b.avi", "/a\"b.avi",
                             "/\xc3\xa9.avi", "/a\tb.avi"})
        EXPECT_TRUE(needs_ascii_alias(path)) << path;
    for (const char* path : {"/a/b.avi", "/A-Z_0.9~.mkv", "/x/y+z@w.ts"})
        EXPECT_FALSE(needs_ascii_alias(path)) << path;
}

TEST(AsciiAlias, ExtensionIsKeptInLettersAndDigits)
{
    EXPECT_EQ(alias_extension("mts"), "mts");
    EXPECT_EQ(alias_extension("MTS"), "MTS");
    EXPECT_EQ(alias_extension(""), "mp4");
    EXPECT_EQ(alias_extension("a b"), "a_b");
    EXPECT_EQ(alias_extension("x/../y"), "x____y");
}

// PUBLIC for the duration of one case.
class PublicVariable {
public:
    explicit PublicVariable(const std::optional<std::string>& value)
    {
        if (const char* old = std::getenv("PUBLIC"))
            old_ = old;
        if (value)
            ::setenv("PUBLIC", value->c_str(), 1);
        else
            ::unsetenv("PUBLIC");
    }
    ~PublicVariable()
    {
        if (old_)
            ::setenv("PUBLIC", old_->c_str(), 1);
        else
            ::unsetenv("PUBLIC");
    }

private:
    std::optional<std::string> old_;
};

TEST(AsciiAlias, PublicDataFolderFollowsPublicWhenItIsUsable)
{
    const std::u16string suffix = u"/Korvana/Reelfix";
    const auto endsWithSuffix = [&](const std::u16string& folder) {
        return folder.size() > suffix.size() && folder.compare(folder.size() - suffix.size(), suffix.size(), suffix) == 0;
    };
    {
        PublicVariable set(std::string("/srv/public"));
        EXPECT_EQ(public_data_dir(), u"/srv/public" + suffix);
    }
    for (const auto& value : {std::optional<std::string>(), std::optional<std::string>(""),
                              std::optional<std::string>("/" + std::string(300, 'p'))}) {
        PublicVariable set(value);
        const std::u16string folder = public_data_dir();
        EXPECT_TRUE(endsWithSuffix(folder));
        EXPECT_EQ(folder.find(u"ppppp"), std::u16string::npos) << "a PUBLIC too long is not used";
        EXPECT_EQ(folder.find(u"/srv/public"), std::u16string::npos);
    }
}

TEST(AsciiAlias, AliasesOfServicesThatAreGoneAreRemovedAtStartUp)
{
    TempFolder folder;
    PublicVariable set(folder.path().string());
    const fs::path aliases = folder / "Korvana" / "Reelfix";
    fs::create_directories(aliases);
    // A process id that is not running (beyond the usual pid range), this process's own, and other files.
    const fs::path gone = aliases / "repair_input_999999999_1_1.avi";
    const fs::path mine = aliases / ("repair_input_" + std::to_string(::getpid()) + "_1_1.avi");
    const fs::path other = aliases / "notes.txt";
    for (const auto& file : {gone, mine, other})
        std::ofstream(file) << "x";
    EXPECT_EQ(remove_orphaned_aliases(), 1);
    EXPECT_FALSE(fs::exists(gone));
    EXPECT_TRUE(fs::exists(mine));
    EXPECT_TRUE(fs::exists(other));
}

class RequestPathsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::ofstream(video) << "video";
        std::ofstream(sample) << "sample";
        fs::create_directories(directory);
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        fs::create_symlink("/dev/zero", zero);
    }

    RepairTask Repair(int method)
    {
        RepairTask task;
        task.method = method;
        task.damagedPath = video.string();
        task.samplePath = sample.string();
        task.outFilePath = (folder / "out.mkv").string();
        task.tempPath = folder.path().string();
        return task;
    }

    TempFolder folder;
    fs::path video = folder / "video.mkv";
    fs::path sample = folder / "sample.mkv";
    fs::path directory = folder / "dir.mkv";
    fs::path fifo = folder / "fifo.mkv";
    fs::path zero = folder / "zero.mkv";
};

TEST_F(RequestPathsTest, InputsMustBeRegularFiles)
{
    EXPECT_EQ(refused_path_reason(Repair(REPAIR_ADVANCED)), "");
    for (const auto& bad : {fifo, zero, directory, folder / "missing.mkv"}) {
        for (const auto member : {&RepairTask::damagedPath, &RepairTask::samplePath}) {
            RepairTask task = Repair(REPAIR_ADVANCED);
            task.*member = bad.string();
            EXPECT_NE(refused_path_reason(task), "") << bad;
        }
        RepairTask thumbnail;
        thumbnail.method = EXTRACT_FIRST_FRAME_SCALE;
        thumbnail.videoPath = bad.string();
        EXPECT_NE(refused_path_reason(thumbnail), "") << bad;
    }
    RepairTask withNul = Repair(REPAIR_GENERAL);
    withNul.damagedPath = video.string() + std::string(1, '\0') + "x";
    EXPECT_NE(refused_path_reason(withNul).find("NUL"), std::string::npos);
}

TEST_F(RequestPathsTest, FoldersMustBeFoldersAndOutputsFiles)
{
    RepairTask pictures;
    pictures.method = PICS_TO_VIDEO;
    pictures.videoPath = video.string();
    pictures.picsFolder = directory.string();
    pictures.outFilePath = (folder / "new.mp4").string();
    EXPECT_EQ(refused_path_reason(pictures), "");
    pictures.picsFolder = video.string();
    EXPECT_NE(refused_path_reason(pictures), "");

    for (const auto& bad : {fifo, zero, directory}) {
        RepairTask task = Repair(REPAIR_GENERAL);
        task.outFilePath = bad.string();
        EXPECT_NE(refused_path_reason(task), "") << bad;
        task = Repair(REPAIR_GENERAL);
        task.tempPath = video.string();
        EXPECT_NE(refused_path_reason(task), "");
    }
}

TEST_F(RequestPathsTest, OutputThatIsAnInputOrReadOnlyIsRefusedAsSaveAsRefusesIt)
{
    const fs::path link = folder / "hardlink.mkv";
    fs::create_hard_link(sample, link);
    const fs::path readOnly = folder / "readonly.mkv";
    std::ofstream(readOnly) << "keep";
    fs::permissions(readOnly, fs::perms::owner_read);
    const std::string inputRule = "the target is the repaired file or the damaged original: ";
    for (const auto& [target, reason] : std::vector<std::pair<fs::path, std::string>>{
             {sample, inputRule}, {video, inputRule}, {link, inputRule}, {readOnly, "Permission denied: "}}) {
        RepairTask task = Repair(REPAIR_ADVANCED);
        task.outFilePath = target.string();
        EXPECT_EQ(refused_path_reason(task), reason + target.string());
    }
    EXPECT_EQ(refused_target_reason((folder / "new.mkv").string(), {video.string()}), "");
}

}  // namespace
