// Per-process folders held by an flock on the folder itself: the lock dies
// with its process (however it ends), so a lock that can be taken marks a
// folder whose process has ended.
#include "platform/owned_folder.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/user_folders.h"

namespace platform {

namespace {

namespace fs = std::filesystem;

// Rounds of make, open, lock and check before giving up on a folder that
// keeps changing under us (a sweep of another process that holds it a moment).
constexpr int kAcquireAttempts = 1000;

// The process's start, in clock ticks after boot: field 22 of /proc/self/stat,
// counted after the program name, which may itself hold blanks and ')'.
std::string StartTime()
{
    std::ifstream stat("/proc/self/stat");
    std::string text;
    std::getline(stat, text);
    const auto close = text.rfind(')');
    if (close == std::string::npos)
        return "0";
    std::istringstream fields(text.substr(close + 1));
    std::string field;
    for (int index = 3; index <= 22 && fields >> field; ++index) {
    }
    return field.empty() ? "0" : field;
}

bool IsTag(const std::string& name)
{
    const auto dash = name.find('-');
    return dash != 0 && dash != std::string::npos && dash + 1 < name.size() &&
           name.find_first_not_of("0123456789") == dash &&
           name.find_first_not_of("0123456789", dash + 1) == std::string::npos;
}

int OpenFolder(const fs::path& path)
{
    int fd;
    do
        fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    return fd;
}

bool LockAtOnce(int fd)
{
    int result;
    do
        result = ::flock(fd, LOCK_EX | LOCK_NB);
    while (result != 0 && errno == EINTR);
    return result == 0;
}

// True when path still names the folder open at fd (a sweep may have removed
// it between our open and our lock).
bool StillNamed(const fs::path& path, int fd)
{
    struct stat named {};
    struct stat held {};
    return ::lstat(path.c_str(), &named) == 0 && ::fstat(fd, &held) == 0 && named.st_dev == held.st_dev &&
           named.st_ino == held.st_ino;
}

bool OwnPrivate(int fd)
{
    struct stat info {};
    return ::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() && (info.st_mode & 077) == 0;
}

}  // namespace

std::string ProcessTag()
{
    static const std::string tag = std::to_string(::getpid()) + "-" + StartTime();
    return tag;
}

std::unique_ptr<OwnedFolder> OwnedFolder::Acquire(const fs::path& parent, std::error_code& error)
{
    const fs::path path = parent / ProcessTag();
    for (int attempt = 0; attempt < kAcquireAttempts; ++attempt) {
        error.clear();
        if (!CreatePrivateFolders(parent, error))
            return nullptr;
        if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
            if (errno == ENOENT)
                continue;  // the parent was removed meanwhile, as empty
            error.assign(errno, std::generic_category());
            return nullptr;
        }
        const int fd = OpenFolder(path);
        if (fd < 0) {
            if (errno == ENOENT)
                continue;
            error.assign(errno, std::generic_category());
            return nullptr;
        }
        if (!OwnPrivate(fd)) {
            ::close(fd);
            error = std::make_error_code(std::errc::permission_denied);
            return nullptr;
        }
        if (!LockAtOnce(fd)) {
            const int why = errno;
            ::close(fd);
            if (why != EWOULDBLOCK) {
                error.assign(why, std::generic_category());
                return nullptr;
            }
            // A sweep of another process holds it while it looks, or this
            // process holds it already.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        if (!StillNamed(path, fd)) {
            ::close(fd);
            continue;
        }
        return std::unique_ptr<OwnedFolder>(new OwnedFolder(fd, path));
    }
    error = std::make_error_code(std::errc::resource_unavailable_try_again);
    return nullptr;
}

OwnedFolder::~OwnedFolder()
{
    // Only an empty folder goes; one that still holds files stays, and is
    // swept once this process has ended.
    ::rmdir(path_.c_str());
    ::close(descriptor_);
}

int RemoveFoldersOfEndedProcesses(const fs::path& parent)
{
    const std::string own = ProcessTag();
    int removed = 0;
    std::error_code error;
    for (fs::directory_iterator it(parent, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (!IsTag(name) || name == own)
            continue;
        const int fd = OpenFolder(it->path());
        if (fd < 0)
            continue;
        // Never another user's, and only while nobody holds it.
        if (OwnPrivate(fd) && LockAtOnce(fd) && StillNamed(it->path(), fd)) {
            std::error_code ignored;
            if (fs::remove_all(it->path(), ignored) > 0)
                ++removed;
        }
        ::close(fd);
    }
    return removed;
}

}  // namespace platform
