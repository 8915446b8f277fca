// Ending signals through sigwait on one thread, and the process's children
// from the system's process table.
#include "platform/process_signals.h"

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace platform {

namespace {

sigset_t EndingSignals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    return set;
}

}  // namespace

void BlockEndingSignals()
{
    const sigset_t set = EndingSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int WaitForEndingSignal()
{
    const sigset_t set = EndingSignals();
    int signal = 0;
    while (sigwait(&set, &signal) != 0) {
    }
    return signal;
}

int TerminateChildProcesses()
{
    // Each thread lists the children it started.
    int asked = 0;
    std::error_code error;
    for (auto it = std::filesystem::directory_iterator("/proc/self/task", error);
         !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
        std::ifstream children(it->path() / "children");
        for (pid_t child = 0; children >> child;)
            if (child > 0 && ::kill(child, SIGTERM) == 0)
                ++asked;
    }
    return asked;
}

}  // namespace platform
