// The logging library stand-in and util::log::initLog, as the service and the
// communication library use them (this program logs under the service's tag).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "NVXLogSDK.h"
#include "temp_folder.h"
#include "util/log.h"

namespace util::log {
// kModuleTag is the tag the util::log macros and initLog log under; the InitLogTest cases below
// expect initLog's file to be this tag plus ".log", and the UTIL_LOG lines to land in it.
const char kModuleTag[] = "DuvevoDireza";
}  // namespace util::log

namespace {

namespace fs = std::filesystem;
using testsupport::ReadText;
using testsupport::TempFolder;


// Counts non-overlapping hits: after each match the search resumes just past it, so "aaaa" holds
// "aa" twice, not three times.
size_t CountOf(const std::string& text, const std::string& part)
{
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++count;
    return count;
}

// Counts the entries of /proc/self/fd, which are the process's open descriptors. The directory
// iterator holds one descriptor of its own while counting, but every call counts the same way, so
// comparing two results still shows whether an init opened or kept an extra file.
size_t OpenDescriptors()
{
    return static_cast<size_t>(std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

// Each test gets a fresh TempFolder, and file() builds paths inside it, so a log file read by one
// test holds only the lines that test wrote.
class LogSdkTest : public ::testing::Test {
protected:
    TempFolder folder;
    std::string file(const std::string& name) const { return (folder / name).string(); }
};

// Lines under a tag that never had an init, a null tag or a null format are dropped without a
// crash. The later init of another tag must not pick up the earlier line, so nothing is held back
// for a file opened afterwards.
TEST_F(LogSdkTest, LinesOfATagWithoutAFileGoNowhere)
{
    LogEx("NeverInitialised", 1, "[%s](%d): %s", "f", 1, "dropped");
    LogEx(nullptr, 1, "no tag");
    LogEx("NeverInitialised", 3, nullptr);
    ASSERT_TRUE(InitLogEx("config", "Later", file("later.log").c_str()));
    LogEx("Later", 1, "kept");
    const std::string text = ReadText(file("later.log"));
    EXPECT_EQ(CountOf(text, "dropped"), 0u);
    EXPECT_EQ(CountOf(text, "kept"), 1u);
}

TEST_F(LogSdkTest, RepeatedInitForTheSameTagKeepsItsLinesAndNoExtraHandles)
{
    ASSERT_TRUE(InitLogEx("config", "Tag", file("tag.log").c_str()));
    LogEx("Tag", 1, "before");
    // The count is taken after the first init, so each of the 100 repeats must reuse the file
    // already open; one descriptor per init would show up as 100 extra.
    const size_t descriptors = OpenDescriptors();
    for (int i = 0; i < 100; ++i)
        ASSERT_TRUE(InitLogEx("config", "Tag", file("tag.log").c_str()));
    EXPECT_EQ(OpenDescriptors(), descriptors);
    LogEx("Tag", 1, "after");
    const std::string text = ReadText(file("tag.log"));
    EXPECT_EQ(CountOf(text, "before"), 1u);
    EXPECT_EQ(CountOf(text, "after"), 1u);
    // "before" must come first: a repeat init that truncated the file or reopened it from its
    // start would lose the line or write over it.
    EXPECT_LT(text.find("before"), text.find("after"));
}

TEST_F(LogSdkTest, InitAppendsToAFileThatHasLinesAlready)
{
    // The temporary ofstream is destroyed at the end of this statement, so the old line is on disk
    // and the file closed before InitLogEx runs.
    std::ofstream(file("old.log")) << "line of an earlier run\n";
    ASSERT_TRUE(InitLogEx("config", "Tag", file("old.log").c_str()));
    LogEx("Tag", 1, "new line");
    const std::string text = ReadText(file("old.log"));
    // Position 0 shows init appends rather than truncating, and leaves the earlier run's line at
    // the file's start.
    EXPECT_EQ(text.find("line of an earlier run\n"), 0u);
    EXPECT_EQ(CountOf(text, "new line"), 1u);
}

TEST_F(LogSdkTest, InitWithAnotherFileMovesTheTag)
{
    ASSERT_TRUE(InitLogEx("config", "Tag", file("first.log").c_str()));
    const size_t descriptors = OpenDescriptors();
    // Moving a tag to another file closes the first as it opens the second, so the descriptor
    // count stays equal.
    ASSERT_TRUE(InitLogEx("config", "Tag", file("second.log").c_str()));
    EXPECT_EQ(OpenDescriptors(), descriptors);
    LogEx("Tag", 1, "where am I");
    EXPECT_EQ(CountOf(ReadText(file("first.log")), "where am I"), 0u);
    EXPECT_EQ(CountOf(ReadText(file("second.log")), "where am I"), 1u);
}

// Each tag writes only to its own file: neither line may appear in the other tag's log.
TEST_F(LogSdkTest, TwoTagsKeepTheirOwnFiles)
{
    ASSERT_TRUE(InitLogEx("config", "NVXCommunication", file("NVXCommunication.log").c_str()));
    ASSERT_TRUE(InitLogEx("config", "DuvevoDireza", file("DuvevoDireza.log").c_str()));
    LogEx("NVXCommunication", 1, "library line");
    LogEx("DuvevoDireza", 1, "service line");
    const std::string library = ReadText(file("NVXCommunication.log"));
    const std::string service = ReadText(file("DuvevoDireza.log"));
    EXPECT_EQ(CountOf(library, "library line"), 1u);
    EXPECT_EQ(CountOf(library, "service line"), 0u);
    EXPECT_EQ(CountOf(service, "service line"), 1u);
    EXPECT_EQ(CountOf(service, "library line"), 0u);
}

TEST_F(LogSdkTest, InitThatCannotOpenItsFileFailsAndLoggingGoesOn)
{
    // Each call returns false: a parent folder that does not exist (init does not create it, as
    // the check below shows), an empty path, a null tag and a null path.
    EXPECT_FALSE(InitLogEx("config", "Tag", file("missing/folder/tag.log").c_str()));
    EXPECT_FALSE(InitLogEx("config", "Tag", ""));
    EXPECT_FALSE(InitLogEx("config", nullptr, file("tag.log").c_str()));
    EXPECT_FALSE(InitLogEx("config", "Tag", nullptr));
    // Logging goes on after the failed inits, under a tag with no usable file, and must neither
    // crash nor create a file.
    LogEx("Tag", 3, "---%s---\n[%s](%d): %s", "file.cpp", "f", 1, "nowhere");
    EXPECT_FALSE(fs::exists(folder / "missing"));
}

TEST_F(LogSdkTest, LinesCarryTimeLevelAndTheCallersPrefix)
{
    ASSERT_TRUE(InitLogEx("config", "DuvevoDireza", file("DuvevoDireza.log").c_str()));
    UTIL_LOG_INFO("main", "%s version is %s", "DuvevoDireza", "1.0.0.7-m-6dacc268");
    UTIL_LOG_WARNING("main", "Write Failed to Connect!");
    UTIL_LOG_ERROR("main", "%s fifo Failed, maybe there exist a same fifo file", "pipe");
    const std::string text = ReadText(file("DuvevoDireza.log"));
    // Timestamp with millisecond precision, e.g. "2024-01-31 09:05:07.042 ", followed by the level
    // in brackets. INFO lines are a single "[func](line): text" line, while WARNING and ERROR
    // first write a "---source path---" line; the ".*" accepts any folder before the file name.
    const std::string stamp = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} )";
    EXPECT_TRUE(std::regex_search(
        text, std::regex(stamp + R"(\[INFO\] \[main\]\(\d+\): DuvevoDireza version is 1\.0\.0\.7-m-6dacc268\n)")))
        << text;
    EXPECT_TRUE(std::regex_search(
        text, std::regex(stamp + R"(\[WARNING\] ---.*log_sdk_logging_test\.cpp---\n\[main\]\(\d+\): Write Failed to Connect!\n)")))
        << text;
    EXPECT_TRUE(std::regex_search(
        text, std::regex(stamp + R"(\[ERROR\] ---.*log_sdk_logging_test\.cpp---\n\[main\]\(\d+\): pipe fifo Failed, maybe there exist a same fifo file\n)")))
        << text;
}

TEST_F(LogSdkTest, LongLineIsWrittenWhole)
{
    ASSERT_TRUE(InitLogEx("config", "Tag", file("tag.log").c_str()));
    // The formatted line is over 3000 bytes; it must appear whole, with " end" and its newline, so
    // a line is never cut at a fixed buffer size.
    const std::string path(3000, 'p');
    LogEx("Tag", 1, "[%s](%d): %s end", "f", 7, path.c_str());
    EXPECT_EQ(CountOf(ReadText(file("tag.log")), "[f](7): " + path + " end\n"), 1u);
}

TEST_F(LogSdkTest, ThreadsLoggingAtOnceWriteWholeLines)
{
    // 8 threads write 500 lines each, and every 50th line repeats the init, so 80 inits race with
    // the writes.
    ASSERT_TRUE(InitLogEx("config", "Tag", file("tag.log").c_str()));
    constexpr int kThreads = 8;
    constexpr int kLines = 500;
    const std::string logFile = file("tag.log");
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t, &logFile] {
            for (int i = 0; i < kLines; ++i) {
                // Threads also repeat the set-up, as every channel init does.
                if (i % 50 == 0)
                    InitLogEx("config", "Tag", logFile.c_str());
                LogEx("Tag", 1, "[%s](%d): thread %d line %d of a long enough text to need more than one word",
                      "worker", t, t, i);
            }
        });
    for (auto& thread : threads)
        thread.join();
    const std::string text = ReadText(file("tag.log"));
    std::istringstream lines(text);
    std::string line;
    size_t whole = 0;
    // The back-reference \1 makes the thread number in the prefix match the one in the text, so a
    // line mixed from two threads fails. A single \d is enough because t runs 0 to 7.
    const std::regex pattern(
        R"(.* \[INFO\] \[worker\]\((\d)\): thread \1 line \d+ of a long enough text to need more than one word)");
    while (std::getline(lines, line))
        whole += std::regex_match(line, pattern) ? 1 : 0;
    // 8 threads times 500 lines gives 4000 whole lines: a line lost or torn apart by another
    // thread lowers the count.
    EXPECT_EQ(whole, size_t{kThreads} * kLines);
}

// The same fixture, so initLog's files also land in a fresh TempFolder for each test.
class InitLogTest : public LogSdkTest {};

TEST_F(InitLogTest, NarrowOverloadOpensTheTagsFileInTheLogFolder)
{
    // The config path is never created: initLog only names it in its success line.
    const std::string config = file("config");
    const std::string logs = folder.path().string();
    EXPECT_TRUE(util::log::initLog(config, logs));
    const std::string logFile = logs + "/DuvevoDireza.log";
    const std::string text = ReadText(logFile);
    // The success line carries initLog's own function name as its prefix, the config folder as
    // given, and the full path of the log file it opened.
    EXPECT_TRUE(std::regex_search(text, std::regex(R"(\[INFO\] \[util::log::initLog\]\(\d+\): Init success, config dir: \[)" +
                                                   config + R"(\], log file: \[)" + logFile + R"(\]\n)")))
        << text;
}

TEST_F(InitLogTest, WideOverloadTakesFoldersInUtf16)
{
    // The log folder must exist before initLog; the Cyrillic names check that the UTF-16 arguments
    // are written to the log as UTF-8, the same bytes as the narrow path strings.
    fs::create_directory(folder / "журнал");
    EXPECT_TRUE(util::log::initLog(u"конфиг", (folder.path().u16string() + u"/журнал")));
    const std::string text = ReadText(folder / "журнал" / "DuvevoDireza.log");
    EXPECT_EQ(CountOf(text, "Init success, config dir: [конфиг], log file: [" + (folder / "журнал").string() +
                                "/DuvevoDireza.log]"),
              1u)
        << text;
}

TEST_F(InitLogTest, MissingLogFolderFailsWithoutASuccessLine)
{
    // initLog does not create a missing log folder; it returns false instead.
    EXPECT_FALSE(util::log::initLog(file("config"), file("no-such-folder")));
    EXPECT_FALSE(fs::exists(folder / "no-such-folder"));
}

TEST_F(InitLogTest, RepeatedInitLogsOneSuccessLineEach)
{
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(util::log::initLog(file("config"), folder.path().string()));
    // Each call writes its own success line into the same file, so three calls leave three lines,
    // and a repeat init does not clear the earlier ones.
    EXPECT_EQ(CountOf(ReadText(folder / "DuvevoDireza.log"), "Init success"), 3u);
}

}  // namespace
