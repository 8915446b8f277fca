// Child processes through POCO: an argument vector, a drained output pipe,
// polling with the handle's tryWait (an ended child that is not yet reaped is
// not "running"), a time limit and kill.
#include "ProcessRunner.h"

#include <Poco/Pipe.h>
#include <Poco/Process.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <thread>

#include "Logger.h"
#include "platform/pipe_wait.h"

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

    std::string& Tail() { return tail_; }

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

struct ChildOutcome {
    bool started = false;
    bool ended = false;
    bool killFailed = false;
    int exitCode = -1;
};

// Reads what is waiting in the pipe; false once the pipe has reached its end.
bool ReadAvailable(Poco::Pipe& output, milliseconds wait, OutputCollector& collector, bool& readSomething)
{
    readSomething = false;
    const auto state = platform::WaitForPipeData(output.readHandle(), static_cast<int>(wait.count()));
    if (state == platform::PipeState::TimedOut)
        return true;
    if (state == platform::PipeState::Failed)
        return false;
    char piece[4096];
    const int got = output.readBytes(piece, sizeof(piece));
    if (got <= 0)
        return false;
    collector.Add(piece, static_cast<size_t>(got));
    readSomething = true;
    return true;
}

void KillAndReap(Poco::ProcessHandle& child, ChildOutcome& outcome)
{
    try {
        Poco::Process::kill(child);
    } catch (...) {
        outcome.killFailed = true;
        return;
    }
    try {
        child.wait();  // reaps it: no zombie is left behind
    } catch (...) {
    }
}

ChildOutcome RunChild(const std::string& program, const std::vector<std::string>& args, const CommandOptions& options,
                      OutputCollector& collector)
{
    ChildOutcome outcome;
    Poco::Pipe input;
    Poco::Pipe output;
    std::unique_ptr<Poco::ProcessHandle> child;
    try {
        child = std::make_unique<Poco::ProcessHandle>(Poco::Process::launch(program, args, &input, &output, &output));
        input.close();  // the child reads end-of-file, never the caller's terminal
    } catch (...) {
        return outcome;
    }
    outcome.started = true;

    const bool limited = options.timeLimitSeconds > 0;
    const auto deadline = Clock::now() + std::chrono::seconds(limited ? options.timeLimitSeconds : 0);
    const milliseconds pollInterval = std::max(options.pollInterval, milliseconds(1));
    bool outputOpen = true;
    try {
        for (;;) {
            const int code = child->tryWait();  // -1 while it runs
            if (code != -1) {
                outcome.ended = true;
                outcome.exitCode = code;
                break;
            }
            milliseconds wait = pollInterval;
            if (limited) {
                const auto now = Clock::now();
                if (now >= deadline)
                    break;
                wait = std::min(wait, std::chrono::ceil<milliseconds>(deadline - now));
            }
            if (outputOpen) {
                bool readSomething = false;
                outputOpen = ReadAvailable(output, wait, collector, readSomething);
            } else {
                std::this_thread::sleep_for(std::min(wait, kAfterOutputPoll));
            }
        }
    } catch (...) {
        // The handle could not be asked; make sure the child does not outlive us.
    }

    if (!outcome.ended) {
        KillAndReap(*child, outcome);
        return outcome;
    }
    const auto drainEnd = Clock::now() + kDrainLimit;
    try {
        bool readSomething = true;
        while (outputOpen && Clock::now() < drainEnd) {
            outputOpen = ReadAvailable(output, milliseconds(200), collector, readSomething);
            if (outputOpen && !readSomething)
                break;  // quiet: whatever still holds the pipe is not the child
        }
    } catch (...) {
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

    OutputCollector collector(options.onOutputLine, kLoggedOutputTail);
    const ChildOutcome outcome = RunChild(program, args, options, collector);
    if (!outcome.started) {
        ZK_LOG(logger, LOG_ERROR, "[ENCD] start process failed, cmd is:", program);
        return kCommandFailed;
    }
    if (outcome.killFailed) {
        ZK_LOG(logger, LOG_ERROR, "[ENCD] kill process failed,ret:", kCommandKillFailed);
        return kCommandKillFailed;
    }
    if (!outcome.ended) {
        ZK_LOG(logger, LOG_ERROR, "[ENCD] process ran past its time limit and was killed, seconds:",
               options.timeLimitSeconds);
        return kCommandFailed;
    }
    if (outcome.exitCode != 0) {
        ZK_LOG(logger, LOG_INFO, "[ENCD] process failed, exit code:", outcome.exitCode);
        if (!collector.Tail().empty())
            ZK_LOG(logger, LOG_INFO, "[ENCD] process output:", collector.Tail());
    }
    return outcome.exitCode;
}

int RunCommand(const std::string& program, const std::vector<std::string>& args, int timeLimitSeconds, Logger* logger)
{
    CommandOptions options;
    options.timeLimitSeconds = timeLimitSeconds;
    return RunCommand(program, args, options, logger);
}

int RunProcess(const std::string& program, const std::vector<std::string>& args, std::string& captured)
{
    CommandOptions options;
    options.timeLimitSeconds = 0;
    OutputCollector collector(options.onOutputLine, kMaxCapturedOutput);
    collector.Tail() = std::move(captured);
    const ChildOutcome outcome = RunChild(program, args, options, collector);
    captured = std::move(collector.Tail());
    return outcome.ended ? outcome.exitCode : -1;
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
