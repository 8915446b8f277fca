// Named pipes between two processes of one user, with the behaviour of a
// message-mode pipe: each write is one message, the server's end reads message
// by message and the client's end reads bytes as they come.
#pragma once

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "platform/os_error.h"

namespace platform {

// How the server's end reads; the client's end always reads in byte mode.
enum class PipeReadMode { Message, Byte };

// Error numbers of reads besides the system's own.
inline constexpr int kPipeMoreData = EMSGSIZE;  // the message goes on in the next read
inline constexpr int kPipePeerClosed = EPIPE;   // the other end has closed
inline constexpr int kPipeNameInUse = EADDRINUSE;  // a live server already serves the name

// How the calling thread's last pipe read ended (0, kPipeMoreData,
// kPipePeerClosed or a system error number), kept where a pipe's last error is
// kept on other systems, so that callers behind a C interface that returns only
// a count can still tell a message that goes on, an empty message and a close.
void SetLastPipeReadError(int error);
int LastPipeReadError();

struct PipeTransfer {
    uint32_t count = 0;  // bytes moved
    int error = 0;       // 0, kPipeMoreData, kPipePeerClosed or a system error number
};

// The folder of this user's pipes: $XDG_RUNTIME_DIR/nvxpipe, or /tmp/nvxpipe-<uid>
// without a runtime folder. Kept private to the user (0700).
std::filesystem::path PipeFolder();

// Where the pipe of that name lives (text only; the name is checked when the
// pipe is created or opened).
std::filesystem::path PipePath(std::string_view name);

class NamedPipe {
public:
    // Server end: makes the pipe. A socket file of the name that no server
    // listens on any more (its server was killed) is replaced; a name that a
    // live server still serves is refused with kPipeNameInUse.
    static std::unique_ptr<NamedPipe> Create(std::string_view name, PipeReadMode serverReads, OsError& error);
    // Client end: opens the pipe that a server made; fails at once when there
    // is none. Does not wait for the server to accept.
    static std::unique_ptr<NamedPipe> Open(std::string_view name, OsError& error);

    // Disconnects the peer and closes the pipe; the server's name goes away.
    ~NamedPipe();
    NamedPipe(const NamedPipe&) = delete;
    NamedPipe& operator=(const NamedPipe&) = delete;

    bool IsServer() const { return server_; }

    // Server end: waits for the client, or returns at once when it has already
    // opened the pipe. Peers of another user are turned away. After the client
    // is in, the name is removed: a pipe serves one client.
    OsError WaitForClient();

    // Blocks until something arrives. count 0 with kPipePeerClosed: the peer
    // has gone. A message longer than size (message mode) fills the buffer and
    // reports kPipeMoreData; the next read returns the rest.
    PipeTransfer Read(char* buffer, uint32_t size);

    // Sends the bytes as one message; a peer that has gone gives an error, never
    // a signal.
    PipeTransfer Write(const char* data, uint32_t size);

    // Ends the connection and wakes every call blocked on this pipe (from any
    // thread); the descriptors themselves close with the object.
    void Disconnect();

private:
    NamedPipe(bool server, int listenFd, int connectionFd, PipeReadMode readMode, std::filesystem::path path);
    PipeTransfer ReadMessagePart(int fd, char* buffer, uint32_t size);
    PipeTransfer ReadAvailableBytes(int fd, char* buffer, uint32_t size);
    bool ReadFrameHeader(int fd, PipeTransfer& failure);
    void StopListening();

    const bool server_;
    const PipeReadMode readMode_;
    const std::filesystem::path path_;
    std::atomic<int> listenFd_;
    std::atomic<int> connectionFd_;
    std::atomic<bool> disconnected_{false};
    std::atomic<bool> nameRemoved_{false};
    uint64_t boundDevice_ = 0;  // identity of the socket file this server made
    uint64_t boundInode_ = 0;
    uint64_t messageLeft_ = 0;  // bytes of the current message not yet read (reading thread only)
};

}  // namespace platform
