// Folders that belong to one running process: named by the process (its id and
// its start time, so that a later process given the same id never takes the
// folder for its own) and locked by it while it holds them, so that what an
// ended process left can be told from what a live one still uses, also when
// its id was handed out again or it ran in another process namespace.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

namespace platform {

// "<process id>-<start time>" of this process.
std::string ProcessTag();

class OwnedFolder {
public:
    // parent/<ProcessTag()>, made private to the user (parent too, when
    // missing) and locked by this process. One per parent and process: a
    // second one of the same parent is refused while the first lives. Null
    // with error when it cannot be had.
    static std::unique_ptr<OwnedFolder> Acquire(const std::filesystem::path& parent, std::error_code& error);

    // Removes the folder when it is empty, then lets go of it.
    ~OwnedFolder();
    OwnedFolder(const OwnedFolder&) = delete;
    OwnedFolder& operator=(const OwnedFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }

private:
    OwnedFolder(int descriptor, std::filesystem::path path) : descriptor_(descriptor), path_(std::move(path)) {}

    int descriptor_;  // holds the lock
    std::filesystem::path path_;
};

// Removes, with everything in them, the folders of parent that OwnedFolder
// named for a process that has ended (nobody holds their lock); the number
// removed. Folders of live processes, of other users and of other names stay.
int RemoveFoldersOfEndedProcesses(const std::filesystem::path& parent);

}  // namespace platform
