// The list of damaged videos: choosing and checking them, the file cards, the
// metadata line of the current video and the first-frame thumbnails, each
// service request on a worker thread of its own.
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QLabel>
#include <QStackedWidget>
#include <QVBoxLayout>

#include "QtLog.h"
#include "RepairClient.h"
#include "display_helpers.h"
#include "file_chooser.h"
#include "main_window.h"
#include "widgets.h"

namespace clipdesk {

namespace {

const char* const kVideoFilter =
    "Video files (*.mp4 *.mov *.avi *.mkv *.mpg *.wmv *.3gp *.rsv *.mts *.ts *.dat *.flv *.m4v *.webm *.m2ts *.swf "
    "*.mpeg *.mxf *.rmvb *.insv *.3g2 *.rm *.klv *.aep);;All files (*.*)";

// "12.00 MB    25.000 fps    1920x1080    No audio    Bitrate: 800000.000"
QString metadataSummaryText(const QJsonObject& metadata, qint64 fileSize) {
    QStringList parts{formatFileSize(fileSize)};
    const QString frameRate = jsonText(metadata, {"video_frame_rate", "frame_rate"}, "/");
    if (frameRate != "/") parts << QString("%1 fps").arg(frameRate);
    const QString resolution = resolutionText(metadata);
    if (resolution != "/") parts << resolution;
    parts << "No audio";
    const QString bitrate = jsonText(metadata, {"video_avg_bitrate", "bitrate"}, "/");
    if (bitrate != "/") parts << QString("Bitrate: %1").arg(bitrate);
    return parts.join("    ");
}

// A thumbnail made before its video last changed shows an older picture.
bool thumbnailIsCurrent(const QString& imagePath, const QString& videoPath) {
    const QFileInfo image(imagePath);
    return image.exists() && image.lastModified() >= QFileInfo(videoPath).lastModified();
}

}  // namespace

void MainWindow::chooseDamagedFile() {
    const QStringList files = fileChooser->chooseFiles(this, "Select Videos to Repair", kVideoFilter);
    if (files.isEmpty()) {
        QTLOG_INFO("chooseDamagedFile canceled");
        return;
    }
    QTLOG_INFO(QString("Damaged files selected, count=%1").arg(files.size()));
    const bool replace = !(pages->currentIndex() == kFileListPage && !damagedFiles.isEmpty());
    addDamagedFiles(files, replace);
}

void MainWindow::addDamagedFiles(const QStringList& paths, bool replace) {
    QStringList collected;
    for (const QString& given : paths) {
        if (given.trimmed().isEmpty()) continue;
        const QFileInfo info(given);
        const QString absolute = QDir::toNativeSeparators(info.absoluteFilePath());
        if (!info.exists() || !info.isFile()) {
            QTLOG_WARN(QString("Skipped invalid damaged file, path=%1").arg(given));
            continue;
        }
        if (!collected.contains(absolute)) collected << absolute;
    }
    if (collected.isEmpty()) return;

    if (replace) damagedFiles.clear();
    for (const QString& path : collected)
        if (!damagedFiles.contains(path)) damagedFiles << path;
    damagedFilePath = damagedFiles.first();

    sampleFilePath.clear();
    selectedOutput.clear();
    resultOutputs.clear();
    resultSources.clear();
    repairQueue.clear();
    repairStatuses.clear();
    repairSucceeded.clear();
    repairTotal = 0;
    repairAdvanced = false;
    metadataLoading = false;
    abandonRun();

    refreshFilePage();
    pages->setCurrentIndex(kFileListPage);
    for (const QString& path : damagedFiles) requestThumbnail(path, path, false);
    loadDamagedMetadata();
}

void MainWindow::refreshFilePage() {
    metadataLoading = false;
    metadataSummary.clear();
    filesTitleLabel->setText(QString("Videos to Repair (%1)").arg(damagedFiles.size()));
    rebuildFileCards();
    updateRepairControls();
}

void MainWindow::rebuildFileCards() {
    if (fileCardsPending) return;
    fileCardsPending = true;
    QMetaObject::invokeMethod(this, &MainWindow::buildFileCards, Qt::QueuedConnection);
}

void MainWindow::buildFileCards() {
    fileCardsPending = false;
    if (!fileListLayout) return;
    clearLayout(fileListLayout);
    for (int i = 0; i < damagedFiles.size(); ++i) {
        const QString& path = damagedFiles[i];
        const QString meta =
            (i == 0 && !metadataSummary.isEmpty())
                ? metadataSummary
                : QString("%1    %2    No audio").arg(formatFileSize(QFileInfo(path).size()), formatLabel(path));
        // Styled by the window style sheet, scoped to the card ("FileCard"): its labels
        // are frames too and would get a line each; and a sheet per card costs a restyle per card.
        const ListRow card = makeListRow("FileCard", QMargins(10, 12, 10, 12), 16, sourceThumbnails.value(path),
                                         QSize(104, 76), "FileName", QFileInfo(path).fileName(), makeMetaLabel(meta));
        fileListLayout->addWidget(card.frame);
    }
    fileListLayout->addStretch(1);
}

void MainWindow::loadDamagedMetadata() {
    if (damagedFilePath.isEmpty()) {
        QTLOG_WARN("loadDamagedMetadata skipped, empty damagedFilePath");
        return;
    }
    QTLOG_INFO(QString("loadDamagedMetadata begin, filePath=%1").arg(damagedFilePath));
    metadataLoading = true;
    updateRepairControls();
    metadataSummary = "Analyzing...";
    rebuildFileCards();

    const RepairRequest request = buildRepairRequest();
    QTLOG_INFO(QString("loadDamagedMetadata request, serviceRoot=%1, configPath=%2, logPath=%3, tempPath=%4")
                   .arg(request.serviceRoot, request.configPath, request.logPath, request.tempPath));
    const QString videoPath = damagedFilePath;
    const bool started = nullptr != startJob([this, request, videoPath](JobGate& gate,
                                                                        const std::shared_ptr<CallStop>& stop) {
        RepairResponse response = RepairClient(stop).extractMetadata(request, videoPath);
        gate.post([this, response = std::move(response), videoPath] {
            if (videoPath != damagedFilePath) {
                QTLOG_WARN(QString("loadDamagedMetadata ignored stale response, responseFile=%1, currentFile=%2")
                               .arg(videoPath, damagedFilePath));
                return;
            }
            metadataLoading = false;
            if (response.ok) {
                const QJsonObject metadata = metadataFromResponse(response);
                if (metadata.isEmpty()) {
                    QTLOG_WARN(QString("loadDamagedMetadata empty metadata, raw=%1").arg(response.raw));
                    metadataSummary.clear();
                    rebuildFileCards();
                } else {
                    QTLOG_INFO(QString("loadDamagedMetadata success, metadata=%1")
                                   .arg(QString::fromUtf8(QJsonDocument(metadata).toJson(QJsonDocument::Compact))));
                    applyDamagedMetadata(metadata);
                }
            } else {
                QTLOG_WARN(QString("loadDamagedMetadata failed, message=%1, raw=%2").arg(response.message, response.raw));
                metadataSummary.clear();
                rebuildFileCards();
            }
            updateRepairControls();
        });
    });
    if (!started) {  // the window is closing
        metadataLoading = false;
        metadataSummary.clear();
    }
}

void MainWindow::applyDamagedMetadata(const QJsonObject& metadata) {
    metadataSummary = metadataSummaryText(metadata, QFileInfo(damagedFilePath).size());
    rebuildFileCards();
}

void MainWindow::requestThumbnail(const QString& damagedPath, const QString& videoPath, bool isResult) {
    if (damagedPath.trimmed().isEmpty() || videoPath.trimmed().isEmpty() || !QFileInfo::exists(videoPath)) return;
    QHash<QString, QString>& thumbnails = isResult ? resultThumbnails : sourceThumbnails;
    const auto known = thumbnails.constFind(damagedPath);
    if (known != thumbnails.constEnd() && thumbnailIsCurrent(known.value(), videoPath)) return;

    const QString imagePath = thumbnailPath(damagedPath, isResult);
    if (QFileInfo::exists(imagePath)) {
        if (thumbnailIsCurrent(imagePath, videoPath)) {
            thumbnails.insert(damagedPath, imagePath);
            if (isResult)
                rebuildResultRows();
            else
                rebuildFileCards();
            return;
        }
        // The video changed since its picture was made; the old file must not
        // pass for the new picture when the new request fails.
        QFile::remove(imagePath);
    }

    const QString key = QString("%1|%2").arg(isResult ? "result" : "source", damagedPath);
    if (pendingThumbnails.contains(key)) return;
    pendingThumbnails.insert(key);

    const RepairRequest request = buildRepairRequest();
    const bool started = nullptr != startJob([this, request, damagedPath, videoPath, imagePath, isResult, key](
                                      JobGate& gate, const std::shared_ptr<CallStop>& stop) {
            RepairResponse response = RepairClient(stop).extractFirstFrameScale(request, videoPath, imagePath, 2);
            gate.post([this, response = std::move(response), damagedPath, imagePath, isResult, key] {
                pendingThumbnails.remove(key);
                if (!response.ok || !QFileInfo::exists(imagePath)) {
                    QTLOG_WARN(QString("thumbnail extract failed, key=%1, photoPath=%2, err=%3, raw=%4")
                                   .arg(damagedPath, imagePath)
                                   .arg(response.errCode)
                                   .arg(response.raw));
                    return;
                }
                (isResult ? resultThumbnails : sourceThumbnails).insert(damagedPath, imagePath);
                if (!isResult) rebuildFileCards();
                rebuildResultRows();
            });
        });
    if (!started) pendingThumbnails.remove(key);
}

}  // namespace clipdesk
