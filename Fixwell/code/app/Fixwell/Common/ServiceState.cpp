// Stop requests, the worker's busy mark and the leftover registry.
#include "ServiceState.h"

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>

#include "util/log.h"

namespace service_state {

namespace {

// Atomic, so the flag is read from any thread without the mutex. Nothing here sets it back to
// false.
std::atomic<bool> g_stop{false};

struct Shared {
    std::mutex mutex;
    std::condition_variable idleChanged;
    bool busy = false;
    // Only one action is held at a time; a newer StopAction replaces the one before it.
    std::function<void()> stopAction;
    std::set<std::string> leftovers;
};

Shared& State()
{
    static Shared shared;
    return shared;
}

void RemovePath(const std::string& path)
{
    std::error_code error;
    std::filesystem::remove_all(path, error);
    if (error)
        UTIL_LOG_ERROR("service_state::RemovePath", "cannot remove %s: %s", path.c_str(), error.message().c_str());
}

}  // namespace

void RequestStop()
{
    // The flag is set before the action is looked up, so a StopAction made after this point sees
    // it in its constructor.
    g_stop = true;
    std::function<void()> action;
    {
        std::lock_guard<std::mutex> hold(State().mutex);
        // The action is copied under the lock and called outside it, so the action can call back
        // into these functions, which take the mutex, without deadlocking.
        action = State().stopAction;
    }
    if (action)
        action();
}

bool StopRequested()
{
    return g_stop;
}

StopAction::StopAction(std::function<void()> action)
{
    {
        std::lock_guard<std::mutex> hold(State().mutex);
        State().stopAction = std::move(action);
    }
    if (g_stop)  // asked before the repair began
        RequestStop();
}

StopAction::~StopAction()
{
    std::lock_guard<std::mutex> hold(State().mutex);
    State().stopAction = nullptr;
}

void SetBusy(bool busy)
{
    {
        std::lock_guard<std::mutex> hold(State().mutex);
        State().busy = busy;
    }
    // Waiters are notified after the lock is released.
    State().idleChanged.notify_all();
}

bool WaitUntilIdle(std::chrono::milliseconds limit)
{
    std::unique_lock<std::mutex> hold(State().mutex);
    // True as soon as busy is false, at once if it already is; false when the limit passes first.
    // The predicate also covers spurious wakeups.
    return State().idleChanged.wait_for(hold, limit, [] { return !State().busy; });
}

Leftover::Leftover(std::string path)
{
    Track(std::move(path));
}

Leftover::~Leftover()
{
    // An empty path means nothing is tracked or Keep was called, so nothing is removed.
    if (path_.empty())
        return;
    // remove_all on a path already gone, for example one swept by RemoveAllLeftovers, removes
    // nothing and reports no error.
    RemovePath(path_);
    std::lock_guard<std::mutex> hold(State().mutex);
    State().leftovers.erase(path_);
}

void Leftover::Track(std::string path)
{
    // A path tracked before is let go without being deleted.
    Keep();
    path_ = std::move(path);
    if (path_.empty())
        return;
    std::lock_guard<std::mutex> hold(State().mutex);
    State().leftovers.insert(path_);
}

void Leftover::Keep()
{
    if (path_.empty())
        return;
    std::lock_guard<std::mutex> hold(State().mutex);
    State().leftovers.erase(path_);
    // Keep only stops tracking; the file or folder stays on disk.
    path_.clear();
}

void RemoveAllLeftovers()
{
    std::set<std::string> paths;
    {
        std::lock_guard<std::mutex> hold(State().mutex);
        // The swap empties the registry under the lock, and the slower removals run outside it.
        paths.swap(State().leftovers);
    }
    for (const auto& path : paths)
        RemovePath(path);
}

}  // namespace service_state
