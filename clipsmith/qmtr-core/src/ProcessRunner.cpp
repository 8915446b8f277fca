// Child processes through POCO: an argument vector, a drained output pipe.
#include "ProcessRunner.h"

#include <Poco/Pipe.h>
#include <Poco/Process.h>

namespace {

void AppendBounded(std::string& captured, const char* data, size_t size)
{
    if (size >= kMaxCapturedOutput) {
        captured.assign(data + size - kMaxCapturedOutput, kMaxCapturedOutput);
        return;
    }
    if (captured.size() + size > kMaxCapturedOutput)
        captured.erase(0, captured.size() + size - kMaxCapturedOutput);
    captured.append(data, size);
}

}  // namespace

int RunProcess(const std::string& program, const std::vector<std::string>& args, std::string& captured)
{
    try {
        Poco::Pipe input;
        Poco::Pipe output;
        Poco::ProcessHandle child = Poco::Process::launch(program, args, &input, &output, &output);
        input.close();  // the child reads end-of-file, never the caller's terminal
        char piece[4096];
        for (int got; (got = output.readBytes(piece, sizeof(piece))) > 0;)
            AppendBounded(captured, piece, static_cast<size_t>(got));
        output.close();
        return child.wait();
    } catch (...) {
        return -1;
    }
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
