// poll() on a pipe's read end.
#include "platform/pipe_wait.h"

#include <poll.h>

#include <cerrno>

namespace platform {

PipeState WaitForPipeData(int readHandle, int timeoutMs)
{
    pollfd entry{};
    entry.fd = readHandle;
    entry.events = POLLIN;
    int ready;
    do {
        ready = ::poll(&entry, 1, timeoutMs < 0 ? 0 : timeoutMs);
    } while (ready < 0 && errno == EINTR);
    if (ready < 0 || (entry.revents & POLLNVAL) != 0)
        return PipeState::Failed;
    if (ready == 0)
        return PipeState::TimedOut;
    // POLLHUP without POLLIN: the writers are gone; a read gives 0 (the end).
    return PipeState::Readable;
}

}  // namespace platform
