// Runs child programs (ffmpeg) with an argument vector, never through a shell:
// standard input at end-of-file, standard output and error drained from one
// pipe while the child runs, a time limit, and a stop and a pause that reach
// the child's whole process group.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

class Logger;

// Keeps at most this many of the last bytes that a child printed.
inline constexpr size_t kMaxCapturedOutput = 65536;

// Results of RunCommand besides the child's own exit code (0..255; a child
// ended by a signal gives 256 + the signal number).
inline constexpr int kCommandFailed = -1;      // missing program, start failure or time limit passed
inline constexpr int kCommandKillFailed = -2;  // the child had to be ended and could not be
inline constexpr int kCommandStopped = -3;     // a stop came while the child ran; it was ended

// Called with each line that the child prints on standard output or standard
// error, without its line end. A line longer than kMaxOutputLine arrives in
// pieces of that size.
using CommandLineSink = std::function<void(const std::string& line)>;
inline constexpr size_t kMaxOutputLine = 4096;

// What the caller's run asks of a child while it runs; both are asked at
// every poll and may be empty.
struct CommandControl {
    // True: the child's process group is ended at once (kCommandStopped).
    std::function<bool()> stopRequested;
    // While true the child's process group is held stopped; the time it is
    // held does not count against the time limit.
    std::function<bool()> pauseRequested;
};

struct CommandOptions {
    // Whole seconds the child may run; 0 waits without a limit.
    int timeLimitSeconds = 30;
    // How long one look at the child may wait for output before asking again
    // whether it has ended, paused or stopped.
    std::chrono::milliseconds pollInterval{500};
    // Optional: every line the child prints.
    CommandLineSink onOutputLine;
    CommandControl control;
    // Optional: receives the last kMaxCapturedOutput bytes the child printed.
    std::string* capturedOutput = nullptr;
};

// 0 when program names an existing file; -1 (with an ERROR line) when the
// path is empty, missing or cannot be tested.
int CheckCommand(const std::string& program, Logger* logger);

// Checks program, runs it with args and waits for it within the limit.
// Returns the child's exit code, kCommandFailed when the program is missing,
// cannot be started or ran past the limit (it is then ended), kCommandStopped
// when a stop ended it, or kCommandKillFailed when it could not be ended. Log
// lines go to logger (may be null): the command, and the last of its output
// when it failed.
int RunCommand(const std::string& program, const std::vector<std::string>& args, const CommandOptions& options,
               Logger* logger);

// The command as a user would type it, for log lines.
std::string DescribeCommand(const std::string& program, const std::vector<std::string>& args);
