// Advanced repair's way in: the sample dialog, a worker that asks the service
// for the metadata of the current damaged video and of the sample, and the
// comparison dialog that starts the advanced run.
#include <QDialog>
#include <QDir>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "QtLog.h"
#include "RepairClient.h"
#include "display_helpers.h"
#include "file_chooser.h"
#include "main_window.h"
#include "widgets.h"

namespace clipdesk {

namespace {

// The last entry lets any file be chosen as a sample.
const char* const kSampleFilter =
    "Video files (*.mp4 *.mov *.m4v *.3gp *.3g2 *.insv *.wmv *.asf *.avi *.mkv *.flv *.mts *.m2ts *.mpeg *.mpg);;"
    "All files (*.*)";

// Inline cell styles; kDifferingCell marks a sample value that differs from the damaged video's.
const char* const kHeaderCell = "background:#1d2138;color:#ffffff;font-weight:700;padding:12px;border:1px solid #454b68;";
const char* const kLightRow = "background:#2f304d;color:#dfe5f6;padding:10px;border:1px solid #454b68;";
const char* const kDarkRow = "background:#24283f;color:#dfe5f6;padding:10px;border:1px solid #454b68;";
const char* const kDifferingCell = "background:#2f304d;color:#ff4d55;padding:10px;border:1px solid #454b68;";

// The comparison's rows: a parameter, its value in the damaged video, in the sample.
QList<QStringList> comparisonRows(const QString& damagedPath, const QString& samplePath,
                                  const QJsonObject& damagedMetadata, const QJsonObject& sampleMetadata) {
    // '/' is passed to jsonText as the third argument. showComparisonDialog never marks a sample
    // value of '/' as differing, so both places must use the same text.
    const auto values = [&](const QString& name, const QStringList& keys) {
        return QStringList{name, jsonText(damagedMetadata, keys, "/"), jsonText(sampleMetadata, keys, "/")};
    };
    // Rows appear in this order, each as name, damaged value, sample value.
    return {
        {"Format", formatLabel(damagedPath), formatLabel(samplePath)},
        {"Codec", codecText(damagedMetadata), codecText(sampleMetadata)},
        values("Manufacturer", {"make", "manufacture"}),
        values("Device", {"model", "device"}),
        values("Bitrate", {"video_avg_bitrate", "bitrate"}),
        values("Frame Rate", {"video_frame_rate", "frame_rate"}),
        {"Resolution", resolutionText(damagedMetadata), resolutionText(sampleMetadata)},
    };
}

// The cell has no parent until a layout adds it, which then parents it to the dialog.
QLabel* makeCell(const QString& text, const char* style) {
    auto* cell = new QLabel(text);
    cell->setStyleSheet(style);
    return cell;
}

}  // namespace

// Works on damagedFilePath, the current video, not the whole list. The flow is the sample dialog,
// then a worker fetching both files' metadata, then the comparison dialog. That dialog's Repair
// starts the advanced run over every queued file.
void MainWindow::chooseSampleAndCompare() {
    // repairRunning is also set during the metadata fetch, so a run and a comparison exclude each
    // other.
    if (repairRunning) {  // one run, or one comparison, at a time
        QTLOG_WARN("chooseSampleAndCompare ignored because repair is already running");
        return;
    }
    if (damagedFilePath.isEmpty()) {
        chooseDamagedFile();
        if (damagedFilePath.isEmpty()) return;
    }

    QDialog dialog(this);
    dialog.setObjectName("SampleDialog");
    dialog.setWindowTitle("Add Sample Video");
    dialog.resize(545, 248);
    auto* layout = new QVBoxLayout(&dialog);
    layout->setContentsMargins(30, 28, 30, 28);
    layout->setSpacing(12);
    auto* heading = new QLabel("Add a sample video for advanced repair");
    heading->setStyleSheet("font-size:16px;font-weight:700;");
    layout->addWidget(heading);
    auto* hint = new QLabel("Use a playable video from the same device, or one with the same format as the damaged video.");
    hint->setWordWrap(true);
    layout->addWidget(hint);
    layout->addStretch(1);
    auto* row = new QHBoxLayout;
    // Starts with the previous sample so a repeat run can reuse it.
    auto* edit = new DropLineEdit(sampleFilePath, &dialog);
    edit->setPlaceholderText("Click to add a video");
    // A dropped file only fills the field; sampleFilePath is set when OK is pressed.
    edit->onFileDropped = [edit](const QString& path) { edit->setText(QDir::toNativeSeparators(path)); };
    QPushButton* browse = makeButton("Browse", "BlueButton");
    QPushButton* ok = makeButton("OK", "BlueButton");
    row->addWidget(edit, 1);
    row->addWidget(browse);
    row->addWidget(ok);
    layout->addLayout(row);

    connect(browse, &QPushButton::clicked, &dialog, [this, &dialog, edit] {
        const QString file = fileChooser->chooseFile(&dialog, "Select Sample Video", kSampleFilter);
        if (!file.isEmpty()) edit->setText(QDir::toNativeSeparators(file));
    });
    // An empty field leaves the dialog open. Closing the dialog without OK keeps the earlier
    // sample.
    connect(ok, &QPushButton::clicked, &dialog, [this, &dialog, edit] {
        const QString sample = edit->text().trimmed();
        if (sample.isEmpty()) return;
        sampleFilePath = sample;
        dialog.accept();
    });
    if (dialog.exec() != QDialog::Accepted || sampleFilePath.isEmpty()) return;
    // The dialog ran its own event loop: a run, or a reset, may have happened meanwhile.
    if (repairRunning || damagedFilePath.isEmpty()) return;

    // Held until the posted reply arrives, or undone below if no job could be started.
    setRepairRunning(true);
    const RepairRequest request = buildRepairRequest();
    QTLOG_INFO(QString("Sample metadata compare begin, damaged=%1, sample=%2").arg(damagedFilePath, sampleFilePath));
    const QString damagedPath = damagedFilePath;
    const QString samplePath = sampleFilePath;
    // The generation is read, not raised. The comparison does not own the lists; it only notices
    // when a run or reset replaced them.
    const quint64 generation = runGeneration;
    const bool started = nullptr != startJob([this, request, damagedPath, samplePath, generation](
                                                 JobGate& gate, const std::shared_ptr<CallStop>& stop) {
        // Both requests run one after another on the worker. A failure of either still yields a
        // table, built from an empty object for that side.
        const RepairResponse damaged = RepairClient(stop).extractMetadata(request, damagedPath);
        const RepairResponse sample = RepairClient(stop).extractMetadata(request, samplePath);
        // The table's texts are made here: the GUI thread only shows them.
        if (!damaged.ok)
            QTLOG_WARN(QString("Damaged metadata compare failed, message=%1, raw=%2").arg(damaged.message, damaged.raw));
        if (!sample.ok)
            QTLOG_WARN(QString("Sample metadata compare failed, message=%1, raw=%2").arg(sample.message, sample.raw));
        else
            QTLOG_INFO("Sample metadata compare success");
        const QList<QStringList> rows =
            comparisonRows(damagedPath, samplePath, damaged.ok ? metadataFromResponse(damaged) : QJsonObject(),
                           sample.ok ? metadataFromResponse(sample) : QJsonObject());
        gate.post([this, rows, damagedPath, samplePath, generation] {
            // Released before the stale check, so a discarded reply still frees the window.
            setRepairRunning(false);
            // The list or the sample changed meanwhile: these values belong to files no longer shown.
            if (generation != runGeneration || damagedPath != damagedFilePath || samplePath != sampleFilePath) {
                QTLOG_WARN(QString("Sample metadata compare ignored stale response, damaged=%1, sample=%2")
                               .arg(damagedPath, samplePath));
                return;
            }
            showComparisonDialog(rows);
        });
    });
    if (!started) setRepairRunning(false);
}

// Header cells take grid row 0, so parameter i goes into grid row i + 1.
void MainWindow::showComparisonDialog(const QList<QStringList>& rows) {
    QDialog dialog(this);
    dialog.setObjectName("ComparisonDialog");
    dialog.setWindowTitle("Video Parameter Comparison");
    dialog.resize(545, 375);
    auto* layout = new QVBoxLayout(&dialog);
    layout->setContentsMargins(8, 8, 8, 16);
    layout->setSpacing(14);
    auto* grid = new QGridLayout;
    grid->setSpacing(0);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->addWidget(makeCell("Parameter", kHeaderCell), 0, 0);
    grid->addWidget(makeCell("Damaged Video", kHeaderCell), 0, 1);
    grid->addWidget(makeCell("Sample Video", kHeaderCell), 0, 2);
    for (int i = 0; i < rows.size(); ++i) {
        const char* rowStyle = i % 2 == 0 ? kLightRow : kDarkRow;
        // value() gives an empty string for a row shorter than three entries.
        const QString& name = rows[i].value(0);
        const QString& damaged = rows[i].value(1);
        const QString& sample = rows[i].value(2);
        // Only the sample cell is marked. A damaged value of 30 with a sample of 25 turns it red;
        // a sample of '/' stays plain whatever the damaged value.
        const bool differs = sample != damaged && sample != "/";
        grid->addWidget(makeCell(name, rowStyle), i + 1, 0);
        grid->addWidget(makeCell(damaged, rowStyle), i + 1, 1);
        QLabel* sampleCell = makeCell(sample, differs ? kDifferingCell : rowStyle);
        sampleCell->setProperty("differs", differs);
        grid->addWidget(sampleCell, i + 1, 2);
    }
    layout->addLayout(grid);

    auto* footer = new QHBoxLayout;
    auto* note = new QLabel("The sample video will be used for all damaged videos.");
    note->setStyleSheet("color:#aab2c8;");
    footer->addWidget(note, 1);
    QPushButton* repair = makeButton("Repair", "BlueButton");
    footer->addWidget(repair);
    layout->addLayout(footer);
    connect(repair, &QPushButton::clicked, &dialog, &QDialog::accept);

    // startRepair repeats every check; the sample is already set, so the advanced branch starts
    // directly.
    if (dialog.exec() == QDialog::Accepted) startRepair(true);
}

}  // namespace clipdesk
