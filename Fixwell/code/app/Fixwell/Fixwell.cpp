// The repair service: started by the client for one exchange, it serves the
// requests of one pipe pair until the client closes its end.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "MessageHanding/MessageHanding.h"
#include "MessageHanding/TaskQueue.h"
#include "NVXCommunicationSDK.h"
#include "util/log.h"

const char util::log::kModuleTag[] = "DuvevoDireza";

namespace {

constexpr const char* kVersion = "1.0.0.7-m-6dacc268";
constexpr size_t kRequestBufferBytes = 4096;

// The client may end the service at any time; so does a lost channel.
void exit_on_channel_lost(void*)
{
    std::exit(0);
}

CommunicationCommonField_t default_comm_fields()
{
    CommunicationCommonField_t fields{};
    fields.userValue = 30;
    return fields;
}

// Copies text into a fixed record field; false when it does not fit.
template <size_t N>
bool CopyField(char (&field)[N], const std::string& text)
{
    if (text.size() >= N)
        return false;
    std::memset(field, 0, N);
    std::memcpy(field, text.data(), text.size());
    return true;
}

struct ChannelNames {
    std::string receive;
    std::string reply;
};

bool FillRecord(CommunicationCommonField_t& record, const std::string& name, const std::string& configDir,
                const std::string& logDir, bool isRead)
{
    record = default_comm_fields();
    record.isServer = 1;
    record.type = NAME_PIPE;
    record.isRead = isRead ? 1 : 0;
    record.byteMode = 0;  // message pipe
    record.userValue = 10;
    record.userCallback = &exit_on_channel_lost;
    return CopyField(record.name, name) && CopyField(record.configDir, configDir) && CopyField(record.logDir, logDir);
}

void CreateChannel(CommunicationCommonField_t& record)
{
    if (init_communication_sdk(&record) != 0)
        UTIL_LOG_ERROR("main", "%s fifo Failed, maybe there exist a same fifo file", record.name);
    else
        UTIL_LOG_INFO("main", "%s fifo Sucess", record.name);
}

// Reads one request into buffer (decoded, NUL-terminated). Returns the raw
// count, 0 when the client has gone; oversize is set for a request too long
// for the buffer, whose remaining pieces have then been read and dropped.
int32_t ReadRequest(int32_t requestId, char* buffer, bool& oversize)
{
    oversize = false;
    std::memset(buffer, 0, kRequestBufferBytes);
    const int32_t count = nvx_comm_read(&requestId, buffer, kRequestBufferBytes, true);
    // A request is JSON text ending in a line feed; a full buffer without one
    // is the first piece of a longer message, whose rest follows in more reads.
    auto isPartial = [buffer](int32_t got) {
        const size_t length = strnlen(buffer, kRequestBufferBytes);
        return got >= static_cast<int32_t>(kRequestBufferBytes) && (length == 0 || buffer[length - 1] != '\n');
    };
    if (count < 1 || !isPartial(count))
        return count;
    oversize = true;
    for (int32_t piece = count; isPartial(piece);) {
        std::memset(buffer, 0, kRequestBufferBytes);
        piece = nvx_comm_read(&requestId, buffer, kRequestBufferBytes, true);
        if (piece < 1)
            return piece;
    }
    return count;
}

}  // namespace

int main(int argc, char** argv)
{
    // One or two arguments cannot name the channels.
    if (argc == 2 || argc == 3) {
        std::fprintf(stderr, "usage: %s [CALLER CHANNEL_BASE REQUEST_ID]\n", argv[0]);
        return 2;
    }
    const std::filesystem::path current = std::filesystem::current_path();
    const std::string configDir = (current / "config").string();
    const std::string logDir = (current / "Logs").string();
    if (argc == 4) {
        util::log::initLog(configDir, logDir);
        UTIL_LOG_INFO("main", "%s version is %s", util::log::kModuleTag, kVersion);
    }

    ChannelNames names{"Nvx_repair_server_receive", "Nvx_repair_server_return"};
    if (argc >= 4)
        names = {std::string(argv[2]) + "_receive_" + argv[3], std::string(argv[2]) + "_return_" + argv[3]};

    CommunicationCommonField_t request;
    CommunicationCommonField_t reply;
    if (!FillRecord(request, names.receive, configDir, logDir, true) ||
        !FillRecord(reply, names.reply, configDir, logDir, false)) {
        UTIL_LOG_ERROR("main", "channel name or working folder too long: %s", names.receive.c_str());
        std::fprintf(stderr, "channel name or working folder too long\n");
        return 2;
    }
    CreateChannel(request);
    CreateChannel(reply);
    if (nvx_comm_connect(&reply) != 0)
        UTIL_LOG_WARNING("main", "Write Failed to Connect!");
    else
        UTIL_LOG_INFO("main", "Write Connect Success!");
    if (nvx_comm_connect(&request) != 0)
        UTIL_LOG_WARNING("main", "Read Failed to Connect!");
    else
        UTIL_LOG_INFO("main", "Read Connect Success!");

    int32_t requestId = request.id;
    int32_t replyId = reply.id;
    TaskQueue queue;
    std::thread worker(Process_handle_dll, replyId, std::ref(queue));

    char buffer[kRequestBufferBytes];
    for (;;) {
        bool oversize = false;
        const int32_t count = ReadRequest(requestId, buffer, oversize);
        if (count < 1)
            break;
        if (oversize)
            Process_oversize_message(queue);
        else
            Process_handle_message(requestId, queue, buffer, count);
    }
    queue.stop();
    worker.join();
    close_communication_sdk(&requestId);
    close_communication_sdk(&replyId);
    return 0;
}
