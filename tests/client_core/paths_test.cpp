// Client folders, request defaults and the names of output and thumbnail files;
// the work root only where it is the user's own.
#include <sys/types.h>
#include <unistd.h>

#include <filesystem>

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include "ClientPaths.h"
#include "own_settings.h"
#include "RepairClient.h"
#include "RepairRequest.h"
#include "RepairResponse.h"

namespace fs = std::filesystem;

namespace {

// Lowercase 8-4-4-4-12 hex without braces: the form of the per-output folder names.
const QRegularExpression kUuid(QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$"));

// A user id that is not this test's: the folders it owns stand for another user's.
constexpr uid_t kOtherUser = 4242;

// Masks to the nine rwx bits, so a comparison with owner_all (0700) ignores setuid, setgid and
// sticky bits.
fs::perms permissionsOf(const QString& path)
{
    return fs::status(path.toStdString()).permissions() & fs::perms::all;
}

// "<temp>/korvana-<uid>": this user's own folder under the temporary folder.
QString ownTempFolder(const QString& temp)
{
    // Uses the effective user id, e.g. "<temp>/korvana-1000" for uid 1000.
    return QDir(temp).filePath(QStringLiteral("korvana-%1").arg(::geteuid()));
}

// A fresh temporary folder "tmp" as TMPDIR until it goes; PUBLIC is restored then too.
class ScratchTemp {
public:
    // Saves both variables before changing anything. The constructor body can use scratch_, since
    // members are built before it runs.
    ScratchTemp() : savedTmp_(qgetenv("TMPDIR")), savedPublic_(qgetenv("PUBLIC"))
    {
        QDir().mkpath(temp());
        qputenv("TMPDIR", temp().toUtf8());
    }
    // A null saved TMPDIR means it was unset, so it is unset again rather than set empty.
    ~ScratchTemp()
    {
        if (savedTmp_.isNull())
            qunsetenv("TMPDIR");
        else
            qputenv("TMPDIR", savedTmp_);
        qputenv("PUBLIC", savedPublic_);
    }
    // Every name lies inside the QTemporaryDir and goes with it.
    QString path(const QString& name) const { return QDir(scratch_.path()).filePath(name); }
    QString temp() const { return path(QStringLiteral("tmp")); }

private:
    QTemporaryDir scratch_;
    QByteArray savedTmp_;
    QByteArray savedPublic_;
};

}  // namespace

class PathsTest : public QObject {
    Q_OBJECT

private:
    // Lives as long as the test object. PUBLIC points here for the slots that do not use
    // ScratchTemp.
    QTemporaryDir work_;

private slots:
    void initTestCase()
    {
        QVERIFY(work_.isValid());
        // Keeps the work root of the later tests under this temporary folder and never in a real
        // shared one.
        qputenv("PUBLIC", work_.path().toUtf8());
    }

    // With no Fixwell folder beside the program, the service root is the uncleaned path four
    // levels up, ending in Fixwell/install. Once Fixwell exists beside the program, that folder
    // wins.
    void serviceRootBesideTheProgramOrFurtherUp()
    {
        const QDir program(ClientPaths::programFolder());
        QDir(program.filePath(QStringLiteral("Fixwell"))).removeRecursively();
        QCOMPARE(ClientPaths::serviceRootPath(), program.filePath(QStringLiteral("../../../../Fixwell/install")));

        QVERIFY(program.mkpath(QStringLiteral("Fixwell")));
        QCOMPARE(ClientPaths::serviceRootPath(), program.filePath(QStringLiteral("Fixwell")));
        QVERIFY(QDir::isAbsolutePath(ClientPaths::serviceRootPath()));
        QDir(program.filePath(QStringLiteral("Fixwell"))).removeRecursively();
    }

    void logFolderBesideTheProgram()
    {
        QCOMPARE(ClientPaths::logDirectoryPath(), QDir(ClientPaths::programFolder()).filePath(QStringLiteral("Logs")));
    }

    // A PUBLIC of only spaces counts as unset.
    void workRoot_data()
    {
        QTest::addColumn<QByteArray>("publicValue");
        QTest::addColumn<bool>("underPublic");
        QTest::newRow("PUBLIC set") << QByteArray("set") << true;
        QTest::newRow("PUBLIC unset") << QByteArray() << false;
        QTest::newRow("PUBLIC blank") << QByteArray("   ") << false;
    }

    void workRoot()
    {
        QFETCH(QByteArray, publicValue);
        QFETCH(bool, underPublic);
        // One scratch per row, so TMPDIR and PUBLIC are restored after each row.
        const ScratchTemp scratch;
        const QString temp = scratch.temp();
        const QString publicFolder = scratch.path(QStringLiteral("public folder"));
        QVERIFY(QDir().mkpath(publicFolder));
        if (publicValue.isNull())
            qunsetenv("PUBLIC");
        else
            qputenv("PUBLIC", publicValue == "set" ? publicFolder.toUtf8() : publicValue);

        // Without PUBLIC: the user's own folder in the temporary folder, never the shared one.
        const QString expected = underPublic ? QDir(publicFolder).filePath(QStringLiteral("Korvana/Reelfix"))
                                             : QDir(ownTempFolder(temp)).filePath(QStringLiteral("Korvana/Reelfix"));
        QCOMPARE(ClientPaths::workRootPath(), expected);
        // workRootPath only computes the path and creates nothing.
        QVERIFY(!QFileInfo::exists(expected));  // not created here
        // ensureDirectory makes the whole missing chain down to thumbs/source-thumbs.
        QVERIFY(ClientPaths::ensureDirectory(QDir(expected).filePath(QStringLiteral("thumbs/source-thumbs"))));
        // Each of these folders that exists must be 0700. Under PUBLIC the own temporary folder is
        // not made, so it is skipped.
        for (const QString& made : {ownTempFolder(temp), expected, QFileInfo(expected).absolutePath()})
            if (QFileInfo::exists(made))
                QCOMPARE(permissionsOf(made), fs::perms::owner_all);
        // The own temporary folder is made only when PUBLIC is unusable.
        QCOMPARE(QFileInfo::exists(ownTempFolder(temp)), !underPublic);
    }

    // Each case spoils one folder between the base and the work root.
    void workRootNotTheUsersOwnIsRefused_data()
    {
        QTest::addColumn<bool>("underPublic");
        // Relative to the base; an empty value spoils the base itself.
        QTest::addColumn<QString>("spoiled");  // below the base
        QTest::addColumn<QString>("how");
        QTest::newRow("Korvana another user's") << true << "Korvana" << "owner";
        QTest::newRow("Reelfix another user's") << true << "Korvana/Reelfix" << "owner";
        QTest::newRow("Korvana a link to an own folder") << true << "Korvana" << "link";
        QTest::newRow("Reelfix open to others") << true << "Korvana/Reelfix" << "open";
        QTest::newRow("own temporary folder another user's") << false << "" << "owner";
        QTest::newRow("own temporary folder a link") << false << "" << "link";
        QTest::newRow("own temporary folder open to others") << false << "" << "open";
        QTest::newRow("Korvana in the own temporary folder a link") << false << "Korvana" << "link";
    }

    void workRootNotTheUsersOwnIsRefused()
    {
        QFETCH(bool, underPublic);
        QFETCH(QString, spoiled);
        QFETCH(QString, how);
        const ScratchTemp scratch;
        const QString temp = scratch.temp();
        const QString base = underPublic ? scratch.path(QStringLiteral("public")) : ownTempFolder(temp);
        QVERIFY(QDir().mkpath(base));
        // The base is made 0700 so that only the spoiled folder differs from one the user owns.
        QVERIFY(QFile::setPermissions(base, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        if (underPublic)
            qputenv("PUBLIC", base.toUtf8());
        else
            qunsetenv("PUBLIC");

        // With an empty spoiled value, cleanPath drops the trailing slash and the target is the
        // base.
        const QString target = QDir::cleanPath(QDir(base).filePath(spoiled));
        // The link points at "elsewhere", which is 0700 and owned by this user. Even so, a link in
        // the chain must be refused.
        if (how == QStringLiteral("link")) {
            const QString elsewhere = scratch.path(QStringLiteral("elsewhere"));
            QVERIFY(QDir().mkpath(elsewhere));
            QVERIFY(QFile::setPermissions(elsewhere, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
            QVERIFY(QDir().mkpath(QFileInfo(target).absolutePath()));
            // When the target is the base, the folder made above is removed so the link can take
            // its place.
            QDir(target).removeRecursively();
            QVERIFY(QFile::link(elsewhere, target));
        } else {
            QVERIFY(QDir().mkpath(target));
            if (how == QStringLiteral("owner"))
                QCOMPARE(::chown(target.toUtf8().constData(), kOtherUser, kOtherUser), 0);
            else
                fs::permissions(target.toStdString(), fs::perms::all, fs::perm_options::replace);
        }

        const QString workRoot = ClientPaths::workRootPath();
        // The path is still reported; the refusal comes only when folders are made.
        QCOMPARE(workRoot, QDir(base).filePath(QStringLiteral("Korvana/Reelfix")));
        QVERIFY(!ClientPaths::ensureDirectory(workRoot));
        QVERIFY(!ClientPaths::ensureDirectory(QDir(workRoot).filePath(QStringLiteral("thumbs/source-thumbs"))));
        const QString output = ClientPaths::repairOutputPath(QStringLiteral("/videos/a.avi"));
        // repairOutputPath makes no folder under a refused root.
        QVERIFY(!QFileInfo::exists(QFileInfo(output).absolutePath()));

        // A service call says so before any service starts.
        const QString video = scratch.path(QStringLiteral("clip.mp4"));
        // An empty file, so the video exists and the failure can only come from the work folder.
        QFile(video).open(QIODevice::WriteOnly);
        const RepairResponse response =
            RepairClient().extractMetadata(ClientPaths::buildRepairRequest(QString()), video);
        QVERIFY(!response.ok);
        QCOMPARE(response.message, QStringLiteral("Failed to create temp directory: %1").arg(workRoot));
    }

    void repairOutputNames_data()
    {
        QTest::addColumn<QString>("damaged");
        QTest::addColumn<QString>("fallback");
        QTest::addColumn<QString>("suffix");
        QTest::newRow("lower case") << "/videos/a.avi" << "" << "avi";
        QTest::newRow("upper case kept") << "/videos/B.MOV" << "" << "MOV";
        QTest::newRow("no suffix") << "/videos/clip" << "" << "mp4";
        QTest::newRow("last dot counts") << "/videos/x.tar.mkv" << "" << "mkv";
        // An empty damaged path takes its suffix from the second argument. With both empty the
        // suffix is mp4.
        QTest::newRow("empty takes the window's file") << "" << "/videos/current.flv" << "flv";
        QTest::newRow("nothing at all") << "" << "" << "mp4";
    }

    void repairOutputNames()
    {
        QFETCH(QString, damaged);
        QFETCH(QString, fallback);
        QFETCH(QString, suffix);
        const QString output = ClientPaths::repairOutputPath(damaged, fallback);
        const QFileInfo info(output);
        // Folder and file share one uuid. "/videos/B.MOV" gives <root>/<uuid>/repair_<uuid>.MOV,
        // with the suffix's case kept.
        const QString uuid = info.dir().dirName();
        QVERIFY2(kUuid.match(uuid).hasMatch(), qPrintable(output));
        QCOMPARE(info.fileName(), QStringLiteral("repair_%1.%2").arg(uuid, suffix));
        QCOMPARE(info.dir().absolutePath(), QDir(ClientPaths::workRootPath()).filePath(uuid));
        // The folder is made at once with 0700; the file itself is not created.
        QVERIFY(info.dir().exists());
        QCOMPARE(permissionsOf(info.dir().absolutePath()), fs::perms::owner_all);
        QVERIFY(!info.exists());
    }

    void everyRepairOutputGetsItsOwnFolder()
    {
        const QString first = ClientPaths::repairOutputPath(QStringLiteral("/videos/same.avi"));
        const QString second = ClientPaths::repairOutputPath(QStringLiteral("/videos/same.avi"));
        // The same input gives a new folder each time.
        QVERIFY(QFileInfo(first).absolutePath() != QFileInfo(second).absolutePath());
    }

    void thumbnailNames()
    {
        const QString video = QStringLiteral("/videos/my clip é.mp4");
        const QString source = ClientPaths::thumbnailPath(video, false);
        const QString result = ClientPaths::thumbnailPath(video, true);
        const QString digest =
            QString::fromLatin1(QCryptographicHash::hash(video.toUtf8(), QCryptographicHash::Sha1).toHex());
        QCOMPARE(source, QDir(ClientPaths::workRootPath()).filePath(QStringLiteral("thumbs/source-thumbs/") + digest +
                                                                     QStringLiteral(".jpg")));
        QCOMPARE(result, QDir(ClientPaths::workRootPath()).filePath(QStringLiteral("thumbs/result-thumbs/") + digest +
                                                                     QStringLiteral(".jpg")));
        QCOMPARE(ClientPaths::thumbnailPath(video, false), source);
        QVERIFY(ClientPaths::thumbnailPath(QStringLiteral("/videos/MY CLIP é.mp4"), false) != source);
        // thumbnailPath makes no folder.
        QVERIFY(!QFileInfo::exists(QFileInfo(source).absolutePath()));
    }

    void namesUnderAGivenFolder()
    {
        // The window gives its own work folder; the names below it are the same.
        const QString folder = QDir(ClientPaths::workRootPath()).filePath(QStringLiteral("clients/own"));
        // The third argument replaces the work root. The empty second argument gives no fallback.
        const QString output = ClientPaths::repairOutputPath(QStringLiteral("/videos/a.avi"), QString(), folder);
        const QString uuid = QFileInfo(output).dir().dirName();
        QVERIFY2(kUuid.match(uuid).hasMatch(), qPrintable(output));
        QCOMPARE(output, QDir(folder).filePath(uuid + QStringLiteral("/repair_") + uuid + QStringLiteral(".avi")));
        QVERIFY(QFileInfo(output).dir().exists());
        const QString video = QStringLiteral("/videos/a.avi");
        QCOMPARE(ClientPaths::thumbnailPath(video, true, folder),
                 QDir(folder).filePath(QStringLiteral("thumbs/result-thumbs/") +
                                       QString::fromLatin1(QCryptographicHash::hash(video.toUtf8(),
                                                                                    QCryptographicHash::Sha1)
                                                               .toHex()) +
                                       QStringLiteral(".jpg")));
    }

    void requestTemplate()
    {
        const RepairRequest request = ClientPaths::buildRepairRequest(QStringLiteral("/videos/current.avi"));
        QCOMPARE(request.advanced, false);
        // Default timeout of 900 seconds and no advanced mode.
        QCOMPARE(request.timeoutSeconds, 900);
        QCOMPARE(request.serviceRoot, ClientPaths::serviceRootPath());
        QCOMPARE(request.damagedPath, QStringLiteral("/videos/current.avi"));
        QCOMPARE(request.logPath, ClientPaths::logDirectoryPath());
        QCOMPARE(request.tempPath, ClientPaths::workRootPath());
        // The config folder lies under the service root, so it moves with it.
        QCOMPARE(request.configPath, QDir(request.serviceRoot).filePath(QStringLiteral("config")));
        QVERIFY(request.samplePath.isEmpty());
        QVERIFY(request.outFilePath.isEmpty());
    }

    void recordsAreValues()
    {
        RepairRequest window = ClientPaths::buildRepairRequest(QStringLiteral("/videos/a.avi"));
        // Copies are independent: changing the window's request leaves the job's unchanged.
        const RepairRequest job = window;
        window.damagedPath = QStringLiteral("/videos/b.avi");
        window.timeoutSeconds = 5;
        QCOMPARE(job.damagedPath, QStringLiteral("/videos/a.avi"));
        QCOMPARE(job.timeoutSeconds, 900);

        const RepairResponse response;
        // A default response reads as a failure, with -1 as both error code and function.
        QCOMPARE(response.ok, false);
        QCOMPARE(response.errCode, -1);
        QCOMPARE(response.function, -1);
        QVERIFY(response.raw.isEmpty() && response.message.isEmpty() && response.data.isEmpty());
    }

    void foldersMadeByTheClientArePrivate()
    {
        const QString existing = QDir(work_.path()).filePath(QStringLiteral("shared"));
        QVERIFY(QDir().mkpath(existing));
        // An existing folder is made 0777 to show the client does not tighten folders it did not
        // create.
        fs::permissions(existing.toStdString(), fs::perms::all, fs::perm_options::replace);
        const QString made = QDir(existing).filePath(QStringLiteral("a/b"));
        QVERIFY(ClientPaths::ensureDirectory(made));
        QCOMPARE(permissionsOf(made), fs::perms::owner_all);
        QCOMPARE(permissionsOf(QDir(existing).filePath(QStringLiteral("a"))), fs::perms::owner_all);
        QCOMPARE(permissionsOf(existing), fs::perms::all);  // an existing folder is left as it is
        // Calling it again on an existing folder still succeeds.
        QVERIFY(ClientPaths::ensureDirectory(made));
        QVERIFY(!ClientPaths::ensureDirectory(QString()));
        const QString file = QDir(work_.path()).filePath(QStringLiteral("plain"));
        QFile(file).open(QIODevice::WriteOnly);
        // A path below a plain file cannot be made and returns false.
        QVERIFY(!ClientPaths::ensureDirectory(QDir(file).filePath(QStringLiteral("below"))));
    }
};

// Runs the slots under a core application, with no GUI.
QTEST_GUILESS_MAIN(PathsTest)
#include "paths_test.moc"
