// Child processes in a process group of their own: an argument vector, a
// drained output pipe, polling for the child's end, a stop and a pause that
// act on the whole group, a time limit after which the group is ended.
#include "ProcessRunner.h"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <thread>

#include "Logger.h"
#include "platform/child_process.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// What a failed command leaves in the log: the end of its output.
constexpr size_t kLoggedOutputTail = 4096;
// After the child has ended, its output is read to the end unless something
// it started still holds the pipe open; then at most this long.
constexpr milliseconds kDrainLimit{5000};
// Once the child has closed its output, how often to ask whether it ended.
constexpr milliseconds kAfterOutputPoll{20};

void AppendBounded(std::string& text, const char* data, size_t size, size_t limit)
{
    if (size >= limit) {
        text.assign(data + size - limit, limit);
        return;
    }
    if (text.size() + size > limit)
        text.erase(0, text.size() + size - limit);
    text.append(data, size);
}

// Splits the child's output into lines for the sink and keeps its tail.
class OutputCollector {
public:
    OutputCollector(const CommandLineSink& sink, size_t tailLimit) : sink_(sink), tailLimit_(tailLimit) {}

    void Add(const char* data, size_t size)
    {
        AppendBounded(tail_, data, size, tailLimit_);
        if (!sink_)
            return;
        for (size_t i = 0; i < size; ++i) {
            if (data[i] == '\n') {
                EmitLine();
                continue;
            }
            line_.push_back(data[i]);
            if (line_.size() >= kMaxOutputLine)
                EmitLine();
        }
    }

    void Finish()
    {
        if (!line_.empty())
            EmitLine();
    }

    const std::string& Tail() const { return tail_; }

private:
    void EmitLine()
    {
        if (!line_.empty() && line_.back() == '\r')
            line_.pop_back();
        sink_(line_);
        line_.clear();
    }

    const CommandLineSink& sink_;
    size_t tailLimit_;
    std::string tail_;
    std::string line_;
};

enum class Ending { NotStarted, Exited, TimedOut, Stopped };

struct ChildOutcome {
    Ending ending = Ending::NotStarted;
    bool endFailed = false;
    int exitCode = -1;
};

// Reads what is waiting in the pipe; false once the pipe has reached its end.
bool ReadAvailable(platform::ChildProcess& child, milliseconds wait, OutputCollector& collector, bool& readSomething)
{
    char piece[4096];
    size_t got = 0;
    const auto state = child.ReadOutput(piece, sizeof(piece), got, static_cast<int>(wait.count()));
    readSomething = state == platform::ChildProcess::Output::Data;
    if (readSomething)
        collector.Add(piece, got);
    return state != platform::ChildProcess::Output::Closed;
}

bool Asks(const std::function<bool()>& question)
{
    return question && question();
}

// Holds the child's group stopped while the caller's run is paused; the time
// held. A stop ends the hold (the caller then ends the group).
Clock::duration HoldWhilePaused(platform::ChildProcess& child, const CommandControl& control, milliseconds step)
{
    const auto start = Clock::now();
    child.PauseGroup();
    while (Asks(control.pauseRequested) && !Asks(control.stopRequested))
        std::this_thread::sleep_for(step);
    child.ResumeGroup();
    return Clock::now() - start;
}

// Waits for the child within the limit, reading its output, following pause and stop.
void Supervise(platform::ChildProcess& child, const CommandOptions& options, OutputCollector& collector,
               ChildOutcome& outcome, bool& outputOpen)
{
    const bool limited = options.timeLimitSeconds > 0;
    auto deadline = Clock::now() + std::chrono::seconds(limited ? options.timeLimitSeconds : 0);
    const milliseconds pollInterval = std::max(options.pollInterval, milliseconds(1));
    for (;;) {
        if (child.HasEnded(outcome.exitCode)) {
            outcome.ending = Ending::Exited;
            return;
        }
        if (Asks(options.control.stopRequested)) {
            outcome.ending = Ending::Stopped;
            return;
        }
        if (Asks(options.control.pauseRequested)) {
            deadline += HoldWhilePaused(child, options.control, pollInterval);
            continue;
        }
        milliseconds wait = pollInterval;
        if (limited) {
            const auto now = Clock::now();
            if (now >= deadline) {
                outcome.ending = Ending::TimedOut;
                return;
            }
            wait = std::min(wait, std::chrono::ceil<milliseconds>(deadline - now));
        }
        if (outputOpen) {
            bool readSomething = false;
            outputOpen = ReadAvailable(child, wait, collector, readSomething);
        } else {
            std::this_thread::sleep_for(std::min(wait, kAfterOutputPoll));
        }
    }
}

ChildOutcome RunChild(const std::string& program, const std::vector<std::string>& args, const CommandOptions& options,
                      OutputCollector& collector)
{
    ChildOutcome outcome;
    std::error_code error;
    auto child = platform::ChildProcess::Start(program, args, error);
    if (!child)
        return outcome;

    bool outputOpen = true;
    Supervise(*child, options, collector, outcome, outputOpen);
    if (outcome.ending != Ending::Exited) {
        // Ends ffmpeg and anything it started, and reaps it: no zombie is left behind.
        outcome.endFailed = !child->EndGroup();
        return outcome;
    }
    const auto drainEnd = Clock::now() + kDrainLimit;
    bool readSomething = true;
    while (outputOpen && Clock::now() < drainEnd) {
        outputOpen = ReadAvailable(*child, milliseconds(200), collector, readSomething);
        if (outputOpen && !readSomething)
            break;  // quiet: whatever still holds the pipe is not the child
    }
    collector.Finish();
    return outcome;
}

}  // namespace

int CheckCommand(const std::string& program, Logger* logger)
{
    if (program.empty()) {
        ZK_LOG(logger, LOG_ERROR, "[ENCD] cmd is empty.", -1);
        return -1;
    }
    std::error_code error;
    const bool exists = std::filesystem::exists(std::filesystem::path(program), error);
    if (error) {
        ZK_LOG(logger, LOG_ERROR, "[ENCD] cmd check for existence exception.. cmd is:", program);
        return -1;
    }
    if (!exists) {
        ZK_LOG(logger, LOG_ERROR, "[ENCD] cmd is not exists. cmd is:", program);
        return -1;
    }
    return 0;
}

int RunCommand(const std::string& program, const std::vector<std::string>& args, const CommandOptions& options,
               Logger* logger)
{
    const int checked = CheckCommand(program, logger);
    if (checked != 0)
        return checked;
    ZK_LOG(logger, LOG_INFO, "[ENCD] run command:", DescribeCommand(program, args));

    const size_t tailLimit = options.capturedOutput != nullptr ? kMaxCapturedOutput : kLoggedOutputTail;
    OutputCollector collector(options.onOutputLine, tailLimit);
    const ChildOutcome outcome = RunChild(program, args, options, collector);
    if (options.capturedOutput != nullptr)
        *options.capturedOutput = collector.Tail();
    if (outcome.ending == Ending::NotStarted) {
        ZK_LOG(logger, LOG_ERROR, "[ENCD] start process failed, cmd is:", program);
        return kCommandFailed;
    }
    if (outcome.endFailed) {
        ZK_LOG(logger, LOG_ERROR, "[ENCD] kill process failed,ret:", kCommandKillFailed);
        return kCommandKillFailed;
    }
    if (outcome.ending == Ending::Stopped) {
        ZK_LOG(logger, LOG_INFO, "[ENCD] stopped, process ended:", program);
        return kCommandStopped;
    }
    if (outcome.ending == Ending::TimedOut) {
        ZK_LOG(logger, LOG_ERROR, "[ENCD] process ran past its time limit and was killed, seconds:",
               options.timeLimitSeconds);
        return kCommandFailed;
    }
    if (outcome.exitCode != 0) {
        ZK_LOG(logger, LOG_INFO, "[ENCD] process failed, exit code:", outcome.exitCode);
        const std::string& tail = collector.Tail();
        if (!tail.empty())
            ZK_LOG(logger, LOG_INFO, "[ENCD] process output:",
                   tail.size() > kLoggedOutputTail ? tail.substr(tail.size() - kLoggedOutputTail) : tail);
    }
    return outcome.exitCode;
}

std::string DescribeCommand(const std::string& program, const std::vector<std::string>& args)
{
    std::string text = "\"" + program + "\"";
    for (const auto& arg : args) {
        const bool quote = arg.find_first_of(" \t\"'") != std::string::npos || arg.find('/') != std::string::npos;
        text += quote ? " \"" + arg + "\"" : " " + arg;
    }
    return text;
}
