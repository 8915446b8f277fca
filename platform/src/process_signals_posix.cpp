// Ending signals through a handler that writes the signal's number into a
// pipe (all it may safely do), read by one waiting thread. No signal mask is
// changed, so child programs inherit nothing unusual.
#include "platform/process_signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

namespace platform {

namespace {

constexpr int kEndingSignals[] = {SIGTERM, SIGINT, SIGHUP};
int g_signalPipe[2] = {-1, -1};

void OnEndingSignal(int signal)
{
    const int saved = errno;
    const unsigned char number = static_cast<unsigned char>(signal);
    [[maybe_unused]] const ssize_t written = ::write(g_signalPipe[1], &number, 1);
    errno = saved;
}

}  // namespace

void CatchEndingSignals()
{
    if (g_signalPipe[0] >= 0 || ::pipe2(g_signalPipe, O_CLOEXEC) != 0)
        return;
    struct sigaction action {};
    action.sa_handler = OnEndingSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int signal : kEndingSignals)
        ::sigaction(signal, &action, nullptr);
}

int WaitForEndingSignal()
{
    unsigned char number = 0;
    for (;;) {
        const ssize_t got = ::read(g_signalPipe[0], &number, 1);
        if (got == 1)
            return number;
        if (got < 0 && errno == EINTR)
            continue;
        ::pause();  // no pipe: nothing will ever come
    }
}

int EndChildProcesses()
{
    // Each thread lists the children it started. A repair's ffmpeg only writes
    // a file that its caller removes, so it is ended at once.
    int asked = 0;
    std::error_code error;
    for (auto it = std::filesystem::directory_iterator("/proc/self/task", error);
         !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
        std::ifstream children(it->path() / "children");
        for (pid_t child = 0; children >> child;)
            if (child > 0 && ::kill(child, SIGKILL) == 0)
                ++asked;
    }
    return asked;
}

}  // namespace platform
