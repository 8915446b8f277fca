// The named-pipe transport over the platform's pipes, with its log lines.
#include "NamePipe.h"

#include "NVXCommunicationSDK.h"
#include "util/log.h"

namespace {

// The registered full name, for log lines ("" for an id without an entry).
std::string FullName(const std::optional<ChannelEntry>& entry)
{
    return entry ? entry->name : std::string();
}

}  // namespace

int32_t name_pipe_init(int32_t* id, const std::string& name, bool isServer, bool isRead, bool byteMode,
                       CommunicationRegistry& registry)
{
    const std::string fullName = platform::PipePath(name).string();
    platform::OsError error;
    std::shared_ptr<platform::NamedPipe> pipe;
    if (name.size() > kMaxPipeNameBytes) {
        error = platform::OsErrorFromCode(ENAMETOOLONG);
        error.message = "the pipe name is longer than " + std::to_string(kMaxPipeNameBytes) + " bytes";
    } else if (isServer) {
        pipe = platform::NamedPipe::Create(
            name, byteMode ? platform::PipeReadMode::Byte : platform::PipeReadMode::Message, error);
    } else {
        pipe = platform::NamedPipe::Open(name, error);
    }
    if (!pipe) {
        if (isServer)
            UTIL_LOG_ERROR(__func__, "Failed to create named pipe!");
        else
            UTIL_LOG_ERROR(__func__, "%s no created, can not connect!", fullName.c_str());
        UTIL_LOG_ERROR(__func__, "%s", error.message.c_str());
        return isServer ? kCommCreateFailed : kCommPipeUnreachable;
    }
    const int32_t newId = registry.Add(ChannelEntry{fullName, NAME_PIPE, isServer, isRead, pipe});
    if (newId == 0) {  // the process is ending, or 2^31 channels are open
        UTIL_LOG_ERROR(__func__, "%s: no channel id left", fullName.c_str());
        return isServer ? kCommCreateFailed : kCommPipeUnreachable;
    }
    *id = newId;
    UTIL_LOG_INFO(__func__, "Created named pipe successfully!");
    return 0;
}

int32_t name_pipe_connect(int32_t id, CommunicationRegistry& registry)
{
    const auto entry = registry.Find(id);
    if (!entry) {
        // A record that no init filled in (id 0, or an id of no channel) has
        // nothing to connect: reported as a pipe that cannot be connected.
        UTIL_LOG_WARNING(__func__, "channel %d is not open", id);
        return kCommPipeUnreachable;
    }
    if (!entry->isServer)
        return 0;  // a client's pipe is connected once it is open
    if (!entry->pipe) {
        UTIL_LOG_WARNING(__func__, "%s Failed to connect named pipe!", entry->name.c_str());
        UTIL_LOG_WARNING(__func__, "channel %d is closed", id);
        return kCommPipeUnreachable;
    }
    if (const platform::OsError error = entry->pipe->WaitForClient()) {
        UTIL_LOG_WARNING(__func__, "%s Failed to connect named pipe!", entry->name.c_str());
        UTIL_LOG_WARNING(__func__, "%s", error.message.c_str());
        return kCommPipeUnreachable;
    }
    return 0;
}

int name_pipe_read(int32_t id, char* buffer, uint32_t size, uint32_t* count, CommunicationRegistry& registry)
{
    const auto entry = registry.Find(id);
    platform::PipeTransfer transfer{0, EBADF};
    if (entry && entry->pipe)
        transfer = entry->pipe->Read(buffer, size);
    *count = transfer.count;
    if (transfer.error != 0)
        UTIL_LOG_ERROR(__func__, "%s pipe read faild, error code is %d", FullName(entry).c_str(), transfer.error);
    return transfer.error;
}

void name_pipe_write(int32_t id, const char* data, uint32_t size, uint32_t* count, CommunicationRegistry& registry)
{
    const auto entry = registry.Find(id);
    platform::PipeTransfer transfer{0, EBADF};
    if (entry && entry->pipe)
        transfer = entry->pipe->Write(data, size);
    *count = transfer.count;
    if (transfer.error != 0)
        UTIL_LOG_ERROR(__func__, "%s pipe write failed, error code is %d", FullName(entry).c_str(), transfer.error);
}

int32_t name_pipe_close(int32_t id, CommunicationRegistry& registry)
{
    const auto pipe = registry.TakePipe(id);
    if (!pipe) {
        UTIL_LOG_WARNING(__func__, "channel %d is not open", id);
        return 0;
    }
    // A server's client is disconnected first; threads blocked on the pipe wake
    // up, and the descriptors close when the last of them lets go.
    pipe->Disconnect();
    return 1;
}
