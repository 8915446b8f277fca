// Named pipes as AF_UNIX stream sockets in a folder private to the user. Every
// write goes out as one frame (a 4-byte big-endian length, then the bytes), which
// gives the server's end whole messages and the client's end a byte stream.
#include "platform/named_pipe.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <utility>

namespace platform {

namespace {

constexpr size_t kFrameHeaderSize = 4;
constexpr const char* kRuntimeSubfolder = "nvxpipe";

uint32_t ReadBe32(const uint8_t* bytes)
{
    return (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) | (uint32_t{bytes[2]} << 8) | uint32_t{bytes[3]};
}

void WriteBe32(uint8_t* bytes, uint32_t value)
{
    bytes[0] = static_cast<uint8_t>(value >> 24);
    bytes[1] = static_cast<uint8_t>(value >> 16);
    bytes[2] = static_cast<uint8_t>(value >> 8);
    bytes[3] = static_cast<uint8_t>(value);
}

OsError Error(int code, const std::string& context)
{
    OsError error = OsErrorFromCode(code);
    error.message = context + ": " + error.message;
    return error;
}

// A pipe name becomes one file name inside the pipe folder, never a path.
bool IsPipeName(std::string_view name)
{
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

class Descriptor {
public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    ~Descriptor()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

bool FillAddress(const std::filesystem::path& path, sockaddr_un& address)
{
    const std::string& text = path.native();
    if (text.size() >= sizeof address.sun_path)
        return false;
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    return true;
}

// The peer must run as the same user as this process.
bool PeerIsSameUser(int fd)
{
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0)
        return false;
    return credentials.uid == ::geteuid();
}

// The pipe folder, made when asked; refused unless it is a real folder of this
// user, and made private when it is not.
bool CheckPipeFolder(const std::filesystem::path& folder, bool create, OsError& error)
{
    if (create && ::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        error = Error(errno, "cannot make the pipe folder " + folder.string());
        return false;
    }
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0) {
        error = Error(errno, "no pipe folder " + folder.string());
        return false;
    }
    if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) {
        error = Error(EACCES, "the pipe folder " + folder.string() + " is not a folder of this user");
        return false;
    }
    if ((info.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0) {
        error = Error(errno, "cannot make the pipe folder " + folder.string() + " private");
        return false;
    }
    return true;
}

// True when a socket bound to path is listening. The system's table of local
// sockets is read rather than connecting: a probe connection would be taken by
// the live server as its one client.
bool SomeoneListensOn(const std::filesystem::path& path)
{
    constexpr unsigned long kAcceptingConnections = 0x10000;  // __SO_ACCEPTCON in the table's flags
    std::ifstream table("/proc/net/unix");
    std::string line;
    std::getline(table, line);  // header
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, refCount, protocol, flags, type, state, inode, boundPath;
        if (!(fields >> slot >> refCount >> protocol >> flags >> type >> state >> inode >> boundPath))
            continue;  // unbound socket
        if (boundPath == path.native() && (std::strtoul(flags.c_str(), nullptr, 16) & kAcceptingConnections) != 0)
            return true;
    }
    return false;
}

// A socket file of the same name is replaced only when it is stale: its
// server is gone. Files of any other kind, and live servers' names, are kept.
int RemoveStaleSocket(const std::filesystem::path& path)
{
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || !S_ISSOCK(info.st_mode))
        return EADDRINUSE;
    if (SomeoneListensOn(path))
        return kPipeNameInUse;
    return ::unlink(path.c_str()) == 0 ? 0 : errno;
}

// Receives exactly size bytes unless the peer closes or a call fails.
PipeTransfer ReceiveAll(int fd, char* buffer, size_t size)
{
    PipeTransfer result;
    size_t received = 0;
    while (received < size) {
        const ssize_t got = ::recv(fd, buffer + received, size - received, MSG_WAITALL);
        if (got > 0) {
            received += static_cast<size_t>(got);
            continue;
        }
        if (got < 0 && errno == EINTR)
            continue;
        result.error = got == 0 ? kPipePeerClosed : errno;
        break;
    }
    result.count = static_cast<uint32_t>(received);
    return result;
}

bool DataWaiting(int fd)
{
    pollfd entry{fd, POLLIN, 0};
    return ::poll(&entry, 1, 0) > 0 && (entry.revents & (POLLIN | POLLHUP)) != 0;
}

}  // namespace

void SetLastPipeReadError(int error)
{
    errno = error;
}

int LastPipeReadError()
{
    return errno;
}

std::filesystem::path PipeFolder()
{
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && runtime[0] == '/')
        return std::filesystem::path(runtime) / kRuntimeSubfolder;
    return "/tmp/nvxpipe-" + std::to_string(::geteuid());
}

std::filesystem::path PipePath(std::string_view name)
{
    return PipeFolder() / std::string(name);
}

// Checks the name and the pipe folder, fills in the socket's path and address
// and makes an unbound socket for it; -1 with the reason in error otherwise.
static int NewPipeSocket(std::string_view name, bool server, std::filesystem::path& path, sockaddr_un& address,
                         OsError& error)
{
    error = {};
    if (!IsPipeName(name)) {
        error = Error(EINVAL, "not a pipe name: \"" + std::string(name) + "\"");
        return -1;
    }
    path = PipePath(name);
    if (!FillAddress(path, address)) {
        error = Error(ENAMETOOLONG, path.string());
        return -1;
    }
    if (!CheckPipeFolder(path.parent_path(), server, error))
        return -1;
    const int descriptor = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (descriptor < 0)
        error = Error(errno, "socket");
    return descriptor;
}

std::unique_ptr<NamedPipe> NamedPipe::Create(std::string_view name, PipeReadMode serverReads, OsError& error)
{
    std::filesystem::path path;
    sockaddr_un address{};
    Descriptor listener(NewPipeSocket(name, true, path, address, error));
    if (listener.get() < 0)
        return nullptr;
    const auto* raw = reinterpret_cast<const sockaddr*>(&address);
    if (::bind(listener.get(), raw, sizeof address) != 0) {
        int code = errno;
        if (code == EADDRINUSE && (code = RemoveStaleSocket(path)) == 0)
            code = ::bind(listener.get(), raw, sizeof address) == 0 ? 0 : errno;
        if (code != 0) {
            error = Error(code, "cannot make the pipe " + path.string() +
                                    (code == kPipeNameInUse ? " (a live server serves the name)" : ""));
            return nullptr;
        }
    }
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || ::listen(listener.get(), SOMAXCONN) != 0) {
        error = Error(errno, "cannot listen on " + path.string());
        ::unlink(path.c_str());
        return nullptr;
    }
    std::unique_ptr<NamedPipe> pipe(new NamedPipe(true, listener.release(), -1, serverReads, path));
    pipe->boundDevice_ = info.st_dev;
    pipe->boundInode_ = info.st_ino;
    return pipe;
}

std::unique_ptr<NamedPipe> NamedPipe::Open(std::string_view name, OsError& error)
{
    std::filesystem::path path;
    sockaddr_un address{};
    Descriptor connection(NewPipeSocket(name, false, path, address, error));
    if (connection.get() < 0)
        return nullptr;
    if (::connect(connection.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        error = Error(errno, "cannot open the pipe " + path.string());
        return nullptr;
    }
    if (!PeerIsSameUser(connection.get())) {
        error = Error(EACCES, "the server of " + path.string() + " runs as another user");
        return nullptr;
    }
    return std::unique_ptr<NamedPipe>(new NamedPipe(false, -1, connection.release(), PipeReadMode::Byte, path));
}

NamedPipe::NamedPipe(bool server, int listenFd, int connectionFd, PipeReadMode readMode, std::filesystem::path path)
    : server_(server), readMode_(readMode), path_(std::move(path)), listenFd_(listenFd), connectionFd_(connectionFd)
{
}

NamedPipe::~NamedPipe()
{
    Disconnect();
    if (const int fd = connectionFd_.exchange(-1); fd >= 0)
        ::close(fd);
    if (const int fd = listenFd_.exchange(-1); fd >= 0)
        ::close(fd);
}

void NamedPipe::StopListening()
{
    if (!server_ || nameRemoved_.exchange(true))
        return;
    // Remove the name only while it is still this server's socket file.
    struct stat info {};
    if (::lstat(path_.c_str(), &info) == 0 && info.st_dev == boundDevice_ && info.st_ino == boundInode_)
        ::unlink(path_.c_str());
}

void NamedPipe::Disconnect()
{
    disconnected_ = true;
    if (const int fd = connectionFd_.load(); fd >= 0)
        ::shutdown(fd, SHUT_RDWR);
    if (const int fd = listenFd_.load(); fd >= 0)
        ::shutdown(fd, SHUT_RDWR);  // wakes a thread waiting for a client
    StopListening();
}

OsError NamedPipe::WaitForClient()
{
    if (!server_ || connectionFd_.load() >= 0)
        return {};
    const int listener = listenFd_.load();
    while (!disconnected_) {
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            return Error(disconnected_ ? EBADF : errno, "waiting for a client of " + path_.string());
        }
        if (!PeerIsSameUser(fd)) {
            ::close(fd);
            continue;
        }
        connectionFd_ = fd;
        StopListening();
        if (disconnected_)  // closed while the client came in
            ::shutdown(fd, SHUT_RDWR);
        return {};
    }
    return Error(EBADF, "waiting for a client of " + path_.string());
}

bool NamedPipe::ReadFrameHeader(int fd, PipeTransfer& failure)
{
    std::array<uint8_t, kFrameHeaderSize> header{};
    const PipeTransfer got = ReceiveAll(fd, reinterpret_cast<char*>(header.data()), header.size());
    if (got.count < header.size()) {
        failure = PipeTransfer{0, got.error != 0 ? got.error : kPipePeerClosed};
        return false;
    }
    messageLeft_ = ReadBe32(header.data());
    return true;
}

// Message mode: one read returns at most one message; the rest of a long one
// stays for the next read.
PipeTransfer NamedPipe::ReadMessagePart(int fd, char* buffer, uint32_t size)
{
    PipeTransfer failure;
    if (messageLeft_ == 0 && !ReadFrameHeader(fd, failure))
        return failure;
    const auto wanted = static_cast<uint32_t>(std::min<uint64_t>(messageLeft_, size));
    PipeTransfer got = ReceiveAll(fd, buffer, wanted);
    messageLeft_ -= got.count;
    if (got.error == 0 && messageLeft_ > 0)
        got.error = kPipeMoreData;
    return got;
}

// Byte mode: waits for the first bytes, then takes whatever has arrived, across
// messages, up to the buffer's size. A message that fits is read whole.
PipeTransfer NamedPipe::ReadAvailableBytes(int fd, char* buffer, uint32_t size)
{
    PipeTransfer result;
    bool first = true;
    while (result.count < size && (first || DataWaiting(fd))) {
        PipeTransfer failure;
        if (messageLeft_ == 0) {
            if (!ReadFrameHeader(fd, failure)) {
                // Bytes already taken are reported now; the close shows in the next read.
                if (result.count == 0)
                    result.error = failure.error;
                return result;
            }
            continue;  // an empty message adds no bytes
        }
        first = false;
        const auto wanted = static_cast<uint32_t>(std::min<uint64_t>(messageLeft_, size - result.count));
        const PipeTransfer got = ReceiveAll(fd, buffer + result.count, wanted);
        result.count += got.count;
        messageLeft_ -= got.count;
        if (got.error != 0) {
            if (result.count == 0)
                result.error = got.error;
            return result;
        }
    }
    return result;
}

PipeTransfer NamedPipe::Read(char* buffer, uint32_t size)
{
    const int fd = connectionFd_.load();
    if (fd < 0)
        return PipeTransfer{0, disconnected_ ? EBADF : ENOTCONN};
    if (size == 0 || buffer == nullptr)
        return {};
    return readMode_ == PipeReadMode::Message ? ReadMessagePart(fd, buffer, size)
                                              : ReadAvailableBytes(fd, buffer, size);
}

PipeTransfer NamedPipe::Write(const char* data, uint32_t size)
{
    const int fd = connectionFd_.load();
    if (fd < 0)
        return PipeTransfer{0, disconnected_ ? EBADF : ENOTCONN};
    std::array<uint8_t, kFrameHeaderSize> header{};
    WriteBe32(header.data(), size);
    std::array<iovec, 2> parts{iovec{header.data(), header.size()}, iovec{const_cast<char*>(data), size}};
    msghdr message{};
    message.msg_iov = parts.data();
    message.msg_iovlen = parts.size();
    size_t sent = 0;
    const size_t total = header.size() + size;
    PipeTransfer result;
    while (sent < total) {
        const ssize_t put = ::sendmsg(fd, &message, MSG_NOSIGNAL);
        if (put < 0) {
            if (errno == EINTR)
                continue;
            result.error = errno;
            break;
        }
        sent += static_cast<size_t>(put);
        // Skip what went out; the header part may have gone only in part.
        size_t skip = static_cast<size_t>(put);
        while (skip > 0 && message.msg_iovlen > 0) {
            const size_t take = std::min(skip, message.msg_iov->iov_len);
            message.msg_iov->iov_base = static_cast<char*>(message.msg_iov->iov_base) + take;
            message.msg_iov->iov_len -= take;
            skip -= take;
            if (message.msg_iov->iov_len == 0) {
                ++message.msg_iov;
                --message.msg_iovlen;
            }
        }
    }
    result.count = static_cast<uint32_t>(sent > header.size() ? sent - header.size() : 0);
    return result;
}

}  // namespace platform
