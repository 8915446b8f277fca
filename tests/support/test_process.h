// Runs a program with an argument vector and collects what it prints.
#pragma once

#include <memory>
#include <cstdint>
#include <string>
#include <vector>

namespace Poco {
class ProcessHandle;
}

namespace testsupport {

struct ProgramResult {
    int exitCode = -1;
    std::string output;  // standard output, and standard error unless it was discarded
};

// Standard input is at end-of-file. With mergeErrors false the child's standard
// error is dropped.
ProgramResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                         bool mergeErrors = true);

// A program that runs beside the test, with the test's standard streams; it is
// killed (SIGKILL) and collected when the object goes, unless it ended before.
class BackgroundProgram {
public:
    BackgroundProgram(const std::string& program, const std::vector<std::string>& args);
    ~BackgroundProgram();
    BackgroundProgram(const BackgroundProgram&) = delete;
    BackgroundProgram& operator=(const BackgroundProgram&) = delete;

    int pid() const;
    // Ends it at once, as a crash or the kernel would, and collects it.
    void Kill();

private:
    std::unique_ptr<Poco::ProcessHandle> handle_;
    bool collected_ = false;
};
// Ids of the processes whose parent is parent, as /proc lists them now.
std::vector<int64_t> ChildProcesses(int64_t parent);

}  // namespace testsupport
