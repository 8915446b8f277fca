// The service's per-process folders, shared by the files of a request and let
// go when the last of them is gone.
#include "ServiceFolders.h"

#include <map>
#include <mutex>

#include "platform/user_folders.h"

namespace fs = std::filesystem;

namespace service_folders {

namespace {

struct Registry {
    std::mutex mutex;
    // Weak pointers let holders alone decide a folder's life. An expired entry stays in the map
    // and is refilled by the next Hold of that parent.
    std::map<fs::path, std::weak_ptr<const platform::OwnedFolder>> held;  // by parent
};

Registry& Folders()
{
    static Registry registry;
    return registry;
}

void RemoveIfEmpty(const fs::path& folder)
{
    std::error_code ignored;
    // The folder is removed only when is_empty succeeded; a folder that is missing or unreadable
    // is left as it is.
    if (fs::is_empty(folder, ignored) && !ignored)
        fs::remove(folder, ignored);
}

}  // namespace

std::shared_ptr<const platform::OwnedFolder> Hold(const fs::path& base, const fs::path& below, std::error_code& error)
{
    const fs::path parent = platform::CreateOwnFolder(base, below, error);
    if (parent.empty())
        return nullptr;
    Registry& registry = Folders();
    // The lock covers both the lookup and the acquire, so concurrent Holds of one parent share a
    // single OwnedFolder.
    std::lock_guard<std::mutex> lock(registry.mutex);
    auto& slot = registry.held[parent];
    // An expired slot falls through, and a new OwnedFolder is acquired for it.
    if (auto held = slot.lock())
        return held;
    auto owned = platform::OwnedFolder::Acquire(parent, error);
    if (!owned) {
        // A failed Hold takes back the parent it may just have made, if that parent is empty.
        RemoveIfEmpty(parent);
        return nullptr;
    }
    // The deleter runs when the last holder lets go, without the registry lock. It deletes the
    // OwnedFolder first and only then checks the parent.
    std::shared_ptr<const platform::OwnedFolder> held(owned.release(), [parent](const platform::OwnedFolder* folder) {
        delete folder;  // removes the folder when empty, then lets go of it
        RemoveIfEmpty(parent);
    });
    slot = held;
    return held;
}

int RemoveLeftoversOfEndedServices(const fs::path& base, const fs::path& below)
{
    const fs::path parent = base / below;
    std::error_code error;
    // Nothing is swept unless the parent passes the private-folder check.
    if (!platform::IsOwnPrivateFolder(parent, error))
        return 0;
    const int removed = platform::RemoveFoldersOfEndedProcesses(parent);
    RemoveIfEmpty(parent);
    return removed;
}

void RemoveEmptyHeldFolders()
{
    Registry& registry = Folders();
    std::lock_guard<std::mutex> lock(registry.mutex);
    // Expired entries still have their parent checked.
    for (const auto& [parent, slot] : registry.held) {
        if (const auto held = slot.lock())
            RemoveIfEmpty(held->path());
        RemoveIfEmpty(parent);
    }
}

}  // namespace service_folders
