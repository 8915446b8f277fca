// The client log: each line is formatted by its caller, then appended whole
// under one process-wide mutex, so lines of different threads never mix. The
// mutex is held for the append alone: twenty workers logging at once must
// not keep the GUI thread waiting.
#include "QtLog.h"

#include <mutex>

#include <QDateTime>
#include <QDir>
#include <QFile>

#include "ClientPaths.h"
#include "platform/processes.h"

namespace QtLog {

namespace {

std::mutex& logMutex()
{
    static std::mutex mutex;
    return mutex;
}

QString& storedPath()
{
    static QString path;
    return path;
}

// Caller holds the mutex. A folder that cannot be made only means lost lines.
void setUpPath()
{
    const QString folder = ClientPaths::logDirectoryPath();
    ClientPaths::ensureDirectory(folder);
    storedPath() = QDir(folder).filePath(QStringLiteral("Clipdesk.log"));
}

}  // namespace

void init()
{
    QString path;
    {
        std::lock_guard<std::mutex> lock(logMutex());
        setUpPath();
        path = storedPath();
    }
    QTLOG_INFO(QStringLiteral("Qt log initialized, file=%1").arg(path));
}

void write(const QString& level, const QString& function, int line, const QString& message)
{
    // Lines of different threads are in the order of their appends; their
    // times were taken just before.
    const QByteArray text = QStringLiteral("%1 [%2] [tid=%3] %4:%5 - %6\n")
                                .arg(QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd hh:mm:ss.zzz")),
                                     level, QString::number(platform::CurrentThreadId()), function,
                                     QString::number(line), message)
                                .toUtf8();
    QString path;
    {
        std::lock_guard<std::mutex> lock(logMutex());
        if (storedPath().isEmpty())
            setUpPath();
        path = storedPath();
    }
    // Unbuffered and in append mode: the line goes to the end of the file in
    // one write, whatever other processes appended meanwhile.
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text | QIODevice::Unbuffered))
        return;
    std::lock_guard<std::mutex> lock(logMutex());
    file.write(text);
}

QString levelName(QtMsgType type)
{
    switch (type) {
    case QtDebugMsg:
        return QStringLiteral("DEBUG");
    case QtWarningMsg:
        return QStringLiteral("WARN");
    case QtCriticalMsg:
        return QStringLiteral("ERROR");
    case QtFatalMsg:
        return QStringLiteral("FATAL");
    default:
        return QStringLiteral("INFO");
    }
}

void messageHandler(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    const QString function =
        context.function != nullptr ? QString::fromUtf8(context.function) : QStringLiteral("QtMessage");
    write(levelName(type), function, context.line, message);
}

QString logFilePath()
{
    std::lock_guard<std::mutex> lock(logMutex());
    return storedPath();
}

}  // namespace QtLog
