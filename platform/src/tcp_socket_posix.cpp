// IPv4 TCP sockets on BSD sockets. Writes never raise SIGPIPE; a broken
// connection is a failure of the call.
#include "platform/tcp_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace platform {

namespace {

OsError Error(int code, const std::string& context)
{
    OsError error = OsErrorFromCode(code);
    error.message = context + ": " + error.message;
    return error;
}

// The EWOULDBLOCK label is compiled only where it differs from EAGAIN, because two equal case
// labels would not compile; EPIPE and ECONNRESET both mean the other end is gone.
SocketFailure KindOf(int code)
{
    switch (code) {
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
        return SocketFailure::WouldBlock;
    case EINTR:
        return SocketFailure::Interrupted;
    case EPIPE:
    case ECONNRESET:
        return SocketFailure::PeerGone;
    default:
        return SocketFailure::Other;
    }
}

bool FillAddress(std::string_view ipv4, uint16_t port, sockaddr_in& address)
{
    // Zeroing first leaves the padding bytes (sin_zero) at zero; the port goes into network byte
    // order.
    std::memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    // The text is checked before the copy to a std::string, whose c_str() would end at an embedded
    // NUL and let a longer text pass.
    return IsIpv4Address(ipv4) && ::inet_pton(AF_INET, std::string(ipv4).c_str(), &address.sin_addr) == 1;
}

}  // namespace

bool IsIpv4Address(std::string_view text)
{
    if (text.empty() || text.size() > 15 || text.find('\0') != std::string_view::npos)
        return false;
    in_addr ignored{};
    return ::inet_pton(AF_INET, std::string(text).c_str(), &ignored) == 1;
}

std::unique_ptr<TcpSocket> TcpSocket::Create(OsError& error)
{
    error = {};
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) {
        error = Error(errno, "socket");
        return nullptr;
    }
    return std::unique_ptr<TcpSocket>(new TcpSocket(fd));
}

TcpSocket::~TcpSocket()
{
    ::close(fd_);
}

OsError TcpSocket::AllowAddressReuse()
{
    const int on = 1;
    if (::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0)
        return Error(errno, "SO_REUSEADDR");
    return {};
}

OsError TcpSocket::SetSendBufferSize(int bytes)
{
    if (::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes) != 0)
        return Error(errno, "SO_SNDBUF");
    return {};
}

OsError TcpSocket::Bind(std::string_view ipv4, uint16_t port)
{
    sockaddr_in address{};
    if (!FillAddress(ipv4, port, address))
        return Error(EINVAL, "not an IPv4 address: \"" + std::string(ipv4) + "\"");
    if (::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        return Error(errno, "bind to " + std::string(ipv4) + ":" + std::to_string(port));
    return {};
}

OsError TcpSocket::Listen(int backlog)
{
    if (::listen(fd_, backlog) != 0)
        return Error(errno, "listen");
    return {};
}

std::unique_ptr<TcpSocket> TcpSocket::Accept(OsError& error)
{
    error = {};
    // ECONNABORTED (a connection that was dropped before it was taken) and EINTR only start
    // another round. Each round checks shutDown_ again.
    while (!shutDown_) {
        const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
            // A connection accepted while Shutdown runs is closed here rather than handed out.
            if (!shutDown_)
                return std::unique_ptr<TcpSocket>(new TcpSocket(fd));
            ::close(fd);
            break;
        }
        if (errno != EINTR && errno != ECONNABORTED) {
            // Once shut down, any failure is reported as EBADF, whatever accept gave.
            error = Error(shutDown_ ? EBADF : errno, "accept");
            return nullptr;
        }
    }
    error = Error(EBADF, "accept on a closed socket");
    return nullptr;
}

OsError TcpSocket::Connect(std::string_view ipv4, uint16_t port)
{
    sockaddr_in address{};
    if (!FillAddress(ipv4, port, address))
        return Error(EINVAL, "not an IPv4 address: \"" + std::string(ipv4) + "\"");
    int result;
    do
        result = ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    while (result != 0 && errno == EINTR && !shutDown_);
    if (result != 0)
        return Error(errno, "connect to " + std::string(ipv4) + ":" + std::to_string(port));
    return {};
}

SocketIo TcpSocket::SendSome(const char* data, size_t size)
{
    SocketIo io;
    if (shutDown_) {
        io.failure = SocketFailure::Other;
        io.error = Error(EBADF, "send on a closed socket");
        return io;
    }
    const ssize_t sent = ::send(fd_, data, size, MSG_NOSIGNAL);
    // The count may be less than size; the caller sends the rest. EPIPE from MSG_NOSIGNAL becomes
    // PeerGone through KindOf.
    if (sent >= 0) {
        io.count = static_cast<size_t>(sent);
        return io;
    }
    io.failure = KindOf(errno);
    io.error = Error(errno, "send");
    return io;
}

SocketIo TcpSocket::ReceiveSome(char* buffer, size_t size)
{
    SocketIo io;
    if (shutDown_) {
        io.failure = SocketFailure::Other;
        io.error = Error(EBADF, "recv on a closed socket");
        return io;
    }
    const ssize_t got = ::recv(fd_, buffer, size, 0);
    if (got > 0) {
        io.count = static_cast<size_t>(got);
    } else if (got == 0) {
        // A zero return means the peer closed only when bytes were asked for; with a zero-size
        // buffer it just means nothing was read.
        io.closed = size > 0;
    } else {
        io.failure = KindOf(errno);
        io.error = Error(errno, "recv");
    }
    return io;
}

void TcpSocket::Shutdown()
{
    // The flag is set before the shutdown call, so a thread woken from accept or connect finds it
    // set and gives up rather than trying again.
    shutDown_ = true;
    ::shutdown(fd_, SHUT_RDWR);  // also wakes a thread blocked in accept
}

}  // namespace platform
