// The process-wide table of open channels, keyed by channel id. Every access
// holds one mutex for the map work only, never across a blocking call.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/named_pipe.h"

// What init registers for one channel.
struct ChannelEntry {
    std::string name;    // for a pipe its full name (the socket's path)
    uint32_t type = 0;   // CommunicationType
    bool isServer = false;
    bool isRead = false;
    std::shared_ptr<platform::NamedPipe> pipe;  // null once the channel is closed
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

    // Takes the channel's transport out for closing; the rest of the entry
    // stays. Null when the channel is not open.
    std::shared_ptr<platform::NamedPipe> TakePipe(int32_t id);

private:
    // Ids are compared as unsigned 32-bit values.
    static uint32_t Key(int32_t id) { return static_cast<uint32_t>(id); }

    mutable std::mutex lock_;
    bool open_ = true;
    std::map<uint32_t, ChannelEntry> entries_;
};
