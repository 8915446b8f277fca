// A lock that lasts exactly as long as the process that holds it: an
// exclusive lock on a file, held through an open descriptor, which the system
// drops when the holder ends, however it ends. Another process learns without
// waiting whether the holder still runs; a process id that was given out again
// can never pass for the holder, as it could with an id written into a file.
#pragma once

#include <filesystem>
#include <memory>
#include <system_error>

#include "platform/file_io.h"

namespace platform {

class HeldFileLock {
public:
    // Creates the file (it must not exist; private to the user) and takes its
    // lock. Null with error set when the file exists, cannot be made or locked,
    // or was taken away before the lock was in place.
    static std::unique_ptr<HeldFileLock> CreateNew(const std::filesystem::path& file, std::error_code& error);
    // Takes the lock of an existing lock file that nobody holds: its holder has
    // ended. Null when someone holds it (error: resource_unavailable_try_again),
    // or when it cannot be opened or was removed meanwhile.
    static std::unique_ptr<HeldFileLock> TakeAbandoned(const std::filesystem::path& file, std::error_code& error);
    // Closing the descriptor gives the lock up.
    ~HeldFileLock();
    HeldFileLock(const HeldFileLock&) = delete;
    HeldFileLock& operator=(const HeldFileLock&) = delete;

    // Removes the lock file while the lock is held, so that nobody takes an
    // emptied lock for a live one. False when the path names another file now.
    bool RemoveFile(std::error_code& error);

private:
    HeldFileLock(int descriptor, std::filesystem::path file, FileIdentity identity)
        : descriptor_(descriptor), file_(std::move(file)), identity_(identity)
    {
    }
    static std::unique_ptr<HeldFileLock> Lock(int descriptor, const std::filesystem::path& file,
                                              std::error_code& error);
    bool StillNamed() const;

    int descriptor_;
    std::filesystem::path file_;
    FileIdentity identity_;
};

}  // namespace platform
