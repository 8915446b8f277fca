// Helpers shared by the client core tests.
#include "client_test_support.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

#include "ClientPaths.h"
#include "QtLog.h"
#include "platform/module_path.h"

namespace clienttest {

namespace {

// Replaces whatever is at linkPath with a symbolic link to target after making the parent folders;
// no step reports failure.
void link(const QString& target, const QString& linkPath)
{
    QDir().mkpath(QFileInfo(linkPath).absolutePath());
    // QFile::link does not overwrite an existing entry, so the old file or link is removed first.
    QFile::remove(linkPath);
    QFile::link(target, linkPath);
}

}  // namespace

QString makeStandinRoot(const QString& root, const QString& script)
{
    const QDir folder(root);
    const QString stagedLib = QStringLiteral(VR_STAGE_SERVICE_ROOT "/lib/x64/");
    link(QStringLiteral(VR_STANDIN_SERVICE), folder.filePath(QStringLiteral("bin/x64/Fixwell")));
    for (const QString& library : {QStringLiteral("NVXCommunicationSDK.so"), QStringLiteral("NVXLogSDK.so")})
        link(stagedLib + library, folder.filePath(QStringLiteral("lib/x64/") + library));
    folder.mkpath(QStringLiteral("config"));
    writeFile(folder.filePath(QStringLiteral("config/ZKRepairConfig.dat")), "config");
    setScript(root, script);
    return QDir::cleanPath(folder.absolutePath());
}

void setScript(const QString& root, const QString& script)
{
    // The script is stored as one line that ends with a line feed.
    writeFile(QDir(root).filePath(QStringLiteral("standin.txt")), script.toUtf8() + "\n");
}

QList<qint64> standinPids(const QString& root)
{
    QFile file(QDir(root).filePath(QStringLiteral("standin-pids.txt")));
    QList<qint64> pids;
    if (!file.open(QIODevice::ReadOnly))
        return pids;
    for (const QByteArray& line : file.readAll().split('\n'))
        if (!line.trimmed().isEmpty())
            pids.append(line.trimmed().toLongLong());
    return pids;
}

RepairRequest requestFor(const QString& serviceRoot)
{
    // Starts from the client's own request template; a non-empty serviceRoot also moves configPath
    // to that root's config folder, as makeStandinRoot lays it out.
    RepairRequest request = ClientPaths::buildRepairRequest(QString());
    if (!serviceRoot.isEmpty()) {
        request.serviceRoot = serviceRoot;
        request.configPath = QDir(serviceRoot).filePath(QStringLiteral("config"));
    }
    return request;
}

QString logText()
{
    QString path = QtLog::logFilePath();
    // When QtLog names no file, the fallback is Clipdesk.log in the client log folder.
    if (path.isEmpty())
        path = QDir(ClientPaths::logDirectoryPath()).filePath(QStringLiteral("Clipdesk.log"));
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    return QString::fromUtf8(file.readAll());
}

qsizetype logMark()
{
    // A mark is the log's length in characters, so logSince is meaningful only while the log is
    // only appended to.
    return logText().size();
}

QString logSince(qsizetype mark)
{
    return logText().mid(mark);
}

bool processRunning(qint64 pid)
{
    // A missing /proc/<pid>/stat entry means the process is gone.
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return false;
    const QByteArray text = stat.readAll();
    // The state letter comes two characters after the last ')', which skips a command name that
    // itself holds parentheses; Z (zombie) and X (dead) count as not running.
    const qsizetype close = text.lastIndexOf(')');
    return close >= 0 && close + 2 < text.size() && text[close + 2] != 'Z' && text[close + 2] != 'X';
}

QStringList entriesUnder(const QString& folder)
{
    QStringList entries;
    // Hidden and system entries are included and subfolders are walked; sorting lets callers
    // compare whole lists.
    QDirIterator it(folder, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
        entries << QDir(folder).relativeFilePath(it.next());
    entries.sort();
    return entries;
}

QString writeFile(const QString& path, const QByteArray& bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    // A failed open is not reported; the path is returned either way.
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        file.write(bytes);
    return path;
}

}  // namespace clienttest
