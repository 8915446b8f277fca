// Runs a program with an argument vector and collects what it prints.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

struct ProgramResult {
    int exitCode = -1;
    std::string output;  // standard output, and standard error unless it was discarded
};

// Standard input is at end-of-file. With mergeErrors false the child's standard
// error is dropped.
ProgramResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                         bool mergeErrors = true);

// Ids of the processes whose parent is parent, as /proc lists them now.
std::vector<int64_t> ChildProcesses(int64_t parent);

}  // namespace testsupport
