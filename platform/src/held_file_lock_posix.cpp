// Locks held through open descriptors (flock) on POSIX systems.
#include "platform/held_file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

namespace {

std::error_code LastError()
{
    return {errno, std::generic_category()};
}

}  // namespace

std::unique_ptr<HeldFileLock> HeldFileLock::Lock(int descriptor, const std::filesystem::path& file,
                                                 std::error_code& error)
{
    // Only a regular file is a lock file: a pipe or a device under its name is not.
    struct stat status {};
    if (::fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode)) {
        error = std::make_error_code(std::errc::invalid_argument);
        ::close(descriptor);
        return nullptr;
    }
    if (::flock(descriptor, LOCK_EX | LOCK_NB) != 0) {
        error = errno == EWOULDBLOCK ? std::make_error_code(std::errc::resource_unavailable_try_again) : LastError();
        ::close(descriptor);
        return nullptr;
    }
    std::unique_ptr<HeldFileLock> lock(new HeldFileLock(
        descriptor, file, {static_cast<uint64_t>(status.st_dev), static_cast<uint64_t>(status.st_ino)}));
    // Between the open and the lock another process may have taken the file
    // for an abandoned one and removed it: a lock on a file without a name
    // protects nothing.
    if (!lock->StillNamed()) {
        error = std::make_error_code(std::errc::no_such_file_or_directory);
        return nullptr;
    }
    return lock;
}

std::unique_ptr<HeldFileLock> HeldFileLock::CreateNew(const std::filesystem::path& file, std::error_code& error)
{
    error.clear();
    // Not handed to child programs: a service or ffmpeg that outlives its
    // client must not keep the client's lock.
    const int descriptor = ::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600);
    if (descriptor < 0) {
        error = LastError();
        return nullptr;
    }
    return Lock(descriptor, file, error);
}

std::unique_ptr<HeldFileLock> HeldFileLock::TakeAbandoned(const std::filesystem::path& file, std::error_code& error)
{
    error.clear();
    // Non-blocking: a named pipe put in its place must not hold the sweep up.
    const int descriptor = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK);
    if (descriptor < 0) {
        error = LastError();
        return nullptr;
    }
    return Lock(descriptor, file, error);
}

HeldFileLock::~HeldFileLock()
{
    ::close(descriptor_);
}

bool HeldFileLock::StillNamed() const
{
    struct stat status {};
    return ::lstat(file_.c_str(), &status) == 0 &&
           FileIdentity{static_cast<uint64_t>(status.st_dev), static_cast<uint64_t>(status.st_ino)} == identity_;
}

bool HeldFileLock::RemoveFile(std::error_code& error)
{
    error.clear();
    if (!StillNamed()) {
        error = std::make_error_code(std::errc::no_such_file_or_directory);
        return false;
    }
    if (::unlink(file_.c_str()) != 0) {
        error = LastError();
        return false;
    }
    return true;
}

}  // namespace platform
