// Looking at and keeping the repaired files: the preview dialog, a 30-second
// preview cut by ffmpeg on a worker and opened in the system's player, and
// saving one output or all of them where the user chooses.
#include <QCheckBox>
#include <QDesktopServices>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QSaveFile>
#include <QStyle>
#include <QStackedWidget>
#include <QUrl>
#include <QVBoxLayout>

#include "CallStop.h"
#include "ChildProgram.h"
#include "ClientPaths.h"
#include "ClientWorkFolder.h"
#include "QtLog.h"
#include "RepairClient.h"
#include "display_helpers.h"
#include "file_chooser.h"
#include "main_window.h"
#include "widgets.h"

namespace clipdesk {

namespace {

// Length in seconds handed to ffmpeg's -t; the preview file name ("_preview_30s") and the "Play
// 30s Preview" button text spell the same number out, so a change here needs them changed too.
constexpr int kPreviewSeconds = 30;
// Bound for the cut: a run that has not ended by then counts as failed, and the whole output is
// opened instead.
constexpr int kPreviewTimeoutMs = 15000;

// The item text gets 172 - 2*8 - 2*8 = 140 px, less the check box indicator and its spacing (see
// fitItemText).
constexpr int kColumnWidth = 172;
constexpr int kColumnMargin = 8;
constexpr int kItemMargin = 8;

// Each item frame's style: select() sets every frame plain, then marks the chosen one.
const char* const kSelectedItem = "background:#3a3c5c;border-radius:6px;";
const char* const kPlainItem = "background:transparent;border-radius:6px;";

// "name  (size)" of the damaged source, its size read from disk at each call.
QString previewTitle(const QString& source) {
    const QFileInfo info(source);
    return QString("%1  (%2)").arg(info.fileName(), formatFileSize(info.size()));
}

// Cuts the first seconds of the output by a stream copy. The cut goes to a
// temporary name first, so a run that fails, times out or is stopped never
// leaves a file that a later play would take for a good preview. True when the
// preview exists.
bool cutPreview(const QString& ffmpeg, const QString& output, const QString& preview, CallStop& stop) {
    // For "clip_preview_30s.mp4" the partial is "clip_preview_30s.partial.mp4"; the suffix stays
    // last because ffmpeg picks the output format from it.
    const QFileInfo target(preview);
    const QString partial =
        target.dir().filePath(target.completeBaseName() + ".partial." + target.suffix());
    // A partial left by an earlier run would pass the size check below if this run failed before
    // writing.
    QFile::remove(partial);
    // -y overwrites, -v error keeps only errors in the output that is logged on failure, and -c
    // copy copies the streams without re-encoding; the stop lets a shutdown end ffmpeg early.
    const ChildRun run = runChildProgram(
        ffmpeg, {"-y", "-v", "error", "-i", output, "-t", QString::number(kPreviewSeconds), "-c", "copy", partial},
        kPreviewTimeoutMs, &stop);
    // A timeout, a nonzero exit code or an empty file each make the cut count as failed.
    const bool good = run.exitedInTime && run.exitCode == 0 && QFileInfo(partial).size() > 0;
    if (!good) {
        QTLOG_WARN(QString("preview cut failed, output=%1, exitCode=%2, message=%3")
                       .arg(output)
                       .arg(run.exitCode)
                       .arg(QString::fromUtf8(run.output).trimmed()));
        QFile::remove(partial);
        return false;
    }
    // QFile::rename does not replace an existing file, so the old preview goes first; the rename's
    // result is the answer.
    QFile::remove(preview);
    return QFile::rename(partial, preview);
}

// Copies a file through a temporary file beside the target that replaces the
// target only once it is complete: a failed copy leaves the target as it was.
bool copyReplacing(const QString& source, const QString& target) {
    QFile in(source);
    if (!in.open(QIODevice::ReadOnly)) return false;
    // QSaveFile writes to a temporary file and renames it over the target only at commit().
    QSaveFile out(target);
    if (!out.open(QIODevice::WriteOnly)) return false;
    QByteArray chunk;
    // 1 MiB at a time; read() returns empty at end of file and on a read error, which the
    // in.error() check below tells apart. An empty source gives an empty target.
    while (!(chunk = in.read(1 << 20)).isEmpty())
        if (out.write(chunk) != chunk.size()) {
            // After cancelWriting(), commit() returns false and discards the temporary file, so
            // the result is false.
            out.cancelWriting();
            break;
        }
    return in.error() == QFileDevice::NoError && out.commit();
}

// Each line of the check box's text cut in the middle to the room beside its
// indicator ("repair_2478…1c.mp4"), the whole text as its tool tip.
void fitItemText(QCheckBox* check, int width) {
    // The full text is read before setText replaces it, for the tool tip.
    const QString text = check->text();
    // Polishing first makes style() and font() the ones the dialog's style sheet gives, so the
    // measures match what is drawn.
    check->ensurePolished();
    const QStyle* style = check->style();
    // With a 16 px indicator and 4 px spacing, a width of 140 leaves 120 px per line.
    const int room = width - style->pixelMetric(QStyle::PM_IndicatorWidth, nullptr, check) -
                     style->pixelMetric(QStyle::PM_CheckBoxLabelSpacing, nullptr, check);
    const QFontMetrics metrics(check->font());
    QStringList lines;
    // Source and output names are on separate lines, so each is cut on its own.
    for (const QString& line : text.split('\n')) lines << metrics.elidedText(line, Qt::ElideMiddle, room);
    check->setText(lines.join('\n'));
    check->setToolTip(text);
}

bool samePlace(const QString& a, const QString& b) {
    const QFileInfo left(a), right(b);
    // Both exist: canonical paths resolve links, so a link to an output counts as the output
    // itself.
    if (left.exists() && right.exists()) return left.canonicalFilePath() == right.canonicalFilePath();
    // Otherwise the cleaned absolute paths are compared as text, without resolving links.
    return QDir::cleanPath(left.absoluteFilePath()) == QDir::cleanPath(right.absoluteFilePath());
}

// Whether path lies inside folder, links resolved as far as the path exists.
bool insideFolder(const QString& path, const QString& folder) {
    QFileInfo existing(QFileInfo(path).absoluteFilePath());
    // Climbs to the nearest existing ancestor; at the root absoluteFilePath equals absolutePath
    // and the climb stops.
    while (!existing.exists() && existing.absoluteFilePath() != existing.absolutePath())
        existing = QFileInfo(existing.absolutePath());
    // E.g. for "/w/clients/a/new/x.mp4" where only "/w/clients/a" exists, that folder's canonical
    // path is tested.
    const QString inside = existing.canonicalFilePath();
    const QString container = QFileInfo(folder).canonicalFilePath();
    // A folder that does not exist has an empty canonical path, so nothing is inside it; the
    // appended '/' keeps "/w/clientsX" from matching "/w/clients".
    return !container.isEmpty() && (inside == container || inside.startsWith(container + '/'));
}

// "<base>.<suffix>", or "<base> (2).<suffix>" and so on when that name is taken.
QString freeName(const QDir& folder, const QString& base, const QString& suffix) {
    // An empty suffix gives a name without a trailing dot.
    const QString dotSuffix = suffix.isEmpty() ? QString() : "." + suffix;
    QString name = base + dotSuffix;
    // "clip_1_repaired.mp4", then "clip_1_repaired (2).mp4", "(3)" and so on; isSymLink also
    // counts a dangling link as taken, since exists() follows links.
    for (int n = 2; QFileInfo::exists(folder.filePath(name)) || QFileInfo(folder.filePath(name)).isSymLink(); ++n)
        name = QString("%1 (%2)%3").arg(base).arg(n).arg(dotSuffix);
    return folder.filePath(name);
}

}  // namespace

void MainWindow::showPreviewDialog() {
    QStringList outputs, sources;
    // With no selectedOutput every output is listed; otherwise only those whose source equals it.
    // A missing source falls back to the current damaged file.
    for (int i = 0; i < resultOutputs.size(); ++i) {
        const QString source = i < resultSources.size() ? resultSources[i] : damagedFilePath;
        if (selectedOutput.isEmpty() || selectedOutput == source) {
            outputs << resultOutputs[i];
            sources << source;
        }
    }
    if (outputs.isEmpty()) {
        QMessageBox::warning(this, "Preview Unavailable", "The repaired output file does not exist.", QMessageBox::Ok);
        return;
    }

    // A modal dialog on the stack: the lambdas below hold locals (selected, frames, checks,
    // select, play) by reference, which stay valid because exec() does not return until the dialog
    // closes, and their connections use the dialog as context.
    QDialog dialog(this);
    dialog.setObjectName("PreviewDialog");
    dialog.resize(870, 552);
    dialog.setWindowTitle(previewTitle(sources.first()));
    auto* dialogLayout = new QHBoxLayout(&dialog);

    auto* left = new QFrame;
    left->setFixedWidth(kColumnWidth);
    left->setStyleSheet("background:#20243a;border-radius:8px;");
    auto* leftLayout = new QVBoxLayout(left);
    leftLayout->setContentsMargins(kColumnMargin, kColumnMargin, kColumnMargin, kColumnMargin);
    // Every item starts checked, so Select All starts checked too.
    auto* selectAll = new QCheckBox(QString("Select All (%1)").arg(outputs.size()));
    selectAll->setChecked(true);
    leftLayout->addWidget(selectAll);

    // Index of the item Play uses; 0 matches the first frame, styled as selected below.
    int selected = 0;
    QList<ClickableFrame*> frames;
    QList<QCheckBox*> checks;
    // outputs is copied in; only the index is shared with select().
    const auto play = [this, &selected, outputs] {
        if (selected >= 0 && selected < outputs.size()) playPreview(outputs[selected]);
    };
    // Out-of-range indexes are ignored; selecting also checks the item's box and retitles the
    // dialog with its source.
    const auto select = [&](int i) {
        if (i < 0 || i >= outputs.size()) return;
        selected = i;
        dialog.setWindowTitle(previewTitle(sources[i]));
        for (ClickableFrame* frame : frames) frame->setStyleSheet(kPlainItem);
        frames[i]->setStyleSheet(kSelectedItem);
        checks[i]->setChecked(true);
    };
    for (int i = 0; i < outputs.size(); ++i) {
        auto* frame = new ClickableFrame;
        frame->setStyleSheet(i == 0 ? kSelectedItem : kPlainItem);
        auto* itemLayout = new QVBoxLayout(frame);
        itemLayout->setContentsMargins(kItemMargin, kItemMargin, kItemMargin, kItemMargin);
        // The repair result's thumbnail if placed, else the damaged video's, looked up by source
        // path.
        auto* thumb = new ThumbWidget(rowThumbnail(sources[i], kPreviewThumbSize));
        thumb->setFixedSize(kPreviewThumbSize);
        itemLayout->addWidget(thumb, 0, Qt::AlignHCenter);
        auto* check =
            new QCheckBox(QString("%1\n%2").arg(QFileInfo(sources[i]).fileName(), QFileInfo(outputs[i]).fileName()));
        check->setChecked(true);
        itemLayout->addWidget(check);
        frame->onClicked = [&select, i] { select(i); };
        // A double click selects the item and plays its preview at once.
        frame->onDoubleClicked = [&select, &play, i] {
            select(i);
            play();
        };
        connect(check, &QCheckBox::clicked, &dialog, [&select, i] { select(i); });
        frames << frame;
        checks << check;
        leftLayout->addWidget(frame);
    }
    leftLayout->addStretch(1);
    connect(selectAll, &QCheckBox::toggled, &dialog, [&checks](bool on) {
        for (QCheckBox* check : checks) check->setChecked(on);
    });

    auto* right = new QVBoxLayout;
    auto* stage = new QFrame;
    stage->setMinimumSize(560, 380);
    stage->setStyleSheet("background:#14172c;border:1px solid #4c5576;border-radius:8px;");
    auto* stageLayout = new QVBoxLayout(stage);
    auto* playButton = new QPushButton(QString::fromUtf8("\u25B6"));
    playButton->setObjectName("PlayButton");
    playButton->setFixedSize(82, 82);
    playButton->setCursor(Qt::PointingHandCursor);
    playButton->setStyleSheet(
        "QPushButton{font-size:54px;color:white;background:rgba(0,0,0,90);border:1px solid #4f5b85;"
        "border-radius:41px;padding:0 0 4px 6px;} QPushButton:hover{background:rgba(47,131,255,130);"
        "border-color:#7dafff;}");
    stageLayout->addStretch(1);
    stageLayout->addWidget(playButton, 0, Qt::AlignHCenter);
    stageLayout->addStretch(1);
    right->addWidget(stage, 1);

    auto* actions = new QHBoxLayout;
    auto* note = new QLabel("If the result is not satisfactory, try Advanced Repair with a sample video.");
    note->setWordWrap(true);
    actions->addWidget(note, 1);
    QPushButton* playShort = makeButton("Play 30s Preview", "BlueButton");
    QPushButton* advanced = makeButton("Advanced Repair", "OutlineButton");
    QPushButton* save = makeButton(QString("Save Video (%1)").arg(outputs.size()), "BlueButton");
    actions->addWidget(playShort);
    actions->addWidget(advanced);
    actions->addWidget(save);
    right->addLayout(actions);

    dialogLayout->addWidget(left);
    dialogLayout->addLayout(right, 1);
    // Styled only now that the dialog holds them: names that do not fit are cut in the middle.
    for (QCheckBox* check : checks) fitItemText(check, kColumnWidth - 2 * kColumnMargin - 2 * kItemMargin);

    connect(playButton, &QPushButton::clicked, &dialog, play);
    connect(playShort, &QPushButton::clicked, &dialog, play);
    // If a run is under way the dialog only closes; otherwise the file list page is shown with
    // advanced repair checked and a sample is chosen.
    connect(advanced, &QPushButton::clicked, &dialog, [this, &dialog] {
        dialog.close();
        if (repairRunning) {
            QTLOG_WARN("advanced repair from the preview ignored because repair is already running");
            return;
        }
        advancedCheck->setChecked(true);
        pages->setCurrentIndex(kFileListPage);
        chooseSampleAndCompare();
    });
    // Connected with the window as context: saveOutputs saves every result, not only the items
    // listed or checked here.
    connect(save, &QPushButton::clicked, this, &MainWindow::saveOutputs);
    dialog.exec();
}

void MainWindow::playPreview(const QString& outputPath) {
    // One cut per output at a time; a second click while it runs does nothing.
    if (pendingPreviews.contains(outputPath)) return;  // being cut already
    // ffmpeg is looked up under the service root, in the folder for the service's architecture.
    const QString ffmpeg =
        QDir(serviceRootPath()).absoluteFilePath(QString("lib/%1/ffmpeg").arg(RepairClient::serviceArchitecture()));
    const QFileInfo output(outputPath);
    // "clip_repaired.mp4" gives "clip_repaired_preview_30s.mp4" in the client's folder, which is
    // removed when the window closes.
    const QString previewPath =
        QDir(clientFolderPath()).filePath(output.completeBaseName() + "_preview_30s." + output.suffix());
    ClientPaths::ensureDirectory(QFileInfo(previewPath).absolutePath());

    const auto open = [this](const QString& file) {
        if (!QDesktopServices::openUrl(QUrl::fromLocalFile(file)))
            QMessageBox::warning(this, "Unable to Open Preview",
                                 "No available player was found, or the file cannot be opened.", QMessageBox::Ok);
    };
    // A non-empty preview from an earlier cut is reused; without ffmpeg the whole output is
    // opened.
    if (QFileInfo(previewPath).size() > 0 || !QFileInfo::exists(ffmpeg)) {
        open(QFileInfo(previewPath).size() > 0 ? previewPath : outputPath);
        return;
    }
    // Marked before the job starts and cleared by its posted call; when no job starts (the window
    // is closing) the mark is cleared at once.
    pendingPreviews.insert(outputPath);
    const bool started = nullptr != startJob([this, ffmpeg, outputPath, previewPath, open](
                                                 JobGate& gate, const std::shared_ptr<CallStop>& stop) {
        const bool made = cutPreview(ffmpeg, outputPath, previewPath, *stop);
        gate.post([this, made, outputPath, previewPath, open] {
            pendingPreviews.remove(outputPath);
            // Without a good preview the whole output is opened instead.
            open(made ? previewPath : outputPath);
        });
    });
    if (!started) pendingPreviews.remove(outputPath);
}

bool MainWindow::refuseSaveInWorkFolders(const QString& target) {
    // Every client's work folder is emptied when its client closes.
    if (!insideFolder(target, ClientWorkFolder::clientsFolder(workRootPath()))) return false;
    QTLOG_WARN(QString("save refused, target is in a client work folder, target=%1").arg(target));
    QMessageBox::warning(this, "Save Failed",
                         "The work folder is emptied when the client closes: choose another place to save.",
                         QMessageBox::Ok);
    return true;
}

void MainWindow::saveOutputs() {
    if (resultOutputs.isEmpty()) {
        QMessageBox::warning(this, "Unable to Save", "The repaired output file does not exist.", QMessageBox::Ok);
        return;
    }
    // One output gets a save-as dialog; several are copied into one chosen folder.
    if (resultOutputs.size() == 1)
        saveOneOutput(resultOutputs.first(), resultSources.isEmpty() ? damagedFilePath : resultSources.first());
    else
        saveAllOutputs();
}

void MainWindow::saveOneOutput(QString output, QString source) {
    const QFileInfo sourceInfo(source);
    const QString suffix = QFileInfo(output).suffix();
    // For source "clip.mov" and an mp4 output the proposal is "clip_repaired.mp4" beside the
    // source.
    const QString proposed = QDir::toNativeSeparators(
        sourceInfo.dir().filePath(sourceInfo.completeBaseName() + "_repaired." + suffix));
    const QString chosen = fileChooser->chooseSaveName(this, "Save Repaired Video", proposed,
                                                       QString("Video files (*.%1);;All files (*.*)").arg(suffix));
    if (chosen.isEmpty()) return;

    // Writing over the repaired output or over a damaged original would destroy the only copy.
    bool protectedTarget = samePlace(chosen, output);
    // Damaged files, result sources and the queue are all checked, so no original in any list can
    // be overwritten.
    for (const QString& original : damagedFiles + resultSources + repairQueue)
        protectedTarget = protectedTarget || samePlace(chosen, original);
    // The work folder check comes first and shows its own message.
    if (refuseSaveInWorkFolders(chosen)) return;
    if (protectedTarget) {
        QTLOG_WARN(QString("save refused, target is an output or an original, target=%1").arg(chosen));
        QMessageBox::warning(this, "Save Failed",
                             "The repaired file cannot be saved over itself or over a damaged original.",
                             QMessageBox::Ok);
        return;
    }
    if (!copyReplacing(output, chosen)) {
        QTLOG_WARN(QString("save failed, output=%1, target=%2").arg(output, chosen));
        QMessageBox::warning(this, "Save Failed", "Unable to write the target file.", QMessageBox::Ok);
        return;
    }
    QTLOG_INFO(QString("saved output=%1, target=%2").arg(output, chosen));
    QMessageBox::information(this, "Save Complete", QString("Saved to:\n%1").arg(QDir::toNativeSeparators(chosen)),
                             QMessageBox::Ok);
    // Opens the folder that holds the saved file.
    QDesktopServices::openUrl(QUrl::fromLocalFile(QFileInfo(chosen).absolutePath()));
}

void MainWindow::saveAllOutputs() {
    const QString folder =
        fileChooser->chooseFolder(this, "Select Save Folder", QFileInfo(damagedFilePath).absolutePath());
    if (folder.isEmpty() || refuseSaveInWorkFolders(folder)) return;
    // The lists may change while the dialogs run their event loops: work on copies.
    const QStringList outputs = resultOutputs;
    const QStringList sources = resultSources;
    const QDir target(folder);
    int saved = 0;
    for (int i = 0; i < outputs.size(); ++i) {
        const QString source = i < sources.size() ? sources[i] : damagedFilePath;
        // The 1-based position keeps names apart when two outputs share a source:
        // "clip_1_repaired", "clip_2_repaired".
        const QString base = QString("%1_%2_repaired").arg(QFileInfo(source).completeBaseName()).arg(i + 1);
        // Existing files are never overwritten: a taken name gets a number.
        const QString path = freeName(target, base, QFileInfo(outputs[i]).suffix());
        if (copyReplacing(outputs[i], path)) {
            ++saved;
        } else {
            QTLOG_WARN(QString("save failed, output=%1, target=%2").arg(outputs[i], path));
        }
    }
    QTLOG_INFO(QString("saved %1 of %2 output(s) to %3").arg(saved).arg(outputs.size()).arg(folder));
    const QString nativeFolder = QDir::toNativeSeparators(folder);
    // No file copied: a single failure message and the folder is not opened.
    if (saved == 0) {
        QMessageBox::warning(this, "Save Failed", "Unable to write to the target folder.", QMessageBox::Ok);
        return;
    }
    if (saved < outputs.size()) {
        QMessageBox::warning(this, "Save Incomplete",
                             QString("Saved %1 of %2 file(s) to:\n%3").arg(saved).arg(outputs.size()).arg(nativeFolder),
                             QMessageBox::Ok);
    } else {
        QMessageBox::information(this, "Save Complete",
                                 QString("Saved %1 file(s) to:\n%2").arg(saved).arg(nativeFolder), QMessageBox::Ok);
    }
    QDesktopServices::openUrl(QUrl::fromLocalFile(folder));
}

}  // namespace clipdesk
