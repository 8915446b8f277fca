/*
 * Runs child programs through Poco, either to completion with piped streams or beside the test,
 * and lists a process's children from /proc. RunProgram closes the child's input at once, reads
 * its output to end-of-file and only then waits for the exit code. BackgroundProgram keeps the
 * handle until Kill or the destructor sends SIGKILL and reaps it, and collected_ makes that happen
 * once.
 */
#include "test_process.h"

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <Poco/Pipe.h>
#include <Poco/PipeStream.h>
#include <Poco/Process.h>
#include <Poco/StreamCopier.h>

namespace testsupport {

ProgramResult RunProgram(const std::string& program, const std::vector<std::string>& args, bool mergeErrors)
{
    ProgramResult result;
    Poco::Pipe input;
    Poco::Pipe output;
    Poco::Pipe errors;
    Poco::ProcessHandle child =
        Poco::Process::launch(program, args, &input, &output, mergeErrors ? &output : &errors);
    // Closing our end gives the child end-of-file on standard input.
    input.close();
    // Standard error is drained beside standard output so neither pipe can fill up.
    std::thread drainErrors;
    if (!mergeErrors)
        drainErrors = std::thread([&errors] {
            std::string ignored;
            Poco::PipeInputStream stream(errors);
            Poco::StreamCopier::copyToString(stream, ignored);
        });
    Poco::PipeInputStream stream(output);
    // This reads until the child closes standard output, normally when it exits.
    Poco::StreamCopier::copyToString(stream, result.output);
    if (drainErrors.joinable())
        drainErrors.join();
    // Waiting only after the reads keeps a child from blocking on a full pipe while we wait for
    // it.
    result.exitCode = child.wait();
    return result;
}

BackgroundProgram::BackgroundProgram(const std::string& program, const std::vector<std::string>& args)
    : handle_(std::make_unique<Poco::ProcessHandle>(Poco::Process::launch(program, args)))
{
}

BackgroundProgram::~BackgroundProgram()
{
    Kill();
}

int BackgroundProgram::pid() const
{
    return handle_->id();
}

void BackgroundProgram::Kill()
{
    // After one Kill, a later Kill or the destructor does nothing, so the process is not signalled
    // or waited for twice.
    if (collected_)
        return;
    ::kill(handle_->id(), SIGKILL);
    // Waiting reaps the killed child, so its id is not left as a zombie.
    handle_->wait();
    collected_ = true;
}

std::vector<int64_t> ChildProcesses(int64_t parent)
{
    std::vector<int64_t> children;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ignored)) {
        const std::string name = entry.path().filename().string();
        // Only all-digit entries under /proc are processes.
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        // The parent's id follows the state, behind the program name in parentheses.
        std::ifstream stat(entry.path() / "stat");
        std::string text;
        std::getline(stat, text);
        // The last ')' is used because a program name may itself hold one: for "12 (a) b) S 7 ..."
        // the fields read are "S" and 7.
        const auto close = text.rfind(')');
        if (close == std::string::npos)
            continue;
        std::istringstream fields(text.substr(close + 1));
        char state = 0;
        int64_t parentId = 0;
        if (fields >> state >> parentId && parentId == parent)
            children.push_back(std::stoll(name));
    }
    return children;
}

}  // namespace testsupport
