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

#include "BlockingWork.h"
#include "CallStop.h"
#include "QtLog.h"
#include "RepairClient.h"
#include "display_helpers.h"
#include "file_chooser.h"
#include "main_window.h"
#include "thumbnail_pictures.h"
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
bool thumbnailIsCurrent(const QFileInfo& image, const QFileInfo& video) {
    return image.exists() && image.lastModified() >= video.lastModified();
}

// What a thumbnail job found, for the GUI thread to place.
struct ThumbnailResult {
    bool staleRemoved = false;   // an older image of the video was removed
    ThumbnailPictures pictures;  // new pictures; empty when none were made or the placed ones are current
};

// The thumbnail job's work: the image on disk when it is current, else a new
// one from the service, read into the window's pictures.
ThumbnailResult makeThumbnail(const RepairRequest& request, const QString& damagedPath, const QString& videoPath,
                              const QString& imagePath, bool placed, const std::shared_ptr<CallStop>& stop) {
    BlockingWork::note(BlockingWork::Kind::LookAtFiles);
    ThumbnailResult result;
    const QFileInfo video(videoPath);
    if (!video.exists()) return result;
    const QFileInfo image(imagePath);
    if (thumbnailIsCurrent(image, video)) {
        // Made earlier for this video: no service call.
        if (placed) return result;
        result.pictures = ThumbnailPictures::fromImageFile(imagePath);
        if (!result.pictures.isEmpty()) return result;
    }
    if (image.exists()) {
        // The video changed since its picture was made; the old file must not
        // pass for the new picture when the new request fails.
        QFile::remove(imagePath);
        result.staleRemoved = true;
    }
    const RepairResponse response = RepairClient(stop).extractFirstFrameScale(request, videoPath, imagePath, 2);
    if (response.ok && QFileInfo::exists(imagePath)) result.pictures = ThumbnailPictures::fromImageFile(imagePath);
    if (result.pictures.isEmpty())
        QTLOG_WARN(QString("thumbnail extract failed, key=%1, photoPath=%2, err=%3, raw=%4")
                       .arg(damagedPath, imagePath)
                       .arg(response.errCode)
                       .arg(response.raw));
    return result;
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

    if (replace) {
        damagedFiles.clear();
        damagedFileSizes.clear();
    }
    for (const QString& path : collected)
        if (!damagedFiles.contains(path)) damagedFiles << path;
    // The cards show these sizes; they are read now, with the check above, not at every rebuild.
    for (const QString& path : collected) damagedFileSizes.insert(path, QFileInfo(path).size());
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
                : QString("%1    %2    No audio").arg(formatFileSize(damagedFileSizes.value(path)), formatLabel(path));
        // Styled by the window style sheet, scoped to the card ("FileCard"): its labels
        // are frames too and would get a line each; and a sheet per card costs a restyle per card.
        const ListRow card =
            makeListRow("FileCard", QMargins(10, 12, 10, 12), 16, thumbnailPicture(sourceThumbnails, path, kCardThumbSize),
                        kCardThumbSize, "FileName", QFileInfo(path).fileName(), makeMetaLabel(meta));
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
        const RepairResponse response = RepairClient(stop).extractMetadata(request, videoPath);
        // The summary line is made here: the GUI thread only shows it.
        QString summary;
        if (response.ok) {
            const QJsonObject metadata = metadataFromResponse(response);
            if (metadata.isEmpty()) {
                QTLOG_WARN(QString("loadDamagedMetadata empty metadata, raw=%1").arg(response.raw));
            } else {
                QTLOG_INFO(QString("loadDamagedMetadata success, metadata=%1")
                               .arg(QString::fromUtf8(QJsonDocument(metadata).toJson(QJsonDocument::Compact))));
                summary = metadataSummaryText(metadata, QFileInfo(videoPath).size());
            }
        } else {
            QTLOG_WARN(QString("loadDamagedMetadata failed, message=%1, raw=%2").arg(response.message, response.raw));
        }
        gate.post([this, summary, videoPath] {
            if (videoPath != damagedFilePath) {
                QTLOG_WARN(QString("loadDamagedMetadata ignored stale response, responseFile=%1, currentFile=%2")
                               .arg(videoPath, damagedFilePath));
                return;
            }
            metadataLoading = false;
            applyDamagedMetadata(summary);
            updateRepairControls();
        });
    });
    if (!started) {  // the window is closing
        metadataLoading = false;
        metadataSummary.clear();
    }
}

void MainWindow::applyDamagedMetadata(const QString& summary) {
    metadataSummary = summary;
    rebuildFileCards();
}

QImage MainWindow::thumbnailPicture(const QHash<QString, QString>& thumbnails, const QString& damagedPath,
                                    const QSize& size) const {
    const auto known = thumbnails.constFind(damagedPath);
    return known == thumbnails.constEnd() ? QImage() : thumbnailPictures.value(known.value()).at(size);
}

QImage MainWindow::rowThumbnail(const QString& damagedPath, const QSize& size) const {
    const QImage result = thumbnailPicture(resultThumbnails, damagedPath, size);
    return result.isNull() ? thumbnailPicture(sourceThumbnails, damagedPath, size) : result;
}

void MainWindow::requestThumbnail(const QString& damagedPath, const QString& videoPath, bool isResult) {
    if (damagedPath.trimmed().isEmpty() || videoPath.trimmed().isEmpty()) return;
    const QString key = QString("%1|%2").arg(isResult ? "result" : "source", damagedPath);
    if (pendingThumbnails.contains(key)) return;
    pendingThumbnails.insert(key);

    // Whether the video is there, whether its image is on disk and still
    // current, and the picture itself: all found out by the job.
    const QString imagePath = thumbnailPath(damagedPath, isResult);
    const bool placed = (isResult ? resultThumbnails : sourceThumbnails).value(damagedPath) == imagePath &&
                        thumbnailPictures.contains(imagePath);
    const RepairRequest request = buildRepairRequest();
    const bool started = nullptr != startJob([this, request, damagedPath, videoPath, imagePath, isResult, key, placed](
                                      JobGate& gate, const std::shared_ptr<CallStop>& stop) {
            const ThumbnailResult result = makeThumbnail(request, damagedPath, videoPath, imagePath, placed, stop);
            gate.post([this, result, damagedPath, imagePath, isResult, key] {
                pendingThumbnails.remove(key);
                QHash<QString, QString>& thumbnails = isResult ? resultThumbnails : sourceThumbnails;
                if (result.pictures.isEmpty()) {
                    // An image that no longer shows its video must not stay on show.
                    if (result.staleRemoved && thumbnails.value(damagedPath) == imagePath) {
                        thumbnails.remove(damagedPath);
                        thumbnailPictures.remove(imagePath);
                        if (!isResult) rebuildFileCards();
                        rebuildResultRows();
                    }
                    return;
                }
                thumbnailPictures.insert(imagePath, result.pictures);
                thumbnails.insert(damagedPath, imagePath);
                if (!isResult) rebuildFileCards();
                rebuildResultRows();
            });
        });
    if (!started) pendingThumbnails.remove(key);
}

}  // namespace clipdesk
