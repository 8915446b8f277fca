// Requests in (reader thread) and replies out (worker thread).
#pragma once

#include <cstdint>
#include <string>

#include "TaskQueue.h"

// The most that one reply may hold: the client reads replies into 262144 bytes.
inline constexpr size_t kMaxReplyBytes = 262143;

// Parses one request text and queues exactly one task for it.
void Process_handle_message(int32_t requestChannelId, TaskQueue& queue, const char* buffer, int32_t count);

// Queues the one reply that a request too long for the request buffer gets.
void Process_oversize_message(TaskQueue& queue);

// The worker: runs the queued tasks one at a time and writes every reply.
void Process_handle_dll(int32_t replyChannelId, TaskQueue& queue);

// Starts a reply text: {"err_code":E,"function":F
std::string begin_reply(int32_t errCode, int32_t function);
// Ends it with "}\n" and writes it, plain, on the reply channel.
void send_reply(int32_t replyChannelId, std::string reply);
