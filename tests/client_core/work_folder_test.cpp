// The client's own work folder: made private under the work root with its lock,
// removed whole when its client closes, and swept by a later client only once
// nobody holds its lock; nothing else in the work root is ever touched.
#include <filesystem>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QUuid>
#include <QtTest>

#include "CallStop.h"
#include "ClientPaths.h"
#include "ClientWorkFolder.h"
#include "client_test_support.h"
#include "own_settings.h"

namespace fs = std::filesystem;

namespace {

// What a client leaves when it is killed at work: its folder with a repaired
// copy and a thumbnail, and its lock file, which nobody holds any more.
QString endedClientsFolder(const QString& workRoot)
{
    const QString name = QUuid::createUuid().toString(QUuid::WithoutBraces);
    const QDir clients(ClientWorkFolder::clientsFolder(workRoot));
    clienttest::writeFile(clients.filePath(name + QStringLiteral(".lock")), QByteArray());
    clienttest::writeFile(clients.filePath(name + QStringLiteral("/") + name + QStringLiteral("/repair_x.mp4")));
    clienttest::writeFile(clients.filePath(name + QStringLiteral("/thumbs/source-thumbs/a.jpg")));
    return clients.filePath(name);
}

}  // namespace

class WorkFolderTest : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<QTemporaryDir> base;  // $PUBLIC

    QString workRoot() const { return ClientPaths::workRootPath(); }

private slots:
    void init()
    {
        base = std::make_unique<QTemporaryDir>();
        qputenv("PUBLIC", base->path().toUtf8());
    }

    void folderLivesAsLongAsItsClient()
    {
        auto first = ClientWorkFolder::create(workRoot());
        auto second = ClientWorkFolder::create(workRoot());
        QVERIFY(first && second);
        QVERIFY(first->path() != second->path());
        const QString clients = ClientWorkFolder::clientsFolder(workRoot());
        QCOMPARE(QFileInfo(first->path()).absolutePath(), clients);
        QCOMPARE(fs::status(first->path().toStdString()).permissions() & fs::perms::all, fs::perms::owner_all);
        QVERIFY(QFileInfo::exists(first->path() + QStringLiteral(".lock")));

        // What the client made, and a link to a file of the user's that must survive.
        const QString usersFile = clienttest::writeFile(QDir(base->path()).filePath(QStringLiteral("mine.mp4")));
        clienttest::writeFile(QDir(first->path()).filePath(QStringLiteral("uuid/repair_uuid.mp4")));
        clienttest::writeFile(QDir(first->path()).filePath(QStringLiteral("clip_preview_30s.mp4")));
        QVERIFY(QFile::link(usersFile, QDir(first->path()).filePath(QStringLiteral("link.mp4"))));
        QVERIFY(QDir(first->path()).mkpath(QStringLiteral("empty")));
        const QString firstPath = first->path();
        first.reset();
        QVERIFY(!QFileInfo::exists(firstPath));
        QVERIFY(!QFileInfo::exists(firstPath + QStringLiteral(".lock")));
        QVERIFY(QFileInfo::exists(usersFile));
        QVERIFY(QFileInfo(second->path()).isDir());

        // The last one leaves no empty "clients" folder behind; the work root stays.
        second.reset();
        QVERIFY(!QFileInfo::exists(clients));
        QVERIFY(QFileInfo(workRoot()).isDir());
    }

    void sweepTakesOnlyWhatEndedClientsLeft()
    {
        auto running = ClientWorkFolder::create(workRoot());
        QVERIFY(running);
        clienttest::writeFile(QDir(running->path()).filePath(QStringLiteral("repair.mp4")));
        const QString ended = endedClientsFolder(workRoot());
        // Not a client's: the service's scratch and outputs, other names, a folder without a lock.
        const QDir root(workRoot());
        const QDir clients(ClientWorkFolder::clientsFolder(workRoot()));
        const QString orphan = clients.filePath(QUuid::createUuid().toString(QUuid::WithoutBraces));
        const QStringList foreign{
            clienttest::writeFile(root.filePath(QStringLiteral("Scratch/4242-video.dat"))),
            clienttest::writeFile(root.filePath(QStringLiteral("Scratch/4242-987654/video.dat"))),
            clienttest::writeFile(root.filePath(QStringLiteral("RepairedVideo/4242-987654/video.avi"))),
            clienttest::writeFile(root.filePath(QStringLiteral("thumbs/source-thumbs/old.jpg"))),
            clienttest::writeFile(clients.filePath(QStringLiteral("notes.txt"))),
            clienttest::writeFile(clients.filePath(QStringLiteral("other.lock"))),
            clienttest::writeFile(QDir(orphan).filePath(QStringLiteral("kept.mp4"))),
        };
        const QStringList runningBefore = clienttest::entriesUnder(running->path());

        QCOMPARE(ClientWorkFolder::removeAbandoned(workRoot()), 1);
        QVERIFY(!QFileInfo::exists(ended));
        QVERIFY(!QFileInfo::exists(ended + QStringLiteral(".lock")));
        QCOMPARE(clienttest::entriesUnder(running->path()), runningBefore);
        QVERIFY(QFileInfo::exists(running->path() + QStringLiteral(".lock")));
        for (const QString& file : foreign)
            QVERIFY2(QFileInfo::exists(file), qPrintable(file));
        QCOMPARE(ClientWorkFolder::removeAbandoned(workRoot()), 0);
    }

    void sweepStopsWhenItsClientCloses()
    {
        const QString ended = endedClientsFolder(workRoot());
        CallStop stop;
        stop.stop();
        QCOMPARE(ClientWorkFolder::removeAbandoned(workRoot(), &stop), 0);
        QVERIFY(QFileInfo(ended).isDir());
    }

    void unusableWorkRootGivesNoFolder()
    {
        QVERIFY(QDir().mkpath(QFileInfo(workRoot()).absolutePath()));
        clienttest::writeFile(workRoot());  // a file where the folder should be
        QVERIFY(ClientWorkFolder::create(workRoot()) == nullptr);
        QCOMPARE(ClientWorkFolder::removeAbandoned(workRoot()), 0);
    }
};

QTEST_GUILESS_MAIN(WorkFolderTest)
#include "work_folder_test.moc"
