// The shared-memory transport: a named mapping and a named manual-reset event
// (the mapping's name plus "_event") that signals a new message. The mapping
// has no message layout: a write puts its bytes at offset 0, a read takes the
// first bytes of the mapping.
#pragma once

#include <cstdint>
#include <string>

#include "CommunicationRegistry.h"

// Opens the mapping of that name, or creates it with size bytes; registers the
// channel and stores its id. 0 or 1101; on failure the id is left as it was.
int32_t shared_memory_init(int32_t* id, const std::string& name, uint32_t size, bool isServer,
                           CommunicationRegistry& registry);

// Opens or creates the channel's event. 0 or 1101.
int32_t shared_memory_event_init(int32_t id, CommunicationRegistry& registry);

// Waits for the event, copies the first size bytes of the mapping and resets
// the event unless it was set again meanwhile. count: size, or 0 when nothing
// was read (no such channel, size past the mapping, the wait failed).
void shared_memory_read(int32_t id, char* buffer, uint32_t size, uint32_t* count, CommunicationRegistry& registry);

// Copies the bytes to the start of the mapping and sets the event. With
// endWithZero a zero byte follows them when the mapping has room, so that a
// decoding reader stops there and not at an older, longer message's end.
// count: length, or 0 when nothing was written (then nothing is signalled)
// or the event could not be set.
void shared_memory_write(int32_t id, const char* data, uint32_t length, bool endWithZero, uint32_t* count,
                         CommunicationRegistry& registry);

// Releases this side's mapping and event; nonzero when the channel was open.
int32_t shared_memory_close(int32_t id, CommunicationRegistry& registry);

// The shared-memory exports' work: 0, or 1103 when nothing was mapped or the
// wait failed; unmap, signal and reset always answer 0.
int32_t shared_memory_map(int32_t id, void** view, uint32_t size, CommunicationRegistry& registry);
int32_t shared_memory_unmap(int32_t id, CommunicationRegistry& registry);
int32_t shared_memory_signal(int32_t id, CommunicationRegistry& registry);
int32_t shared_memory_reset(int32_t id, CommunicationRegistry& registry);
int32_t shared_memory_wait(int32_t id, CommunicationRegistry& registry);
