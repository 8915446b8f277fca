// The part of the work root that one running client owns: the folder
// "clients/<uuid>" with the lock file "clients/<uuid>.lock" beside it, which
// the client holds while it runs. The client keeps everything it makes for the
// user there (repaired copies, preview cuts, thumbnails); the rest of the work
// root is the service's. Closing the client removes its folder; a client that
// ended without closing (killed, crashed) leaves it to the next client's
// start, which removes the folders whose lock nobody holds any more.
#pragma once

#include <QString>
#include <memory>

class CallStop;

namespace platform {
class HeldFileLock;
}

class ClientWorkFolder {
public:
    // Makes the client's folder under the work root, private to the user, and
    // takes its lock. Null when the work root cannot be used.
    static std::unique_ptr<ClientWorkFolder> create(const QString& workRoot);
    // Removes the folder with what it holds, then its lock file.
    ~ClientWorkFolder();
    ClientWorkFolder(const ClientWorkFolder&) = delete;
    ClientWorkFolder& operator=(const ClientWorkFolder&) = delete;

    QString path() const { return folder_; }

    // "<work root>/clients": where the clients' folders and lock files lie.
    static QString clientsFolder(const QString& workRoot);
    // Removes the folders of clients that no longer run, and their lock files;
    // nothing else. Stops between folders once stop is set. Returns how many went.
    static int removeAbandoned(const QString& workRoot, const CallStop* stop = nullptr);

private:
    ClientWorkFolder(QString folder, std::unique_ptr<platform::HeldFileLock> lock);

    QString folder_;
    std::unique_ptr<platform::HeldFileLock> lock_;
};
