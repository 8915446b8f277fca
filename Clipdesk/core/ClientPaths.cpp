// Client folders and file names.
#include "ClientPaths.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QUuid>

#include "platform/module_path.h"
#include "platform/user_folders.h"

namespace ClientPaths {

namespace {

const QString kWorkFolder = QStringLiteral("Korvana/Reelfix");

}  // namespace

QString programFolder()
{
    return QString::fromStdString(platform::ExecutableFolder().string());
}

QString serviceRootPath()
{
    const QDir program(programFolder());
    if (QFileInfo(program.filePath(QStringLiteral("Fixwell"))).isDir())
        return QDir::toNativeSeparators(QFileInfo(program.filePath(QStringLiteral("Fixwell"))).absoluteFilePath());
    return QDir::toNativeSeparators(program.filePath(QStringLiteral("../../../../Fixwell/install")));
}

QString workRootPath()
{
    const QString publicFolder = QProcessEnvironment::systemEnvironment().value(QStringLiteral("PUBLIC"));
    if (!publicFolder.trimmed().isEmpty())
        return QDir(publicFolder).filePath(kWorkFolder);
    QString temp = QStandardPaths::writableLocation(QStandardPaths::TempLocation);
    if (temp.isEmpty())
        temp = QDir::tempPath();
    // Qt gives no temporary folder while $TMPDIR names a missing one; the work
    // root must stay absolute all the same.
    if (temp.isEmpty())
        temp = QString::fromStdString(platform::UserTempFolder().string());
    return QDir(temp).filePath(kWorkFolder);
}

QString logDirectoryPath()
{
    return QDir(programFolder()).filePath(QStringLiteral("Logs"));
}

QString thumbnailPath(const QString& videoPath, bool isRepairResult)
{
    const QByteArray digest =
        QCryptographicHash::hash(QDir::toNativeSeparators(videoPath).toUtf8(), QCryptographicHash::Sha1).toHex();
    const QString kind = isRepairResult ? QStringLiteral("result-thumbs") : QStringLiteral("source-thumbs");
    return QDir(workRootPath())
        .filePath(QStringLiteral("thumbs/%1/%2.jpg").arg(kind, QString::fromLatin1(digest)));
}

QString repairOutputPath(const QString& damagedPath, const QString& fallbackDamagedPath)
{
    QString suffix = QFileInfo(damagedPath.isEmpty() ? fallbackDamagedPath : damagedPath).suffix();
    if (suffix.isEmpty())
        suffix = QStringLiteral("mp4");
    const QString uuid = QUuid::createUuid().toString(QUuid::WithoutBraces);
    const QString folder = QDir(workRootPath()).filePath(uuid);
    ensureDirectory(folder);  // a failure surfaces in the repair call
    return QDir(folder).filePath(QStringLiteral("repair_%1.%2").arg(uuid, suffix));
}

RepairRequest buildRepairRequest(const QString& damagedFilePath)
{
    RepairRequest request;
    request.serviceRoot = serviceRootPath();
    request.damagedPath = damagedFilePath;
    request.logPath = logDirectoryPath();
    request.tempPath = workRootPath();
    request.configPath = QDir(request.serviceRoot).filePath(QStringLiteral("config"));
    return request;
}

bool ensureDirectory(const QString& folder)
{
    if (folder.isEmpty())
        return false;
    std::error_code error;
    const std::filesystem::path path = QFileInfo(folder).absoluteFilePath().toStdString();
    return platform::CreatePrivateFolders(path, error) && QFileInfo(folder).isDir();
}

}  // namespace ClientPaths
