// A helper program run to its end, its time limit or a stop.
#include "ChildProgram.h"

#include <QElapsedTimer>
#include <QProcess>

#include "CallStop.h"
#include "ServiceProcesses.h"
#include "platform/processes.h"

namespace {

constexpr int kPollMs = 100;

}  // namespace

ChildRun runChildProgram(const QString& program, const QStringList& arguments, int timeoutMs, CallStop* stop)
{
    ChildRun run;
    QProcess process;
    process.setStandardInputFile(QProcess::nullDevice());
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.setChildProcessModifier([] { platform::BecomeProcessGroupLeader(); });
    process.start(program, arguments);
    if (!process.waitForStarted())
        return run;
    const qint64 group = process.processId();
    ServiceProcesses::remember(group);
    bool stopped = stop != nullptr && !stop->attach(group);

    QElapsedTimer clock;
    clock.start();
    while (!stopped && process.state() != QProcess::NotRunning && !process.waitForFinished(kPollMs) &&
           clock.elapsed() < timeoutMs)
        stopped = stop != nullptr && stop->stopped();
    const bool ended = process.state() == QProcess::NotRunning;
    run.exitedInTime = ended && !stopped && process.exitStatus() == QProcess::NormalExit;
    run.exitCode = process.exitCode();

    // Detached before the child is collected (see CallStop). Nothing waits for
    // a stopped child's work: it is killed at once.
    if (stop != nullptr)
        stop->detach(group);
    ServiceProcesses::endGroup(group, stopped ? 0 : ServiceProcesses::kTerminateWaitMs);
    if (!ended)
        process.waitForFinished(ServiceProcesses::kKillWaitMs);
    ServiceProcesses::forget(group);
    run.output = process.readAll();
    return run;
}
