// Process groups through setpgid, kill and /proc.
#include "platform/processes.h"

#include <dirent.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

namespace platform {

namespace {

bool SignalGroup(int64_t group, int signalNumber)
{
    if (group < 2)
        return false;
    return ::kill(static_cast<pid_t>(-group), signalNumber) == 0;
}

// State letter and group of a process from /proc/<pid>/stat, whose second
// field (the program name, in parentheses) may itself hold blanks and ')'.
bool ReadStat(const std::string& pid, char& state, int64_t& group)
{
    std::ifstream stat("/proc/" + pid + "/stat");
    std::string text;
    if (!std::getline(stat, text))
        return false;
    const auto close = text.rfind(')');
    if (close == std::string::npos)
        return false;
    std::istringstream fields(text.substr(close + 1));
    int64_t parent = 0;
    return static_cast<bool>(fields >> state >> parent >> group);
}

}  // namespace

int64_t CurrentProcessId()
{
    return ::getpid();
}

bool ProcessAlive(int64_t process)
{
    if (process < 1)
        return false;
    if (::kill(static_cast<pid_t>(process), 0) != 0 && errno == ESRCH)
        return false;
    char state = 0;
    int64_t group = 0;
    if (!ReadStat(std::to_string(process), state, group))
        return true;  // it answered the signal: taken for alive
    return state != 'Z' && state != 'X';
}

uint64_t CurrentThreadId()
{
    return static_cast<uint64_t>(::syscall(SYS_gettid));
}

void BecomeProcessGroupLeader()
{
    ::setpgid(0, 0);
}

bool TerminateProcessGroup(int64_t group)
{
    return SignalGroup(group, SIGTERM);
}

bool KillProcessGroup(int64_t group)
{
    return SignalGroup(group, SIGKILL);
}

bool ProcessGroupAlive(int64_t group)
{
    if (group < 2)
        return false;
    if (::kill(static_cast<pid_t>(-group), 0) != 0 && errno == ESRCH)
        return false;
    // Members that have ended but are not yet collected still receive signals;
    // only /proc tells them apart from running ones.
    std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), &::closedir);
    if (!proc)
        return true;
    while (const dirent* entry = ::readdir(proc.get())) {
        const std::string name = entry->d_name;
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        char state = 0;
        int64_t memberGroup = 0;
        if (ReadStat(name, state, memberGroup) && memberGroup == group && state != 'Z' && state != 'X')
            return true;
    }
    return false;
}

}  // namespace platform
