// Ending a program in order when it is asked to end (terminate, interrupt,
// hang-up), and ending the child programs it started.
#pragma once

namespace platform {

// Keeps the ending signals from interrupting any thread; call before the
// first thread starts, so that every thread inherits it.
void BlockEndingSignals();

// Blocks until one of the ending signals arrives; its number.
int WaitForEndingSignal();

// Asks every child process of this process to end (terminate). The number asked.
int TerminateChildProcesses();

}  // namespace platform
