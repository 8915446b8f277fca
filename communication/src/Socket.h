// The TCP socket transport: IPv4 stream sockets, each message framed by an
// 8-byte header that carries its length (big-endian; the reader uses the low
// 32 bits). A server lists at most eight accepted clients in its record; each
// accepted client is a channel of its own, whose id the record lists.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "CommunicationRegistry.h"
#include "NVXCommunicationSDK.h"

inline constexpr int32_t kMaxSocketClients = 8;
inline constexpr size_t kSocketHeaderSize = 8;

// Makes the socket; a server also binds it to the record's address and port
// and listens. 0 or 1103; on failure the id is left as it was and nothing stays
// open or registered.
int32_t socket_init(int32_t* id, const CommunicationCommonField_t& field, CommunicationRegistry& registry);

// Server: accepts one client and registers it as a channel (its id goes to
// acceptedId). Client: connects to the address and port of its init. 0 or 1103.
int32_t socket_connect(int32_t id, int32_t* acceptedId, CommunicationRegistry& registry);

// Receives size bytes unless the peer closes or a call fails; count is what
// arrived. A peer's close shuts a client's socket (not a listener's) down.
void socket_read(int32_t id, char* buffer, uint32_t size, uint32_t* count, CommunicationRegistry& registry);

// Sends every byte unless a call fails for good; count grows by what went out.
// A broken connection shuts a client's socket down.
void socket_write(int32_t id, const char* data, size_t size, uint64_t* count, CommunicationRegistry& registry);

// One message each: the header, then the payload. Write answers the payload
// bytes sent (0 when not even the header went out); read answers the
// payload bytes placed in the buffer. A message longer than the buffer fills
// it and the rest of that message is dropped, so the next read starts at the
// next header.
int32_t socket_write_message(int32_t id, const char* payload, uint32_t size, CommunicationRegistry& registry);
uint32_t socket_read_message(int32_t id, char* buffer, uint32_t size, CommunicationRegistry& registry);

// Closes the socket: 0, or -1 when the channel was not open.
int32_t socket_close(int32_t id, CommunicationRegistry& registry);

// 0 when a TCP socket can be bound to that address and port; 1101 (no socket),
// 1102 (no address reuse) or 1103 (the bind failed).
int32_t socket_is_port_open(const char* ip, int32_t port);
