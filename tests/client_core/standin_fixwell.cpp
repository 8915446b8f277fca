// A scripted stand-in for the repair service: started by the client exactly as
// the real one, it creates the same two pipes through the communication
// library and then follows the script in "standin.txt" in its working folder
// (the service root), one word and an optional argument:
//   echo                 reply success with what it was given (request text, arguments, folder, search paths)
//   reply TEXT           reply TEXT followed by a line feed
//   big-reply N          reply a valid JSON text of N bytes
//   chatty N             print N bytes to standard output and error, then reply success
//   never-open           never create the pipes; sleep
//   exit-after-request N read the request, exit with N
//   crash-after-request  read the request, die by a signal
//   silent               read the request, never reply
//   silent-stubborn      the same, ignoring termination requests
//   silent-with-child    the same, after starting a child that sleeps
// Every run appends its process id to "standin-pids.txt".
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include <json/json.h>

#include "NVXCommunicationSDK.h"

namespace {

void SleepForever()
{
    for (;;)
        std::this_thread::sleep_for(std::chrono::seconds(1));
}

template <size_t N>
void CopyField(char (&field)[N], const std::string& text)
{
    std::memset(field, 0, N);
    std::memcpy(field, text.data(), std::min(text.size(), N - 1));
}

CommunicationCommonField_t ServerRecord(const std::string& name, bool isRead)
{
    CommunicationCommonField_t record{};
    const auto current = std::filesystem::current_path();
    CopyField(record.name, name);
    CopyField(record.configDir, (current / "config").string());
    CopyField(record.logDir, (current / "Logs").string());
    record.isServer = 1;
    record.type = NAME_PIPE;
    record.isRead = isRead ? 1 : 0;
    return record;
}

std::string EnvironmentText(const char* name)
{
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

void Reply(int32_t id, const std::string& text)
{
    nvx_comm_write(&id, text.data(), static_cast<uint32_t>(text.size()), false);
}

}  // namespace

int main(int argc, char** argv)
{
    std::ofstream(std::filesystem::current_path() / "standin-pids.txt", std::ios::app) << getpid() << "\n";
    std::ifstream scriptFile("standin.txt");
    std::string word;
    std::string argument;
    scriptFile >> word;
    std::getline(scriptFile >> std::ws, argument);

    if (word == "never-open")
        SleepForever();
    if (argc != 4)
        return 2;
    const std::string base = argv[2];
    const std::string requestId = argv[3];
    CommunicationCommonField_t request = ServerRecord(base + "_receive_" + requestId, true);
    CommunicationCommonField_t reply = ServerRecord(base + "_return_" + requestId, false);
    if (init_communication_sdk(&request) != 0 || init_communication_sdk(&reply) != 0)
        return 4;
    nvx_comm_connect(&reply);
    nvx_comm_connect(&request);
    int32_t requestChannel = request.id;
    int32_t replyChannel = reply.id;

    char buffer[4096];
    std::memset(buffer, 0, sizeof buffer);
    const int32_t count = nvx_comm_read(&requestChannel, buffer, sizeof buffer, true);
    if (count < 1)
        return 5;
    const std::string requestText(buffer);

    if (word == "exit-after-request")
        return std::atoi(argument.c_str());
    if (word == "crash-after-request")
        raise(SIGKILL);
    if (word == "silent-stubborn")
        signal(SIGTERM, SIG_IGN);
    if (word == "silent-with-child") {
        const pid_t child = fork();
        if (child == 0) {
            execlp("sleep", "sleep", "600", static_cast<char*>(nullptr));
            _exit(127);
        }
        std::ofstream("standin-child.txt") << child << "\n";
    }
    if (word.rfind("silent", 0) == 0)
        SleepForever();

    if (word == "echo" || word == "chatty") {
        if (word == "chatty") {
            const std::string noise(std::strtoull(argument.c_str(), nullptr, 10), 'x');
            std::cout << noise << std::flush;
            std::cerr << noise << std::flush;
        }
        Json::Value value;
        value["err_code"] = 0;
        Json::Value parsed;
        std::istringstream(requestText) >> parsed;
        value["function"] = parsed.get("method", -1);
        value["request"] = requestText;
        for (int i = 1; i < argc; ++i)
            value["args"].append(argv[i]);
        value["cwd"] = std::filesystem::current_path().string();
        value["PATH"] = EnvironmentText("PATH");
        value["Path"] = EnvironmentText("Path");
        value["LD_LIBRARY_PATH"] = EnvironmentText("LD_LIBRARY_PATH");
        value["stdin_at_end"] = std::cin.peek() == std::char_traits<char>::eof();
        Json::StreamWriterBuilder writer;
        writer["indentation"] = "";
        Reply(replyChannel, Json::writeString(writer, value) + "\n");
    } else if (word == "reply") {
        Reply(replyChannel, argument + "\n");
    } else if (word == "big-reply") {
        const size_t size = std::strtoull(argument.c_str(), nullptr, 10);
        const std::string head = "{\"err_code\":0,\"function\":0,\"pad\":\"";
        const std::string tail = "\"}\n";
        Reply(replyChannel, head + std::string(size - head.size() - tail.size(), 'p') + tail);
    }

    // Like the real service: serve until the client closes its end.
    while (nvx_comm_read(&requestChannel, buffer, sizeof buffer, true) > 0) {
    }
    close_communication_sdk(&requestChannel);
    close_communication_sdk(&replyChannel);
    return 0;
}
