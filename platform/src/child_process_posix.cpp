// Child programs through posix_spawn: a process group of their own
// (POSIX_SPAWN_SETPGROUP), /dev/null as standard input, one pipe for standard
// output and error, no other inherited descriptor, default signal handling.
#include "platform/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace platform {

namespace {

std::error_code ErrorOf(int code)
{
    return {code, std::system_category()};
}

// Frees the spawn attributes and file actions however Start ends.
struct SpawnSetup {
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_t actions;
    bool attributesMade = false;
    bool actionsMade = false;

    ~SpawnSetup()
    {
        if (actionsMade)
            posix_spawn_file_actions_destroy(&actions);
        if (attributesMade)
            posix_spawnattr_destroy(&attributes);
    }

    int Prepare(int outputWriter)
    {
        int failed = posix_spawnattr_init(&attributes);
        if (failed != 0)
            return failed;
        attributesMade = true;
        failed = posix_spawn_file_actions_init(&actions);
        if (failed != 0)
            return failed;
        actionsMade = true;

        // A group of its own (group id = the child's id); no blocked signal
        // and the default action for those a caller may catch or ignore.
        sigset_t none;
        sigset_t defaults;
        sigemptyset(&none);
        sigemptyset(&defaults);
        for (int signalNumber : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD, SIGUSR1, SIGUSR2})
            sigaddset(&defaults, signalNumber);
        const short flags = POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
        if ((failed = posix_spawnattr_setflags(&attributes, flags)) != 0 ||
            (failed = posix_spawnattr_setpgroup(&attributes, 0)) != 0 ||
            (failed = posix_spawnattr_setsigmask(&attributes, &none)) != 0 ||
            (failed = posix_spawnattr_setsigdefault(&attributes, &defaults)) != 0)
            return failed;

        if ((failed = posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0)) != 0 ||
            (failed = posix_spawn_file_actions_adddup2(&actions, outputWriter, STDOUT_FILENO)) != 0 ||
            (failed = posix_spawn_file_actions_adddup2(&actions, outputWriter, STDERR_FILENO)) != 0 ||
            (failed = posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1)) != 0)
            return failed;
        return 0;
    }
};

int ExitCodeOf(int status)
{
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 256 + WTERMSIG(status);
    return -1;
}

}  // namespace

std::unique_ptr<ChildProcess> ChildProcess::Start(const std::string& program, const std::vector<std::string>& args,
                                                  std::error_code& error)
{
    error.clear();
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        error = ErrorOf(errno);
        return nullptr;
    }
    SpawnSetup setup;
    int failed = setup.Prepare(ends[1]);

    std::vector<char*> argv;
    argv.reserve(args.size() + 2);
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& arg : args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);

    pid_t child = -1;
    if (failed == 0)
        failed = ::posix_spawn(&child, program.c_str(), &setup.actions, &setup.attributes, argv.data(), environ);
    ::close(ends[1]);  // the child holds its own copy; the pipe ends when it (and its children) close it
    if (failed != 0) {
        ::close(ends[0]);
        error = ErrorOf(failed);
        return nullptr;
    }
    return std::unique_ptr<ChildProcess>(new ChildProcess(child, ends[0]));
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
