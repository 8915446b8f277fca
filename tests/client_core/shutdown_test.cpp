// Request ids, the log lines of an exchange, the end of the client's service
// processes when the window closes, a stop that ends a call under way, and the
// helper programs that end with the services.
#include <atomic>
#include <thread>
#include <vector>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <QtTest>

#include "CallStop.h"
#include "ChildProgram.h"
#include "RepairClient.h"
#include "ServiceProcesses.h"
#include "client_test_support.h"
#include "own_settings.h"
#include "platform/processes.h"

namespace {

QString requestIdOf(const RepairResponse& response)
{
    return response.data.value(QStringLiteral("args")).toArray().at(2).toString();
}

// Polls the condition every 20 ms. It returns false only once more than timeoutMs have passed with
// the condition still false. The condition is checked before the clock, so one that turns true
// late still counts.
bool waitFor(const std::function<bool()>& condition, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > timeoutMs)
            return false;
        QThread::msleep(20);
    }
    return true;
}

}  // namespace

class ShutdownTest : public QObject {
    Q_OBJECT

private:
    // Shared by every test. initTestCase points $PUBLIC at it, and it is deleted with the test
    // object.
    QTemporaryDir work_;
    QString damaged_;

    RepairRequest request(const QString& root) const
    {
        RepairRequest request = clienttest::requestFor(root);
        request.damagedPath = damaged_;
        request.outFilePath = QDir(work_.path()).filePath(QStringLiteral("out/repair.avi"));
        return request;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(work_.isValid());
        // Set before any client call, so that everything the client resolves from $PUBLIC lands
        // inside the temporary folder.
        qputenv("PUBLIC", work_.path().toUtf8());
        damaged_ = clienttest::writeFile(QDir(work_.path()).filePath(QStringLiteral("damaged.avi")));
    }

    // Runs first: the first request of the process carries the number 1.
    void requestIdsStartAtOneAndAreUniqueAcrossThreads()
    {
        const QString root = clienttest::makeStandinRoot(QDir(work_.path()).filePath(QStringLiteral("ids")),
                                                         QStringLiteral("echo"));
        // Ids take the form "<pid>_<n>". The process-wide counter gives 1 to this first call only
        // because this slot runs before every other request in the process.
        const QString pid = QString::number(QCoreApplication::applicationPid());
        const RepairResponse first = RepairClient().repair(request(root));
        QVERIFY2(first.ok, qPrintable(first.message));
        QCOMPARE(requestIdOf(first), pid + QStringLiteral("_1"));

        // The response vector is sized up front, so each thread writes its own slot and needs no
        // locking. Each thread also uses its own RepairClient.
        constexpr int kThreads = 6;
        std::vector<RepairResponse> responses(kThreads);
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i)
            threads.emplace_back([&, i] { responses[i] = RepairClient().repair(request(root)); });
        for (auto& thread : threads)
            thread.join();
        QSet<QString> ids;
        for (const auto& response : responses) {
            QVERIFY2(response.ok, qPrintable(response.message));
            QVERIFY(requestIdOf(response).startsWith(pid + QLatin1Char('_')));
            ids.insert(requestIdOf(response));
        }
        // With six threads after the first call, the counter must have handed out exactly 2
        // through 7. These are six distinct ids, none of them reuses 1, and the loop below checks
        // n = 2..7.
        QCOMPARE(ids.size(), kThreads);
        QVERIFY(!ids.contains(pid + QStringLiteral("_1")));
        for (int n = 2; n <= kThreads + 1; ++n)
            QVERIFY(ids.contains(QStringLiteral("%1_%2").arg(pid).arg(n)));
    }

    void logLinesOfAnExchange()
    {
        const QString root = clienttest::makeStandinRoot(QDir(work_.path()).filePath(QStringLiteral("log")),
                                                         QStringLiteral("echo"));
        // Marks the current end of the shared log, so that logSince returns only what was written
        // from here on.
        const qsizetype mark = clienttest::logMark();
        const RepairResponse response = RepairClient().repair(request(root));
        QVERIFY(response.ok);
        const QString id = requestIdOf(response);
        const QStringList lines = clienttest::logSince(mark).split(QLatin1Char('\n'), Qt::SkipEmptyParts);

        // time [LEVEL] [tid=N] signature:line - message
        const QRegularExpression format(QStringLiteral(
            R"(^(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}) \[(DEBUG|INFO|WARN|ERROR|FATAL)\] \[tid=(\d+)\] (.+):(\d+) - (.*)$)"));
        // The request runs on this thread, so only lines carrying this thread's id are collected.
        // Lines from other threads are still required to match the format.
        const QString tid = QString::number(platform::CurrentThreadId());
        QStringList messages;
        for (const QString& line : lines) {
            const auto match = format.match(line);
            QVERIFY2(match.hasMatch(), qPrintable(line));
            if (match.captured(3) == tid)
                messages << match.captured(6);
            // The "send begin" line must carry the full function signature in its location field,
            // not just a short name.
            if (match.captured(6).startsWith(QStringLiteral("RepairClient::send begin")) && match.captured(3) == tid)
                QCOMPARE(match.captured(4), QStringLiteral("RepairResponse RepairClient::send(const RepairRequest&, "
                                                           "const QJsonObject&, int) const"));
        }
        // Each prefix is searched forward from the position of the previous match. Other messages
        // may come in between, but a prefix found only earlier than its predecessor fails as
        // "missing or out of order".
        const QStringList expectedStarts{
            QStringLiteral("RepairClient::send begin, method=0, timeoutSeconds=900, payload={\"config\":"),
            QStringLiteral("Resolved serviceRoot=%1, serviceExe=%1/bin/x64/Fixwell, serviceLibDir=%1/lib/x64").arg(root),
            QStringLiteral("Request dirs ready, configPath="),
            QStringLiteral("Starting Fixwell, workDir=%1, args=ZK_File_Repair_Win ClipsmithServer %2").arg(root, id),
            QStringLiteral("Fixwell started, pid="),
            QStringLiteral("initAndConnectPipe begin, name=ClipsmithServer_return_%1, isRead=1, timeoutMs=10000").arg(id),
            QStringLiteral("init_communication_sdk returned 0, name=ClipsmithServer_return_%1, id=").arg(id),
            QStringLiteral("nvx_comm_connect returned 0, name=ClipsmithServer_return_%1").arg(id),
            QStringLiteral("initAndConnectPipe begin, name=ClipsmithServer_receive_%1, isRead=0").arg(id),
            QStringLiteral("Calling nvx_comm_write, id="),
            QStringLiteral("nvx_comm_write returned "),
            QStringLiteral("nvx_comm_read got response, id="),
            QStringLiteral("Fixwell raw response={\""),
            QStringLiteral("RepairClient::send end, ok=1, errCode=0, function=0"),
        };
        qsizetype at = 0;
        for (const QString& start : expectedStarts) {
            while (at < messages.size() && !messages[at].startsWith(start))
                ++at;
            QVERIFY2(at < messages.size(), qPrintable(QStringLiteral("missing or out of order: ") + start));
        }
    }

    void shutdownEndsThisClientsServicesOnly()
    {
        // Another client's service: same program name, not started by this client.
        const QString otherRoot = clienttest::makeStandinRoot(QDir(work_.path()).filePath(QStringLiteral("other")),
                                                              QStringLiteral("never-open"));
        // Started directly, not through the client, with a script that sleeps without opening
        // pipes. The client never records it, so shutdown must leave it running.
        QProcess other;
        other.setProgram(QDir(otherRoot).filePath(QStringLiteral("bin/x64/Fixwell")));
        other.setWorkingDirectory(otherRoot);
        other.start();
        QVERIFY(other.waitForStarted());

        // This client's service, stuck in an exchange with a child of its own.
        const QString root = clienttest::makeStandinRoot(QDir(work_.path()).filePath(QStringLiteral("mine")),
                                                         QStringLiteral("silent-with-child"));
        RepairResponse response;
        std::thread worker([&] { response = RepairClient().repair(request(root)); });
        const QString childFile = QDir(root).filePath(QStringLiteral("standin-child.txt"));
        QVERIFY(waitFor([&] { return QFile(childFile).size() > 1; }, 20000));
        QFile childText(childFile);
        QVERIFY(childText.open(QIODevice::ReadOnly));
        const qint64 child = childText.readAll().trimmed().toLongLong();
        // The first pid appended to standin-pids.txt under this root is the service the worker's
        // call started.
        const qint64 mine = clienttest::standinPids(root).value(0);
        QVERIFY(clienttest::processRunning(mine) && clienttest::processRunning(child));
        // The client has recorded exactly the one service it started; the unrelated process is
        // absent.
        QCOMPARE(ServiceProcesses::remembered(), QList<qint64>{mine});

        const qsizetype mark = clienttest::logMark();
        QElapsedTimer timer;
        timer.start();
        // Returns how many recorded processes it ended, which here is one.
        QCOMPARE(ServiceProcesses::shutdownFixwellProcesses(), 1);
        worker.join();  // its blocked read returns once the service is gone
        QVERIFY2(timer.elapsed() < 8000, qPrintable(QString::number(timer.elapsed())));
        QVERIFY(!response.ok);
        QVERIFY2(response.message.startsWith(QStringLiteral("Fixwell stopped before response")),
                 qPrintable(response.message));
        // Both the service and the child it forked must be gone, so ending a service also takes
        // its descendants with it.
        QVERIFY(waitFor([&] { return !clienttest::processRunning(mine) && !clienttest::processRunning(child); }, 2000));
        QVERIFY(clienttest::processRunning(other.processId()));
        QVERIFY(clienttest::logSince(mark).contains(
            QStringLiteral("shutdown Fixwell processes, started by this client=1, killed=0, left=0")));
        // Shutdown clears the record, so a second shutdown would find nothing to end.
        QVERIFY(ServiceProcesses::remembered().isEmpty());

        // Shutdown left it running, so it is ended here.
        other.kill();
        other.waitForFinished();
    }

    // Rows cover three cases: a stop while the reply is awaited, a stop while waiting for the
    // service's pipes, and a stop set before the call begins. Each case must produce its own
    // message.
    void stopEndsTheCallAtOnce_data()
    {
        QTest::addColumn<QString>("script");
        QTest::addColumn<bool>("stopFirst");
        QTest::addColumn<QString>("stage");  // the log line that says the call has got there
        QTest::addColumn<QString>("message");
        QTest::newRow("service silent after the request")
            << "silent" << false << "nvx_comm_write returned" << "Call stopped before Fixwell answered.";
        QTest::newRow("service never opens its pipes")
            << "never-open" << false << "init_communication_sdk returned" << "Call stopped before Fixwell answered.";
        QTest::newRow("stopped before the call") << "echo" << true << "" << "Call stopped before Fixwell started.";
    }

    void stopEndsTheCallAtOnce()
    {
        QFETCH(QString, script);
        QFETCH(bool, stopFirst);
        QFETCH(QString, stage);
        QFETCH(QString, message);
        // The folder name comes from the data tag with spaces turned into dashes, for example
        // "stop-stopped-before-the-call". Each row therefore gets a fresh root.
        const QString root = clienttest::makeStandinRoot(
            QDir(work_.path()).filePath(QStringLiteral("stop-%1").arg(QTest::currentDataTag()).replace(' ', '-')),
            script);
        auto stop = std::make_shared<CallStop>();
        if (stopFirst)
            stop->stop();
        RepairResponse response;
        const qsizetype mark = clienttest::logMark();
        // Written by the worker and read by the reached check on the test thread, hence atomic.
        std::atomic<uint64_t> workerTid{0};
        std::thread worker([&] {
            workerTid = platform::CurrentThreadId();
            response = RepairClient(stop).repair(request(root));
        });
        // The log is shared with the other client tests that run meanwhile: the worker's own line.
        const auto reached = [&] {
            const QString mine = QStringLiteral("[tid=%1] ").arg(workerTid.load());
            for (const QString& line : clienttest::logSince(mark).split(QLatin1Char('\n')))
                if (line.contains(mine) && line.contains(stage))
                    return true;
            return false;
        };
        // When stopFirst is set, the stage is empty and there is nothing to wait for: the stop is
        // already in place before the call starts.
        if (!stopFirst)
            QVERIFY(waitFor(reached, 20000));
        QElapsedTimer timer;
        timer.start();
        stop->stop();
        worker.join();
        // Far from the 10 s pipe deadline and the 900 s reply deadline.
        QVERIFY2(timer.elapsed() < 5000, qPrintable(QString::number(timer.elapsed())));
        QVERIFY(!response.ok);
        QCOMPARE(response.message, message);
        QVERIFY(!response.serviceDidNotStart);  // stopped on purpose: nobody asks again
        // The service this call started, if any, is gone.
        const QString mine = QStringLiteral("[tid=%1] ").arg(workerTid.load());
        // Collects the pids from this worker's "Fixwell started" lines. A call stopped before
        // starting logs none; the other rows log exactly one.
        QList<qint64> started;
        for (const QString& line : clienttest::logSince(mark).split(QLatin1Char('\n'))) {
            const auto match = QRegularExpression(QStringLiteral("Fixwell started, pid=(\\d+),")).match(line);
            if (line.contains(mine) && match.hasMatch())
                started << match.captured(1).toLongLong();
        }
        QCOMPARE(started.size(), stopFirst ? 0 : 1);
        for (qint64 pid : started)
            QVERIFY(waitFor([pid] { return !clienttest::processRunning(pid); }, 2000));
        // Whatever service the call started has also been dropped from the client's record.
        QVERIFY(ServiceProcesses::remembered().isEmpty());
    }

    // exitCode matters only when exitedInTime is true. Otherwise -1 is carried but never compared.
    void childProgramEnds_data()
    {
        QTest::addColumn<QString>("program");
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("endedBy");  // "itself", "time limit", "stop" or "closing"
        QTest::addColumn<bool>("exitedInTime");
        QTest::addColumn<int>("exitCode");
        QTest::newRow("by itself") << "true" << QStringList() << "itself" << true << 0;
        QTest::newRow("by itself with a failure") << "false" << QStringList() << "itself" << true << 1;
        QTest::newRow("at its time limit") << "sleep" << QStringList{"60"} << "time limit" << false << -1;
        QTest::newRow("by a stop") << "sleep" << QStringList{"60"} << "stop" << false << -1;
        QTest::newRow("with the services on closing") << "sleep" << QStringList{"60"} << "closing" << false << -1;
    }

    void childProgramEnds()
    {
        QFETCH(QString, program);
        QFETCH(QStringList, arguments);
        QFETCH(QString, endedBy);
        QFETCH(bool, exitedInTime);
        QFETCH(int, exitCode);
        CallStop stop;
        ChildRun run;
        QElapsedTimer timer;
        timer.start();
        // Only the time-limit row uses a short limit of 500 ms against a 60 s sleep. The other
        // rows get 60 s, so the 8 s check below proves they ended by other means.
        const int limitMs = endedBy == QStringLiteral("time limit") ? 500 : 60000;
        std::thread worker([&] { run = runChildProgram(program, arguments, limitMs, &stop); });
        if (endedBy == QStringLiteral("stop") || endedBy == QStringLiteral("closing")) {
            // Waits until runChildProgram has recorded its child in ServiceProcesses. Without this
            // wait, a stop or shutdown could arrive before there is anything to end.
            QVERIFY(waitFor([] { return !ServiceProcesses::remembered().isEmpty(); }, 10000));
            if (endedBy == QStringLiteral("stop"))
                stop.stop();
            else
                QCOMPARE(ServiceProcesses::shutdownFixwellProcesses(), 1);
        }
        worker.join();
        QCOMPARE(run.exitedInTime, exitedInTime);
        // A program that was ended early has no meaningful exit code to compare.
        if (exitedInTime)
            QCOMPARE(run.exitCode, exitCode);
        QVERIFY2(timer.elapsed() < 8000, qPrintable(QString::number(timer.elapsed())));
        // However the program ended, its entry is removed from the record.
        QVERIFY(ServiceProcesses::remembered().isEmpty());
    }

    // With nothing recorded, shutdown ends nothing and must not wait out any grace period.
    void shutdownWithNothingRunningReturnsAtOnce()
    {
        QElapsedTimer timer;
        timer.start();
        QCOMPARE(ServiceProcesses::shutdownFixwellProcesses(), 0);
        QVERIFY(timer.elapsed() < 1000);
    }
};

// Runs the slots in declaration order under a QCoreApplication with no GUI. The id test depends on
// that order.
QTEST_GUILESS_MAIN(ShutdownTest)
#include "shutdown_test.moc"
