// Every way a service call can fail, each with its message, code and log line:
// an incomplete service layout, and a scripted stand-in service that misbehaves
// in the ways the real one might (never opens its pipes, dies, answers with
// something that is not JSON, answers too much, never answers).
#include <chrono>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QtTest>

#include "ClientPaths.h"
#include "RepairClient.h"
#include "ServiceProcesses.h"
#include "client_test_support.h"
#include "own_settings.h"

using clienttest::logMark;
using clienttest::logSince;

class FailurePathsTest : public QObject {
    Q_OBJECT

private:
    QTemporaryDir work_;
    RepairClient client_;
    // Small non-video file made once in initTestCase and used as the damaged input of every
    // request.
    QString damaged_;
    // Numbers the roots root1, root2 and so on, so scripts and pid files never mix between tests
    // or data rows.
    int rootCount_ = 0;

    QString newRoot(const QString& script)
    {
        return clienttest::makeStandinRoot(QDir(work_.path()).filePath(QStringLiteral("root%1").arg(++rootCount_)),
                                           script);
    }

    // Output goes to out/repair.avi in the work folder; the default of 900 s is the long deadline
    // that misbehavingService leaves out of its time budget.
    RepairRequest repairRequest(const QString& root, int timeoutSeconds = 900) const
    {
        RepairRequest request = clienttest::requestFor(root);
        request.damagedPath = damaged_;
        request.outFilePath = QDir(work_.path()).filePath(QStringLiteral("out/repair.avi"));
        request.timeoutSeconds = timeoutSeconds;
        return request;
    }

    // The echo stand-in's reply member that holds what the service was given.
    static QJsonObject echoedRequest(const RepairResponse& response)
    {
        // The request member is text holding the JSON the service read; text that does not parse
        // gives an empty object.
        return QJsonDocument::fromJson(response.data.value(QStringLiteral("request")).toString().toUtf8()).object();
    }

    // The stand-in services of that root and their children have ended.
    static void verifyAllEnded(const QString& root)
    {
        QList<qint64> pids = clienttest::standinPids(root);
        QFile child(QDir(root).filePath(QStringLiteral("standin-child.txt")));
        if (child.open(QIODevice::ReadOnly))
            pids.append(child.readAll().trimmed().toLongLong());
        for (qint64 pid : pids)
            QVERIFY2(!clienttest::processRunning(pid), qPrintable(QStringLiteral("pid %1 still runs").arg(pid)));
        // The client must also have forgotten every service process it was tracking.
        QVERIFY(ServiceProcesses::remembered().isEmpty());
    }

private slots:
    void initTestCase()
    {
        QVERIFY(work_.isValid());
        qputenv("PUBLIC", work_.path().toUtf8());
        // Created once here and shared by every test.
        damaged_ = clienttest::writeFile(QDir(work_.path()).filePath(QStringLiteral("damaged.avi")));
    }

    // Each row removes one piece of a complete root; %1 in message stands for the path reported.
    void incompleteLayoutFailsBeforeTheStart_data()
    {
        QTest::addColumn<QString>("remove");
        QTest::addColumn<QString>("message");
        QTest::newRow("service program missing") << "bin/x64/Fixwell" << "Fixwell not found: %1";
        QTest::newRow("library folder missing") << "lib/x64" << "Fixwell lib directory not found: %1";
        QTest::newRow("communication library missing")
            << "lib/x64/NVXCommunicationSDK.so" << "NVXCommunicationSDK.so not found: %1";
        QTest::newRow("logging library missing") << "lib/x64/NVXLogSDK.so" << "NVXLogSDK.so not found: %1";
        QTest::newRow("config file missing") << "config/ZKRepairConfig.dat"
                                             << "ZKRepairConfig.dat not found in config directory: %1";
    }

    void incompleteLayoutFailsBeforeTheStart()
    {
        QFETCH(QString, remove);
        QFETCH(QString, message);
        const QString root = newRoot(QStringLiteral("echo"));
        const QString removed = QDir(root).filePath(remove);
        // A folder is removed with its contents, a file alone; either removal must succeed.
        QVERIFY(QFileInfo(removed).isDir() ? QDir(removed).removeRecursively() : QFile::remove(removed));
        const qsizetype mark = logMark();

        const RepairResponse response = client_.repair(repairRequest(root));
        // For the config file the message names the config folder; for every other row it names
        // the removed path.
        const QString expected =
            message.arg(remove.startsWith(QStringLiteral("config")) ? QDir(root).filePath(QStringLiteral("config"))
                                                                     : removed);
        QCOMPARE(response.message, expected);
        QCOMPARE(response.errCode, -1);
        QVERIFY(!response.ok);
        QVERIFY(!response.serviceDidNotStart);  // asking again would not help
        const QString log = logSince(mark);
        QVERIFY2(log.contains(QStringLiteral("[ERROR]")) &&
                     log.contains(QStringLiteral("RepairClient fail, errCode=-1, message=") + expected),
                 qPrintable(log));
        QVERIFY(clienttest::standinPids(root).isEmpty());
    }

    // The program is replaced by a text file with owner read and write only, so the start itself
    // fails.
    void serviceThatCannotBeStarted()
    {
        const QString root = newRoot(QStringLiteral("echo"));
        const QString program = QDir(root).filePath(QStringLiteral("bin/x64/Fixwell"));
        QVERIFY(QFile::remove(program));
        clienttest::writeFile(program, "not a program");
        QVERIFY(QFile::setPermissions(program, QFileDevice::ReadOwner | QFileDevice::WriteOwner));
        const qsizetype mark = logMark();
        const RepairResponse response = client_.repair(repairRequest(root));
        QVERIFY(!response.ok);
        QCOMPARE(response.errCode, -1);
        QVERIFY2(response.message.startsWith(QStringLiteral("Failed to start Fixwell: ")), qPrintable(response.message));
        // Unlike a layout error, a failed start sets serviceDidNotStart.
        QVERIFY(response.serviceDidNotStart);
        QVERIFY(logSince(mark).contains(QStringLiteral("RepairClient fail, errCode=-1, message=Failed to start Fixwell: ")));
        // Nothing started, so the client tracks no process.
        QVERIFY(ServiceProcesses::remembered().isEmpty());
    }

    void configOnlyInTheConfigFolderIsCopiedIntoTheRoot()
    {
        const QString root = newRoot(QStringLiteral("echo"));
        const QString rootCopy = QDir(root).filePath(QStringLiteral("ZKRepairConfig.dat"));
        QVERIFY(!QFileInfo::exists(rootCopy));
        // The first repair copies config/ZKRepairConfig.dat into the root, which held no copy
        // before.
        const RepairResponse first = client_.repair(repairRequest(root));
        QVERIFY2(first.ok, qPrintable(first.message));
        QVERIFY(QFileInfo::exists(rootCopy));

        // One present in both is left alone.
        clienttest::writeFile(rootCopy, "root's own");
        QVERIFY(client_.repair(repairRequest(root)).ok);
        QFile copy(rootCopy);
        QVERIFY(copy.open(QIODevice::ReadOnly));
        // A second repair left the root's own copy untouched.
        QCOMPARE(copy.readAll(), QByteArray("root's own"));
    }

    void serviceStartsWithItsArgumentsFolderAndPathsAndGetsTheRequestWhole()
    {
        const QString root = newRoot(QStringLiteral("echo"));
        RepairRequest request = repairRequest(root);
        request.advanced = true;
        request.samplePath = damaged_;
        const RepairResponse response = client_.repair(request);
        QVERIFY2(response.ok, qPrintable(response.message));
        QCOMPARE(response.function, 1);

        const QJsonArray args = response.data.value(QStringLiteral("args")).toArray();
        QCOMPARE(args.size(), 3);
        QCOMPARE(args.at(0).toString(), QStringLiteral("ZK_File_Repair_Win"));
        QCOMPARE(args.at(1).toString(), QStringLiteral("ClipsmithServer"));
        QVERIFY(QRegularExpression(QStringLiteral("^%1_[0-9]+$").arg(QCoreApplication::applicationPid()))
                    .match(args.at(2).toString())
                    .hasMatch());
        // Canonical paths compare the service's working folder with the root, so a link in either
        // does not cause a mismatch.
        QCOMPARE(QFileInfo(response.data.value(QStringLiteral("cwd")).toString()).canonicalFilePath(),
                 QFileInfo(root).canonicalFilePath());
        const QString libraryFolder = QDir(root).filePath(QStringLiteral("lib/x64"));
        // All three variables must begin with the root's lib/x64 folder.
        for (const char* variable : {"PATH", "Path", "LD_LIBRARY_PATH"})
            QVERIFY2(response.data.value(QLatin1String(variable)).toString().startsWith(libraryFolder),
                     qPrintable(response.raw));
        QVERIFY(response.data.value(QStringLiteral("stdin_at_end")).toBool());

        // Members in ascending key order, compact, one line feed, absolute paths.
        const QString text = response.data.value(QStringLiteral("request")).toString();
        // Exactly one line: a line feed at the end and none inside.
        QVERIFY(text.endsWith(QLatin1Char('\n')) && !text.trimmed().contains(QLatin1Char('\n')));
        // QJsonObject returns its keys sorted whatever order the text has, so the order in the
        // text is checked with indexOf below.
        QStringList keys = echoedRequest(response).keys();
        QCOMPARE(keys, (QStringList{"config", "damagedPath", "logPath", "method", "outFilePath", "samplePath",
                                    "tempPath"}));
        QVERIFY(text.indexOf(QStringLiteral("\"config\"")) < text.indexOf(QStringLiteral("\"damagedPath\"")));
        QVERIFY(text.indexOf(QStringLiteral("\"samplePath\"")) < text.indexOf(QStringLiteral("\"tempPath\"")));
        // method is 1 for an advanced repair.
        QCOMPARE(echoedRequest(response).value(QStringLiteral("method")).toInt(-1), 1);
        QCOMPARE(echoedRequest(response).value(QStringLiteral("damagedPath")).toString(), damaged_);
        // tempPath is the client's work root.
        QCOMPARE(echoedRequest(response).value(QStringLiteral("tempPath")).toString(), ClientPaths::workRootPath());
        verifyAllEnded(root);
    }

    void requestMembersPerCall()
    {
        const QString root = newRoot(QStringLiteral("echo"));
        const QString photo = QDir(work_.path()).filePath(QStringLiteral("thumbs/a b.jpg"));
        const RepairResponse thumb = client_.extractFirstFrameScale(clienttest::requestFor(root), damaged_, photo, 3);
        // The stand-in writes no image: success reported, file missing.
        QVERIFY(!thumb.ok);
        // errCode stays 0 from the service's reply, yet ok is false because the image file is
        // missing.
        QCOMPARE(thumb.errCode, 0);
        QCOMPARE(thumb.message,
                 QStringLiteral("Thumbnail request succeeded, but output file was not found: %1").arg(photo));
        // A thumbnail request carries no config, logPath or tempPath; a metadata request has no
        // output path; a quick repair has no samplePath, unlike the advanced one above.
        QCOMPARE(echoedRequest(thumb).keys(), (QStringList{"method", "photoPath", "scale", "videoPath"}));
        QCOMPARE(echoedRequest(thumb).value(QStringLiteral("scale")).toInt(), 3);
        QCOMPARE(echoedRequest(thumb).value(QStringLiteral("photoPath")).toString(), photo);

        const RepairResponse metadata = client_.extractMetadata(clienttest::requestFor(root), damaged_);
        QVERIFY(metadata.ok);
        QCOMPARE(echoedRequest(metadata).keys(), (QStringList{"config", "logPath", "method", "tempPath", "videoPath"}));

        const RepairResponse quick = client_.repair(repairRequest(root));
        QCOMPARE(echoedRequest(quick).keys(),
                 (QStringList{"config", "damagedPath", "logPath", "method", "outFilePath", "tempPath"}));
    }

    void blankFoldersTakeTheirDefaults()
    {
        const QString root = newRoot(QStringLiteral("echo"));
        RepairRequest request = repairRequest(root);
        // Values of spaces only, tabs only or empty all count as blank.
        request.configPath = QStringLiteral("  ");
        request.logPath.clear();
        request.tempPath = QStringLiteral("\t");
        request.outFilePath.clear();
        const RepairResponse response = client_.repair(request);
        QVERIFY2(response.ok, qPrintable(response.message));
        const QJsonObject sent = echoedRequest(response);
        const QDir program(ClientPaths::programFolder());
        // Blank config falls back to the root's config folder, logs and temp to Logs and Temp in
        // the program folder, and the output to <name>_repaired.avi next to the input, so
        // damaged.avi gives damaged_repaired.avi.
        QCOMPARE(sent.value(QStringLiteral("config")).toString(), QDir(root).filePath(QStringLiteral("config")));
        QCOMPARE(sent.value(QStringLiteral("logPath")).toString(), program.filePath(QStringLiteral("Logs")));
        QCOMPARE(sent.value(QStringLiteral("tempPath")).toString(), program.filePath(QStringLiteral("Temp")));
        QCOMPARE(sent.value(QStringLiteral("outFilePath")).toString(),
                 QDir(work_.path()).filePath(QStringLiteral("damaged_repaired.avi")));
    }

    void misbehavingService_data()
    {
        QTest::addColumn<QString>("script");
        QTest::addColumn<int>("timeoutSeconds");
        QTest::addColumn<QString>("message");
        QTest::addColumn<bool>("loggedAsError");
        QTest::newRow("dies mid-exchange") << "exit-after-request 3" << 900
                                           << "Fixwell stopped before response, exitCode=3, status=0." << true;
        QTest::newRow("crashes mid-exchange") << "crash-after-request" << 900
                                              << "Fixwell stopped before response, exitCode=9, status=1." << true;
        QTest::newRow("reply not JSON") << "reply this is not json" << 900 << "Invalid JSON response: %1" << false;
        QTest::newRow("reply not an object") << "reply [1,2]" << 900 << "Invalid JSON response: not a JSON object"
                                             << false;
        QTest::newRow("reply over the buffer") << "big-reply 300000" << 900 << "Invalid JSON response: %1" << false;
        QTest::newRow("reply over the deadline") << "silent" << 2 << "No response from Fixwell before timeout." << true;
        QTest::newRow("over the deadline, ignores SIGTERM")
            << "silent-stubborn" << 1 << "No response from Fixwell before timeout." << true;
        QTest::newRow("over the deadline with a child of its own")
            << "silent-with-child" << 1 << "No response from Fixwell before timeout." << true;
        // A deadline of zero still sends the request and ends in a time-out, inside the 20 s
        // budget.
        QTest::newRow("time-out of zero") << "silent" << 0 << "No response from Fixwell before timeout." << true;
        QTest::newRow("service reported failure") << "reply {\"err_code\":-1,\"function\":0}" << 900
                                                  << "Fixwell request failed, err_code=-1." << false;
    }

    void misbehavingService()
    {
        QFETCH(QString, script);
        QFETCH(int, timeoutSeconds);
        QFETCH(QString, message);
        QFETCH(bool, loggedAsError);
        const QString root = newRoot(script);
        const qsizetype mark = logMark();
        QElapsedTimer timer;
        timer.start();

        const RepairResponse response = client_.repair(repairRequest(root, timeoutSeconds));
        const qint64 elapsedMs = timer.elapsed();
        QVERIFY(!response.ok);
        // With %1, only the text before it is compared, for example "Invalid JSON response: " in
        // the JSON rows.
        if (message.contains(QStringLiteral("%1")))
            QVERIFY2(response.message.startsWith(message.left(message.indexOf(QStringLiteral("%1")))),
                     qPrintable(response.message));
        else
            QCOMPARE(response.message, message);
        QCOMPARE(response.errCode, -1);
        QVERIFY(!response.serviceDidNotStart);  // it started and had the request
        // A time-out must not come back before its deadline; the other failures have no lower
        // bound.
        QVERIFY2(elapsedMs >= timeoutSeconds * 1000 || !message.startsWith(QStringLiteral("No response")),
                 qPrintable(QString::number(elapsedMs)));
        // A short deadline, the bounded ending (3 s + 2 s) and a start that may
        // be slow on a busy machine; a service that stops is seen at once, far
        // from the 900 s of a repair's deadline.
        const int budgetSeconds = (timeoutSeconds < 900 ? timeoutSeconds : 0) + 20;
        // Worked numbers: a deadline of 2 gives a 22 s budget, 0 gives 20 s, and 900 also gives 20
        // s because the repair deadline is left out.
        QVERIFY2(elapsedMs < budgetSeconds * 1000, qPrintable(QString::number(elapsedMs)));
        const QString log = logSince(mark);
        // Stops and time-outs get the client error line; invalid replies and reported failures do
        // not, as loggedAsError says per row.
        const bool errorLine = log.contains(QStringLiteral("RepairClient fail, errCode=-1, message=") + response.message);
        QCOMPARE(errorLine, loggedAsError);
        // The send line records method 0 (quick repair) and the deadline exactly as given,
        // including 0.
        QVERIFY(log.contains(QStringLiteral("RepairClient::send begin, method=0, timeoutSeconds=%1").arg(timeoutSeconds)));
        QCOMPARE(clienttest::standinPids(root).size(), 1);
        verifyAllEnded(root);
    }

    // By these rows, err_code 0 succeeds for either function and a positive value only for
    // function 1; a missing, fractional or text err_code becomes -1 and fails.
    void successRule_data()
    {
        QTest::addColumn<QString>("reply");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<int>("errCode");
        QTest::addColumn<int>("function");
        QTest::newRow("zero") << "{\"err_code\":0,\"function\":0}" << true << 0 << 0;
        QTest::newRow("positive advanced result") << "{\"err_code\":5,\"function\":1}" << true << 5 << 1;
        QTest::newRow("positive quick result") << "{\"err_code\":5,\"function\":0}" << false << 5 << 0;
        QTest::newRow("negative advanced result") << "{\"err_code\":-1,\"function\":1}" << false << -1 << 1;
        QTest::newRow("no err_code") << "{\"function\":1}" << false << -1 << 1;
        QTest::newRow("err_code not integral") << "{\"err_code\":0.5,\"function\":0}" << false << -1 << 0;
        QTest::newRow("err_code a text") << "{\"err_code\":\"0\",\"function\":0}" << false << -1 << 0;
    }

    void successRule()
    {
        QFETCH(QString, reply);
        QFETCH(bool, ok);
        QFETCH(int, errCode);
        QFETCH(int, function);
        const QString root = newRoot(QStringLiteral("reply ") + reply);
        const RepairResponse response = client_.repair(repairRequest(root));
        QCOMPARE(response.ok, ok);
        QCOMPARE(response.errCode, errCode);
        QCOMPARE(response.function, function);
        QCOMPARE(response.raw, reply);
        QCOMPARE(response.message, ok ? QStringLiteral("Fixwell request finished successfully.")
                                      : QStringLiteral("Fixwell request failed, err_code=%1.").arg(errCode));
    }

    void chattyServiceIsNotStalledByItsOwnOutput()
    {
        // Far more than a pipe holds: an undrained channel would block the
        // service before its reply until the deadline.
        const QString root = newRoot(QStringLiteral("chatty 4000000"));
        // A 30 s deadline makes a stall show up as a failure long before 900 s.
        const RepairResponse response = client_.repair(repairRequest(root, 30));
        QVERIFY2(response.ok, qPrintable(response.message));
    }

    void requestLongerThanTheServiceTakesIsRefused()
    {
        const QString root = newRoot(QStringLiteral("echo"));
        // An output path deep enough to make the request text over 3072 bytes.
        QStringList parts;
        // 15 parts of 200 letters give 3000 characters and 14 slashes in the path alone; with the
        // work folder and the other members that passes 3072 bytes.
        for (int i = 0; i < 15; ++i)
            parts << QString(200, QLatin1Char('o'));
        RepairRequest request = repairRequest(root);
        request.outFilePath = QDir(work_.path()).filePath(parts.join(QLatin1Char('/')) + QStringLiteral(".avi"));
        const qsizetype mark = logMark();
        const RepairResponse response = client_.repair(request);
        QVERIFY(!response.ok);
        QCOMPARE(response.errCode, -1);
        QVERIFY2(response.message.startsWith(QStringLiteral("Request too long for Fixwell: ")) &&
                     response.message.endsWith(QStringLiteral("bytes, at most 3072 bytes can be sent.")),
                 qPrintable(response.message));
        QVERIFY(clienttest::standinPids(root).isEmpty());
        // The refusal is logged as an error.
        QVERIFY(logSince(mark).contains(QStringLiteral("[ERROR]")));

        // Somewhat shorter, it goes through whole.
        parts.resize(11);
        // 11 parts, about 2200 characters, fit, and the echoed outFilePath must match to the last
        // character.
        request.outFilePath = QDir(work_.path()).filePath(parts.join(QLatin1Char('/')) + QStringLiteral(".avi"));
        const RepairResponse echoed = client_.repair(request);
        QVERIFY2(echoed.ok, qPrintable(echoed.message));
        QCOMPARE(echoedRequest(echoed).value(QStringLiteral("outFilePath")).toString(), request.outFilePath);
    }

    void serviceThatNeverOpensItsPipes()
    {
        const QString root = newRoot(QStringLiteral("never-open"));
        const qsizetype mark = logMark();
        QElapsedTimer timer;
        timer.start();
        const RepairResponse response = client_.repair(repairRequest(root));
        const qint64 elapsedMs = timer.elapsed();
        QVERIFY(!response.ok);
        // The message names the return pipe, ClipsmithServer_return_ followed by this process's
        // pid and a number, and ends with the same code that errCode carries.
        QVERIFY2(QRegularExpression(QStringLiteral("^Failed to init/connect return pipe 'ClipsmithServer_return_%1_[0-9]+', code=1102$")
                                        .arg(QCoreApplication::applicationPid()))
                     .match(response.message)
                     .hasMatch(),
                 qPrintable(response.message));
        QCOMPARE(response.errCode, 1102);
        QVERIFY(response.serviceDidNotStart);
        // At least the 10 s pipe deadline has passed, yet well under 25 s.
        QVERIFY2(elapsedMs >= 10000 && elapsedMs < 25000, qPrintable(QString::number(elapsedMs)));
        const QString log = logSince(mark);
        // The pipe time-out is logged as a warning, and the failure line follows with code 1102.
        QVERIFY(log.contains(QStringLiteral("[WARN]")) && log.contains(QStringLiteral("initAndConnectPipe timeout/fail")));
        QVERIFY(log.contains(QStringLiteral("RepairClient fail, errCode=1102")));
        verifyAllEnded(root);
    }
};

QTEST_GUILESS_MAIN(FailurePathsTest)
#include "failure_paths_test.moc"
