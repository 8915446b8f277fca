// Runs a child program with an argument vector (never through a shell) and
// captures what it prints.
#pragma once

#include <string>
#include <vector>

// Keeps at most this many of the last bytes that a child printed.
inline constexpr size_t kMaxCapturedOutput = 65536;

// Runs program with args, standard output and error into one pipe that is
// drained while the child runs, standard input at end-of-file. Returns the
// exit code, or -1 when the program cannot be started or its code cannot be read.
int RunProcess(const std::string& program, const std::vector<std::string>& args, std::string& captured);

// The command as a user would type it, for log lines.
std::string DescribeCommand(const std::string& program, const std::vector<std::string>& args);
