// Client work folders under the work root: made and locked at start, removed
// at close, and swept by a later client once their client has ended.
#include "ClientWorkFolder.h"

#include <filesystem>
#include <system_error>

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QUuid>

#include "CallStop.h"
#include "ClientPaths.h"
#include "QtLog.h"
#include "platform/held_file_lock.h"

namespace {

namespace fs = std::filesystem;

const QString kLockSuffix = QStringLiteral(".lock");
// A closing client may remove an empty "clients" folder just as this one makes
// its lock file there: then it tries again.
constexpr int kCreateAttempts = 5;

fs::path toPath(const QString& path)
{
    return fs::path(path.toStdString());
}

// Only names that clients give: a UUID, with or without the lock suffix.
bool isClientName(const QString& name)
{
    static const QRegularExpression uuid(
        QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$"));
    return uuid.match(name).hasMatch();
}

// The folder and what it holds; links inside are removed, never followed.
bool removeTree(const QString& folder)
{
    std::error_code error;
    fs::remove_all(toPath(folder), error);
    if (error)
        QTLOG_WARN(QStringLiteral("client work folder not removed, folder=%1, error=%2")
                       .arg(folder, QString::fromStdString(error.message())));
    return !error;
}

}  // namespace

ClientWorkFolder::ClientWorkFolder(QString folder, std::unique_ptr<platform::HeldFileLock> lock)
    : folder_(std::move(folder)), lock_(std::move(lock))
{
}

QString ClientWorkFolder::clientsFolder(const QString& workRoot)
{
    return QDir(workRoot).filePath(QStringLiteral("clients"));
}

std::unique_ptr<ClientWorkFolder> ClientWorkFolder::create(const QString& workRoot)
{
    const QString clients = clientsFolder(workRoot);
    for (int attempt = 1; attempt <= kCreateAttempts; ++attempt) {
        if (!ClientPaths::ensureDirectory(clients))
            break;
        // The lock first: a folder is never there without the lock that says its client runs.
        const QString name = QUuid::createUuid().toString(QUuid::WithoutBraces);
        std::error_code error;
        auto lock = platform::HeldFileLock::CreateNew(toPath(QDir(clients).filePath(name + kLockSuffix)), error);
        if (!lock)
            continue;
        const QString folder = QDir(clients).filePath(name);
        if (!ClientPaths::ensureDirectory(folder)) {
            lock->RemoveFile(error);
            break;
        }
        QTLOG_INFO(QStringLiteral("client work folder ready, folder=%1").arg(folder));
        return std::unique_ptr<ClientWorkFolder>(new ClientWorkFolder(folder, std::move(lock)));
    }
    QTLOG_WARN(QStringLiteral("no client work folder under %1").arg(clients));
    return nullptr;
}

ClientWorkFolder::~ClientWorkFolder()
{
    removeTree(folder_);
    std::error_code error;
    lock_->RemoveFile(error);
    lock_.reset();
    // The last client to close leaves no empty "clients" folder; one that is
    // not empty stays.
    QDir().rmdir(QFileInfo(folder_).absolutePath());
    QTLOG_INFO(QStringLiteral("client work folder removed, folder=%1").arg(folder_));
}

int ClientWorkFolder::removeAbandoned(const QString& workRoot, const CallStop* stop)
{
    const QDir clients(clientsFolder(workRoot));
    int removed = 0;
    for (const QString& lockName : clients.entryList({QStringLiteral("*") + kLockSuffix}, QDir::Files)) {
        if (stop != nullptr && stop->stopped())
            break;
        const QString name = lockName.chopped(kLockSuffix.size());
        if (!isClientName(name))
            continue;
        std::error_code error;
        // Held: its client runs. Taken: its client has ended, and nobody else
        // can take it while this sweep removes what it left.
        auto lock = platform::HeldFileLock::TakeAbandoned(toPath(clients.filePath(lockName)), error);
        if (!lock)
            continue;
        if (removeTree(clients.filePath(name)) && lock->RemoveFile(error)) {
            QTLOG_INFO(QStringLiteral("removed what an ended client left, folder=%1").arg(clients.filePath(name)));
            ++removed;
        }
    }
    return removed;
}
