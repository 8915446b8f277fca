// Registry and ending of the client's service process groups.
#include "ServiceProcesses.h"

#include <chrono>
#include <mutex>
#include <set>
#include <thread>

#include "QtLog.h"
#include "platform/processes.h"

namespace ServiceProcesses {

namespace {

// Guards g_groups, since remember, forget and remembered may run on several worker threads at
// once.
std::mutex g_mutex;
// A set, so remembering a group twice keeps one entry and forgetting an unknown group changes
// nothing.
std::set<qint64> g_groups;

constexpr auto kPollInterval = std::chrono::milliseconds(20);

// Waits until none of the groups runs, or the time is up. Returns those still running.
QList<qint64> waitForGroups(QList<qint64> groups, int waitMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    for (;;) {
        // Each round drops the groups that have gone, so the returned list holds only those alive
        // at the last check.
        groups.removeIf([](qint64 group) { return !platform::ProcessGroupAlive(group); });
        if (groups.isEmpty() || std::chrono::steady_clock::now() >= deadline)
            return groups;
        std::this_thread::sleep_for(kPollInterval);
    }
}

// SIGTERM to all, wait, SIGKILL to the rest, wait. Returns {killed, left}.
std::pair<int, int> endGroups(const QList<qint64>& groups, int terminateWaitMs, int killWaitMs)
{
    for (qint64 group : groups)
        platform::TerminateProcessGroup(group);
    const QList<qint64> stubborn = waitForGroups(groups, terminateWaitMs);
    for (qint64 group : stubborn)
        platform::KillProcessGroup(group);
    const QList<qint64> left = waitForGroups(stubborn, killWaitMs);
    // killed counts the groups that needed SIGKILL, not the groups that died; left counts those
    // still alive afterwards.
    return {static_cast<int>(stubborn.size()), static_cast<int>(left.size())};
}

}  // namespace

void remember(qint64 group)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_groups.insert(group);
}

void forget(qint64 group)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_groups.erase(group);
}

QList<qint64> remembered()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    return QList<qint64>(g_groups.begin(), g_groups.end());
}

bool endGroup(qint64 group, int terminateWaitMs, int killWaitMs)
{
    // A group that has already gone counts as ended, and it gets no signals.
    if (!platform::ProcessGroupAlive(group))
        return true;
    return endGroups({group}, terminateWaitMs, killWaitMs).second == 0;
}

int shutdownFixwellProcesses()
{
    // Takes a copy under the lock, so the waits below run without holding the mutex.
    QList<qint64> running = remembered();
    running.removeIf([](qint64 group) { return !platform::ProcessGroupAlive(group); });
    const auto [killed, left] = endGroups(running, kTerminateWaitMs, kKillWaitMs);
    QTLOG_INFO(QStringLiteral("shutdown Fixwell processes, started by this client=%1, killed=%2, left=%3")
                   .arg(running.size())
                   .arg(killed)
                   .arg(left));
    // For example, with three remembered groups of which one has already gone, this returns 2.
    return static_cast<int>(running.size());
}

}  // namespace ServiceProcesses
