// The user's whole journey through the real window against the real staged
// service: adding damaged clips made by ffmpeg, thumbnails and metadata, quick
// and advanced repair, the comparison dialog, preview and save. The window's
// file chooser is scripted, its own dialogs are answered from a timer, and
// what it opens is recorded.
#include <QDesktopServices>
#include <QGridLayout>
#include <QMimeData>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>
#include <algorithm>
#include <filesystem>

#include <signal.h>

#include "BlockingWork.h"
#include "client_test_support.h"
#include "ClientPaths.h"
#include "ServiceProcesses.h"
#include "display_helpers.h"
#include "media_fixtures.h"
#include "own_settings.h"
#include "platform/owned_folder.h"
#include "widgets.h"
#include "window_driver.h"

using namespace clipdesk;
using namespace uitest;
namespace fs = std::filesystem;
namespace ts = testsupport;

namespace {

const QList<BlockingWork::Kind> kLongWork{BlockingWork::Kind::DecodeImage, BlockingWork::Kind::ScaleImage,
                                          BlockingWork::Kind::ReadReply, BlockingWork::Kind::LookAtFiles};

const QString kVideoFilter =
    "Video files (*.mp4 *.mov *.avi *.mkv *.mpg *.wmv *.3gp *.rsv *.mts *.ts *.dat *.flv *.m4v *.webm *.m2ts *.swf "
    "*.mpeg *.mxf *.rmvb *.insv *.3g2 *.rm *.klv *.aep);;All files (*.*)";
const QRegularExpression kUuid("^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$");

// Long enough for a repair through the service in the sanitizer build under load.
constexpr int kRunTimeoutMs = 240000;

// A request that never reached its service: the service did not start, or did
// not open its pipes within the client's 10 s. A sanitizer-built service on a
// busy machine can take that long to load; the client then shows no picture,
// the size-and-format line, or "The repair service did not start; try again".
const QRegularExpression kMissedTheService("RepairClient fail, .*message=Failed to (init/connect|start) ");
// How long a scenario goes on asking again, as a user would, while its
// requests miss the service: twenty sanitizer-built services that start
// together on a machine loaded eight times over may take a dozen rounds.
constexpr qint64 kAskAgainMs = 360000;

fs::path toPath(const QString& path) { return fs::path(path.toStdString()); }
QString toQString(const fs::path& path) { return QString::fromStdString(path.string()); }

// A copy of a clip with its last part cut off, as a recording that stopped early.
QString truncatedClip(const ts::ClipSpec& spec, const QString& folder, const QString& name, double keep) {
    const fs::path copy = ts::CopyClip(ts::MakeClip(spec), toPath(folder), name.toStdString());
    ts::TruncateFile(copy, static_cast<uint64_t>(fs::file_size(copy) * keep));
    return toQString(copy);
}

// An AVI whose header and the head of its movi list are zeroed: ffmpeg cannot read it.
QString headlessAvi(const QString& folder, const QString& name) {
    const fs::path copy = ts::CopyClip(ts::MakeClip(ts::AviMpeg4Pcm()), toPath(folder), name.toStdString());
    const int64_t movi = ts::FindBytes(copy, "movi");
    ts::ZeroRange(copy, 0, static_cast<uint64_t>(movi + 4));
    return toQString(copy);
}

// The same recording as MovH264Aac's at a far lower bit rate.
ts::ClipSpec lowBitrateMp4() {
    ts::ClipSpec spec = ts::Mp4H264Aac();
    spec.name = "mp4-h264-aac-crf45";
    spec.outputArgs.insert(spec.outputArgs.end(), {"-crf", "45"});
    return spec;
}

// A repair of a clip that was cut may keep the frame the cut tore, as a
// stream copy does: given the damaged clip, its own errors are allowed.
bool decodesWithFrames(const QString& file, int minimumFrames, const QString& damaged = {}) {
    const bool clean = damaged.isEmpty() ? ts::Decodes(toPath(file)) : ts::DecodesNoWorseThan(toPath(file), toPath(damaged));
    return clean && ts::CountFrames(toPath(file)).video >= minimumFrames;
}

// Cells of the comparison grid, row by row.
QList<QStringList> comparisonCells(QDialog* dialog, QList<bool>* differs = nullptr) {
    auto* grid = dialog->findChild<QGridLayout*>();
    QList<QStringList> rows;
    for (int row = 0; row < grid->rowCount(); ++row) {
        QStringList cells;
        for (int column = 0; column < grid->columnCount(); ++column) {
            auto* label = qobject_cast<QLabel*>(grid->itemAtPosition(row, column)->widget());
            cells << label->text();
            if (differs && row > 0 && column == 2) *differs << label->property("differs").toBool();
        }
        rows << cells;
    }
    return rows;
}

// The client log, which every client program started from this folder appends to.
QString clientLogFile() { return QDir(ClientPaths::logDirectoryPath()).filePath("Clipdesk.log"); }

qint64 clientLogSize() { return QFileInfo(clientLogFile()).size(); }

// The lines of the client log from offset on that this program wrote: its GUI
// thread's, and those of every thread that named one of its request ids
// ("<pid>_<n>") or one of the given folders. The calling function is left out,
// and so are the failed attempts of a pipe open that is retried every 100 ms.
QStringList ownLogLines(qint64 offset, const QStringList& folders) {
    QFile file(clientLogFile());
    if (!file.open(QIODevice::ReadOnly) || !file.seek(offset)) return {};
    const QStringList lines = QString::fromUtf8(file.readAll()).split('\n', Qt::SkipEmptyParts);
    const QRegularExpression threadId("\\[tid=(\\d+)\\]");
    const QString pid = QString::number(QCoreApplication::applicationPid());
    const QRegularExpression requestId(QString("\\b%1_\\d+\\b").arg(pid));
    QSet<QString> threads{pid};
    for (const QString& line : lines) {
        const bool ours = requestId.match(line).hasMatch() ||
                          std::any_of(folders.begin(), folders.end(), [&](const QString& f) { return line.contains(f); });
        if (ours) threads.insert(threadId.match(line).captured(1));
    }
    const QRegularExpression function("^(\\S+ \\S+ \\[\\w+\\] \\[tid=\\d+\\]) .*?:\\d+ - ");
    const QRegularExpression retriedOpen("init_communication_sdk returned [1-9]");
    QStringList own;
    for (const QString& line : lines)
        if (threads.contains(threadId.match(line).captured(1)) && !retriedOpen.match(line).hasMatch())
            own << QString(line).replace(function, "\\1 ");
    return own;
}

}  // namespace

class WorkflowTest : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<QTemporaryDir> work;   // the client's work root
    std::unique_ptr<QTemporaryDir> media;  // the user's videos
    std::unique_ptr<MainWindow> window;
    std::unique_ptr<MainWindowTester> tester;
    std::shared_ptr<ScriptedFileChooser::Script> chooser;
    OpenedUrls opened;
    qint64 logStart = 0;  // the client log's size when the scenario began
    QElapsedTimer scenarioClock;
    QString clientFolder;  // where the window keeps what it makes

    QString workRoot() const { return QDir(work->path()).filePath("Korvana/Reelfix"); }

    // The repair output folders in the client's work folder, one per item that was begun.
    int outputFolderCount() const {
        int count = 0;
        for (const QString& name : QDir(window->clientFolderPath()).entryList(QDir::Dirs | QDir::NoDotAndDotDot))
            if (kUuid.match(name).hasMatch()) ++count;
        return count;
    }

    // What lies in the work root once the folders that ended services left in
    // the repair library's "Scratch" and "RepairedVideo" are swept, as the next
    // repair's start sweeps them: nothing but those two folders may be left.
    QStringList leftovers() const {
        for (const char* libraryFolder : {"Scratch", "RepairedVideo"})
            platform::RemoveFoldersOfEndedProcesses(toPath(workRoot()) / libraryFolder);
        QStringList left = clienttest::entriesUnder(workRoot());
        left.removeAll("Scratch");
        left.removeAll("RepairedVideo");
        return left;
    }

    // A failed scenario says what the window showed and what the client logged.
    void reportWhatWasSeen() {
        auto list = [](const QStringList& items) { return "[" + items.join(" | ") + "]"; };
        qInfo().noquote() << "page" << tester->page() << "files" << list(tester->damagedFiles());
        qInfo().noquote() << "metadata loading" << tester->metadataLoading() << "summary" << tester->metadataSummary();
        qInfo().noquote() << "pending thumbnails" << tester->pendingThumbnails() << "repair running"
                          << tester->repairRunning() << "statuses" << list(tester->repairStatuses()) << "outputs"
                          << list(tester->resultOutputs());
        for (const bool results : {false, true})
            for (const QStringList& row : tester->rowTexts(results))
                qInfo().noquote() << (results ? "result row" : "file card") << list(row);
        qInfo().noquote() << "client log of this program:";
        const QStringList lines = ownLogLines(logStart, {work->path(), media->path()});
        for (const QString& line : lines.mid(std::max<qsizetype>(0, lines.size() - 80))) qInfo().noquote() << line;
    }

    // True when a request of this program since the log offset never reached its service.
    bool aRequestMissedItsService(qint64 offset) const {
        const QStringList lines = ownLogLines(offset, {work->path(), media->path()});
        return std::any_of(lines.begin(), lines.end(),
                           [](const QString& line) { return kMissedTheService.match(line).hasMatch(); });
    }

    // Waits until what was asked of the service since the log offset `asked`
    // has answered. A request that never reached its service (it did not start,
    // or did not open its pipes within the client's 10 s: sanitizer-built
    // services starting together on a busy machine) is asked again by
    // askAgain, as a user would try again, until every request has had an
    // answer of a service or two minutes have passed.
    void untilTheServiceAnswers(qint64 asked, const std::function<void()>& askAgain) {
        for (int attempt = 1;; ++attempt) {
            waitForIdle();
            if (QTest::currentTestFailed() || !aRequestMissedItsService(asked) || scenarioClock.elapsed() > kAskAgainMs)
                return;
            qInfo("attempt %d: a request missed its service; it is asked again", attempt);
            asked = clientLogSize();
            askAgain();
            if (QTest::currentTestFailed()) return;
        }
    }

    void waitForIdle() {
        QTRY_VERIFY_WITH_TIMEOUT(!tester->metadataLoading() && tester->pendingThumbnails() == 0 &&
                                     !tester->repairRunning(),
                                 kRunTimeoutMs);
    }

    // Presses a button that leads to the sample dialog, gives it the sample,
    // and presses Repair in the comparison that follows; returns once the
    // advanced run has begun.
    void repairWithTheSample(QPushButton* button, const QString& sample) {
        DialogAnswerer answers;
        answers.then(windowDialog("SampleDialog", [sample](QDialog* dialog) {
            dialog->findChild<QLineEdit*>()->setText(sample);
            buttonWithText(dialog, "OK")->click();
        }));
        answers.then(windowDialog("ComparisonDialog", [](QDialog* dialog) { buttonWithText(dialog, "Repair")->click(); }));
        button->click();
        QTRY_VERIFY_WITH_TIMEOUT(answers.done(), kRunTimeoutMs);
    }

    void addThroughDialog(const QStringList& files, const QString& button) {
        chooser->then(files);
        buttonWithText(tester->currentPage(), button)->click();
        QVERIFY(chooser->answers.empty());
        const ScriptedFileChooser::Request asked = chooser->requests.last();
        QCOMPARE(asked.kind, QString("files"));
        QCOMPARE(asked.caption, QString("Select Videos to Repair"));
        QCOMPARE(asked.filter, kVideoFilter);
    }

    // Repair with the Repair button; returns when the run has ended.
    void runQuickRepair() {
        QVERIFY(tester->repairButton()->isEnabled());
        tester->repairButton()->click();
        QCOMPARE(tester->page(), 2);
        QVERIFY(tester->repairRunning());
        QVERIFY(!tester->repairButton()->isEnabled());
        waitForIdle();
    }

private slots:
    void init() {
        work = std::make_unique<QTemporaryDir>();
        media = std::make_unique<QTemporaryDir>();
        qputenv("PUBLIC", work->path().toUtf8());
        logStart = clientLogSize();
        scenarioClock.start();
        opened.urls.clear();
        QDesktopServices::setUrlHandler("file", &opened, "open");
        window = std::make_unique<MainWindow>();
        chooser = scriptFileChooser(*window);
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
        tester = std::make_unique<MainWindowTester>(*window);
        clientFolder = window->clientFolderPath();
        QCOMPARE(QFileInfo(clientFolder).absolutePath(), QDir(workRoot()).filePath("clients"));
    }

    void cleanup() {
        if (QTest::currentTestFailed() && tester) reportWhatWasSeen();
        window->close();
        QCOMPARE(window->runningJobCount(), 0);
        tester.reset();
        window.reset();
        QDesktopServices::unsetUrlHandler("file");
        // What the client made in the work root (repaired copies, previews,
        // thumbnails, folders) went when it closed.
        QVERIFY2(!QFileInfo::exists(clientFolder), qPrintable(clientFolder));
        // What its services made went with them, or lies in folders of theirs
        // that the next repair sweeps; a service that a killed client started
        // ends by itself once it sees the client gone.
        QTRY_VERIFY2_WITH_TIMEOUT(leftovers().isEmpty(), qPrintable(leftovers().join(' ')), kRunTimeoutMs);
        // Thumbnails and results reached the GUI thread finished: it decoded,
        // scaled, read and looked at nothing of them itself.
        for (const BlockingWork::Kind kind : kLongWork)
            QVERIFY2(BlockingWork::onGuiThread(kind) == 0, qPrintable(QString::number(int(kind))));
    }

    void addedClipsShowThumbnailsAndMetadata() {
        const QStringList clips{truncatedClip(ts::AviMpeg4Pcm(), media->path(), "holiday.avi", 0.8),
                                truncatedClip(ts::MkvH264Aac(), media->path(), "party.mkv", 0.7),
                                truncatedClip(ts::TsMpeg2(), media->path(), "camera.ts", 0.7)};
        const qint64 asked = clientLogSize();
        addThroughDialog(clips, "+ Add");
        QCOMPARE(tester->page(), 1);
        QCOMPARE(tester->damagedFiles(), clips);
        QCOMPARE(tester->rowTexts(false)[0][1], QString("Analyzing..."));
        QVERIFY(!tester->repairButton()->isEnabled());  // until the metadata arrives
        saveScreen(window.get(), "flow-1-analyzing");
        untilTheServiceAnswers(asked, [&] { tester->addFiles(clips, true); });

        QCOMPARE(tester->filesTitle()->text(), QString("Videos to Repair (3)"));
        QCOMPARE(tester->sourceThumbnails().size(), 3);
        for (const QString& clip : clips) {
            const QString image = tester->sourceThumbnails().value(clip);
            QVERIFY2(ts::ProbeVideoSize(toPath(image)).width > 0, qPrintable(image));
        }
        // The service reads metadata of MP4-like files only: the AVI card shows its size and format.
        const auto cards = tester->rowTexts(false);
        QCOMPARE(cards.size(), 3);
        QCOMPARE(cards[0][1], QString("%1    .avi    No audio").arg(formatFileSize(QFileInfo(clips[0]).size())));
        QCOMPARE(cards[2], (QStringList{"camera.ts", QString("%1    .ts    No audio")
                                                         .arg(formatFileSize(QFileInfo(clips[2]).size()))}));
        QVERIFY(tester->repairButton()->isEnabled());
        saveScreen(window.get(), "flow-1-cards");

        // More files added on the file-list page join the list; the current video stays first.
        const QString mov = truncatedClip(ts::MovH264Aac(), media->path(), "phone.mov", 1.0);
        addThroughDialog({mov, clips[1]}, "+ Add Videos");
        QCOMPARE(tester->damagedFiles(), clips + QStringList{mov});
        QCOMPARE(tester->damagedFilePath(), clips[0]);
    }

    void metadataLineOfAnMp4LikeVideo() {
        const QString mov = truncatedClip(ts::MovH264Aac(), media->path(), "phone.mov", 1.0);
        const auto add = [&] { tester->addFiles({mov}, true); };
        const qint64 asked = clientLogSize();
        add();
        untilTheServiceAnswers(asked, add);
        const QString summary = tester->metadataSummary();
        QVERIFY2(summary.startsWith(formatFileSize(QFileInfo(mov).size()) + "    25.000 fps    160x120    No audio    Bitrate: "),
                 qPrintable(summary));
        QCOMPARE(tester->rowTexts(false)[0][1], summary);
        saveScreen(window.get(), "flow-2-metadata");
    }

    void quickRepairSavesAllWithoutOverwriting() {
        const QStringList clips{truncatedClip(ts::AviMpeg4Pcm(), media->path(), "holiday.avi", 0.8),
                                truncatedClip(ts::MkvH264Aac(), media->path(), "party.mkv", 0.7),
                                truncatedClip(ts::TsMpeg2(), media->path(), "camera.ts", 0.7)};
        tester->addFiles(clips, true);
        waitForIdle();
        const qint64 asked = clientLogSize();
        tester->repairButton()->click();
        QCOMPARE(tester->repairQueue(), clips);
        tester->startRepair(false);  // a second start while one runs is ignored
        QCOMPARE(tester->repairStatuses().size(), 3);
        QTRY_VERIFY_WITH_TIMEOUT(tester->repairStatuses().contains("Repairing"), kRunTimeoutMs);
        saveScreen(window.get(), "flow-3-repairing");
        untilTheServiceAnswers(asked, [&] { tester->repairButton()->click(); });

        for (const QString& status : tester->repairStatuses())
            QCOMPARE(status, QString("Repair succeeded, 1 output file(s)"));
        QCOMPARE(tester->resultCount()->text(), QString("All Videos       3/3"));
        QCOMPARE(tester->saveButton()->text(), QString("Save (3)"));
        QCOMPARE(tester->saveAllButton()->text(), QString("Save All (3)"));
        QCOMPARE(tester->footerStatus()->text(), QString("Generated 3 output file(s)"));
        QCOMPARE(tester->resultSources(), clips);
        const QStringList outputs = tester->resultOutputs();
        for (int i = 0; i < outputs.size(); ++i)
            QVERIFY2(decodesWithFrames(outputs[i], 10, clips.value(i)), qPrintable(outputs[i]));
        const auto rows = tester->rowTexts(true);
        QCOMPARE(rows[1], (QStringList{"party.mkv", "Repair succeeded, 1 output file(s)", "[Preview]"}));
        QTRY_COMPARE_WITH_TIMEOUT(tester->resultThumbnails().size(), 3, kRunTimeoutMs);
        waitForIdle();
        saveScreen(window.get(), "flow-3-results");

        // Save all: an existing file of the same name is kept; the copy gets a free name.
        QTemporaryDir target;
        const QString existing = target.filePath("holiday_1_repaired.avi");
        {
            QFile file(existing);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("keep me");
        }
        DialogAnswerer answers;
        chooser->then({target.path()});
        answers.then(okBox("Save Complete"));
        tester->saveAllButton()->click();
        QVERIFY(answers.done());
        QCOMPARE(chooser->requests.last().kind, QString("folder"));
        QCOMPARE(chooser->requests.last().caption, QString("Select Save Folder"));
        QCOMPARE(chooser->requests.last().start, media->path());  // the current damaged video's folder
        QCOMPARE(answers.seen, QStringList{QString("Save Complete|Saved 3 file(s) to:\n%1").arg(target.path())});
        QFile kept(existing);
        QVERIFY(kept.open(QIODevice::ReadOnly));
        QCOMPARE(kept.readAll(), QByteArray("keep me"));
        const QStringList saved{"holiday_1_repaired (2).avi", "party_2_repaired.mkv", "camera_3_repaired.ts"};
        for (int i = 0; i < saved.size(); ++i)
            QVERIFY2(decodesWithFrames(target.filePath(saved[i]), 10, clips[i]), qPrintable(saved[i]));
        QCOMPARE(opened.urls.last(), QUrl::fromLocalFile(target.path()));
    }

    void advancedRepairOfAnAviWithASample() {
        const QString damaged = headlessAvi(media->path(), "headless.avi");
        const QString sample = truncatedClip(ts::AviMpeg4Pcm(), media->path(), "sample.avi", 1.0);
        tester->addFiles({damaged}, true);
        waitForIdle();
        tester->advancedCheck()->setChecked(true);
        QList<QStringList> cells;
        QList<bool> differs;
        const auto repairWithTheSample = [&] {
            DialogAnswerer answers;
            answers.then(windowDialog("SampleDialog", [sample](QDialog* dialog) {
                saveScreen(dialog, "flow-4-sample-dialog");
                auto* edit = dialog->findChild<QLineEdit*>();
                edit->clear();
                buttonWithText(dialog, "OK")->click();  // empty: the dialog stays open
                QVERIFY(dialog->isVisible());
                edit->setText("  " + sample + "  ");
                buttonWithText(dialog, "OK")->click();
            }));
            answers.then(windowDialog("ComparisonDialog", [&](QDialog* dialog) {
                differs.clear();
                cells = comparisonCells(dialog, &differs);
                saveScreen(dialog, "flow-4-comparison");
                buttonWithText(dialog, "Repair")->click();
            }));
            tester->repairButton()->click();
            QTRY_VERIFY_WITH_TIMEOUT(answers.done(), kRunTimeoutMs);
        };
        const qint64 asked = clientLogSize();
        repairWithTheSample();
        untilTheServiceAnswers(asked, repairWithTheSample);
        QCOMPARE(tester->sampleFilePath(), sample);
        QCOMPARE(cells[0], (QStringList{"Parameter", "Damaged Video", "Sample Video"}));
        QCOMPARE(cells[1], (QStringList{"Format", ".avi", ".avi"}));
        QCOMPARE(cells[7], (QStringList{"Resolution", "/", "/"}));  // the service reads no AVI metadata
        QVERIFY(!differs.contains(true));
        QCOMPARE(tester->repairStatuses(), QStringList{"Repair succeeded, 1 output file(s)"});
        const QString output = tester->resultOutputs().value(0);
        QVERIFY2(decodesWithFrames(output, 40), qPrintable(output));
        saveScreen(window.get(), "flow-4-advanced-done");
    }

    void failedQuickRepairLeadsToAdvancedRepair() {
        // A Matroska file whose head is zeroed: ffmpeg cannot read it, the sample's head mends it.
        const QString damaged = toQString(ts::CopyClip(ts::MakeClip(ts::MkvH264Aac()), toPath(media->path()), "headless.mkv"));
        ts::ZeroRange(toPath(damaged), 0, 200);
        const QString sample = truncatedClip(ts::MkvH264Aac(), media->path(), "sample.mkv", 1.0);
        tester->addFiles({damaged}, true);
        waitForIdle();
        const qint64 quickAsked = clientLogSize();
        runQuickRepair();
        untilTheServiceAnswers(quickAsked, [&] { runQuickRepair(); });
        QCOMPARE(tester->repairStatuses(),
                 QStringList{"Quick repair failed. Try Advanced Repair with a sample video."});
        QCOMPARE(tester->resultCount()->text(), QString("All Videos       0/1"));
        QCOMPARE(tester->saveButton()->text(), QString("Save (0)"));
        QPushButton* advanced = tester->rowButton(0);
        QVERIFY(advanced);
        QCOMPARE(advanced->text(), QString("Advanced Repair"));
        QVERIFY(advanced->isEnabled());
        saveScreen(window.get(), "flow-5-quick-failed");

        // Through the row's button, and when that missed the service, through
        // the file list's Repair in advanced mode.
        const qint64 advancedAsked = clientLogSize();
        repairWithTheSample(advanced, sample);
        QVERIFY(tester->advancedCheck()->isChecked());
        untilTheServiceAnswers(advancedAsked, [&] { repairWithTheSample(tester->repairButton(), sample); });

        QCOMPARE(tester->repairStatuses(), QStringList{"Repair succeeded, 1 output file(s)"});
        QCOMPARE(tester->rowTexts(true)[0],
                 (QStringList{"headless.mkv", "Repair succeeded, 1 output file(s)", "[Preview]"}));
        const QString output = tester->resultOutputs().value(0);
        QVERIFY2(decodesWithFrames(output, 40), qPrintable(output));
        saveScreen(window.get(), "flow-5-advanced-done");

        // Preview: a cut of at most 30 seconds that decodes, opened through the desktop's handler.
        DialogAnswerer preview;
        preview.then(windowDialog("PreviewDialog", [&](QDialog* dialog) {
            saveScreen(dialog, "flow-6-preview-dialog");
            buttonWithText(dialog, "Play 30s Preview")->click();
            QTRY_VERIFY_WITH_TIMEOUT(!opened.urls.isEmpty(), 60000);
            dialog->reject();
        }));
        tester->rowButton(0)->click();
        QTRY_VERIFY_WITH_TIMEOUT(preview.done(), 60000);
        QTRY_VERIFY(!QApplication::activeModalWidget());
        const QString previewFile = opened.urls.value(0).toLocalFile();
        QCOMPARE(QFileInfo(previewFile).fileName(), QFileInfo(output).completeBaseName() + "_preview_30s.mkv");
        QCOMPARE(QFileInfo(previewFile).absolutePath(), window->clientFolderPath());
        QVERIFY(decodesWithFrames(previewFile, 10));
        QVERIFY(ts::ProbeDuration(toPath(previewFile)) <= 30.5);

        // Save one: the proposed name sits beside the damaged file; the copy decodes.
        DialogAnswerer save;
        const QString target = media->filePath("kept.mkv");
        chooser->then({target});
        save.then(okBox("Save Complete"));
        tester->saveButton()->click();
        QTRY_VERIFY(save.done());
        const ScriptedFileChooser::Request asked = chooser->requests.last();
        QCOMPARE(asked.kind, QString("save"));
        QCOMPARE(asked.caption, QString("Save Repaired Video"));
        QCOMPARE(asked.start, media->filePath("headless_repaired.mkv"));
        QCOMPARE(asked.filter, QString("Video files (*.mkv);;All files (*.*)"));
        QCOMPARE(save.seen, QStringList{QString("Save Complete|Saved to:\n%1").arg(target)});
        QVERIFY(decodesWithFrames(target, 10));

        // Saving over the damaged original is refused, and the original stays as it was.
        const std::string before = ts::Fingerprint(toPath(damaged));
        DialogAnswerer refuse;
        chooser->then({damaged});
        refuse.then(okBox("Save Failed"));
        tester->saveButton()->click();
        QTRY_VERIFY(refuse.done());
        QCOMPARE(ts::Fingerprint(toPath(damaged)), before);

        // A place that cannot be written, for any user (root ignores a folder's
        // mode): the message says so and nothing is left behind.
        const QString notAFolder = media->filePath("not-a-folder");
        {
            QFile file(notAFolder);
            QVERIFY(file.open(QIODevice::WriteOnly));
        }
        DialogAnswerer unwritable;
        chooser->then({QDir(notAFolder).filePath("kept.mkv")});
        unwritable.then(okBox("Save Failed"));
        tester->saveButton()->click();
        QTRY_VERIFY(unwritable.done());
        QCOMPARE(unwritable.seen.value(0), QString("Save Failed|Unable to write the target file."));
        QCOMPARE(QFileInfo(notAFolder).size(), 0);
        QVERIFY(decodesWithFrames(target, 10));
    }

    void comparisonMarksDifferingSampleValues() {
        const QString damaged = truncatedClip(ts::MovH264Aac(), media->path(), "phone.mov", 1.0);
        const QString sample = truncatedClip(lowBitrateMp4(), media->path(), "other.mp4", 1.0);
        const auto add = [&] { tester->addFiles({damaged}, true); };
        const qint64 added = clientLogSize();
        add();
        untilTheServiceAnswers(added, add);
        const QString summary = tester->metadataSummary();
        tester->advancedCheck()->setChecked(true);
        QList<QStringList> cells;
        QList<bool> differs;
        // The comparison asks the service for both files' metadata.
        const auto compare = [&] {
            DialogAnswerer answers;
            answers.then(windowDialog("SampleDialog", [sample](QDialog* dialog) {
                dialog->findChild<QLineEdit*>()->setText(sample);
                buttonWithText(dialog, "OK")->click();
            }));
            answers.then(windowDialog("ComparisonDialog", [&](QDialog* dialog) {
                differs.clear();
                cells = comparisonCells(dialog, &differs);
                saveScreen(dialog, "flow-7-comparison-differs");
                dialog->reject();  // closed without Repair: nothing runs
            }));
            tester->repairButton()->click();
            QTRY_VERIFY_WITH_TIMEOUT(answers.done(), kRunTimeoutMs);
            QTRY_VERIFY(!QApplication::activeModalWidget());
        };
        const qint64 asked = clientLogSize();
        compare();
        untilTheServiceAnswers(asked, compare);
        QVERIFY(!tester->repairRunning());
        QVERIFY(tester->repairStatuses().isEmpty());
        QCOMPARE(cells[1], (QStringList{"Format", ".mov", ".mp4"}));
        QCOMPARE(cells[2], (QStringList{"Codec", "h264", "h264"}));
        QCOMPARE(cells[3], (QStringList{"Manufacturer", ts::kFixtureMake, "/"}));
        QCOMPARE(cells[4], (QStringList{"Device", ts::kFixtureModel, "/"}));
        // Bit rates as the service measures them: the damaged one as its card shows it, the sample's far lower.
        const QRegularExpression rate("^[0-9]+\\.[0-9]{3}$");
        QCOMPARE(cells[5].value(0), QString("Bitrate"));
        QVERIFY2(summary.endsWith("    Bitrate: " + cells[5].value(1)), qPrintable(summary));
        QVERIFY2(rate.match(cells[5].value(1)).hasMatch() && rate.match(cells[5].value(2)).hasMatch(),
                 qPrintable(cells[5].join('|')));
        QVERIFY2(cells[5].value(2).toDouble() < cells[5].value(1).toDouble() / 2, qPrintable(cells[5].join('|')));
        QCOMPARE(cells[6], (QStringList{"Frame Rate", "25.000", "25.000"}));
        QCOMPARE(cells[7], (QStringList{"Resolution", "160x120", "160x120"}));
        QCOMPARE(differs, (QList<bool>{true, false, false, false, true, false, false}));
        QCOMPARE(tester->sampleFilePath(), sample);
    }

    void badInputGivesTheSpecifiedResults() {
        // A file that vanished after it was added, and a sample that is not a video.
        const QString vanishing = truncatedClip(ts::AviMpeg4Pcm(), media->path(), "gone.avi", 0.8);
        const QString notVideo = media->filePath("notes.avi");
        {
            QFile file(notVideo);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("just some text, not a video");
        }
        tester->addFiles({vanishing}, true);
        waitForIdle();
        QVERIFY(QFile::remove(vanishing));
        runQuickRepair();
        QCOMPARE(tester->repairStatuses(),
                 QStringList{"Quick repair failed. Try Advanced Repair with a sample video."});

        tester->addFiles({headlessAvi(media->path(), "headless.avi")}, true);
        waitForIdle();
        tester->advancedCheck()->setChecked(true);
        const auto repairWithIt = [&] { repairWithTheSample(tester->repairButton(), notVideo); };
        const qint64 asked = clientLogSize();
        repairWithIt();
        untilTheServiceAnswers(asked, repairWithIt);
        QCOMPARE(tester->repairStatuses(), QStringList{"Advanced repair failed."});
        QCOMPARE(tester->rowTexts(true)[0], (QStringList{"headless.avi", "Advanced repair failed."}));
        saveScreen(window.get(), "flow-8-advanced-failed");
    }

    void failedPreviewIsNotOpenedNorReused() {
        // An "output" that ffmpeg cannot cut: the whole file is opened instead, and no preview stays.
        const QString broken = QDir(work->path()).filePath("broken.mp4");
        {
            QFile file(broken);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("no video here");
        }
        tester->setResults({broken}, {broken});
        for (int play = 0; play < 2; ++play) {
            DialogAnswerer answers;
            answers.then(windowDialog("PreviewDialog", [&](QDialog* dialog) {
                dialog->findChild<QPushButton*>("PlayButton")->click();
                QTRY_COMPARE_WITH_TIMEOUT(opened.urls.size(), play + 1, 60000);
                dialog->reject();
            }));
            tester->showPreviewDialog();
            QVERIFY(answers.done());
            QCOMPARE(opened.urls.last(), QUrl::fromLocalFile(broken));
            QVERIFY(!QFileInfo::exists(QDir(window->clientFolderPath()).filePath("broken_preview_30s.mp4")));
        }
    }

    void addingFilesDuringARunKeepsRunsApart() {
        const QStringList first{truncatedClip(ts::AviMpeg4Pcm(), media->path(), "one.avi", 0.8),
                                truncatedClip(ts::AviMpeg4Pcm(), media->path(), "two.avi", 0.8)};
        const QString later = truncatedClip(ts::MkvH264Aac(), media->path(), "later.mkv", 0.8);
        tester->addFiles(first, true);
        waitForIdle();
        tester->repairButton()->click();
        QVERIFY(tester->repairRunning());
        tester->addFiles({later}, true);  // replaces the list while the run goes on
        QCOMPARE(tester->damagedFiles(), QStringList{later});
        QVERIFY(!tester->repairButton()->isEnabled());
        waitForIdle();
        // The first run's reports did not reach the new list.
        QVERIFY(tester->repairStatuses().isEmpty());
        QVERIFY(tester->resultOutputs().isEmpty());
        QCOMPARE(tester->page(), 1);
        QVERIFY(tester->repairButton()->isEnabled());
    }

    void twentyFilesKeepTheWindowResponsive() {
        const QString clip = toQString(ts::MakeClip(ts::AviMpeg4Pcm()));
        QStringList files;
        for (int i = 1; i <= 20; ++i) {
            const QString copy = media->filePath(QString("clip%1.avi").arg(i));
            QVERIFY(QFile::copy(clip, copy));
            files << copy;
        }
        QMimeData data;
        QList<QUrl> urls;
        for (const QString& file : files) urls << QUrl::fromLocalFile(file);
        data.setUrls(urls);
        auto* panel = window->findChild<QFrame*>("UploadPanel");
        const qint64 asked = clientLogSize();
        QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(panel, &enter);
        QDropEvent drop(QPointF(5, 5), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(panel, &drop);
        QCOMPARE(tester->damagedFiles().size(), 20);
        QCOMPARE(tester->rowTexts(false).size(), 20);
        // Twenty services start at once: on a loaded machine they miss their
        // start-up deadline, and twenty asked for again together miss it again.
        // The videos whose pictures are missing are added again a few at a
        // time, as a user would, and then all twenty together, whose pictures
        // are known by then.
        const auto missing = [&] {
            QStringList left;
            for (const QString& file : files)
                if (!tester->sourceThumbnails().contains(file)) left << file;
            return left;
        };
        const auto addSomeMissing = [&] { tester->addFiles(missing().mid(0, 4), true); };
        untilTheServiceAnswers(asked, addSomeMissing);
        while (!missing().isEmpty() && !QTest::currentTestFailed() && scenarioClock.elapsed() < kAskAgainMs) {
            const qint64 again = clientLogSize();
            addSomeMissing();
            untilTheServiceAnswers(again, addSomeMissing);
        }
        tester->addFiles(files, true);
        waitForIdle();
        saveScreen(window.get(), "flow-9-twenty-files");  // every card painted
        const int made = tester->sourceThumbnails().size();
        QCOMPARE(made, 20);
        // Each picture was decoded and cut by its worker, once per size, and is
        // painted at the size it was cut to. (The GUI thread's own share, none,
        // is checked after every scenario; its stall in wall-clock time is
        // bench/client_window's figure.)
        QVERIFY(BlockingWork::elsewhere(BlockingWork::Kind::DecodeImage) >= made);
        QVERIFY(BlockingWork::elsewhere(BlockingWork::Kind::ScaleImage) >= 3 * made);
        QVERIFY(BlockingWork::elsewhere(BlockingWork::Kind::ReadReply) >= made);
        int pictures = 0;
        for (QFrame* frame : tester->currentPage()->findChildren<QFrame*>("Thumb")) {
            auto* thumb = dynamic_cast<ThumbWidget*>(frame);
            QVERIFY(thumb);
            if (thumb->shownPicture().isNull()) continue;
            QCOMPARE(thumb->shownPicture().size(), thumb->size());
            ++pictures;
        }
        QCOMPARE(pictures, made);
    }

    void changedVideoGetsANewThumbnail() {
        const QString clip = truncatedClip(ts::AviMpeg4Pcm(), media->path(), "changing.avi", 1.0);
        const auto add = [&] { tester->addFiles({clip}, true); };
        qint64 asked = clientLogSize();
        add();
        untilTheServiceAnswers(asked, add);
        const QString image = tester->sourceThumbnails().value(clip);
        QVERIFY(QFileInfo::exists(image));
        QFile stale(image);
        QVERIFY(stale.open(QIODevice::WriteOnly));
        stale.write("stale picture");
        QVERIFY(stale.flush());
        const QDateTime videoChanged = QFileInfo(clip).lastModified();
        QVERIFY(stale.setFileTime(videoChanged.addSecs(-60), QFileDevice::FileModificationTime));
        stale.close();

        asked = clientLogSize();
        add();  // the picture is older than the video now
        untilTheServiceAnswers(asked, add);
        QVERIFY(ts::ProbeVideoSize(toPath(image)).width > 0);
    }

    void saveDuringARunKeepsTheOutputItOffered() {
        // The save dialog runs an event loop; items that finish meanwhile grow the result lists.
        const QStringList clips{truncatedClip(ts::AviMpeg4Pcm(), media->path(), "first.avi", 0.8),
                                truncatedClip(ts::AviMpeg4Pcm(), media->path(), "second.avi", 0.8),
                                truncatedClip(ts::AviMpeg4Pcm(), media->path(), "third.avi", 0.8)};
        tester->addFiles(clips, true);
        waitForIdle();
        const QString target = media->filePath("kept.avi");
        QString offered;
        bool grewWhileAsking = false;
        QStringList seen;
        const auto saveDuringTheRun = [&] {
            tester->repairButton()->click();
            QTRY_VERIFY_WITH_TIMEOUT(tester->resultOutputs().size() == 1 || !tester->repairRunning(), kRunTimeoutMs);
            if (!tester->repairRunning()) return;  // its items missed their service
            QCOMPARE(tester->saveButton()->text(), QString("Save (1)"));
            offered = tester->resultOutputs().first();
            chooser->then([&](const ScriptedFileChooser::Request&) {
                // All three: the lists grow past the room they had, so they move in memory.
                grewWhileAsking = QTest::qWaitFor([&] { return tester->resultOutputs().size() == 3 || !tester->repairRunning(); },
                                                  kRunTimeoutMs) &&
                                  tester->resultOutputs().size() == 3;
                return QStringList{target};
            });
            DialogAnswerer answers;
            answers.then(okBox("Save Complete"));
            tester->saveButton()->click();
            QTRY_VERIFY(answers.done());
            seen = answers.seen;
        };
        const qint64 asked = clientLogSize();
        saveDuringTheRun();
        untilTheServiceAnswers(asked, saveDuringTheRun);
        QVERIFY(grewWhileAsking);
        QCOMPARE(chooser->requests.last().start, media->filePath("first_repaired.avi"));
        QCOMPARE(seen, QStringList{QString("Save Complete|Saved to:\n%1").arg(target)});
        QCOMPARE(ts::Fingerprint(toPath(target)), ts::Fingerprint(toPath(offered)));
    }

    void staleComparisonIsDropped() {
        const QString damaged = truncatedClip(ts::MovH264Aac(), media->path(), "phone.mov", 1.0);
        const QString sample = truncatedClip(ts::Mp4H264Aac(), media->path(), "other.mp4", 1.0);
        const QString replacement = truncatedClip(ts::AviMpeg4Pcm(), media->path(), "later.avi", 0.8);
        tester->addFiles({damaged}, true);
        waitForIdle();
        tester->advancedCheck()->setChecked(true);
        bool comparisonShown = false;
        DialogAnswerer answers;
        answers.then(windowDialog("SampleDialog", [sample](QDialog* dialog) {
            dialog->findChild<QLineEdit*>()->setText(sample);
            buttonWithText(dialog, "OK")->click();
        }));
        answers.then(windowDialog("ComparisonDialog", [&](QDialog* dialog) {
            comparisonShown = true;
            dialog->reject();
        }));
        tester->repairButton()->click();  // returns once the comparison's job has started
        QVERIFY(tester->repairRunning());

        tester->addFiles({replacement}, true);  // the list changes while the metadata is read
        waitForIdle();                         // the comparison has answered
        QVERIFY(!comparisonShown);
        QVERIFY(!QApplication::activeModalWidget());
        QCOMPARE(tester->damagedFiles(), QStringList{replacement});
        QVERIFY(tester->repairButton()->isEnabled());
    }

    void replacedListStartsNoFurtherRepairs() {
        const QStringList clips{truncatedClip(ts::AviMpeg4Pcm(), media->path(), "one.avi", 0.8),
                                truncatedClip(ts::AviMpeg4Pcm(), media->path(), "two.avi", 0.8),
                                truncatedClip(ts::AviMpeg4Pcm(), media->path(), "three.avi", 0.8)};
        tester->addFiles(clips, true);
        waitForIdle();
        tester->repairButton()->click();
        QTRY_VERIFY_WITH_TIMEOUT(tester->repairStatuses().value(0) == "Repairing", kRunTimeoutMs);
        buttonWithText(tester->currentPage(), "Remove All")->click();
        QCOMPARE(tester->page(), 0);
        QTRY_VERIFY_WITH_TIMEOUT(!tester->repairRunning(), kRunTimeoutMs);
        // Only the first item was begun; its service is gone with the run.
        QCOMPARE(outputFolderCount(), 1);
        QVERIFY(ServiceProcesses::remembered().isEmpty());
        QVERIFY(tester->repairStatuses().isEmpty());
    }

    void killedClientsLeftoversGoAtTheNextStart() {
        const QString clip = truncatedClip(ts::AviMpeg4Pcm(), media->path(), "holiday.avi", 0.8);
        QString left;  // the folder of a client that was killed at work
        const auto runAClientAndKillIt = [&] {
            QProcess client;
            client.setProcessChannelMode(QProcess::ForwardedErrorChannel);
            client.start(QDir(QCoreApplication::applicationDirPath()).filePath("client_ui_session"), {clip});
            QVERIFY(client.waitForStarted());
            QTRY_VERIFY_WITH_TIMEOUT(client.canReadLine() || client.state() != QProcess::Running, 2 * kRunTimeoutMs);
            left = QString::fromUtf8(client.readLine()).trimmed();
            QVERIFY2(::kill(client.processId(), SIGKILL) == 0, "the client ended before it was killed");
            client.waitForFinished();
        };
        const qint64 asked = clientLogSize();
        runAClientAndKillIt();
        untilTheServiceAnswers(asked, runAClientAndKillIt);
        // It left its repaired copy and its thumbnails in its folder, and its lock file.
        const QStringList made = clienttest::entriesUnder(left);
        QVERIFY2(made.filter(QRegularExpression("^[0-9a-f-]{36}/repair_[0-9a-f-]{36}\\.avi$")).size() == 1,
                 qPrintable(made.join(' ')));
        QVERIFY2(made.filter(QRegularExpression("^thumbs/(source|result)-thumbs/[0-9a-f]{40}\\.jpg$")).size() == 2,
                 qPrintable(made.join(' ')));
        QVERIFY(QFileInfo::exists(left + ".lock"));

        // The next client's start removes it; the folder of the client that runs stays.
        MainWindow next;
        QTRY_VERIFY_WITH_TIMEOUT(!QFileInfo::exists(left) && !QFileInfo::exists(left + ".lock"), 60000);
        QVERIFY(QFileInfo(window->clientFolderPath()).isDir());
        QVERIFY(QFileInfo(next.clientFolderPath()).isDir());
        next.close();
        QVERIFY(QFileInfo(window->clientFolderPath()).isDir());
    }

    void closingWhileAPreviewIsCutEndsItAtOnce() {
        // ffmpeg waits for a writer of this pipe for ever: the cut never ends by itself.
        const QString neverWritten = media->filePath("never-written.mp4");
        QCOMPARE(QProcess::execute("mkfifo", {neverWritten}), 0);
        tester->setResults({neverWritten}, {neverWritten});
        DialogAnswerer answers;
        answers.then(windowDialog("PreviewDialog", [](QDialog* dialog) {
            buttonWithText(dialog, "Play 30s Preview")->click();
            dialog->reject();
        }));
        tester->showPreviewDialog();
        QVERIFY(answers.done());
        QTRY_VERIFY_WITH_TIMEOUT(!ServiceProcesses::remembered().isEmpty(), 30000);  // ffmpeg runs

        QElapsedTimer closing;
        closing.start();
        window->close();
        QVERIFY2(closing.elapsed() < 5000, qPrintable(QString::number(closing.elapsed())));
        QCOMPARE(window->runningJobCount(), 0);
        QVERIFY(ServiceProcesses::remembered().isEmpty());
        // The cut's late answer opens no player once closing began.
        QTest::qWait(300);
        QVERIFY(opened.urls.isEmpty());
    }
};

QTEST_MAIN(WorkflowTest)
#include "workflow_test.moc"
