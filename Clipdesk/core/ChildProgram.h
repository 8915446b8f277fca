// Runs a helper program of the client (the preview's ffmpeg) with an argument
// vector, never a shell, as the leader of a process group of its own: it is
// remembered with the services, so closing the client ends it too, and a stop
// or its time limit ends it with everything it started.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

class CallStop;

struct ChildRun {
    bool exitedInTime = false;  // ended by itself within the time limit, not stopped
    int exitCode = -1;
    QByteArray output;          // standard output and error together
};

ChildRun runChildProgram(const QString& program, const QStringList& arguments, int timeoutMs, CallStop* stop);
