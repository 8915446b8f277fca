// Child programs through fork and exec: a process group of their own, /dev/null
// as standard input, one pipe for standard output and error, no other
// inherited descriptor, default signal handling, and an end with the thread
// that started them (PR_SET_PDEATHSIG), which posix_spawn cannot ask for.
#include "platform/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

extern char** environ;

namespace platform {

namespace {

std::error_code ErrorOf(int code)
{
    return {code, std::system_category()};
}

// Signals whose disposition a caller may have changed; the child starts with the defaults.
constexpr int kDefaultedSignals[] = {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD, SIGUSR1, SIGUSR2};

int ExitCodeOf(int status)
{
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 256 + WTERMSIG(status);
    return -1;
}

// Both ends of a pipe, closed however Start ends.
struct PipeEnds {
    int ends[2] = {-1, -1};

    ~PipeEnds()
    {
        Close(0);
        Close(1);
    }
    bool Open() { return ::pipe2(ends, O_CLOEXEC) == 0; }
    int Read() const { return ends[0]; }
    int Write() const { return ends[1]; }
    void Close(int end)
    {
        if (ends[end] >= 0)
            ::close(ends[end]);
        ends[end] = -1;
    }
    int TakeRead() { return std::exchange(ends[0], -1); }
};

// The forked child, up to its program. Only calls that are safe between fork
// and exec in a process with threads (no allocation, no lock). A failure
// sends its errno through report and ends the child.
[[noreturn]] void FailStart(int report)
{
    const int code = errno;
    const ssize_t ignored = ::write(report, &code, sizeof code);
    (void)ignored;
    ::_exit(127);
}

[[noreturn]] void StartProgram(const char* program, char* const* argv, int outputWriter, int report, pid_t parent)
{
    auto fail = [report] { FailStart(report); };
    // The child must not outlive the repair that waits for it: it ends when
    // the thread that forked it ends, the process killed included. A parent
    // that ended before this call took effect leaves it to another parent.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0)
        fail();
    if (::getppid() != parent)
        ::_exit(127);
    // A group of its own (group id = its id), so that it and what it starts
    // can be paused and ended together.
    if (::setpgid(0, 0) != 0)
        fail();
    sigset_t none;
    sigemptyset(&none);
    if (::sigprocmask(SIG_SETMASK, &none, nullptr) != 0)
        fail();
    for (const int signalNumber : kDefaultedSignals)
        ::signal(signalNumber, SIG_DFL);
    const int input = ::open("/dev/null", O_RDONLY);
    if (input < 0 || ::dup2(input, STDIN_FILENO) < 0 || ::dup2(outputWriter, STDOUT_FILENO) < 0 ||
        ::dup2(outputWriter, STDERR_FILENO) < 0)
        fail();
    // Every other descriptor is left behind; report closes itself on exec.
    for (int descriptor = STDERR_FILENO + 1; descriptor < report; ++descriptor)
        ::close(descriptor);
    if (::close_range(static_cast<unsigned>(report) + 1, ~0u, 0) != 0) {
        const long most = ::sysconf(_SC_OPEN_MAX);
        for (long descriptor = report + 1; descriptor < most; ++descriptor)
            ::close(static_cast<int>(descriptor));
    }
    ::execve(program, argv, environ);
    FailStart(report);
}

}  // namespace

std::unique_ptr<ChildProcess> ChildProcess::Start(const std::string& program, const std::vector<std::string>& args,
                                                  std::error_code& error)
{
    error.clear();
    PipeEnds output;
    PipeEnds report;  // the child's errno when it cannot start its program; closed by a successful exec
    if (!output.Open() || !report.Open()) {
        error = ErrorOf(errno);
        return nullptr;
    }
    // Everything the child needs is made before the fork: it must not allocate.
    std::vector<char*> argv;
    argv.reserve(args.size() + 2);
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& arg : args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);

    const pid_t parent = ::getpid();
    const pid_t child = ::fork();
    if (child < 0) {
        error = ErrorOf(errno);
        return nullptr;
    }
    if (child == 0)
        StartProgram(program.c_str(), argv.data(), output.Write(), report.Write(), parent);

    // Also from this side, so that the group exists whichever side runs first.
    ::setpgid(child, child);
    output.Close(1);  // the child holds its own copy; the pipe ends when it (and its children) close it
    report.Close(1);
    int childError = 0;
    ssize_t got;
    do {
        got = ::read(report.Read(), &childError, sizeof childError);
    } while (got < 0 && errno == EINTR);
    if (got > 0) {
        // The program never started: the child has ended, or ends now.
        int status = 0;
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        error = ErrorOf(got == sizeof childError && childError != 0 ? childError : ECHILD);
        return nullptr;
    }
    return std::unique_ptr<ChildProcess>(new ChildProcess(child, output.TakeRead()));
}

ChildProcess::~ChildProcess()
{
    int ignored = 0;
    if (!HasEnded(ignored))
        EndGroup();
    ::close(output_);
}

ChildProcess::Output ChildProcess::ReadOutput(char* buffer, size_t size, size_t& got, int waitMs)
{
    got = 0;
    pollfd entry{};
    entry.fd = output_;
    entry.events = POLLIN;
    int ready;
    do {
        ready = ::poll(&entry, 1, waitMs < 0 ? 0 : waitMs);
    } while (ready < 0 && errno == EINTR);
    if (ready < 0 || (entry.revents & POLLNVAL) != 0)
        return Output::Closed;
    if (ready == 0)
        return Output::Quiet;
    ssize_t count;
    do {
        count = ::read(output_, buffer, size);
    } while (count < 0 && errno == EINTR);
    if (count <= 0)
        return Output::Closed;
    got = static_cast<size_t>(count);
    return Output::Data;
}

bool ChildProcess::HasEnded(int& exitCode)
{
    if (!reaped_) {
        int status = 0;
        pid_t done;
        do {
            done = ::waitpid(static_cast<pid_t>(id_), &status, WNOHANG);
        } while (done < 0 && errno == EINTR);
        if (done == 0)
            return false;
        // Reaped here, or (ECHILD) by nobody else that this object knows of: either way it has ended.
        reaped_ = true;
        exitCode_ = done > 0 ? ExitCodeOf(status) : -1;
    }
    exitCode = exitCode_;
    return true;
}

void ChildProcess::PauseGroup()
{
    if (!reaped_)
        ::kill(-static_cast<pid_t>(id_), SIGSTOP);
}

void ChildProcess::ResumeGroup()
{
    if (!reaped_)
        ::kill(-static_cast<pid_t>(id_), SIGCONT);
}

bool ChildProcess::EndGroup()
{
    if (reaped_)
        return true;
    // The group id is the child's own id, which stays taken until it is reaped below.
    if (::kill(-static_cast<pid_t>(id_), SIGKILL) != 0 && errno != ESRCH)
        return false;
    int status = 0;
    pid_t done;
    do {
        done = ::waitpid(static_cast<pid_t>(id_), &status, 0);
    } while (done < 0 && errno == EINTR);
    reaped_ = true;
    exitCode_ = done > 0 ? ExitCodeOf(status) : -1;
    return true;
}

}  // namespace platform
