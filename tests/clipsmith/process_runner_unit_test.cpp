// The child-process runner: exit codes, the time limit and kill, standard
// input at end-of-file, output read while the child runs.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "Logger.h"
#include "ProcessRunner.h"
#include "platform/processes.h"
#include "temp_folder.h"

namespace {

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

int RunWithin(const std::string& program, const std::vector<std::string>& args, int seconds)
{
    CommandOptions options;
    options.timeLimitSeconds = seconds;
    return RunCommand(program, args, options, nullptr);
}

TEST(ProcessRunner, CheckCommandNeedsAnExistingFile)
{
    testsupport::TempFolder folder;
    Logger logger(LOG_DEBUG, (folder / "runner.log").string(), 0);
    EXPECT_EQ(CheckCommand("", &logger), -1);
    EXPECT_EQ(CheckCommand((folder / "missing").string(), &logger), -1);
    EXPECT_EQ(CheckCommand("/bin/true", &logger), 0);
    const auto log = testsupport::ReadText(folder / "runner.log");
    EXPECT_NE(log.find("[ENCD] cmd is empty."), std::string::npos) << log;
    EXPECT_NE(log.find("[ENCD] cmd is not exists. cmd is: " + (folder / "missing").string()), std::string::npos)
        << log;
}

TEST(ProcessRunner, ExitCodesPassThrough)
{
    struct Case {
        const char* program;
        std::vector<std::string> args;
        int expected;
    } cases[] = {
        {"/bin/true", {}, 0},
        {"/bin/false", {}, 1},
        {"/bin/ls", {"/no/such/folder/anywhere"}, 2},
        {"/no/such/program", {}, kCommandFailed},
        {"", {}, kCommandFailed},
    };
    for (const auto& c : cases)
        EXPECT_EQ(RunWithin(c.program, c.args, 10), c.expected) << c.program;
}

TEST(ProcessRunner, ArgumentsAreNeverReadByAShell)
{
    std::vector<std::string> lines;
    CommandOptions options;
    options.onOutputLine = [&](const std::string& line) { lines.push_back(line); };
    const std::string text = "a b; echo injected $(id) `id` | cat > /tmp/x";
    ASSERT_EQ(RunCommand("/bin/echo", {text}, options, nullptr), 0);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], text);
}

// An ended child that is not yet reaped must not count as running, or every
// short command would last its whole time limit.
TEST(ProcessRunner, EndedChildIsNotTakenForRunning)
{
    const auto start = Clock::now();
    EXPECT_EQ(RunWithin("/bin/true", {}, 20), 0);
    EXPECT_LT(SecondsSince(start), 5.0);
}

TEST(ProcessRunner, ChildPastItsLimitIsKilled)
{
    testsupport::TempFolder folder;
    Logger logger(LOG_DEBUG, (folder / "runner.log").string(), 0);
    CommandOptions options;
    options.timeLimitSeconds = 1;
    options.pollInterval = std::chrono::milliseconds(100);
    const auto start = Clock::now();
    EXPECT_EQ(RunCommand("/bin/sleep", {"30"}, options, &logger), kCommandFailed);
    EXPECT_LT(SecondsSince(start), 10.0);
    EXPECT_NE(testsupport::ReadText(folder / "runner.log").find("time limit"), std::string::npos);
}

// A child that reads its standard input sees its end at once instead of
// waiting on the caller's terminal or pipe.
TEST(ProcessRunner, StandardInputIsAtItsEnd)
{
    std::vector<std::string> lines;
    CommandOptions options;
    options.timeLimitSeconds = 10;
    options.onOutputLine = [&](const std::string& line) { lines.push_back(line); };
    const auto start = Clock::now();
    EXPECT_EQ(RunCommand("/usr/bin/wc", {"-c"}, options, nullptr), 0);
    EXPECT_LT(SecondsSince(start), 5.0);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "0");
}

TEST(ProcessRunner, OutputAndErrorLinesReachTheSink)
{
    std::vector<std::string> lines;
    CommandOptions options;
    options.onOutputLine = [&](const std::string& line) { lines.push_back(line); };
    // ls writes the missing name's complaint on standard error, the found one on standard output.
    EXPECT_NE(RunCommand("/bin/ls", {"-d", "/", "/no/such/folder"}, options, nullptr), 0);
    bool sawOutput = false;
    bool sawError = false;
    for (const auto& line : lines) {
        sawOutput |= line == "/";
        sawError |= line.find("/no/such/folder") != std::string::npos;
    }
    EXPECT_TRUE(sawOutput);
    EXPECT_TRUE(sawError);

    lines.clear();
    EXPECT_EQ(RunCommand("/usr/bin/printf", {"one\r\ntwo\nthree"}, options, nullptr), 0);
    EXPECT_EQ(lines, (std::vector<std::string>{"one", "two", "three"}));
}

// A child that prints far more than a pipe holds keeps running to its end,
// and long lines arrive in bounded pieces.
TEST(ProcessRunner, LargeOutputIsDrainedWhileTheChildRuns)
{
    size_t count = 0;
    std::string last;
    CommandOptions options;
    options.timeLimitSeconds = 30;
    options.onOutputLine = [&](const std::string& line) {
        ++count;
        last = line;
    };
    ASSERT_EQ(RunCommand("/usr/bin/seq", {"1", "200000"}, options, nullptr), 0);
    EXPECT_EQ(count, 200000u);
    EXPECT_EQ(last, "200000");

    size_t longest = 0;
    count = 0;
    options.onOutputLine = [&](const std::string& line) {
        ++count;
        longest = std::max(longest, line.size());
    };
    ASSERT_EQ(RunCommand("/usr/bin/head", {"-c", "100000", "/dev/zero"}, options, nullptr), 0);
    EXPECT_EQ(longest, kMaxOutputLine);
    EXPECT_EQ(count, (100000 + kMaxOutputLine - 1) / kMaxOutputLine);
}

// A stop ends the child at once together with what it started (ffmpeg, or
// anything it runs, must not outlive a stopped repair).
TEST(ProcessRunner, StopEndsTheChildsWholeProcessGroup)
{
    int64_t group = 0;
    CommandOptions options;
    options.timeLimitSeconds = 60;
    options.pollInterval = std::chrono::milliseconds(50);
    options.onOutputLine = [&](const std::string& line) { group = std::stoll(line); };
    options.control.stopRequested = [&] { return group != 0; };
    const auto start = Clock::now();
    // The shell prints its own id (its group's id), then waits on a child of its own.
    EXPECT_EQ(RunCommand("/bin/sh", {"-c", "echo $$; sleep 30 & wait"}, options, nullptr), kCommandStopped);
    EXPECT_LT(SecondsSince(start), 10.0);
    ASSERT_GT(group, 1);
    EXPECT_FALSE(platform::ProcessGroupAlive(group)) << "the grandchild outlived the stop";
}

// A pause holds the child where it is, and the time it is held does not
// count against the limit.
TEST(ProcessRunner, PauseHoldsTheChildOutsideItsTimeLimit)
{
    std::vector<std::pair<std::string, Clock::time_point>> lines;
    Clock::time_point pausedAt{};
    CommandOptions options;
    options.timeLimitSeconds = 1;
    options.pollInterval = std::chrono::milliseconds(20);
    options.onOutputLine = [&](const std::string& line) {
        lines.emplace_back(line, Clock::now());
        if (line == "1")
            pausedAt = Clock::now();
    };
    options.control.pauseRequested = [&] {
        return pausedAt != Clock::time_point{} && Clock::now() - pausedAt < std::chrono::milliseconds(1500);
    };
    EXPECT_EQ(RunCommand("/bin/sh", {"-c", "for i in 1 2 3 4; do echo $i; sleep 0.1; done"}, options, nullptr), 0);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_GE(lines[1].second - lines[0].second, std::chrono::milliseconds(1200)) << "the child went on while paused";
}

TEST(ProcessRunner, CapturedOutputKeepsItsEnd)
{
    std::string captured;
    CommandOptions options;
    options.capturedOutput = &captured;
    ASSERT_EQ(RunCommand("/usr/bin/seq", {"1", "100000"}, options, nullptr), 0);
    EXPECT_EQ(captured.size(), kMaxCapturedOutput);
    EXPECT_EQ(captured.substr(captured.size() - 7), "100000\n");
    EXPECT_EQ(RunCommand("/bin/false", {}, options, nullptr), 1);
    EXPECT_EQ(captured, "");
}

}  // namespace
