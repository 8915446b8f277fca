// This process's folders under the work root, held from first use until the
// end of a run leaves them empty.
#include "WorkFolders.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>

#include "ClipsmithHelpers.h"
#include "ClipsmithManager.h"
#include "platform/owned_folder.h"
#include "platform/processes.h"
#include "platform/user_folders.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kScratch = "Scratch";
constexpr const char* kRepairedVideo = "RepairedVideo";

struct Held {
    std::mutex mutex;
    int runs = 0;
    std::map<fs::path, std::unique_ptr<platform::OwnedFolder>> folders;  // by parent
};

Held& State()
{
    static Held held;
    return held;
}

fs::path WorkRoot()
{
    const std::u16string root = CurrentWorkRoot();
    return root.empty() ? platform::UserTempFolder() / "XW" : fs::path(WideToMultiByte(root));
}

fs::path ProcessFolder(const char* name)
{
    const fs::path parent = WorkRoot() / name;
    Held& state = State();
    std::lock_guard<std::mutex> lock(state.mutex);
    auto& held = state.folders[parent];
    std::error_code error;
    // A folder removed under us (its work root deleted) is made anew.
    if (held && !fs::is_directory(held->path(), error))
        held.reset();
    if (!held)
        held = platform::OwnedFolder::Acquire(parent, error);
    if (!held) {
        state.folders.erase(parent);
        return {};
    }
    return held->path();
}

void RemoveIfEmpty(const fs::path& folder)
{
    std::error_code error;
    if (fs::is_directory(folder, error) && fs::is_empty(folder, error))
        fs::remove(folder, error);
}

// Scratch files of earlier versions: "<process id>-<uuid><suffix>" directly in
// "Scratch", removed once that process has ended.
int RemoveOldScratchOfEndedProcesses(const fs::path& scratch)
{
    const int64_t self = platform::CurrentProcessId();
    int removed = 0;
    std::error_code error;
    for (fs::directory_iterator entry(scratch, error), end; !error && entry != end; entry.increment(error)) {
        const std::string name = entry->path().filename().string();
        const size_t dash = name.find('-');
        if (dash == 0 || dash == std::string::npos || name.find_first_not_of("0123456789") != dash)
            continue;  // not named by this library
        if (name.find_first_not_of("0123456789", dash + 1) == std::string::npos)
            continue;  // a process's own folder: its lock decides
        int64_t owner = 0;
        try {
            owner = std::stoll(name.substr(0, dash));
        } catch (...) {
            continue;
        }
        if (owner == self || platform::ProcessAlive(owner))
            continue;
        std::error_code ignored;
        if (fs::remove_all(entry->path(), ignored) > 0)
            ++removed;
    }
    return removed;
}

}  // namespace

void BeginWorkRun()
{
    std::lock_guard<std::mutex> lock(State().mutex);
    ++State().runs;
}

void EndWorkRun()
{
    Held& state = State();
    std::lock_guard<std::mutex> lock(state.mutex);
    if (state.runs > 0 && --state.runs > 0)
        return;  // another manager of the process still works in them
    std::error_code error;
    for (auto it = state.folders.begin(); it != state.folders.end();) {
        if (fs::is_empty(it->second->path(), error) || !fs::exists(it->second->path(), error)) {
            const fs::path parent = it->first;
            it = state.folders.erase(it);  // removes the empty folder, then lets go of it
            RemoveIfEmpty(parent);
        } else {
            ++it;
        }
    }
    RemoveIfEmpty(WorkRoot() / kScratch);
    RemoveIfEmpty(WorkRoot() / kRepairedVideo);
}

fs::path ProcessScratchFolder()
{
    return ProcessFolder(kScratch);
}

fs::path ProcessOutputFolder()
{
    return ProcessFolder(kRepairedVideo);
}

int RemoveLeftoversOfEndedProcesses(const fs::path& root)
{
    return platform::RemoveFoldersOfEndedProcesses(root / kScratch) +
           platform::RemoveFoldersOfEndedProcesses(root / kRepairedVideo) +
           RemoveOldScratchOfEndedProcesses(root / kScratch);
}
