// The service's parts that need no process: the routing tables entry by entry,
// the alias helpers, request texts and their parsing, reply texts and the
// checks of paths.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include "Common/Reply.h"
#include "Common/RequestPaths.h"
#include "Common/ServiceFolders.h"
#include "Common/ServiceState.h"
#include "Common/ServiceText.h"
#include "MessageHanding/MethodTable.h"
#include "MessageHanding/RequestParser.h"
#include "Repair/AsciiAlias.h"
#include "Repair/Repair.h"
#include "platform/owned_folder.h"
#include "platform/text_encoding.h"
#include "platform/user_folders.h"
#include "temp_folder.h"

namespace {

namespace fs = std::filesystem;
using testsupport::FilesUnder;
using testsupport::TempFolder;

// One expected result for each of the four routing functions named in the comments, all for the
// same extension.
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
    // The rows include mixed case ("MOV", "Ts"), whose family comes out in lower case, and the
    // empty and unknown names, which map to themselves. SCOPED_TRACE names the failing row.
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
    // The set is exactly these 23 names.
    const char* names[] = {"avi", "mkv", "mpg",  "mpeg", "wmv", "asf",  "3gp", "3g2", "rsv", "mts", "ts",  "flv",
                           "m4v", "webm", "m2ts", "swf", "mxf", "rmvb", "rm",  "klv", "aep", "360", "m4a"};
    for (const char* name : names)
        EXPECT_TRUE(is_clipsmith_extension(name)) << name;
    // The match is case-sensitive ("AVI" is refused), and mp4, mov and jpeg are not members.
    for (const char* name : {"mp4", "mov", "jpeg", "", "AVI"})
        EXPECT_FALSE(is_clipsmith_extension(name)) << name;
}

// A dot in a folder name is no extension: the output never moves to another folder.
TEST(RoutingTables, ReplaceExtensionUsesTheLastDotOfTheFileName)
{
    EXPECT_EQ(replace_extension("/a/b.xyz", "mp4"), "/a/b.mp4");
    // The only dot here is in a folder name, so the path is returned unchanged, and no extension
    // is added to a file name that has none.
    EXPECT_EQ(replace_extension("/a.d/b", "mp4"), "/a.d/b");
    EXPECT_EQ(replace_extension("/a.d/missing/result", "mp4"), "/a.d/missing/result");
    // Only the last dot of the file name counts: "b.c.jpg" becomes "b.c.mp4".
    EXPECT_EQ(replace_extension("/a.d/b.c.jpg", "mp4"), "/a.d/b.c.mp4");
    EXPECT_EQ(replace_extension("/a/b", "mp4"), "/a/b");
}

TEST(ServiceText, ExtensionIsTakenFromTheFileNameOnly)
{
    EXPECT_EQ(extension_of("/x/clip.MOV"), "MOV");
    // A dot in a folder name gives no extension, and neither does a trailing dot. The case of the
    // extension is kept ("MOV").
    EXPECT_EQ(extension_of("/x.mp4/clip"), "");
    EXPECT_EQ(extension_of("/x/clip."), "");
    EXPECT_EQ(extension_of("/x/a.b.mts"), "mts");
    // is_mp4_like ignores case ("InSv" matches), but m4v is not counted as MP4-like.
    EXPECT_TRUE(is_mp4_like("InSv"));
    EXPECT_FALSE(is_mp4_like("m4v"));
}

std::string Nested(int depth)
{
    // depth opening brackets followed by as many closing ones; for example, Nested(3) is "[[[]]]".
    return std::string(depth, '[') + std::string(depth, ']');
}

TEST(ServiceText, RequestIsTheFirstJsonValueAndTheRestIsSetAside)
{
    struct Case {
        std::string text;
        bool parses;
        std::string rest;
    };
    // Whitespace around the remainder is dropped from rest: the trailing space of "trailing words
    // " is gone. A whitespace-only remainder gives an empty rest.
    const Case cases[] = {
        {"{\"method\":1}\n", true, ""},
        {"{\"method\":1} \r\n\t", true, ""},
        {"{\"method\":1}{\"method\":2}", true, "{\"method\":2}"},  // two requests in one message
        {"{\"method\":1}\n{\"method\":2}\n", true, "{\"method\":2}"},
        {"{\"method\":1} trailing words ", true, "trailing words"},
        {"{\"method\":1", false, ""},
        {"{\"a\":" + Nested(kMaxRequestDepth - 1) + "}", true, ""},
        {Nested(999), false, ""},
        {Nested(1000), false, ""},
        {Nested(5000), false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 40));
        Json::Value value;
        // Starts as a marker, so a case that parses shows rest was really written.
        std::string rest = "unchanged";
        // text_to_json returns 0 on success. rest is compared only for the cases that parse.
        EXPECT_EQ(text_to_json(c.text, value, &rest) == 0, c.parses);
        if (c.parses) {
            EXPECT_EQ(rest, c.rest);
        }
    }
}

TEST(ServiceText, JsonIsWrittenOnOneLine)
{
    Json::Value value(Json::objectValue);
    value["b"] = "x\ny";
    value["a"]["nested"] = 1;
    // No spaces and no line break, even from a newline inside a string, which becomes the escape
    // \n. Keys come out sorted, as a Json::Value object keeps them. Unlike a reply text, there is
    // no trailing line feed.
    EXPECT_EQ(json_to_text(value), "{\"a\":{\"nested\":1},\"b\":\"x\\ny\"}");
}

// A request message as the reader hands it over: the decoded text, then zero bytes.
RepairTask Parse(const std::string& text)
{
    // The size passed in includes the 16 zero bytes, as it does for a message straight from the
    // reader.
    std::string buffer = text;
    buffer.append(16, '\0');
    return ParseRequest(buffer.data(), static_cast<int32_t>(buffer.size()));
}

TEST(RequestParser, EachTextBecomesTheTaskItsMethodReads)
{
    // texts pairs a RepairTask string member with the text it must hold. scale and frameNum
    // default to 0 for the methods that do not read them.
    struct Case {
        const char* name;
        std::string text;
        int32_t method;
        bool malformed;
        std::vector<std::pair<std::string RepairTask::*, std::string>> texts;
        int32_t scale = 0;
        int32_t frameNum = 0;
    };
    // Reading the table: a text that is not a JSON object gives method -1 without being malformed.
    // A method that is not a number gives -1 and is malformed. true reads as 1 and 2.9 as 2. Each
    // method reads only its own members, so videoPath stays empty for 104 and samplePath for 0. A
    // wrong type where a number or path belongs marks the task malformed, except that a number
    // where a path belongs becomes its text.
    const Case cases[] = {
        {"not JSON", "video please", -1, false, {}},
        {"an array", "[{\"method\":104}]", -1, false, {}},
        {"an empty object", "{}", -1, false, {}},
        {"an unknown method", "{\"method\":150}", 150, false, {}},
        {"a fractional method", "{\"method\":2.9}", 2, false, {}},
        {"true as the method", "{\"method\":true,\"damagedPath\":\"/d.avi\"}", 1, false,
         {{&RepairTask::damagedPath, "/d.avi"}}},
        {"a text as the method", "{\"method\":\"104\"}", -1, true, {}},
        {"only the method's members", "{\"method\":104,\"filePath\":\"/f.mp4\",\"videoPath\":\"/v.mp4\"}", 104, false,
         {{&RepairTask::filePath, "/f.mp4"}, {&RepairTask::videoPath, ""}}},
        {"a thumbnail", "{\"method\":101,\"videoPath\":\"/v.mp4\",\"photoPath\":\"/p.jpg\",\"scale\":2}", 101, false,
         {{&RepairTask::videoPath, "/v.mp4"}, {&RepairTask::photoPath, "/p.jpg"}}, 2},
        {"frames", "{\"method\":103,\"videoPath\":\"/v.mp4\",\"frameNum\":7.8,\"outFilePath\":\"/o.mp4\"}", 103,
         false, {{&RepairTask::outFilePath, "/o.mp4"}}, 0, 7},
        {"a text where a number belongs", "{\"method\":101,\"scale\":\"two\"}", 101, true, {}},
        {"an array where a path belongs", "{\"method\":0,\"damagedPath\":[\"/d.avi\"]}", 0, true, {}},
        {"a number where a path belongs", "{\"method\":104,\"filePath\":12}", 104, false,
         {{&RepairTask::filePath, "12"}}},
        {"an advanced repair",
         "{\"config\":\"/c\",\"damagedPath\":\"/d.avi\",\"logPath\":\"/l\",\"method\":1,\"outFilePath\":\"/o.avi\","
         "\"samplePath\":\"/s.avi\",\"tempPath\":\"/t\"}",
         1, false,
         {{&RepairTask::config, "/c"}, {&RepairTask::damagedPath, "/d.avi"}, {&RepairTask::logPath, "/l"},
          {&RepairTask::outFilePath, "/o.avi"}, {&RepairTask::samplePath, "/s.avi"}, {&RepairTask::tempPath, "/t"}}},
        {"a quick repair reads no sample", "{\"method\":0,\"samplePath\":\"/s.avi\",\"tempPath\":\"/t\"}", 0, false,
         {{&RepairTask::samplePath, ""}}},
        {"two requests in one message", "{\"method\":201,\"filePath\":\"/a\"}\n{\"method\":202}", 201, false,
         {{&RepairTask::filePath, "/a"}}},
        {"unserved methods read their paths for the log", "{\"method\":203,\"logPath\":\"/l\",\"filePath\":\"/f\"}",
         203, false, {{&RepairTask::logPath, "/l"}, {&RepairTask::filePath, "/f"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const RepairTask task = Parse(c.text);
        EXPECT_EQ(task.method, c.method);
        EXPECT_EQ(task.malformed, c.malformed);
        // None of these texts may produce the quit task.
        EXPECT_FALSE(task.quit);
        for (const auto& [field, value] : c.texts)
            EXPECT_EQ(task.*field, value);
        EXPECT_EQ(task.scale, c.scale);
        EXPECT_EQ(task.frameNum, c.frameNum);
    }
}

TEST(RequestParser, EmptyTempPathBecomesTheProgramsFolderForTheMethodsThatWorkThere)
{
    // Methods 0, 1 and 107 replace an empty tempPath with an absolute folder that ends in '/'.
    // Method 101 leaves it empty, and a given tempPath is kept as it is.
    for (const int method : {0, 1, 107}) {
        const RepairTask task = Parse("{\"method\":" + std::to_string(method) + ",\"tempPath\":\"\"}");
        EXPECT_TRUE(fs::path(task.tempPath).is_absolute()) << method;
        EXPECT_EQ(task.tempPath.back(), '/') << method;
    }
    EXPECT_EQ(Parse("{\"method\":101,\"tempPath\":\"\"}").tempPath, "");
    EXPECT_EQ(Parse("{\"method\":0,\"tempPath\":\"/mine\"}").tempPath, "/mine");
}

TEST(RequestParser, TextAfterAZeroByteIsNotPartOfTheRequest)
{
    const std::string text = std::string("{\"method\":201}") + '\0' + "{\"method\":104}";
    // The size covers both requests, yet the parser stops at the zero byte, so only 201 is read.
    EXPECT_EQ(ParseRequest(text.data(), static_cast<int32_t>(text.size())).method, 201);
}

// Reads one member of method 105 (frameNum a number, outFolder a text) from
// its JSON text; false when the value means nothing there.
bool ReadOne(const std::string& member, const std::string& value, RepairTask& task)
{
    Json::Value request;
    EXPECT_EQ(text_to_json("{\"" + member + "\":" + value + "}", request), 0);
    // A fresh task set to VIDEO_TO_PICS, so that ReadMembers reads that method's members from the
    // one-member object.
    task = RepairTask();
    task.method = VIDEO_TO_PICS;
    return ReadMembers(request, task);
}

TEST(RequestParser, MembersTakeTheMeaningTheirTypeGives)
{
    // Numbers are truncated toward zero (-3.9 gives -3), null and false give 0, true gives 1, and
    // 2147483647 is kept. 1e20, which lies outside int32_t, and any text, array or object are
    // refused.
    const std::pair<const char*, std::optional<int32_t>> numbers[] = {
        {"null", 0}, {"true", 1}, {"false", 0}, {"-3.9", -3}, {"2147483647", 2147483647},
        {"1e20", std::nullopt}, {"\"5\"", std::nullopt}, {"[5]", std::nullopt}, {"{}", std::nullopt},
    };
    for (const auto& [value, meaning] : numbers) {
        RepairTask task;
        EXPECT_EQ(ReadOne("frameNum", value, task), meaning.has_value()) << value;
        if (meaning) {
            EXPECT_EQ(task.frameNum, *meaning) << value;
        }
    }
    // Text members take null as empty and a number or bool as its JSON text ("12", "true"). An
    // array or object is refused.
    const std::pair<const char*, std::optional<std::string>> texts[] = {
        {"null", ""}, {"\"/out\"", "/out"}, {"true", "true"}, {"12", "12"},
        {"[\"/out\"]", std::nullopt}, {"{}", std::nullopt},
    };
    for (const auto& [value, meaning] : texts) {
        RepairTask task;
        EXPECT_EQ(ReadOne("outFolder", value, task), meaning.has_value()) << value;
        if (meaning) {
            EXPECT_EQ(task.outFolder, *meaning) << value;
        }
    }
}

TEST(Reply, MembersKeepTheOrderTheyWereAddedIn)
{
    Reply reply(0, 102);
    // Add returns the reply, so calls chain. The quote and backslash must come out escaped in the
    // text.
    reply.Add("width", 160).Add("height", 120).Add("duration", Json::Int64(2)).Add("manufacture", "Ev\"il\\Cam");
    EXPECT_EQ(reply.Text(),
              "{\"err_code\":0,\"function\":102,\"width\":160,\"height\":120,\"duration\":2,"
              "\"manufacture\":\"Ev\\\"il\\\\Cam\"}\n");
    // err_code and function always lead, and each text ends with a line feed.
    EXPECT_EQ(Reply(kReplyBadRequest, kNoMethod).Text(), "{\"err_code\":-400,\"function\":-1}\n");
    // AddRaw puts its text in as it stands: "{}" appears as an object, not as a string.
    EXPECT_EQ(Reply(-1, 107).AddRaw("video_info", "{}").Text(), "{\"err_code\":-1,\"function\":107,\"video_info\":{}}\n");
}

TEST(Reply, FailureBeforeTheWorkKeepsTheMethodsShape)
{
    // FailureReply is built from the task's method alone, with every other member left at its
    // default.
    const auto failure = [](int32_t method) {
        RepairTask task;
        task.method = method;
        return FailureReply(kReplyFailed, task).Text();
    };
    // 102 fails with zeroed width, height and duration and an empty manufacture. 107 fails with an
    // empty video_info. Method 0 and an unknown method get only the two leading members.
    EXPECT_EQ(failure(EXTRACT_VIDEO_INFO),
              "{\"err_code\":-1,\"function\":102,\"width\":0,\"height\":0,\"duration\":0,\"manufacture\":\"\"}\n");
    EXPECT_EQ(failure(EXTRACT_METADATA_INFO), "{\"err_code\":-1,\"function\":107,\"video_info\":{}}\n");
    EXPECT_EQ(failure(REPAIR_GENERAL), "{\"err_code\":-1,\"function\":0}\n");
    EXPECT_EQ(failure(150), "{\"err_code\":-1,\"function\":150}\n");
}

TEST(AsciiAlias, OnlyAwkwardPathsNeedAnAlias)
{
    // Space, &, the quotes, the parentheses, a tab and bytes above 0x7F each call for an alias.
    for (const char* path : {"/a b.avi", "/a&b.avi", "/a'b.avi", "/a(1).avi", "/a)b.avi", "/a\"b.avi",
                             "/\xc3\xa9.avi", "/a\tb.avi"})
        EXPECT_TRUE(needs_ascii_alias(path)) << path;
    // Letters, digits, '/', '-', '_', '.', '~', '+' and '@' are passed as they are.
    for (const char* path : {"/a/b.avi", "/A-Z_0.9~.mkv", "/x/y+z@w.ts"})
        EXPECT_FALSE(needs_ascii_alias(path)) << path;
}

TEST(AsciiAlias, ExtensionIsKeptInLettersAndDigits)
{
    EXPECT_EQ(alias_extension("mts"), "mts");
    EXPECT_EQ(alias_extension("MTS"), "MTS");
    EXPECT_EQ(alias_extension(""), "mp4");
    EXPECT_EQ(alias_extension("a b"), "a_b");
    // Letters and digits keep their case, an empty extension becomes "mp4", and each other
    // character becomes '_'. "x/../y" has four of them, giving "x____y".
    EXPECT_EQ(alias_extension("x/../y"), "x____y");
}

// An environment variable for the duration of one case.
class ScopedVariable {
public:
    // Saves the current value, when the variable is set, before applying the new one. The
    // destructor restores that value, or unsets the variable when it had none. name_ is kept as a
    // pointer, so the name must outlive this object; string literals do.
    ScopedVariable(const char* name, const std::optional<std::string>& value) : name_(name)
    {
        if (const char* old = std::getenv(name))
            old_ = old;
        Set(value);
    }
    ~ScopedVariable() { Set(old_); }

private:
    void Set(const std::optional<std::string>& value)
    {
        if (value)
            ::setenv(name_, value->c_str(), 1);
        else
            ::unsetenv(name_);
    }

    const char* name_;
    std::optional<std::string> old_;
};

TEST(AsciiAlias, PublicDataFolderFollowsPublicWhenItIsUsable)
{
    TempFolder temporary;
    // Set first and restored last, so the fallback folder lands inside this test's temporary
    // folder.
    ScopedVariable tmpdir("TMPDIR", temporary.path().string());
    {
        // The inner scope restores PUBLIC before the fallback cases run.
        ScopedVariable set("PUBLIC", std::string("/srv/public"));
        EXPECT_EQ(public_data_dir(), u"/srv/public/Korvana/Reelfix");
    }
    // Without a usable PUBLIC: the user's own folder under the temporary folder.
    const std::u16string own = platform::Utf8ToUtf16(
        (temporary / ("korvana-" + std::to_string(::geteuid())) / "Korvana" / "Reelfix").string());
    // An unset PUBLIC, an empty PUBLIC and a 301-character path all fall back to
    // "<TMPDIR>/korvana-<effective uid>/Korvana/Reelfix".
    for (const auto& value : {std::optional<std::string>(), std::optional<std::string>(""),
                              std::optional<std::string>("/" + std::string(300, 'p'))}) {
        ScopedVariable set("PUBLIC", value);
        EXPECT_EQ(public_data_dir(), own);
    }
}

// Aliases go into "<PUBLIC>/Korvana/Reelfix" only when every folder below
// PUBLIC is the user's own: made private when missing, refused otherwise.
class AliasFolderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        fs::create_directories(inputs);
        // The space in the source's name makes it need an alias.
        std::ofstream(source) << "the user's video";
    }

    TempFolder folder;
    fs::path base = folder / "public";
    fs::path inputs = folder / "in";
    fs::path source = inputs / "my clip.avi";
    fs::path elsewhere = folder / "elsewhere";
    // Members are initialised in declaration order, so base is already set when this object reads
    // it. PUBLIC then points into this test's folder until the fixture ends.
    ScopedVariable publicVariable{"PUBLIC", base.string()};
};

TEST_F(AliasFolderTest, MissingFoldersAreMadePrivateAndTheAliasLandsThere)
{
    fs::create_directories(base);
    // The alias is a copy of the source. A path that differs from the source shows a copy was
    // made.
    const std::string alias = make_ascii_alias(source.string(), "avi");
    ASSERT_NE(alias, source.string());
    // In this service's own folder, which lives as long as an alias lies in it.
    const fs::path aliases = base / "Korvana" / "Reelfix" / "Aliases";
    EXPECT_EQ(fs::path(alias).parent_path(), aliases / platform::ProcessTag());
    for (const auto& made : {base / "Korvana", base / "Korvana" / "Reelfix", aliases, aliases / platform::ProcessTag()})
        EXPECT_EQ(fs::status(made).permissions(), fs::perms::owner_all) << made;
    EXPECT_EQ(testsupport::ReadText(alias), "the user's video");
    const std::string second = make_ascii_alias(source.string(), "avi");
    // A second alias from the same process goes into the same folder.
    EXPECT_EQ(fs::path(second).parent_path(), fs::path(alias).parent_path());
    remove_alias_if_needed(source.string(), alias);
    EXPECT_FALSE(fs::exists(alias));
    // Removing the first alias must not take away the folder that still holds the second.
    EXPECT_EQ(testsupport::ReadText(second), "the user's video") << "the folder stays while an alias lies in it";
    remove_alias_if_needed(source.string(), second);
    // Removing the last alias removes the process's folder and Aliases as well.
    EXPECT_FALSE(fs::exists(aliases)) << "the service's folder stayed after its last alias";
}

TEST_F(AliasFolderTest, FolderThatIsNotTheUsersOwnGetsNoCopy)
{
    const fs::path korvana = base / "Korvana";
    const fs::path reelfix = korvana / "Reelfix";
    struct Row {
        const char* name;
        // A plain function pointer; the capture-free lambdas below convert to it.
        void (*prepare)(const fs::path& korvana, const fs::path& reelfix, const fs::path& elsewhere);
    };
    const Row rows[] = {
        {"Reelfix made by another user",
         [](const fs::path& k, const fs::path& r, const fs::path&) {
             fs::create_directories(r);
             fs::permissions(k, fs::perms::owner_all);
             fs::permissions(r, fs::perms::owner_all);
             // Gives Reelfix another owner. This needs the right to change ownership, and the row
             // fails without it.
             ASSERT_EQ(::chown(r.c_str(), 4242, 4242), 0);
         }},
        {"Korvana made by another user",
         [](const fs::path& k, const fs::path&, const fs::path&) {
             fs::create_directories(k);
             fs::permissions(k, fs::perms::owner_all);
             ASSERT_EQ(::chown(k.c_str(), 4242, 4242), 0);
         }},
        {"Reelfix a link to another folder",
         [](const fs::path& k, const fs::path& r, const fs::path& e) {
             fs::create_directories(k);
             fs::permissions(k, fs::perms::owner_all);
             fs::create_directories(e);
             fs::permissions(e, fs::perms::owner_all);
             // Reelfix is a link to a folder outside PUBLIC. No copy may land in the link's
             // target.
             fs::create_directory_symlink(e, r);
         }},
        {"Reelfix open to others",
         [](const fs::path& k, const fs::path& r, const fs::path&) {
             fs::create_directories(r);
             fs::permissions(k, fs::perms::owner_all);
             fs::permissions(r, fs::perms::all);
         }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row starts from an empty PUBLIC and no outside folder, so rows do not see each
        // other's layouts.
        fs::remove_all(base);
        fs::remove_all(elsewhere);
        fs::create_directories(base);
        row.prepare(korvana, reelfix, elsewhere);
        // The original path comes back unchanged, and nothing may be written under PUBLIC or in
        // the outside folder.
        EXPECT_EQ(make_ascii_alias(source.string(), "avi"), source.string()) << "the path is handed on as it is";
        EXPECT_TRUE(FilesUnder(base).empty());
        EXPECT_TRUE(FilesUnder(elsewhere).empty());
        // The startup sweep must also refuse to touch such a folder.
        EXPECT_EQ(remove_orphaned_aliases(), 0);
    }
}

TEST(AsciiAlias, AliasesOfServicesThatAreGoneAreRemovedAtStartUp)
{
    TempFolder folder;
    ScopedVariable set("PUBLIC", folder.path().string());
    const fs::path aliases = folder / "Korvana" / "Reelfix";
    std::error_code error;
    // CreateOwnFolder returns the folder it made; the expectation compares that with the path the
    // test builds.
    ASSERT_EQ(platform::CreateOwnFolder(folder.path(), "Korvana/Reelfix", error), aliases) << error.message();
    // Loose aliases of earlier versions: of a process id that is not running
    // (beyond the usual pid range), of this process, and other files.
    const fs::path gone = aliases / "repair_input_999999999_1_1.avi";
    const fs::path mine = aliases / ("repair_input_" + std::to_string(::getpid()) + "_1_1.avi");
    const fs::path other = aliases / "notes.txt";
    for (const auto& file : {gone, mine, other})
        std::ofstream(file) << "x";
    // The folder of a service that has ended (nobody holds its lock), and this one's, in use.
    const fs::path ended = aliases / "Aliases" / "999999999-1";
    ASSERT_EQ(platform::CreateOwnFolder(aliases, "Aliases/999999999-1", error), ended) << error.message();
    std::ofstream(ended / "repair_input_999999999_1_1.mp4") << "x";
    const fs::path source = folder / "my clip.mp4";
    std::ofstream(source) << "the user's video";
    // A real alias of this process, in its own folder, so the sweep sees a service still in use.
    const std::string inUse = make_ascii_alias(source.string(), "mp4");
    ASSERT_NE(inUse, source.string());
    // Never in a folder that others may enter.
    fs::permissions(aliases, fs::perms::all);
    EXPECT_EQ(remove_orphaned_aliases(), 0);
    EXPECT_TRUE(fs::exists(gone));
    EXPECT_TRUE(fs::exists(ended));
    fs::permissions(aliases, fs::perms::owner_all);
    // Back to owner-only, the sweep removes exactly 2 entries: the loose alias of the process that
    // is not running and the folder of the ended service. This process's loose file, the unrelated
    // file and the alias in use stay.
    EXPECT_EQ(remove_orphaned_aliases(), 2);
    EXPECT_FALSE(fs::exists(gone));
    EXPECT_FALSE(fs::exists(ended));
    EXPECT_TRUE(fs::exists(mine));
    EXPECT_TRUE(fs::exists(other));
    EXPECT_TRUE(fs::exists(inUse));
    remove_alias_if_needed(source.string(), inUse);
    // Releasing the last alias in use removes the Aliases folder, since the ended service's folder
    // is already gone.
    EXPECT_FALSE(fs::exists(aliases / "Aliases"));
}

// The service's folder in a parent is one for all that lives in it at once;
// the last holder removes it and the parent. A sweep removes only the folders
// of ended services, and only from a parent of the user's own.
TEST(ServiceFolders, OneFolderWhileItsFilesLiveAndSweptOnlyWhenItsServiceEnded)
{
    TempFolder temporary;
    const fs::path copies = temporary / ".fixwell";
    std::error_code error;
    // Hold returns a shared handle to this process's folder under the parent, creating it when
    // needed.
    auto first = service_folders::Hold(temporary.path(), ".fixwell", error);
    ASSERT_TRUE(first) << error.message();
    EXPECT_EQ(first->path(), copies / platform::ProcessTag());
    auto second = service_folders::Hold(temporary.path(), ".fixwell", error);
    // A second Hold while the first lives returns the same handle.
    EXPECT_EQ(second, first);

    const fs::path ended = copies / "999999999-1";
    ASSERT_EQ(platform::CreateOwnFolder(copies, ended.filename(), error), ended) << error.message();
    std::ofstream(ended / "clip.mp4") << "x";
    // A parent open to all users is not swept; the sweep returns 0.
    fs::permissions(copies, fs::perms::all);
    EXPECT_EQ(service_folders::RemoveLeftoversOfEndedServices(temporary.path(), ".fixwell"), 0);
    fs::permissions(copies, fs::perms::owner_all);
    // Back to owner-only, the sweep removes only the ended service's folder (count 1) and keeps
    // the live one.
    EXPECT_EQ(service_folders::RemoveLeftoversOfEndedServices(temporary.path(), ".fixwell"), 1);
    EXPECT_FALSE(fs::exists(ended));
    EXPECT_TRUE(fs::is_directory(first->path())) << "a live service's folder was swept";

    first.reset();
    // The folder outlives the first handle while the second still holds it.
    EXPECT_TRUE(fs::is_directory(second->path()));
    second.reset();
    // Dropping the last handle removes the folder and its parent, leaving the temporary folder
    // empty.
    EXPECT_TRUE(fs::is_empty(temporary.path()));
}

// An ending signal removes the request's files and then the folders they lay in.
TEST(ServiceFolders, EndingSignalLeavesNoEmptyFolderBehind)
{
    TempFolder temporary;
    std::error_code error;
    const auto held = service_folders::Hold(temporary.path(), ".fixwell", error);
    ASSERT_TRUE(held) << error.message();
    const fs::path copy = held->path() / "clip.mp4";
    // Registered before the file exists. RemoveAllLeftovers deletes whatever the path names when
    // it runs.
    const service_state::Leftover leftover(copy.string());
    std::ofstream(copy) << "x";
    service_state::RemoveAllLeftovers();
    // Removes the held folder, now empty, and its parent, even though held is still alive.
    service_folders::RemoveEmptyHeldFolders();
    EXPECT_TRUE(fs::is_empty(temporary.path()));
}

class RequestPathsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::ofstream(video) << "video";
        std::ofstream(sample) << "sample";
        fs::create_directories(directory);
        // A named pipe and a link to /dev/zero: paths that exist but are not regular files.
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        fs::create_symlink("/dev/zero", zero);
    }

    RepairTask Repair(int method)
    {
        // A request that passes every check: absolute paths, existing regular inputs and an output
        // that does not yet exist, in a folder that exists.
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
    // The unchanged task is accepted (empty reason), so each refusal below comes from the one
    // member changed.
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
    // std::string(1, '\0') puts a real zero byte inside the path; the reason must mention NUL.
    withNul.damagedPath = video.string() + std::string(1, '\0') + "x";
    EXPECT_NE(refused_path_reason(withNul).find("NUL"), std::string::npos);
}

TEST_F(RequestPathsTest, EveryPathGivenMustBeAbsolute)
{
    const std::vector<std::string RepairTask::*> repairMembers = {
        &RepairTask::damagedPath, &RepairTask::samplePath, &RepairTask::outFilePath,
        &RepairTask::logPath,     &RepairTask::config,     &RepairTask::tempPath};
    // "~/x.avi" counts as relative: a tilde is not expanded.
    for (const char* relative : {"../../x.avi", "x.avi", "./in/x.avi", "~/x.avi"}) {
        for (const auto member : repairMembers) {
            RepairTask task = Repair(REPAIR_ADVANCED);
            task.*member = relative;
            // The refusal names the problem with this exact phrase, whichever of the six members
            // is relative.
            EXPECT_NE(refused_path_reason(task).find(" is not an absolute path"), std::string::npos) << relative;
        }
        RepairTask thumbnail;
        thumbnail.method = EXTRACT_FIRST_FRAME_SCALE;
        thumbnail.videoPath = video.string();
        thumbnail.photoPath = relative;
        EXPECT_NE(refused_path_reason(thumbnail), "") << relative;
        RepairTask pictures;
        pictures.method = VIDEO_TO_PICS;
        pictures.videoPath = video.string();
        pictures.outFolder = relative;
        EXPECT_NE(refused_path_reason(pictures), "") << relative;
    }
    // A member left empty is a missing one: the work answers for it.
    RepairTask withoutLog = Repair(REPAIR_GENERAL);
    withoutLog.logPath.clear();
    withoutLog.config.clear();
    // Empty log and config members are not checked as paths.
    EXPECT_EQ(refused_path_reason(withoutLog), "");
    // A method that opens nothing checks nothing.
    RepairTask unserved;
    unserved.method = CHECK_JPEG;
    unserved.filePath = "relative.jpg";
    // CHECK_JPEG opens no file, so even a relative path passes.
    EXPECT_EQ(refused_path_reason(unserved), "");
}

TEST_F(RequestPathsTest, FoldersMustBeFoldersAndOutputsFiles)
{
    RepairTask pictures;
    pictures.method = PICS_TO_VIDEO;
    pictures.videoPath = video.string();
    pictures.picsFolder = directory.string();
    pictures.outFilePath = (folder / "new.mp4").string();
    EXPECT_EQ(refused_path_reason(pictures), "");
    // A regular file given as the pictures folder is refused.
    pictures.picsFolder = video.string();
    EXPECT_NE(refused_path_reason(pictures), "");

    // Nothing makes an output's folder: a missing one, or a path that names a
    // folder, is refused before anything is written.
    const std::string inMissingFolder = (folder / "missing" / "out.mkv").string();
    // The trailing slash makes this path name a folder, not a file.
    const std::string namingAFolder = (folder / "newdir").string() + "/";
    for (const auto& bad : {fifo.string(), zero.string(), directory.string(), inMissingFolder, namingAFolder}) {
        RepairTask task = Repair(REPAIR_GENERAL);
        task.outFilePath = bad;
        EXPECT_NE(refused_path_reason(task), "") << bad;
        task = Repair(REPAIR_GENERAL);
        // A temp folder that is a regular file is refused too.
        task.tempPath = video.string();
        EXPECT_NE(refused_path_reason(task), "");
    }
}

TEST_F(RequestPathsTest, OutputThatIsAnInputOrReadOnlyIsRefusedAsSaveAsRefusesIt)
{
    const fs::path link = folder / "hardlink.mkv";
    // A hard link shares the sample's file under another name; the check must catch that as well
    // as an identical path.
    fs::create_hard_link(sample, link);
    const fs::path readOnly = folder / "readonly.mkv";
    std::ofstream(readOnly) << "keep";
    fs::permissions(readOnly, fs::perms::owner_read);
    const std::string inputRule = "the target is the repaired file or the damaged original: ";
    for (const auto& [target, reason] : std::vector<std::pair<fs::path, std::string>>{
             {sample, inputRule}, {video, inputRule}, {link, inputRule}, {readOnly, "Permission denied: "}}) {
        RepairTask task = Repair(REPAIR_ADVANCED);
        task.outFilePath = target.string();
        // The reason is the rule's text followed by the target path, with nothing else.
        EXPECT_EQ(refused_path_reason(task), reason + target.string());
    }
    // A new file that differs from every input is accepted.
    EXPECT_EQ(refused_target_reason((folder / "new.mkv").string(), {video.string()}), "");
}

}  // namespace
