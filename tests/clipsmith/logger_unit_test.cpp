// The library log's line format and open modes.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "Logger.h"
#include "temp_folder.h"

namespace {

// Reads the file line by line with the newlines stripped. A file that cannot be opened gives an
// empty list.
std::vector<std::string> Lines(const std::filesystem::path& file)
{
    std::ifstream in(file);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// Year, then month, day, hour, minute and second without leading zeros.
const std::string kTime = R"(\d{4}-[1-9]\d?-[1-9]\d? (0|[1-9]\d?):(0|[1-9]\d?):(0|[1-9]\d?))";

// The inner block ends the logger's life before the file is read back. The values cover a literal,
// a negative int, a char, a std::string and the largest uint64_t, which is printed in full.
TEST(Logger, WritesLevelWordTimeLineMessageAndValue)
{
    testsupport::TempFolder folder;
    const auto file = folder / "ZkClipsmith.log";
    {
        Logger logger(LOG_DEBUG, file.string(), 0);
        logger.Log(11, LOG_DEBUG, "debug:", "text");
        logger.Log(12, LOG_INFO, "info:", -7);
        logger.Log(13, LOG_WARNING, "warning:", 'x');
        logger.Log(14, LOG_ERROR, "error:", std::string("a string"));
        // Level 5 has no level word, so its line begins straight with the time.
        logger.Log(15, 5, "no level word:", uint64_t{18446744073709551615ull});
    }
    const auto lines = Lines(file);
    const std::vector<std::string> expected = {
        R"(\[DEBUG\] )" + kTime + R"( \(11\) debug: text)",
        R"(\[INFO\] )" + kTime + R"( \(12\) info: -7)",
        R"(\[WARNING\] )" + kTime + R"( \(13\) warning: x)",
        R"(\[ERROR\] )" + kTime + R"( \(14\) error: a string)",
        kTime + R"( \(15\) no level word: 18446744073709551615)",
    };
    ASSERT_EQ(lines.size(), expected.size());
    for (size_t i = 0; i < lines.size(); ++i)
        EXPECT_TRUE(std::regex_match(lines[i], std::regex(expected[i]))) << lines[i];
}

TEST(Logger, SkipsLinesBelowTheMinimumLevel)
{
    testsupport::TempFolder folder;
    const auto file = folder / "log.txt";
    {
        // The minimum level is LOG_WARNING, so the LOG_INFO line is dropped and the LOG_ERROR line
        // is kept.
        Logger logger(LOG_WARNING, file.string(), 0);
        logger.Log(1, LOG_INFO, "hidden", 1);
        logger.Log(2, LOG_ERROR, "shown", 2);
    }
    const auto lines = Lines(file);
    ASSERT_EQ(lines.size(), 1u);
    // The message and its value are joined by a single space.
    EXPECT_NE(lines[0].find("shown 2"), std::string::npos);
}

TEST(Logger, ModeZeroAppendsModeOneTruncatesOtherModesWriteNothing)
{
    testsupport::TempFolder folder;
    const auto file = folder / "log.txt";
    { Logger(LOG_DEBUG, file.string(), 0).Log(1, LOG_INFO, "first", 1); }
    { Logger(LOG_DEBUG, file.string(), 0).Log(1, LOG_INFO, "second", 2); }
    EXPECT_EQ(Lines(file).size(), 2u);

    { Logger(LOG_DEBUG, file.string(), 1).Log(1, LOG_INFO, "fresh", 3); }
    ASSERT_EQ(Lines(file).size(), 1u);
    EXPECT_NE(Lines(file)[0].find("fresh 3"), std::string::npos);

    const auto untouched = folder / "never.txt";
    { Logger(LOG_DEBUG, untouched.string(), 2).Log(1, LOG_ERROR, "lost", 4); }
    EXPECT_FALSE(std::filesystem::exists(untouched));
}

TEST(Logger, UnopenableFileLosesLinesQuietly)
{
    testsupport::TempFolder folder;
    const auto missing = folder / "missing-folder" / "log.txt";
    // Logging to a file in a folder that does not exist neither throws nor creates the folder.
    Logger logger(LOG_DEBUG, missing.string(), 0);
    EXPECT_NO_THROW(logger.Log(1, LOG_ERROR, "lost", 1));
    EXPECT_FALSE(std::filesystem::exists(missing)) << "no folder is made for the log";
    EXPECT_FALSE(std::filesystem::exists(folder / "missing-folder"));
}

}  // namespace
