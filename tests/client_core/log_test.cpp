// The client log: where it lands, its line format, Qt's messages, lines of
// several threads, and a file that cannot be written.
#include <thread>
#include <vector>

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QtTest>

#include "ClientPaths.h"
#include "QtLog.h"
#include "own_settings.h"
#include "platform/processes.h"

namespace {

// Capture groups, in order: 1 local timestamp with milliseconds, 2 level word, 3 thread id, 4
// function signature or "QtMessage", 5 source line, 6 message text. Group 4 is greedy, so it stops
// at the last ":<digits> - " in the line.
const QRegularExpression kLine(QStringLiteral(
    R"(^(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}) \[(DEBUG|INFO|WARN|ERROR|FATAL)\] \[tid=(\d+)\] (.+):(\d+) - (.*)$)"));

// Builds the expected path on its own from the log folder, so the test can compare it with what
// QtLog reports.
QString logFile()
{
    return QDir(ClientPaths::logDirectoryPath()).filePath(QStringLiteral("Clipdesk.log"));
}

// Rereads the whole file on every call and returns an empty list when it cannot be opened.
// SkipEmptyParts drops the piece after the trailing newline, so the count is exactly the written
// lines.
QStringList logLines()
{
    QFile file(logFile());
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

}  // namespace

class LogTest : public QObject {
    Q_OBJECT

private slots:
    // Slots run in the order they are declared, and later tests rely on earlier ones (a line
    // before init, then init). Removing the folder makes the first line create it.
    void initTestCase()
    {
        // A clean program folder: no log folder yet, nothing logged yet.
        QDir(ClientPaths::logDirectoryPath()).removeRecursively();
        // Until something is logged, QtLog reports no file at all.
        QVERIFY(QtLog::logFilePath().isEmpty());
    }

    // The first line opens the log lazily at programFolder/Logs/Clipdesk.log, without init being
    // called.
    void lineBeforeInitCreatesTheLogFolder()
    {
        QTLOG_INFO(QStringLiteral("before init"));
        QCOMPARE(QtLog::logFilePath(), logFile());
        QCOMPARE(logFile(), QDir(ClientPaths::programFolder()).filePath(QStringLiteral("Logs/Clipdesk.log")));
        // The message follows the " - " separator.
        QVERIFY(logLines().last().endsWith(QStringLiteral(" - before init")));
    }

    // init logs its own line naming the file. Group 4 holds the full signature, return type
    // included, not just the name.
    void initSaysWhereTheLogIs()
    {
        QtLog::init();
        const auto match = kLine.match(logLines().last());
        QVERIFY(match.hasMatch());
        QCOMPARE(match.captured(2), QStringLiteral("INFO"));
        QCOMPARE(match.captured(4), QStringLiteral("void QtLog::init()"));
        QCOMPARE(match.captured(6), QStringLiteral("Qt log initialized, file=%1").arg(logFile()));
    }

    void lineFormat()
    {
        // __LINE__ + 1 is the line of the QTLOG_WARN call, so group 5 must be the caller's line,
        // not one inside the logger.
        const int line = __LINE__ + 1;
        // Non-ASCII text, " - " and ": " inside the message check that it is written unchanged and
        // does not shift the earlier captures.
        QTLOG_WARN(QStringLiteral("text with ünïcödé and - dashes: kept"));
        const QString written = logLines().last();
        const auto match = kLine.match(written);
        QVERIFY2(match.hasMatch(), qPrintable(written));
        // The stamp is read back in the yyyy-MM-dd hh:mm:ss.zzz local format and must lie within
        // 60 seconds of now.
        QVERIFY(qAbs(QDateTime::fromString(match.captured(1), QStringLiteral("yyyy-MM-dd hh:mm:ss.zzz"))
                         .msecsTo(QDateTime::currentDateTime())) < 60000);
        QCOMPARE(match.captured(2), QStringLiteral("WARN"));
        // The thread id written is the calling thread's platform id.
        QCOMPARE(match.captured(3), QString::number(platform::CurrentThreadId()));
        QCOMPARE(match.captured(4), QStringLiteral("void LogTest::lineFormat()"));
        QCOMPARE(match.captured(5).toInt(), line);
        QCOMPARE(match.captured(6), QStringLiteral("text with ünïcödé and - dashes: kept"));
    }

    void levelNames_data()
    {
        QTest::addColumn<int>("type");
        QTest::addColumn<QString>("word");
        // Qt's critical maps to ERROR and warning to WARN, not to Qt's own names.
        QTest::newRow("debug") << int(QtDebugMsg) << "DEBUG";
        QTest::newRow("warning") << int(QtWarningMsg) << "WARN";
        QTest::newRow("critical") << int(QtCriticalMsg) << "ERROR";
        QTest::newRow("fatal") << int(QtFatalMsg) << "FATAL";
        QTest::newRow("info") << int(QtInfoMsg) << "INFO";
    }

    void levelNames()
    {
        QFETCH(int, type);
        QFETCH(QString, word);
        QCOMPARE(QtLog::levelName(static_cast<QtMsgType>(type)), word);
    }

    void qtMessagesAreRouted()
    {
        // QtLog's handler is installed only for this test, and the previous one is put back before
        // any QVERIFY can return early.
        const QtMessageHandler previous = qInstallMessageHandler(QtLog::messageHandler);
        QMessageLogger(nullptr, 0, nullptr).warning("warning without a context");
        const QString noContext = logLines().last();
        qCritical("critical from a test");
        // Each line is read right after its message, since last() would otherwise show the later
        // one.
        const QString withContext = logLines().last();
        qInstallMessageHandler(previous);

        auto match = kLine.match(noContext);
        QVERIFY2(match.hasMatch(), qPrintable(noContext));
        QCOMPARE(match.captured(2), QStringLiteral("WARN"));
        QCOMPARE(match.captured(4), QStringLiteral("QtMessage"));
        QCOMPARE(match.captured(5), QStringLiteral("0"));
        QCOMPARE(match.captured(6), QStringLiteral("warning without a context"));
        match = kLine.match(withContext);
        QVERIFY2(match.hasMatch(), qPrintable(withContext));
        QCOMPARE(match.captured(2), QStringLiteral("ERROR"));
        QCOMPARE(match.captured(6), QStringLiteral("critical from a test"));
    }

    // 8 threads each write 150 lines carrying a 300-character payload, so that writes which are
    // not whole would show as cut or merged lines.
    void threadsWriteWholeLines()
    {
        const int before = logLines().size();
        constexpr int kThreads = 8;
        constexpr int kLines = 150;
        const QString payload(300, QLatin1Char('z'));
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&, t] {
                for (int i = 0; i < kLines; ++i)
                    QTLOG_INFO(QStringLiteral("thread %1 line %2 %3").arg(t).arg(i).arg(payload));
            });
        for (auto& thread : threads)
            thread.join();
        const QStringList lines = logLines().mid(before);
        // Exactly 1200 new lines means none were lost and none were split.
        QCOMPARE(lines.size(), kThreads * kLines);
        // Every line whole; each thread's lines in its own order and time order. (Lines
        // are stamped before they wait for their turn, so across threads the times of
        // neighbouring lines may step back by the length of a wait.)
        QHash<QString, int> nextLine;
        // Timestamps compare as strings: the fixed-width, zero-padded format orders them like
        // times. The empty default for a thread's first line sorts before any stamp.
        QHash<QString, QString> lastTime;
        for (const QString& line : lines) {
            const auto match = kLine.match(line);
            QVERIFY2(match.hasMatch() && match.captured(6).endsWith(payload), qPrintable(line.left(120)));
            const QString tid = match.captured(3);
            const QStringList words = match.captured(6).split(QLatin1Char(' '));
            QCOMPARE(words.value(3).toInt(), nextLine.value(tid));
            nextLine[tid] += 1;
            QVERIFY(lastTime.value(tid) <= match.captured(1));
            lastTime[tid] = match.captured(1);
        }
        // Eight distinct ids: each thread wrote under its own id.
        QCOMPARE(nextLine.size(), kThreads);
    }

    // Replaces the log file with a folder of the same name so it cannot be opened for writing.
    void unwritableFileLosesLinesQuietly()
    {
        const int before = logLines().size();
        // The renamed file keeps the earlier lines so it can be put back afterwards.
        QVERIFY(QFile::rename(logFile(), logFile() + QStringLiteral(".kept")));
        QVERIFY(QDir().mkpath(logFile()));  // a folder where the file should be
        QTLOG_ERROR(QStringLiteral("this line is lost"));
        QVERIFY(QDir(logFile()).removeRecursively());
        QVERIFY(QFile::rename(logFile() + QStringLiteral(".kept"), logFile()));
        QTLOG_INFO(QStringLiteral("logging resumes"));
        const QStringList lines = logLines();
        // Exactly one line more than before: the lost line never appears, even after the file
        // returns.
        QCOMPARE(lines.size(), before + 1);
        QVERIFY(lines.last().endsWith(QStringLiteral(" - logging resumes")));
    }
};

// Runs the slots under a core application, with no GUI.
QTEST_GUILESS_MAIN(LogTest)
#include "log_test.moc"
