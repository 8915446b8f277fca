// Real exchanges of every kind the client sends (quick and advanced repair,
// first-frame image, metadata) against the staged service, with outputs judged
// by decoding them, and awkward or missing inputs.
#include <QDir>
#include <QFileInfo>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QtTest>

#include "ClientPaths.h"
#include "RepairClient.h"
#include "client_test_support.h"
#include "media_fixtures.h"
#include "own_settings.h"

namespace fs = std::filesystem;
using namespace testsupport;

namespace {

fs::path toPath(const QString& path)
{
    // Paths travel through std::string as UTF-8 in both directions, which the non-ASCII rows below
    // rely on.
    return fs::path(path.toStdString());
}

QString toQString(const fs::path& path)
{
    return QString::fromStdString(path.string());
}

// A copy of an AVI clip whose header is zeroed through the start of its movi
// list: only a sample can say what the chunks hold.
QString headlessAvi(const QString& folder, const QString& name)
{
    // The zeroed range starts at byte 0 and takes in the four bytes of the "movi" tag; for
    // example, a tag at offset 2000 means bytes 0 to 2003 are cleared.
    const fs::path file = CopyClip(MakeClip(AviMpeg4Pcm()), toPath(folder), name.toStdString());
    const int64_t movi = FindBytes(file, "movi");
    ZeroRange(file, 0, static_cast<uint64_t>(movi) + 4);
    return toQString(file);
}

}  // namespace

class ExchangeTest : public QObject {
    Q_OBJECT

private:
    // Temporary folder for PUBLIC, the clip copies and the outputs.
    QTemporaryDir work_;
    // One client serves every test in turn.
    RepairClient client_;

private slots:
    void initTestCase()
    {
        QVERIFY(work_.isValid());
        qputenv("PUBLIC", work_.path().toUtf8());
        // Checks that the client resolves its service root to the staged one; canonical paths keep
        // links from causing a mismatch.
        QCOMPARE(QFileInfo(ClientPaths::serviceRootPath()).canonicalFilePath(),
                 QFileInfo(QStringLiteral(VR_STAGE_SERVICE_ROOT)).canonicalFilePath());
    }

    void quickRepairOfDamagedClipDecodes()
    {
        const fs::path damaged = CopyClip(MakeClip(AviMpeg4Pcm()), toPath(work_.path()), "damaged.avi");
        // Keeps the first 80% of the bytes, for example 100000 cut to 80000; multiplying before
        // dividing avoids losing precision in integer math.
        TruncateFile(damaged, fs::file_size(damaged) * 8 / 10);
        // Taken before the call so the comparison afterwards proves the damaged input was left
        // untouched.
        const std::string before = Fingerprint(damaged);
        RepairRequest request = clienttest::requestFor();
        request.damagedPath = toQString(damaged);
        // The output path is derived by the client from the damaged file's path.
        request.outFilePath = ClientPaths::repairOutputPath(request.damagedPath);

        const RepairResponse response = client_.repair(request);
        QVERIFY2(response.ok, qPrintable(response.message + " " + response.raw));
        QCOMPARE(response.errCode, 0);
        // A quick repair reports function 0, an advanced one 1 below.
        QCOMPARE(response.function, 0);
        QCOMPARE(response.message, QStringLiteral("Fixwell request finished successfully."));
        // toInt(-9) gives -9 when err_code is missing or not a number, so the check passes only
        // when the reply holds 0.
        QCOMPARE(response.data.value(QStringLiteral("err_code")).toInt(-9), 0);
        const fs::path out = toPath(request.outFilePath);
        // A stream copy keeps the frame that the cut tore, as the damaged file has it.
        QVERIFY2(DecodesNoWorseThan(out, damaged), DecodeErrors(out).c_str());
        QVERIFY(CountFrames(out).video > 10);
        QCOMPARE(Fingerprint(damaged), before);
        // The folder the client made for the output must be exactly owner read, write and search
        // once masked to the permission bits.
        QCOMPARE(fs::status(out.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
    }

    void advancedRepairWithSampleDecodes()
    {
        RepairRequest request = clienttest::requestFor();
        request.advanced = true;
        request.damagedPath = headlessAvi(work_.path(), QStringLiteral("headless.avi"));
        // The sample is an intact clip made the same way as the one the headless copy came from.
        request.samplePath = toQString(MakeClip(AviMpeg4Pcm()));
        request.outFilePath = ClientPaths::repairOutputPath(request.damagedPath);
        // Precondition: the headless copy must already fail strict decoding, or a clean output
        // would prove nothing.
        QVERIFY(!StrictDecodeErrors(toPath(request.damagedPath)).empty());

        const RepairResponse response = client_.repair(request);
        QVERIFY2(response.ok, qPrintable(response.message + " " + response.raw));
        QCOMPARE(response.function, 1);
        const fs::path out = toPath(request.outFilePath);
        // The output must decode strictly without errors, with more than 10 video frames and some
        // audio.
        QVERIFY2(StrictDecodeErrors(out).empty(), StrictDecodeErrors(out).c_str());
        const FrameCounts frames = CountFrames(out);
        QVERIFY(frames.video > 10);
        QVERIFY(frames.audio > 0);
    }

    void thumbnailLandsAsJpeg()
    {
        const QString video = toQString(MakeClip(Mp4H264Aac()));
        const QString photo = ClientPaths::thumbnailPath(video, false);
        const RepairResponse response = client_.extractFirstFrameScale(clienttest::requestFor(), video, photo, 2);
        QVERIFY2(response.ok, qPrintable(response.message + " " + response.raw));
        QCOMPARE(response.function, 101);
        const VideoSize size = ProbeVideoSize(toPath(photo));
        QCOMPARE(size.width, 80);
        QCOMPARE(size.height, 60);
        // A JPEG file starts with the byte 0xFF of its start marker, so the first byte confirms
        // the format.
        QCOMPARE(ReadAll(toPath(photo)).at(0), uint8_t{0xFF});
        QCOMPARE(fs::status(toPath(photo).parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
    }

    void metadataOfMp4FillsResponse()
    {
        const QString video = toQString(MakeClip(MovH264Aac()));
        const RepairResponse response = client_.extractMetadata(clienttest::requestFor(), video);
        QVERIFY2(response.ok, qPrintable(response.message + " " + response.raw));
        QCOMPARE(response.function, 107);
        const QJsonObject info = response.data.value(QStringLiteral("video_info")).toObject();
        QCOMPARE(info.value(QStringLiteral("width")).toInt(), 160);
        QCOMPARE(info.value(QStringLiteral("video_codec")).toString(), QStringLiteral("h264"));
        // raw is the reply text unchanged: compact, with err_code first and function next.
        QVERIFY(response.raw.startsWith(QStringLiteral("{\"err_code\":0,\"function\":107,")));
    }

    // Each row puts spaces, non-ASCII letters or quotes into both the folder name and the file
    // name.
    void awkwardPathsGoThroughUnchanged_data()
    {
        QTest::addColumn<QString>("folderName");
        QTest::addColumn<QString>("fileName");
        QTest::newRow("spaces") << QStringLiteral("my videos") << QStringLiteral("holiday clip 1.avi");
        QTest::newRow("non-ASCII letters") << QStringLiteral("Vidéos été") << QStringLiteral("Привет 日本.avi");
        QTest::newRow("quotes") << QStringLiteral("it's \"here\"") << QStringLiteral("say \"cheese\" 'now'.avi");
    }

    void awkwardPathsGoThroughUnchanged()
    {
        QFETCH(QString, folderName);
        QFETCH(QString, fileName);
        const QString folder = QDir(work_.path()).filePath(folderName);
        QVERIFY(QDir().mkpath(folder));
        const fs::path damaged = CopyClip(MakeClip(AviMpeg4Pcm()), toPath(folder), fileName.toStdString());
        const std::string before = Fingerprint(damaged);

        RepairRequest request = clienttest::requestFor();
        request.damagedPath = toQString(damaged);
        // The output name carries the same characters, so they are tested on the way out too.
        request.outFilePath = QDir(folder).filePath(QStringLiteral("out ") + fileName);
        const RepairResponse repaired = client_.repair(request);
        QVERIFY2(repaired.ok, qPrintable(repaired.message + " " + repaired.raw));
        QVERIFY(Decodes(toPath(request.outFilePath)));
        QCOMPARE(Fingerprint(damaged), before);

        const QString photo = QDir(folder).filePath(QStringLiteral("thumb ") + fileName + QStringLiteral(".jpg"));
        // The repaired output itself is the input of the thumbnail call.
        const RepairResponse thumb =
            client_.extractFirstFrameScale(clienttest::requestFor(), request.outFilePath, photo, 2);
        QVERIFY2(thumb.ok, qPrintable(thumb.message + " " + thumb.raw));
        QVERIFY(ProbeVideoSize(toPath(photo)).width > 0);
    }

    // call selects the client method that gets the missing or blank input; %1 in message stands
    // for the missing path.
    void missingInputsFailBeforeAnyService_data()
    {
        QTest::addColumn<QString>("call");
        QTest::addColumn<QString>("message");
        QTest::newRow("damaged file") << "repair" << "Damaged file not found: %1";
        QTest::newRow("sample file") << "advanced" << "Sample file not found: %1";
        QTest::newRow("metadata video") << "metadata" << "Video file not found: %1";
        QTest::newRow("thumbnail video") << "thumbnail" << "Video file not found: %1";
        QTest::newRow("thumbnail path") << "blank-photo" << "Thumbnail output path is empty.";
    }

    void missingInputsFailBeforeAnyService()
    {
        QFETCH(QString, call);
        QFETCH(QString, message);
        // The missing path holds quotes and a non-ASCII letter, so the message must carry it
        // exactly.
        const QString missing = QDir(work_.path()).filePath(QStringLiteral("no such \"file\" é.avi"));
        const QString existing = clienttest::writeFile(QDir(work_.path()).filePath(QStringLiteral("exists.avi")));
        RepairRequest request = clienttest::requestFor();
        // Only the advanced row gets an existing damaged file, so that its failure comes from the
        // missing sample alone.
        request.damagedPath = call == "advanced" ? existing : missing;
        request.samplePath = missing;
        request.advanced = call == "advanced";
        const qsizetype mark = clienttest::logMark();

        RepairResponse response;
        if (call == "repair" || call == "advanced")
            response = client_.repair(request);
        else if (call == "metadata")
            response = client_.extractMetadata(request, missing);
        else if (call == "thumbnail")
            response = client_.extractFirstFrameScale(request, missing, missing + ".jpg", 2);
        else
            response = client_.extractFirstFrameScale(request, existing, QStringLiteral("  "), 2);

        QVERIFY(!response.ok);
        QCOMPARE(response.errCode, -1);
        QCOMPARE(response.function, -1);
        // Rows without %1 compare the message as it stands.
        const QString expected = message.contains(QStringLiteral("%1")) ? message.arg(missing) : message;
        QCOMPARE(response.message, expected);
        const QString log = clienttest::logSince(mark);
        QVERIFY2(log.contains(QStringLiteral("[ERROR]")) &&
                     log.contains(QStringLiteral("RepairClient fail, errCode=-1, message=") + expected),
                 qPrintable(log));
        // No service start is logged for any row, so these checks come before the start.
        QVERIFY(!log.contains(QStringLiteral("Starting Fixwell")));
    }

    void unreadableInputGetsTheServicesFailure()
    {
        // A folder where a video should be: the service cannot read it.
        const QString folder = QDir(work_.path()).filePath(QStringLiteral("a folder.avi"));
        QVERIFY(QDir().mkpath(folder));
        RepairRequest request = clienttest::requestFor();
        request.damagedPath = folder;
        // The output path is derived from the folder as for any damaged file.
        request.outFilePath = ClientPaths::repairOutputPath(folder);
        const RepairResponse response = client_.repair(request);
        QVERIFY(!response.ok);
        // Whatever code the engine gives is passed on and repeated in the message.
        QVERIFY(response.errCode != 0);
        QCOMPARE(response.function, 0);
        QCOMPARE(response.message, QStringLiteral("Fixwell request failed, err_code=%1.").arg(response.errCode));
        // The folder given as input still exists afterwards.
        QVERIFY(QFileInfo(folder).isDir());
    }
};

QTEST_GUILESS_MAIN(ExchangeTest)
#include "exchange_test.moc"
