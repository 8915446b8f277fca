// IPv4 TCP sockets behind the few calls that a socket channel makes. Sends and
// receives are single calls: the caller keeps its own loop and retry rules,
// told by the kind of each failure.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "platform/os_error.h"

namespace platform {

enum class SocketFailure {
    None,
    WouldBlock,    // nothing could move now; try again later
    Interrupted,   // a signal came in; try again
    PeerGone,      // the connection was broken or reset by the peer
    Other,
};

struct SocketIo {
    size_t count = 0;    // bytes moved
    bool closed = false;  // a receive found the peer's orderly close
    SocketFailure failure = SocketFailure::None;
    OsError error;
};

// True for dotted-quad IPv4 text ("127.0.0.1"); nothing else names an address.
bool IsIpv4Address(std::string_view text);

class TcpSocket {
public:
    static std::unique_ptr<TcpSocket> Create(OsError& error);
    // The descriptor closes with the object.
    ~TcpSocket();
    TcpSocket(const TcpSocket&) = delete;
    TcpSocket& operator=(const TcpSocket&) = delete;

    OsError AllowAddressReuse();
    OsError SetSendBufferSize(int bytes);
    // Binds to exactly that address; text that is no IPv4 address fails.
    OsError Bind(std::string_view ipv4, uint16_t port);
    OsError Listen(int backlog);
    // Blocks until a peer connects; fails once Shutdown() was called.
    std::unique_ptr<TcpSocket> Accept(OsError& error);
    OsError Connect(std::string_view ipv4, uint16_t port);

    SocketIo SendSome(const char* data, size_t size);
    SocketIo ReceiveSome(char* buffer, size_t size);

    // Ends the connection (or the listening) and wakes every call blocked on
    // the socket, from any thread; later calls fail. The descriptor itself
    // stays until the object goes, so its number is never reused under a
    // thread that still holds it.
    void Shutdown();
    bool IsShutDown() const { return shutDown_; }

private:
    explicit TcpSocket(int fd) : fd_(fd) {}

    const int fd_;
    std::atomic<bool> shutDown_{false};
};

}  // namespace platform
