// One whole exchange with the service, as the client makes it: start the
// service, open both pipes, send one request, read the reply, close, wait for
// the service to end. Prints the reply. Used by bench/service_exchange.
//   service_exchange_client SERVICE_PROGRAM WORKING_FOLDER REQUEST_JSON
//
// The client proper pauses 250 ms after the start and then tries each pipe
// every 100 ms. The pipes cannot exist yet when a client tries right after the
// start, so an interval that long would be measured here instead of the
// service (100 ms of waiting is more than the whole goal of 1.5 ffmpeg runs):
// this client tries every millisecond, so that the figure is the service's.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <Poco/Process.h>

#include "NVXCommunicationSDK.h"

namespace {

constexpr std::chrono::milliseconds kRetryInterval(1);
constexpr std::chrono::seconds kOpenLimit(10);

bool Open(const std::string& name, const std::string& logDir, int32_t& id)
{
    CommunicationCommonField_t record{};
    std::strncpy(record.name, name.c_str(), sizeof(record.name) - 1);
    std::strncpy(record.logDir, logDir.c_str(), sizeof(record.logDir) - 1);
    record.type = NAME_PIPE;
    const auto deadline = std::chrono::steady_clock::now() + kOpenLimit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (init_communication_sdk(&record) == 0 && nvx_comm_connect(&record) == 0) {
            id = record.id;
            return true;
        }
        std::this_thread::sleep_for(kRetryInterval);
    }
    return false;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s SERVICE_PROGRAM WORKING_FOLDER REQUEST_JSON\n", argv[0]);
        return 2;
    }
    const std::string id = std::to_string(Poco::Process::id()) + "_1";
    Poco::ProcessHandle service = Poco::Process::launch(argv[1], {"ZK_File_Repair_Win", "ClipsmithServer", id}, argv[2]);
    int32_t reply = 0;
    int32_t request = 0;
    const std::string logs = std::string(argv[2]) + "/Logs";
    if (!Open("ClipsmithServer_return_" + id, logs, reply) || !Open("ClipsmithServer_receive_" + id, logs, request))
        return 1;
    const std::string text = std::string(argv[3]) + "\n";
    nvx_comm_write(&request, text.data(), static_cast<uint32_t>(text.size()), true);
    std::vector<char> buffer(262144, '\0');
    const int32_t got = nvx_comm_read(&reply, buffer.data(), static_cast<uint32_t>(buffer.size()), false);
    close_communication_sdk(&request);
    close_communication_sdk(&reply);
    const int code = service.wait();
    std::fwrite(buffer.data(), 1, got > 0 ? static_cast<size_t>(got) : 0, stdout);
    return got > 0 && code == 0 ? 0 : 1;
}
