// The communication library's C interface: the channel record that callers own
// and fill, and the eleven exports. The service links the library; the client
// loads it by name and looks the exports up with the names and types below.
#pragma once

#include <cstddef>
#include <cstdint>

#define NVX_COMM_EXPORT extern "C" __attribute__((visibility("default")))

// Transport of a channel (the record's `type`).
enum CommunicationType : uint32_t {
    NAME_PIPE = 0,
    SHARED_MEMORY = 1,
    NET_SOCKET = 2,
};

// Status codes of init, connect and the shared-memory and probe exports.
inline constexpr int32_t kCommSuccess = 0;
inline constexpr int32_t kCommCreateFailed = 1101;     // a pipe, mapping, event or probe socket could not be made
inline constexpr int32_t kCommPipeUnreachable = 1102;  // client: no such pipe; server: the client did not connect
inline constexpr int32_t kCommSetupFailed = 1103;      // socket set-up, accept, connect, bind, mapping or wait
inline constexpr int32_t kCommBadRequest = -1;         // unknown transport type, connect on shared memory, ...

// Set by the service; the library never calls it.
using CommunicationUserCallback = void (*)(void* context);

// One channel as its caller describes it: 1179 bytes, packed, little-endian.
// The library reads it in init and connect and writes only `id` (and, for a
// socket server, `clientSockets` and `clientCount`). Texts are UTF-8 and end
// with a zero byte inside their field. The record has alignment 1; the library
// reads an id through its pointer byte by byte, so `&record.id` may be passed
// wherever the record lies.
#pragma pack(push, 1)
struct CommunicationCommonField_t {
    char name[64];       // channel name (at most 63 bytes of text)
    char configDir[512]; // configuration folder for the logging library
    char logDir[512];    // folder of the library's log file
    int32_t id;          // channel id, written by init_communication_sdk; never 0 for an open channel
    uint8_t isServer;    // 1: this side creates the pipe or listens
    uint32_t type;       // CommunicationType
    uint32_t memorySize; // size of a shared-memory channel
    uint8_t isRead;      // registered for a pipe; nothing consults it
    uint8_t byteMode;    // server pipe: 0 reads message by message, else a byte stream
    char ip[16];         // IPv4 address text of a socket channel
    int32_t port;        // TCP port (low 16 bits)
    int32_t clientSockets[8];
    int32_t clientCount;
    uint32_t userValue;  // callers' own value; the library never reads it
    CommunicationUserCallback userCallback;
    void* userContext;
};
#pragma pack(pop)

static_assert(sizeof(void*) == 8, "the channel record holds 8-byte pointers");
static_assert(offsetof(CommunicationCommonField_t, name) == 0);
static_assert(offsetof(CommunicationCommonField_t, configDir) == 64);
static_assert(offsetof(CommunicationCommonField_t, logDir) == 576);
static_assert(offsetof(CommunicationCommonField_t, id) == 1088);
static_assert(offsetof(CommunicationCommonField_t, isServer) == 1092);
static_assert(offsetof(CommunicationCommonField_t, type) == 1093);
static_assert(offsetof(CommunicationCommonField_t, memorySize) == 1097);
static_assert(offsetof(CommunicationCommonField_t, isRead) == 1101);
static_assert(offsetof(CommunicationCommonField_t, byteMode) == 1102);
static_assert(offsetof(CommunicationCommonField_t, ip) == 1103);
static_assert(offsetof(CommunicationCommonField_t, port) == 1119);
static_assert(offsetof(CommunicationCommonField_t, clientSockets) == 1123);
static_assert(offsetof(CommunicationCommonField_t, clientCount) == 1155);
static_assert(offsetof(CommunicationCommonField_t, userValue) == 1159);
static_assert(offsetof(CommunicationCommonField_t, userCallback) == 1163);
static_assert(offsetof(CommunicationCommonField_t, userContext) == 1171);
static_assert(sizeof(CommunicationCommonField_t) == 1179);

// Creates (server) or opens (client) the channel and writes its id into the record.
NVX_COMM_EXPORT int32_t init_communication_sdk(CommunicationCommonField_t* field);
// Server pipe: waits for the client. Client pipe: nothing to do (0). Socket
// server: accepts one client and lists its channel id in clientSockets (at most
// 8); socket client: connects. Shared memory: -1 (it needs no connect). A
// record that no init filled in (id 0 or an id of no channel): 1102.
NVX_COMM_EXPORT int32_t nvx_comm_connect(CommunicationCommonField_t* field);
// One message; with encode the bytes travel as base64. Result: bytes written (of
// the base64 text when encoding), 0 when none went out (on shared memory also
// when the reader could not be signalled).
NVX_COMM_EXPORT int32_t nvx_comm_write(int32_t* id, const char* data, uint32_t length, bool encode);
// Blocks until something arrives; 0: the peer has closed (or, on a server pipe,
// an empty message). With decode the buffer receives the decoded text and a zero
// byte; the result stays the raw count. On a pipe the calling thread's errno then
// tells how the read ended, as a pipe's last error does: 0 a whole message,
// EMSGSIZE the message goes on in the next read, EPIPE the peer has closed.
NVX_COMM_EXPORT int32_t nvx_comm_read(int32_t* id, char* buffer, uint32_t size, bool decode);
// Pipe and shared memory: nonzero when an open channel was closed. Socket: 0
// when it was closed, -1 when it was not open.
NVX_COMM_EXPORT int32_t close_communication_sdk(int32_t* id);
NVX_COMM_EXPORT int32_t nvx_comm_map(int32_t* id, void** view, uint32_t size);
NVX_COMM_EXPORT int32_t nvx_comm_unmap(int32_t* id);
NVX_COMM_EXPORT int32_t nvx_comm_signal(int32_t* id);
NVX_COMM_EXPORT int32_t nvx_comm_reset(int32_t* id);
NVX_COMM_EXPORT int32_t nvx_comm_wait(int32_t* id);
NVX_COMM_EXPORT int32_t nvx_comm_is_port_open(const char* ip, int32_t port);

// For callers that load the library by name.
using InitCommunicationSdkFunction = int32_t (*)(CommunicationCommonField_t* field);
using CommConnectFunction = int32_t (*)(CommunicationCommonField_t* field);
using CommWriteFunction = int32_t (*)(int32_t* id, const char* data, uint32_t length, bool encode);
using CommReadFunction = int32_t (*)(int32_t* id, char* buffer, uint32_t size, bool decode);
using CloseCommunicationSdkFunction = int32_t (*)(int32_t* id);
using CommMapFunction = int32_t (*)(int32_t* id, void** view, uint32_t size);
using CommIdFunction = int32_t (*)(int32_t* id);  // unmap, signal, reset, wait
using CommIsPortOpenFunction = int32_t (*)(const char* ip, int32_t port);

inline constexpr const char* kCommunicationSdkBaseName = "NVXCommunicationSDK";
inline constexpr const char* kInitCommunicationSdkName = "init_communication_sdk";
inline constexpr const char* kCommConnectName = "nvx_comm_connect";
inline constexpr const char* kCommWriteName = "nvx_comm_write";
inline constexpr const char* kCommReadName = "nvx_comm_read";
inline constexpr const char* kCloseCommunicationSdkName = "close_communication_sdk";
inline constexpr const char* kCommMapName = "nvx_comm_map";
inline constexpr const char* kCommUnmapName = "nvx_comm_unmap";
inline constexpr const char* kCommSignalName = "nvx_comm_signal";
inline constexpr const char* kCommResetName = "nvx_comm_reset";
inline constexpr const char* kCommWaitName = "nvx_comm_wait";
inline constexpr const char* kCommIsPortOpenName = "nvx_comm_is_port_open";
