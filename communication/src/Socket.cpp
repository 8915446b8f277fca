// The TCP socket transport over the platform's sockets, with its log lines and
// its retry rules.
#include "Socket.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "util/log.h"

namespace {

// Backlog handed to Listen: how many connections may queue before socket_connect accepts them.
constexpr int kListenBacklog = 8;
// Servers ask for a 2 MiB send buffer; not getting it is logged but does not stop the init.
constexpr int kServerSendBufferBytes = 2097152;
// Pause before another try after a send that would block or was interrupted.
constexpr auto kRetryPause = std::chrono::milliseconds(1000);
// Pause after a port probe, taken once the probe socket has been released.
constexpr auto kProbePause = std::chrono::milliseconds(1000);
// A send that moves nothing and reports nothing is tried again at once, but
// not for ever.
constexpr int kMaxEmptySends = 1000;
// Bytes of an over-long message are dropped in pieces of this size.
constexpr size_t kDropChunkBytes = 65536;

template <size_t Size>
std::string FieldText(const char (&field)[Size])
{
    // strnlen is bounded by the array, so a field filled to its last byte with no terminating zero
    // yields all Size characters instead of reading past the field.
    return std::string(field, strnlen(field, Size));
}

uint16_t PortOf(int32_t port)
{
    // Only the low 16 bits are kept: 70000 (0x11170) becomes 4464 (0x1170), and -1 becomes 65535.
    return static_cast<uint16_t>(static_cast<uint32_t>(port) & 0xFFFFu);
}

uint32_t ReadBe32(const uint8_t* bytes)
{
    // Big-endian, so the bytes 00 00 01 00 give 256.
    return (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) | (uint32_t{bytes[2]} << 8) | uint32_t{bytes[3]};
}

void WriteBe64(uint8_t* bytes, uint64_t value)
{
    // Fills from the last byte back, so the most significant byte comes first: 256 gives 00 00 00
    // 00 00 00 01 00.
    for (int i = 7; i >= 0; --i) {
        bytes[i] = static_cast<uint8_t>(value);
        value >>= 8;
    }
}

// The socket channel's entry when the id names one.
std::optional<ChannelEntry> SocketChannel(int32_t id, CommunicationRegistry& registry)
{
    auto entry = registry.Find(id);
    // An entry of any other type counts as no channel, so these calls never act on a pipe or
    // shared-memory id.
    if (entry && entry->type == NET_SOCKET)
        return entry;
    return std::nullopt;
}

}  // namespace

int32_t socket_init(int32_t* id, const CommunicationCommonField_t& field, CommunicationRegistry& registry)
{
    platform::OsError error;
    std::shared_ptr<platform::TcpSocket> socket = platform::TcpSocket::Create(error);
    if (!socket) {
        UTIL_LOG_ERROR(__func__, "Socket create failed !");
        UTIL_LOG_ERROR(__func__, "%s", error.message.c_str());
        return kCommSetupFailed;
    }
    const std::string ip = FieldText(field.ip);
    const bool isServer = field.isServer != 0;
    // Only a server binds and listens; a client keeps the bare socket and the record's address
    // until socket_connect.
    if (isServer) {
        if ((error = socket->AllowAddressReuse())) {
            UTIL_LOG_ERROR(__func__, "Port multiplexing failed");
            UTIL_LOG_ERROR(__func__, "%s", error.message.c_str());
            return kCommSetupFailed;
        }
        if ((error = socket->SetSendBufferSize(kServerSendBufferBytes))) {
            UTIL_LOG_ERROR(__func__, "Failed to set server send buffer size");
            UTIL_LOG_ERROR(__func__, "%s", error.message.c_str());
        }
        // Only the address that the record names: text that is no IPv4 address
        // never turns into "every address".
        if ((error = socket->Bind(ip, PortOf(field.port)))) {
            UTIL_LOG_ERROR(__func__, "Server bind failed !");
            UTIL_LOG_ERROR(__func__, "%s", error.message.c_str());
            return kCommSetupFailed;
        }
        if ((error = socket->Listen(kListenBacklog))) {
            UTIL_LOG_ERROR(__func__, "Server listen failed !");
            UTIL_LOG_ERROR(__func__, "%s", error.message.c_str());
            return kCommSetupFailed;
        }
    }
    ChannelEntry entry;
    entry.name = FieldText(field.name);
    entry.type = NET_SOCKET;
    entry.isServer = isServer;
    entry.socket = std::move(socket);
    entry.socketBlock.ip = ip;
    entry.socketBlock.port = field.port;
    // The record's client list is copied as raw bytes, whatever clientCount says, and clientCount
    // is stored beside it.
    std::memcpy(entry.socketBlock.clientSockets.data(), field.clientSockets, sizeof field.clientSockets);
    entry.socketBlock.clientCount = field.clientCount;
    const int32_t newId = registry.Add(std::move(entry));
    // A 0 from Add means no id was free, and *id is then left untouched.
    if (newId == 0) {
        UTIL_LOG_ERROR(__func__, "Socket create failed !");
        UTIL_LOG_ERROR(__func__, "no channel id left");
        return kCommSetupFailed;
    }
    *id = newId;
    return kCommSuccess;
}

int32_t socket_connect(int32_t id, int32_t* acceptedId, CommunicationRegistry& registry)
{
    const auto entry = SocketChannel(id, registry);
    const bool isServer = registry.IsServer(id);
    // EBADF stands for a channel with no socket, so a missing entry takes the same logging and
    // 1103 path as a failed accept or connect.
    platform::OsError error = platform::OsErrorFromCode(EBADF);
    if (isServer) {
        std::shared_ptr<platform::TcpSocket> accepted;
        if (entry && entry->socket)
            accepted = entry->socket->Accept(error);
        if (!accepted) {
            UTIL_LOG_ERROR(__func__, "Server accept failed !");
            UTIL_LOG_ERROR(__func__, "channel %d: %s", id, error.message.c_str());
            return kCommSetupFailed;
        }
        // Each accepted connection becomes a channel of its own, named after the listener.
        ChannelEntry client;
        client.name = entry->name;
        client.type = NET_SOCKET;
        client.socket = std::move(accepted);
        const int32_t clientId = registry.Add(std::move(client));
        if (clientId == 0) {
            UTIL_LOG_ERROR(__func__, "Server accept failed !");
            UTIL_LOG_ERROR(__func__, "no channel id left");
            return kCommSetupFailed;
        }
        // The listener remembers the id of the client it accepted most recently.
        registry.Update(id, [clientId](ChannelEntry& listener) { listener.lastAccepted = clientId; });
        *acceptedId = clientId;
        return kCommSuccess;
    }
    // A client connects to the address and port saved by socket_init, and the port goes through
    // the same 16-bit cut as the server's bind.
    if (entry && entry->socket)
        error = entry->socket->Connect(entry->socketBlock.ip, PortOf(entry->socketBlock.port));
    if (error) {
        UTIL_LOG_ERROR(__func__, "Client connect failed !");
        UTIL_LOG_ERROR(__func__, "channel %d: %s", id, error.message.c_str());
        return kCommSetupFailed;
    }
    return kCommSuccess;
}

void socket_read(int32_t id, char* buffer, uint32_t size, uint32_t* count, CommunicationRegistry& registry)
{
    *count = 0;
    const auto entry = SocketChannel(id, registry);
    if (!entry || !entry->socket) {
        UTIL_LOG_ERROR(__func__, "recv failed !");
        UTIL_LOG_ERROR(__func__, "channel %d is not open", id);
        return;
    }
    uint32_t received = 0;
    // Short receives are added up and interrupted ones retried; the loop ends on the peer's close
    // or any other failure, leaving count at what arrived so far.
    while (received < size) {
        const platform::SocketIo io = entry->socket->ReceiveSome(buffer + received, size - received);
        if (io.count > 0) {
            received += static_cast<uint32_t>(io.count);
            continue;
        }
        if (io.failure == platform::SocketFailure::Interrupted)
            continue;
        // A would-block ends the read quietly with what arrived; only other failures are logged.
        if (io.closed) {
            // The peer has gone: the socket is shut, and its id stays taken
            // until the caller closes it, so no later channel is mistaken for it.
            if (!entry->isServer)
                entry->socket->Shutdown();
        } else if (io.failure != platform::SocketFailure::WouldBlock) {
            UTIL_LOG_ERROR(__func__, "recv failed !");
            UTIL_LOG_ERROR(__func__, "channel %d: %s", id, io.error.message.c_str());
        }
        break;
    }
    *count = received;
}

void socket_write(int32_t id, const char* data, size_t size, uint64_t* count, CommunicationRegistry& registry)
{
    const auto entry = SocketChannel(id, registry);
    if (!entry || !entry->socket) {
        UTIL_LOG_ERROR(__func__, "send failed !");
        UTIL_LOG_ERROR(__func__, "channel %d is not open", id);
        return;
    }
    size_t sent = 0;
    int emptySends = 0;
    // count is added to and never reset, so the caller must start it at zero; socket_write_message
    // relies on this to sum the header and the payload.
    while (sent < size) {
        const platform::SocketIo io = entry->socket->SendSome(data + sent, size - sent);
        if (io.count > 0) {
            sent += io.count;
            *count += io.count;
            emptySends = 0;
            continue;
        }
        // A send that moves nothing and reports nothing is retried 999 times in a row; the
        // thousandth falls through, is not would-block or interrupted, and so is logged and ends
        // the write.
        if (io.failure == platform::SocketFailure::None && ++emptySends < kMaxEmptySends)
            continue;
        if (io.failure == platform::SocketFailure::WouldBlock || io.failure == platform::SocketFailure::Interrupted) {
            // Would-block and interrupted sends wait a second and try again with no limit, so a
            // peer that never drains keeps this call here.
            std::this_thread::sleep_for(kRetryPause);
            continue;
        }
        UTIL_LOG_ERROR(__func__, "send failed !");
        UTIL_LOG_ERROR(__func__, "channel %d: %s", id, io.error.message.c_str());
        // The socket is shut on a lost peer only when the channel is not a server.
        if (io.failure == platform::SocketFailure::PeerGone && !entry->isServer)
            entry->socket->Shutdown();
        break;
    }
}

int32_t socket_write_message(int32_t id, const char* payload, uint32_t size, CommunicationRegistry& registry)
{
    std::array<uint8_t, kSocketHeaderSize> header{};
    // The header holds the payload length as a 64-bit big-endian number, so 100 gives 00 00 00 00
    // 00 00 00 64.
    WriteBe64(header.data(), size);
    uint64_t count = 0;
    socket_write(id, reinterpret_cast<const char*>(header.data()), header.size(), &count, registry);
    // The payload goes out only after all 8 header bytes; count then sums both, so a whole
    // 100-byte payload leaves 108 and the answer 100, and a header cut at 5 bytes gives max(0, 5 -
    // 8) = 0.
    if (count == header.size() && size > 0)
        socket_write(id, payload, size, &count, registry);
    // A header that did not go out whole (an unconnected socket, a peer gone)
    // carried no payload: 0, as every other failed write answers.
    return static_cast<int32_t>(std::max<int64_t>(0, static_cast<int64_t>(count) - int64_t{kSocketHeaderSize}));
}

uint32_t socket_read_message(int32_t id, char* buffer, uint32_t size, CommunicationRegistry& registry)
{
    std::array<uint8_t, kSocketHeaderSize> header{};
    uint32_t count = 0;
    socket_read(id, reinterpret_cast<char*>(header.data()), header.size(), &count, registry);
    if (count < header.size())
        return 0;  // no whole header: the peer closed or the receive failed
    // Only bytes 4 to 7, the low 32 bits of the length, are read; the upper four bytes are not
    // looked at.
    const uint32_t announced = ReadBe32(header.data() + 4);
    // Never more than the caller's buffer holds.
    const uint32_t wanted = std::min(announced, size);
    socket_read(id, buffer, wanted, &count, registry);
    // Bytes are dropped only when the buffer was filled completely; after a short read no drop is
    // tried.
    if (count == wanted && announced > size) {
        const uint32_t left = announced - size;
        UTIL_LOG_WARNING(__func__, "channel %d: a message of %u bytes does not fit into %u bytes; %u bytes dropped", id,
                         announced, size, left);
        // Example: 200000 bytes announced into a 65536-byte buffer leave 134464 to drop, read
        // through a 65536-byte scratch buffer as 65536, 65536 and 3392.
        std::vector<char> scrap(std::min<size_t>(left, kDropChunkBytes));
        for (uint32_t dropped = 0; dropped < left;) {
            uint32_t got = 0;
            const auto piece = static_cast<uint32_t>(std::min<size_t>(left - dropped, scrap.size()));
            socket_read(id, scrap.data(), piece, &got, registry);
            // A short piece ends the dropping at once.
            if (got < piece)
                break;
            dropped += got;
        }
    }
    // The answer counts only the bytes placed in the buffer; dropped bytes are not included.
    return count;
}

int32_t socket_close(int32_t id, CommunicationRegistry& registry)
{
    const auto taken = registry.TakeChannel(id);
    // -1 for an id that yields no entry or an entry without a socket.
    if (!taken || !taken->socket) {
        UTIL_LOG_WARNING(__func__, "channel %d is not open", id);
        return -1;
    }
    // Threads blocked on the socket wake up; the descriptor closes when the
    // last of them lets go.
    taken->socket->Shutdown();
    return 0;
}

int32_t socket_is_port_open(const char* ip, int32_t port)
{
    if (ip == nullptr) {
        UTIL_LOG_ERROR(__func__, "no address to probe");
        return kCommSetupFailed;
    }
    platform::OsError error;
    auto socket = platform::TcpSocket::Create(error);
    if (!socket) {
        UTIL_LOG_ERROR(__func__, "%s", error.message.c_str());
        return kCommCreateFailed;
    }
    if ((error = socket->AllowAddressReuse())) {
        UTIL_LOG_ERROR(__func__, "%s", error.message.c_str());
        return kCommPipeUnreachable;
    }
    // At most 16 characters of ip are read, enough for a 15-character dotted IPv4 address and its
    // zero.
    const std::string address(ip, strnlen(ip, 16));
    // A successful bind is the only test: the socket never listens, and it is released before the
    // pause, so the probe does not hold the port while the caller waits for the answer.
    const bool bound = !socket->Bind(address, PortOf(port));
    socket.reset();
    std::this_thread::sleep_for(kProbePause);
    return bound ? kCommSuccess : kCommSetupFailed;
}
