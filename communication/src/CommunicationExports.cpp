// The library's eleven C exports: channel set-up from the caller's record,
// dispatch by transport type, and base64 on the way out and in. Each export
// runs inside RunExport, so that no exception reaches its caller.
#include <algorithm>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>

#include "Base64.h"
#include "CommunicationRegistry.h"
#include "ExportGuard.h"
#include "NVXCommunicationSDK.h"
#include "NamePipe.h"
#include "SharedMemory.h"
#include "Socket.h"
#include "util/log.h"

namespace {

constexpr const char* kVersion = "1, 0, 0, 4-m-9060b9e2";
// Counts travel back as int32.
constexpr size_t kMaxMessageBytes = std::numeric_limits<int32_t>::max();

CommunicationRegistry g_registry;

// A text field of the caller's record, never read past its end whether or not
// it holds a zero byte.
template <size_t Size>
std::string FieldText(const char (&field)[Size])
{
    return std::string(field, strnlen(field, Size));
}

// The caller's id, wherever it lies (the record is packed, so &record.id may
// be unaligned).
int32_t ReadId(const int32_t* id)
{
    int32_t value = 0;
    std::memcpy(&value, id, sizeof value);
    return value;
}

// An id without an entry is handled as a pipe.
uint32_t TransportOf(int32_t id)
{
    return g_registry.TypeOf(id).value_or(NAME_PIPE);
}

void LogUnsupportedType(const char* function, uint32_t type)
{
    UTIL_LOG_ERROR(function, "transport type %u is not supported", type);
}

// Logs an export's call without a channel id; answers what that export answers.
int32_t LogNoId(const char* function, int32_t answer)
{
    UTIL_LOG_ERROR(function, "no channel id");
    return answer;
}

// Connect on a socket channel: a server accepts one more client and lists it
// in the caller's record.
int32_t ConnectSocket(CommunicationCommonField_t& field, int32_t id)
{
    const int32_t clientCount = field.clientCount;
    if (clientCount < 0 || clientCount >= kMaxSocketClients) {
        UTIL_LOG_ERROR("nvx_comm_connect", "the record lists %d clients; at most %d fit", clientCount,
                       kMaxSocketClients);
        return kCommBadRequest;
    }
    int32_t acceptedId = 0;
    const int32_t result = socket_connect(id, &acceptedId, g_registry);
    if (result == kCommSuccess && g_registry.IsServer(id)) {
        // The record is packed: its ints are written byte by byte.
        char* record = reinterpret_cast<char*>(&field);
        const int32_t newCount = clientCount + 1;
        std::memcpy(record + offsetof(CommunicationCommonField_t, clientSockets) + sizeof(int32_t) * clientCount,
                    &acceptedId, sizeof acceptedId);
        std::memcpy(record + offsetof(CommunicationCommonField_t, clientCount), &newCount, sizeof newCount);
    }
    return result;
}

}  // namespace

namespace {

int32_t InitChannel(CommunicationCommonField_t& field)
{
    const char* function = "init_communication_sdk";
    const std::string name = FieldText(field.name);
    util::log::initLog(FieldText(field.configDir), FieldText(field.logDir));
    UTIL_LOG_INFO(function, "NVXCommunication sdk version is %s", kVersion);

    const uint32_t type = field.type;
    const bool isServer = field.isServer != 0;
    int32_t id = 0;
    int32_t result = kCommBadRequest;
    if (type == NAME_PIPE) {
        UTIL_LOG_INFO(function, "Name pipe is %s init", name.c_str());
        result = name_pipe_init(&id, name, isServer, field.isRead != 0, field.byteMode != 0, g_registry);
    } else if (type == SHARED_MEMORY) {
        UTIL_LOG_INFO(function, "Shared memory is %s init", name.c_str());
        result = shared_memory_init(&id, name, field.memorySize, isServer, g_registry);
        if (result == kCommSuccess) {
            result = shared_memory_event_init(id, g_registry);
            if (result != kCommSuccess)  // the caller gets no id to close it by
                shared_memory_close(id, g_registry);
        }
    } else if (type == NET_SOCKET) {
        UTIL_LOG_INFO(function, "Net socket is %s init", name.c_str());
        result = socket_init(&id, field, g_registry);
    } else {
        LogUnsupportedType(function, type);
        return kCommBadRequest;
    }
    if (result == kCommSuccess)
        field.id = id;
    return result;
}

int32_t WriteMessage(int32_t id, const char* data, uint32_t length, bool encode)
{
    // Refused before anything is allocated: a length that the caller got wrong
    // must not turn into gigabytes of base64.
    const size_t payloadSize = encode ? base64_encoded_size(length) : length;
    if (payloadSize > kMaxMessageBytes) {
        UTIL_LOG_ERROR("nvx_comm_write", "a message of %zu bytes is too long", payloadSize);
        return 0;
    }
    std::string encoded;
    std::string_view payload(length > 0 ? data : "", length);
    if (encode) {
        encoded = base64_encode(reinterpret_cast<const unsigned char*>(payload.data()), payload.size());
        payload = encoded;
    }
    const auto size = static_cast<uint32_t>(payload.size());
    uint32_t count = 0;
    switch (TransportOf(id)) {
    case SHARED_MEMORY:
        // A decoding reader stops at the zero byte behind base64 text.
        shared_memory_write(id, payload.data(), size, encode, &count, g_registry);
        return static_cast<int32_t>(count);
    case NET_SOCKET:
        return socket_write_message(id, payload.data(), size, g_registry);
    default:
        name_pipe_write(id, payload.data(), size, &count, g_registry);
        return static_cast<int32_t>(count);
    }
}

int32_t ReadMessage(int32_t id, char* buffer, uint32_t size, bool decode)
{
    uint32_t count = 0;
    const auto readable = static_cast<uint32_t>(std::min<size_t>(size, kMaxMessageBytes));
    // How a pipe read ended; other transports leave it at 0.
    int readError = 0;
    switch (TransportOf(id)) {
    case SHARED_MEMORY:
        shared_memory_read(id, buffer, readable, &count, g_registry);
        break;
    case NET_SOCKET:
        count = socket_read_message(id, buffer, readable, g_registry);
        break;
    default:
        readError = name_pipe_read(id, buffer, readable, &count, g_registry);
        break;
    }
    if (decode) {
        // Delivered as text: the decoded bytes up to their first zero byte, then
        // zero bytes to the buffer's end. Decoded where it lies: base64 of count
        // characters gives at most 3/4 of count bytes, so the text and its zero
        // byte fit, and no copy of the message is made.
        const size_t decoded = base64_decode_into(buffer, count, buffer);
        const size_t textLength = strnlen(buffer, decoded);
        std::memset(buffer + textLength, 0, size - textLength);
    }
    // Last, so that nothing above overwrites it: how the read ended, for callers
    // that must tell a message that goes on from one that ended.
    platform::SetLastPipeReadError(readError);
    return static_cast<int32_t>(count);
}

int32_t CloseChannel(int32_t id)
{
    switch (TransportOf(id)) {
    case SHARED_MEMORY:
        return shared_memory_close(id, g_registry);
    case NET_SOCKET:
        return socket_close(id, g_registry);
    default:
        return name_pipe_close(id, g_registry);
    }
}

int32_t ConnectChannel(CommunicationCommonField_t& field)
{
    const int32_t id = field.id;
    switch (TransportOf(id)) {
    case SHARED_MEMORY:
        UTIL_LOG_ERROR("nvx_comm_connect", "channel %d is a shared memory channel, which needs no connect", id);
        return kCommBadRequest;
    case NET_SOCKET:
        return ConnectSocket(field, id);
    default:
        return name_pipe_connect(id, g_registry);
    }
}

}  // namespace

NVX_COMM_EXPORT int32_t init_communication_sdk(CommunicationCommonField_t* field)
{
    return RunExport(__func__, kCommBadRequest, [&] {
        if (field == nullptr) {
            UTIL_LOG_ERROR("init_communication_sdk", "no channel record");
            return kCommBadRequest;
        }
        return InitChannel(*field);
    });
}

NVX_COMM_EXPORT int32_t nvx_comm_connect(CommunicationCommonField_t* field)
{
    return RunExport(__func__, kCommBadRequest, [&] {
        if (field == nullptr) {
            UTIL_LOG_ERROR("nvx_comm_connect", "no channel record");
            return kCommBadRequest;
        }
        return ConnectChannel(*field);
    });
}

NVX_COMM_EXPORT int32_t nvx_comm_write(int32_t* id, const char* data, uint32_t length, bool encode)
{
    return RunExport(__func__, 0, [&] {
        if (id == nullptr || (data == nullptr && length > 0)) {
            UTIL_LOG_ERROR("nvx_comm_write", "no channel id or no data");
            return 0;
        }
        return WriteMessage(ReadId(id), data, length, encode);
    });
}

NVX_COMM_EXPORT int32_t nvx_comm_read(int32_t* id, char* buffer, uint32_t size, bool decode)
{
    return RunExport(__func__, 0, [&] {
        if (id == nullptr || buffer == nullptr || size == 0) {
            // Decoding always writes a closing zero byte, which a buffer of no
            // bytes has no room for.
            UTIL_LOG_ERROR("nvx_comm_read", "no channel id, or no buffer to read into (%u bytes)", size);
            return 0;
        }
        return ReadMessage(ReadId(id), buffer, size, decode);
    });
}

NVX_COMM_EXPORT int32_t close_communication_sdk(int32_t* id)
{
    return RunExport(__func__, 0,
                     [&] { return id != nullptr ? CloseChannel(ReadId(id)) : LogNoId("close_communication_sdk", 0); });
}

NVX_COMM_EXPORT int32_t nvx_comm_map(int32_t* id, void** view, uint32_t size)
{
    if (view != nullptr)
        *view = nullptr;
    return RunExport(__func__, kCommSetupFailed, [&] {
        return id != nullptr ? shared_memory_map(ReadId(id), view, size, g_registry)
                             : LogNoId("nvx_comm_map", kCommSetupFailed);
    });
}

NVX_COMM_EXPORT int32_t nvx_comm_unmap(int32_t* id)
{
    return RunExport(__func__, kCommSuccess, [&] {
        return id != nullptr ? shared_memory_unmap(ReadId(id), g_registry) : LogNoId("nvx_comm_unmap", kCommSuccess);
    });
}

NVX_COMM_EXPORT int32_t nvx_comm_signal(int32_t* id)
{
    return RunExport(__func__, kCommSuccess, [&] {
        return id != nullptr ? shared_memory_signal(ReadId(id), g_registry) : LogNoId("nvx_comm_signal", kCommSuccess);
    });
}

NVX_COMM_EXPORT int32_t nvx_comm_reset(int32_t* id)
{
    return RunExport(__func__, kCommSuccess, [&] {
        return id != nullptr ? shared_memory_reset(ReadId(id), g_registry) : LogNoId("nvx_comm_reset", kCommSuccess);
    });
}

NVX_COMM_EXPORT int32_t nvx_comm_wait(int32_t* id)
{
    return RunExport(__func__, kCommSetupFailed, [&] {
        return id != nullptr ? shared_memory_wait(ReadId(id), g_registry) : LogNoId("nvx_comm_wait", kCommSetupFailed);
    });
}

NVX_COMM_EXPORT int32_t nvx_comm_is_port_open(const char* ip, int32_t port)
{
    return RunExport(__func__, kCommCreateFailed, [&] { return socket_is_port_open(ip, port); });
}
