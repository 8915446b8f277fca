// Waiting for a child's output pipe without blocking on it, so that a caller
// can read what the child prints and still keep its own time limit.
#pragma once

namespace platform {

enum class PipeState { Readable, TimedOut, Failed };

// Waits up to timeoutMs for bytes or the end of the stream on the read end of
// a pipe (a POCO Pipe's readHandle()). Readable means a read will not block.
PipeState WaitForPipeData(int readHandle, int timeoutMs);

}  // namespace platform
