// Process and thread ids, and process groups: a child started as the leader of
// a group of its own can later be ended together with everything it started,
// without touching any other process of the same name.
#pragma once

#include <cstdint>

namespace platform {

int64_t CurrentProcessId();
// Whether the process with this id is running (not ended, not waiting to be
// collected by its parent).
bool ProcessAlive(int64_t process);
// The system's id of the calling thread (not a library's thread handle).
uint64_t CurrentThreadId();

// Run in a freshly forked child before it starts its program: the child leads
// a new group whose id is its own process id. Safe to call between fork and exec.
void BecomeProcessGroupLeader();

// Ask every process of the group to end (SIGTERM) or end it at once (SIGKILL).
// False when no process received the signal. Group ids below 2 are refused:
// they would reach the caller's own group or every process.
bool TerminateProcessGroup(int64_t group);
bool KillProcessGroup(int64_t group);

// Whether any process of the group is still running; processes that have ended
// and only wait to be collected by their parent do not count.
bool ProcessGroupAlive(int64_t group);

}  // namespace platform
