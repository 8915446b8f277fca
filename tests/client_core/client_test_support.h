// Helpers shared by the client core tests: service roots for the scripted
// stand-in service, the client log, and processes looked at from outside.
#pragma once

#include <QString>
#include <QStringList>

#include "RepairRequest.h"

namespace clienttest {

// A service root whose "bin/x64/Fixwell" is the scripted stand-in, following
// script (see standin_fixwell.cpp), with the libraries and configuration file
// that the client checks for.
QString makeStandinRoot(const QString& root, const QString& script);
// Replaces the script of an existing stand-in root.
void setScript(const QString& root, const QString& script);
// Process ids of the stand-in runs in that root, oldest first.
QList<qint64> standinPids(const QString& root);

// The request template, pointed at another service root when one is given.
RepairRequest requestFor(const QString& serviceRoot = QString());

// The client log as it stands, and only what was added after a mark.
QString logText();
qsizetype logMark();
QString logSince(qsizetype mark);

// Whether the process runs (not ended, not waiting to be collected).
bool processRunning(qint64 pid);

// A small file with some bytes, for calls that only need an existing input.
QString writeFile(const QString& path, const QByteArray& bytes = QByteArray("not a video"));

// Everything under a folder, files and folders (links not followed), as paths
// relative to it, sorted: what a client left there.
QStringList entriesUnder(const QString& folder);

}  // namespace clienttest
