// Client folders, request defaults and the names of output and thumbnail files.
#include <filesystem>

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include "ClientPaths.h"
#include "RepairRequest.h"
#include "RepairResponse.h"

namespace fs = std::filesystem;

namespace {

const QRegularExpression kUuid(QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$"));

fs::perms permissionsOf(const QString& path)
{
    return fs::status(path.toStdString()).permissions() & fs::perms::all;
}

}  // namespace

class PathsTest : public QObject {
    Q_OBJECT

private:
    QTemporaryDir work_;

private slots:
    void initTestCase()
    {
        QVERIFY(work_.isValid());
        qputenv("PUBLIC", work_.path().toUtf8());
    }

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

    void workRoot_data()
    {
        QTest::addColumn<QByteArray>("publicValue");
        QTest::addColumn<bool>("underPublic");
        QTest::addColumn<bool>("tempExists");
        QTest::newRow("PUBLIC set") << QByteArray("set") << true << true;
        QTest::newRow("PUBLIC unset") << QByteArray() << false << true;
        QTest::newRow("PUBLIC blank") << QByteArray("   ") << false << true;
        QTest::newRow("temporary folder missing") << QByteArray() << false << false;
    }

    void workRoot()
    {
        QFETCH(QByteArray, publicValue);
        QFETCH(bool, underPublic);
        QFETCH(bool, tempExists);
        const QByteArray savedTmp = qgetenv("TMPDIR");
        const auto restore = qScopeGuard([&] {
            qputenv("TMPDIR", savedTmp);
            qputenv("PUBLIC", work_.path().toUtf8());
        });
        const QString temp = QDir(work_.path()).filePath(tempExists ? QStringLiteral("tmp") : QStringLiteral("gone"));
        if (tempExists)
            QVERIFY(QDir().mkpath(temp));
        qputenv("TMPDIR", temp.toUtf8());
        const QString publicFolder = QDir(work_.path()).filePath(QStringLiteral("public folder"));
        if (publicValue.isNull())
            qunsetenv("PUBLIC");
        else
            qputenv("PUBLIC", publicValue == "set" ? publicFolder.toUtf8() : publicValue);

        const QString expected =
            QDir(underPublic ? publicFolder : temp).filePath(QStringLiteral("Korvana/Reelfix"));
        QCOMPARE(ClientPaths::workRootPath(), expected);
        QVERIFY(!QFileInfo::exists(expected));  // not created here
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
        const QString uuid = info.dir().dirName();
        QVERIFY2(kUuid.match(uuid).hasMatch(), qPrintable(output));
        QCOMPARE(info.fileName(), QStringLiteral("repair_%1.%2").arg(uuid, suffix));
        QCOMPARE(info.dir().absolutePath(), QDir(ClientPaths::workRootPath()).filePath(uuid));
        QVERIFY(info.dir().exists());
        QCOMPARE(permissionsOf(info.dir().absolutePath()), fs::perms::owner_all);
        QVERIFY(!info.exists());
    }

    void everyRepairOutputGetsItsOwnFolder()
    {
        const QString first = ClientPaths::repairOutputPath(QStringLiteral("/videos/same.avi"));
        const QString second = ClientPaths::repairOutputPath(QStringLiteral("/videos/same.avi"));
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
        QVERIFY(!QFileInfo::exists(QFileInfo(source).absolutePath()));
    }

    void requestTemplate()
    {
        const RepairRequest request = ClientPaths::buildRepairRequest(QStringLiteral("/videos/current.avi"));
        QCOMPARE(request.advanced, false);
        QCOMPARE(request.timeoutSeconds, 900);
        QCOMPARE(request.serviceRoot, ClientPaths::serviceRootPath());
        QCOMPARE(request.damagedPath, QStringLiteral("/videos/current.avi"));
        QCOMPARE(request.logPath, ClientPaths::logDirectoryPath());
        QCOMPARE(request.tempPath, ClientPaths::workRootPath());
        QCOMPARE(request.configPath, QDir(request.serviceRoot).filePath(QStringLiteral("config")));
        QVERIFY(request.samplePath.isEmpty());
        QVERIFY(request.outFilePath.isEmpty());
    }

    void recordsAreValues()
    {
        RepairRequest window = ClientPaths::buildRepairRequest(QStringLiteral("/videos/a.avi"));
        const RepairRequest job = window;
        window.damagedPath = QStringLiteral("/videos/b.avi");
        window.timeoutSeconds = 5;
        QCOMPARE(job.damagedPath, QStringLiteral("/videos/a.avi"));
        QCOMPARE(job.timeoutSeconds, 900);

        const RepairResponse response;
        QCOMPARE(response.ok, false);
        QCOMPARE(response.errCode, -1);
        QCOMPARE(response.function, -1);
        QVERIFY(response.raw.isEmpty() && response.message.isEmpty() && response.data.isEmpty());
    }

    void foldersMadeByTheClientArePrivate()
    {
        const QString existing = QDir(work_.path()).filePath(QStringLiteral("shared"));
        QVERIFY(QDir().mkpath(existing));
        fs::permissions(existing.toStdString(), fs::perms::all, fs::perm_options::replace);
        const QString made = QDir(existing).filePath(QStringLiteral("a/b"));
        QVERIFY(ClientPaths::ensureDirectory(made));
        QCOMPARE(permissionsOf(made), fs::perms::owner_all);
        QCOMPARE(permissionsOf(QDir(existing).filePath(QStringLiteral("a"))), fs::perms::owner_all);
        QCOMPARE(permissionsOf(existing), fs::perms::all);  // an existing folder is left as it is
        QVERIFY(ClientPaths::ensureDirectory(made));
        QVERIFY(!ClientPaths::ensureDirectory(QString()));
        const QString file = QDir(work_.path()).filePath(QStringLiteral("plain"));
        QFile(file).open(QIODevice::WriteOnly);
        QVERIFY(!ClientPaths::ensureDirectory(QDir(file).filePath(QStringLiteral("below"))));
    }
};

QTEST_GUILESS_MAIN(PathsTest)
#include "paths_test.moc"
