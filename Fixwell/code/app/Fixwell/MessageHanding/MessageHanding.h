// Requests in (reader thread) and replies out (worker thread).
#pragma once

#include <cstdint>

#include "TaskQueue.h"

// Parses one request text and queues exactly one task for it.
void Process_handle_message(int32_t requestChannelId, TaskQueue& queue, const char* buffer, int32_t count);

// Queues the one reply that a message which is no request gets (longer than
// the request buffer, or empty).
void Process_refused_message(TaskQueue& queue, const char* why);

// The worker: runs the queued tasks one at a time and writes every reply.
void Process_handle_dll(int32_t replyChannelId, TaskQueue& queue);
