// The service processes that this client started. Each runs as the leader of a
// process group of its own, so ending it also ends what it started (ffmpeg),
// and ending them all on close never reaches another client's services.
#pragma once

#include <QList>
#include <QtGlobal>

namespace ServiceProcesses {

// How long an ending waits: first for the group to go after SIGTERM, then
// after SIGKILL.
inline constexpr int kTerminateWaitMs = 3000;
inline constexpr int kKillWaitMs = 2000;

// A service started by this client (its process id is its group id).
void remember(qint64 group);
void forget(qint64 group);
QList<qint64> remembered();

// Ends one group: SIGTERM, up to terminateWaitMs for it to go, then SIGKILL
// and up to killWaitMs. True when no process of the group runs afterwards.
bool endGroup(qint64 group, int terminateWaitMs = kTerminateWaitMs, int killWaitMs = kKillWaitMs);

// Ends every remembered service with its children within the same bounded
// waits (all at once, not one after another) and logs the outcome. Worker
// threads blocked on those services' pipes return. Returns the number of
// groups that were still running when it began.
int shutdownFixwellProcesses();

}  // namespace ServiceProcesses
