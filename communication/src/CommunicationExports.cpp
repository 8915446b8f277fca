// The library's eleven C exports: channel set-up from the caller's record,
// dispatch by transport type, and base64 on the way out and in.
#include <algorithm>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>

#include "Base64.h"
#include "CommunicationRegistry.h"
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
    const auto entry = g_registry.Find(id);
    return entry ? entry->type : NAME_PIPE;
}

void LogUnsupportedType(const char* function, uint32_t type)
{
    UTIL_LOG_ERROR(function, "transport type %u is not supported", type);
}

void LogNoId(const char* function)
{
    UTIL_LOG_ERROR(function, "no channel id");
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

NVX_COMM_EXPORT int32_t init_communication_sdk(CommunicationCommonField_t* field)
{
    if (field == nullptr) {
        UTIL_LOG_ERROR(__func__, "no channel record");
        return kCommBadRequest;
    }
    const std::string name = FieldText(field->name);
    util::log::initLog(FieldText(field->configDir), FieldText(field->logDir));
    UTIL_LOG_INFO(__func__, "NVXCommunication sdk version is %s", kVersion);

    const uint32_t type = field->type;
    const bool isServer = field->isServer != 0;
    int32_t id = 0;
    int32_t result = kCommBadRequest;
    if (type == NAME_PIPE) {
        UTIL_LOG_INFO(__func__, "Name pipe is %s init", name.c_str());
        result = name_pipe_init(&id, name, isServer, field->isRead != 0, field->byteMode != 0, g_registry);
    } else if (type == SHARED_MEMORY) {
        UTIL_LOG_INFO(__func__, "Shared memory is %s init", name.c_str());
        result = shared_memory_init(&id, name, field->memorySize, isServer, g_registry);
        if (result == kCommSuccess) {
            result = shared_memory_event_init(id, g_registry);
            if (result != kCommSuccess)  // the caller gets no id to close it by
                shared_memory_close(id, g_registry);
        }
    } else if (type == NET_SOCKET) {
        UTIL_LOG_INFO(__func__, "Net socket is %s init", name.c_str());
        result = socket_init(&id, *field, g_registry);
    } else {
        LogUnsupportedType(__func__, type);
        return kCommBadRequest;
    }
    if (result == kCommSuccess)
        field->id = id;
    return result;
}

NVX_COMM_EXPORT int32_t nvx_comm_connect(CommunicationCommonField_t* field)
{
    if (field == nullptr) {
        UTIL_LOG_ERROR(__func__, "no channel record");
        return kCommBadRequest;
    }
    const int32_t id = field->id;
    switch (TransportOf(id)) {
    case SHARED_MEMORY:
        UTIL_LOG_ERROR(__func__, "channel %d is a shared memory channel, which needs no connect", id);
        return kCommBadRequest;
    case NET_SOCKET:
        return ConnectSocket(*field, id);
    default:
        return name_pipe_connect(id, g_registry);
    }
}

NVX_COMM_EXPORT int32_t nvx_comm_write(int32_t* idPointer, const char* data, uint32_t length, bool encode)
{
    if (idPointer == nullptr || (data == nullptr && length > 0)) {
        UTIL_LOG_ERROR(__func__, "no channel id or no data");
        return 0;
    }
    const int32_t id = ReadId(idPointer);
    std::string encoded;
    std::string_view payload(length > 0 ? data : "", length);
    if (encode) {
        encoded = base64_encode(reinterpret_cast<const unsigned char*>(payload.data()), payload.size());
        payload = encoded;
    }
    if (payload.size() > kMaxMessageBytes) {
        UTIL_LOG_ERROR(__func__, "a message of %zu bytes is too long", payload.size());
        return 0;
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

NVX_COMM_EXPORT int32_t nvx_comm_read(int32_t* idPointer, char* buffer, uint32_t size, bool decode)
{
    if (idPointer == nullptr || buffer == nullptr || size == 0) {
        // Decoding always writes a closing zero byte, which a buffer of no bytes
        // has no room for.
        UTIL_LOG_ERROR(__func__, "no channel id, or no buffer to read into (%u bytes)", size);
        return 0;
    }
    const int32_t id = ReadId(idPointer);
    uint32_t count = 0;
    const auto readable = static_cast<uint32_t>(std::min<size_t>(size, kMaxMessageBytes));
    switch (TransportOf(id)) {
    case SHARED_MEMORY:
        shared_memory_read(id, buffer, readable, &count, g_registry);
        break;
    case NET_SOCKET:
        count = socket_read_message(id, buffer, readable, g_registry);
        break;
    default:
        name_pipe_read(id, buffer, readable, &count, g_registry);
        break;
    }
    if (decode) {
        // Delivered as text: the decoded bytes up to their first zero byte, then a
        // zero byte. Base64 of count characters decodes to at most 3/4 of count
        // bytes, so the text and its zero byte fit in the buffer.
        const std::string decoded = base64_decode(std::string_view(buffer, count));
        std::memset(buffer, 0, size);
        const size_t textLength = std::min<size_t>(strnlen(decoded.data(), decoded.size()), size - 1);
        std::memcpy(buffer, decoded.data(), textLength);
        buffer[textLength] = '\0';
    }
    return static_cast<int32_t>(count);
}

NVX_COMM_EXPORT int32_t close_communication_sdk(int32_t* idPointer)
{
    if (idPointer == nullptr) {
        UTIL_LOG_ERROR(__func__, "no channel id");
        return 0;
    }
    const int32_t id = ReadId(idPointer);
    switch (TransportOf(id)) {
    case SHARED_MEMORY:
        return shared_memory_close(id, g_registry);
    case NET_SOCKET:
        return socket_close(id, g_registry);
    default:
        return name_pipe_close(id, g_registry);
    }
}

NVX_COMM_EXPORT int32_t nvx_comm_map(int32_t* id, void** view, uint32_t size)
{
    if (id == nullptr) {
        if (view != nullptr)
            *view = nullptr;
        LogNoId(__func__);
        return kCommSetupFailed;
    }
    return shared_memory_map(ReadId(id), view, size, g_registry);
}

NVX_COMM_EXPORT int32_t nvx_comm_unmap(int32_t* id)
{
    if (id == nullptr) {
        LogNoId(__func__);
        return kCommSuccess;
    }
    return shared_memory_unmap(ReadId(id), g_registry);
}

NVX_COMM_EXPORT int32_t nvx_comm_signal(int32_t* id)
{
    if (id == nullptr) {
        LogNoId(__func__);
        return kCommSuccess;
    }
    return shared_memory_signal(ReadId(id), g_registry);
}

NVX_COMM_EXPORT int32_t nvx_comm_reset(int32_t* id)
{
    if (id == nullptr) {
        LogNoId(__func__);
        return kCommSuccess;
    }
    return shared_memory_reset(ReadId(id), g_registry);
}

NVX_COMM_EXPORT int32_t nvx_comm_wait(int32_t* id)
{
    if (id == nullptr) {
        LogNoId(__func__);
        return kCommSetupFailed;
    }
    return shared_memory_wait(ReadId(id), g_registry);
}

NVX_COMM_EXPORT int32_t nvx_comm_is_port_open(const char* ip, int32_t port)
{
    return socket_is_port_open(ip, port);
}
