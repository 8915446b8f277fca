// The named-pipe transport: the five operations that the exports call for a
// channel of type NAME_PIPE.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "CommunicationRegistry.h"

// The record's name field holds at most this much text.
inline constexpr size_t kMaxPipeNameBytes = 63;

// Creates (server) or opens (client) the pipe, registers it and stores its id.
// 0, 1101 (server pipe not made) or 1102 (client: no such pipe); on failure the
// id is left as it was and nothing is registered.
int32_t name_pipe_init(int32_t* id, const std::string& name, bool isServer, bool isRead, bool byteMode,
                       CommunicationRegistry& registry);

// Server: waits for the client (0 at once when it is already there). 0 for a
// client channel; 1102 when the wait fails or the id names no channel.
int32_t name_pipe_connect(int32_t id, CommunicationRegistry& registry);

// One read of at most size bytes; count is what arrived (0: the peer closed,
// or an empty message). Returns how the read ended (platform::PipeTransfer's error).
int name_pipe_read(int32_t id, char* buffer, uint32_t size, uint32_t* count, CommunicationRegistry& registry);

// One message; count is what was written.
void name_pipe_write(int32_t id, const char* data, uint32_t size, uint32_t* count, CommunicationRegistry& registry);

// Disconnects the client (server) and closes the pipe; nonzero when it was open.
int32_t name_pipe_close(int32_t id, CommunicationRegistry& registry);
