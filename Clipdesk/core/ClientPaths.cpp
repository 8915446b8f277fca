// Client folders and file names.
#include "ClientPaths.h"

#include <filesystem>

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QProcessEnvironment>
#include <QUuid>

#include "platform/module_path.h"
#include "platform/user_folders.h"

namespace ClientPaths {

namespace {

// workRootPath joins this under its base, and ensureDirectory spots paths inside the work root by
// comparing with that same joined path.
const QString kWorkFolder = QStringLiteral("Korvana/Reelfix");

bool isBlank(const QString& text)
{
    // Text of spaces only counts as blank, so a PUBLIC of "  " or a request folder of spaces is
    // replaced just as an empty one would be.
    return text.trimmed().isEmpty();
}

// $PUBLIC when set and not blank; empty otherwise.
QString publicFolder()
{
    const QString value = QProcessEnvironment::systemEnvironment().value(QStringLiteral("PUBLIC"));
    return isBlank(value) ? QString() : value;
}

std::filesystem::path toPath(const QString& path)
{
    return std::filesystem::path(path.toStdString());
}

// The folder with its missing parents below the work root's base, each checked
// to be the user's own. The base is $PUBLIC, or the user's own temporary folder
// (made and checked here too).
bool createInsideWorkRoot(const QString& folder)
{
    std::error_code error;
    QString base = publicFolder();
    if (base.isEmpty()) {
        // OwnTempFolder makes and checks the user's own folder; an empty path means it could not,
        // and then nothing is created.
        const std::filesystem::path ownTemp = platform::OwnTempFolder(error);
        if (ownTemp.empty())
            return false;
        base = QString::fromStdString(ownTemp.string());
    }
    // The base is made absolute and cleaned so relativeFilePath gives the part below it: for base
    // /srv/pub and folder /srv/pub/Korvana/Reelfix/clients, below is Korvana/Reelfix/clients,
    // which CreateOwnFolder makes and checks one level at a time under the base.
    const QString baseFolder = QDir::cleanPath(QFileInfo(base).absoluteFilePath());
    const QString below = QDir(baseFolder).relativeFilePath(folder);
    return !platform::CreateOwnFolder(toPath(baseFolder), toPath(below), error).empty();
}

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
    // The shared temporary folder itself is never used: another user could
    // make "Korvana" there first, or read the user's videos in it.
    const QString base = publicFolder();
    if (!base.isEmpty())
        return QDir(base).filePath(kWorkFolder);
    return QDir(QString::fromStdString(platform::OwnTempFolderPath().string())).filePath(kWorkFolder);
}

QString logDirectoryPath()
{
    return QDir(programFolder()).filePath(QStringLiteral("Logs"));
}

QString thumbnailPath(const QString& videoPath, bool isRepairResult, const QString& folder)
{
    // Separators are made native before hashing, so on a platform whose separator is not '/' both
    // spellings of one path give one digest; the hex SHA-1 is always 40 characters.
    const QByteArray digest =
        QCryptographicHash::hash(QDir::toNativeSeparators(videoPath).toUtf8(), QCryptographicHash::Sha1).toHex();
    const QString kind = isRepairResult ? QStringLiteral("result-thumbs") : QStringLiteral("source-thumbs");
    return QDir(folder.isEmpty() ? workRootPath() : folder)
        .filePath(QStringLiteral("thumbs/%1/%2.jpg").arg(kind, QString::fromLatin1(digest)));
}

QString repairOutputPath(const QString& damagedPath, const QString& fallbackDamagedPath, const QString& folder)
{
    // For "clip.MOV" the suffix is "MOV", for "clip.tar.gz" only "gz"; a name without a dot gives
    // an empty suffix, which becomes mp4 below.
    QString suffix = QFileInfo(damagedPath.isEmpty() ? fallbackDamagedPath : damagedPath).suffix();
    if (suffix.isEmpty())
        suffix = QStringLiteral("mp4");
    // One UUID names both the folder and the file, so two repairs of the same video get different
    // output paths.
    const QString uuid = QUuid::createUuid().toString(QUuid::WithoutBraces);
    const QString outputFolder = QDir(folder.isEmpty() ? workRootPath() : folder).filePath(uuid);
    ensureDirectory(outputFolder);  // a failure surfaces in the repair call
    return QDir(outputFolder).filePath(QStringLiteral("repair_%1.%2").arg(uuid, suffix));
}

RepairRequest buildRepairRequest(const QString& damagedFilePath)
{
    RepairRequest request;
    request.damagedPath = damagedFilePath;
    request.tempPath = workRootPath();
    fillRequestDefaults(request);
    return request;
}

void fillRequestDefaults(RepairRequest& request)
{
    // serviceRoot is filled first because the default configPath is built from it.
    if (isBlank(request.serviceRoot))
        request.serviceRoot = serviceRootPath();
    if (isBlank(request.configPath))
        request.configPath = QDir(request.serviceRoot).filePath(QStringLiteral("config"));
    if (isBlank(request.logPath))
        request.logPath = logDirectoryPath();
    if (isBlank(request.tempPath))
        request.tempPath = QDir(programFolder()).filePath(QStringLiteral("Temp"));
}

bool ensureDirectory(const QString& folder)
{
    if (folder.isEmpty())
        return false;
    const QString absolute = QDir::cleanPath(QFileInfo(folder).absoluteFilePath());
    const QString workRoot = QDir::cleanPath(QFileInfo(workRootPath()).absoluteFilePath());
    // The '/' after the root keeps a sibling such as ".../Reelfix2" from counting as inside. Paths
    // inside get the ownership checks; any other folder is made private by CreatePrivateFolders
    // and must then exist as a directory.
    if (absolute == workRoot || absolute.startsWith(workRoot + QLatin1Char('/')))
        return createInsideWorkRoot(absolute);
    std::error_code error;
    return platform::CreatePrivateFolders(toPath(absolute), error) && QFileInfo(absolute).isDir();
}

}  // namespace ClientPaths
