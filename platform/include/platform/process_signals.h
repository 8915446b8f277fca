// Ending a program in order when it is asked to end (terminate, interrupt,
// hang-up), and ending the child programs it started.
#pragma once

namespace platform {

// From now on the ending signals no longer end the process at once: each is
// kept for WaitForEndingSignal. Child programs start with the usual handling.
void CatchEndingSignals();

// Blocks until one of the ending signals has come; its number.
int WaitForEndingSignal();

// Asks every child process of this process to end at once. The number asked.
int EndChildProcesses();

}  // namespace platform
