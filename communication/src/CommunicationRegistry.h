// The process-wide table of open channels, keyed by channel id. Every access
// holds one mutex for the map work only, never across a blocking call.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/named_pipe.h"
#include "platform/shared_memory.h"
#include "platform/tcp_socket.h"

// A socket channel's record fields from ip to clientCount, as they were at init.
struct SocketBlock {
    std::string ip;
    int32_t port = 0;
    std::array<int32_t, 8> clientSockets{};
    int32_t clientCount = 0;
};

// What init registers for one channel.
struct ChannelEntry {
    std::string name;    // for a pipe its full name (the socket's path)
    uint32_t type = 0;   // CommunicationType
    bool isServer = false;
    bool isRead = false;
    std::shared_ptr<platform::NamedPipe> pipe;  // null once the channel is closed

    // Shared memory: the mapping and its event (null once closed). The view
    // that nvx_comm_map handed out is kept apart (see ReplaceView).
    std::shared_ptr<platform::SharedMemory> memory{};
    std::shared_ptr<platform::NamedEvent> event{};
    std::string eventName{};
    uint32_t memorySize = 0;

    // Socket: null once closed. A socket that a read or write found broken is
    // shut down but keeps its id until the caller closes it.
    std::shared_ptr<platform::TcpSocket> socket{};
    SocketBlock socketBlock{};
    int32_t lastAccepted = 0;  // a listener's last accepted channel

    // The id is held while the channel is open.
    bool IsOpen() const { return pipe || memory || socket; }
};

class CommunicationRegistry {
public:
    CommunicationRegistry() = default;
    // Channels still open are closed. A thread that calls in while the process
    // ends finds an empty table.
    ~CommunicationRegistry();
    CommunicationRegistry(const CommunicationRegistry&) = delete;
    CommunicationRegistry& operator=(const CommunicationRegistry&) = delete;

    // Registers an open channel under the lowest id that no open channel holds
    // (never 0: callers read 0 as "no channel"). 0 when no id is left.
    int32_t Add(ChannelEntry entry);

    // A copy of the entry; the transport inside stays usable after the channel
    // is closed by another thread, until this copy is dropped.
    std::optional<ChannelEntry> Find(int32_t id) const;

    // False for an id without an entry.
    bool IsServer(int32_t id) const;

    // The channel's transport type; nothing for an id without an entry.
    std::optional<uint32_t> TypeOf(int32_t id) const;

    // The view that nvx_comm_map handed out for the channel: one at a time. The
    // view it replaces (or, with null, removes) is handed back for the caller
    // to unmap outside the lock. A view outlives its channel's close until it
    // is unmapped.
    std::unique_ptr<platform::MappedView> ReplaceView(int32_t id, std::unique_ptr<platform::MappedView> view);

    // Takes the channel's transport out for closing; the rest of the entry
    // stays. Null when the channel is not open.
    std::shared_ptr<platform::NamedPipe> TakePipe(int32_t id);

    // Changes the entry under the lock (map work only, nothing that blocks).
    // False for an id without an entry.
    bool Update(int32_t id, const std::function<void(ChannelEntry&)>& change);

    // Takes the channel's transports out for closing (pipe, mapping, event,
    // socket); the rest of the entry stays. Null when the channel is not open.
    std::optional<ChannelEntry> TakeChannel(int32_t id);

private:
    // Ids are compared as unsigned 32-bit values.
    static uint32_t Key(int32_t id) { return static_cast<uint32_t>(id); }

    mutable std::mutex lock_;
    bool open_ = true;
    std::map<uint32_t, ChannelEntry> entries_;
    std::map<uint32_t, std::unique_ptr<platform::MappedView>> views_;
};
