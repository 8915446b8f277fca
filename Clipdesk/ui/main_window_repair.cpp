// The repair run: the checks before a start, one worker that repairs the queued
// videos one after another through the service, and the result page with a row
// per video. Reports of a run whose lists were replaced meanwhile are dropped.
#include <QCheckBox>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QStackedWidget>
#include <QVBoxLayout>

#include "CallStop.h"
#include "ClientPaths.h"
#include "QtLog.h"
#include "RepairClient.h"
#include "display_helpers.h"
#include "main_window.h"
#include "widgets.h"

namespace clipdesk {

namespace {

// Statuses of an unfinished row. rebuildResultRows treats any other text as finished, so a new
// in-progress status must be added to its check too.
const QString kWaiting = "Waiting";
const QString kRepairing = "Repairing";
// The request never reached a service: nothing is known about the file yet.
const QString kServiceDidNotStart = "The repair service did not start; try again";

// Picks a finished row's text in a fixed order: success, then a service that never started, then
// the mode's failure hint. For example, succeeded=false with serviceDidNotStart=true gives
// kServiceDidNotStart. That is the only text for which rebuildResultRows offers Try Again.
QString itemResultText(bool succeeded, bool advanced, int outputCount, bool serviceDidNotStart) {
    if (succeeded) return QString("Repair succeeded, %1 output file(s)").arg(outputCount);
    if (serviceDidNotStart) return kServiceDidNotStart;
    return advanced ? QString("Advanced repair failed.")
                    : QString("Quick repair failed. Try Advanced Repair with a sample video.");
}

}  // namespace

// With Advanced checked, the run goes through the sample dialog and then the comparison dialog,
// whose Repair button calls startRepair(true).
void MainWindow::onRepairClicked() {
    if (advancedCheck->isChecked())
        chooseSampleAndCompare();
    else
        startRepair(false);
}

// Nothing is reset until every check passes, so a refused start leaves the previous results on the
// page.
void MainWindow::startRepair(bool advanced) {
    if (repairRunning) {
        QTLOG_WARN("startRepair ignored because repair is already running");
        return;
    }
    // An empty list opens the chooser first; the start goes on only if that added a file.
    if (damagedFiles.isEmpty()) {
        chooseDamagedFile();
        if (damagedFiles.isEmpty()) return;
    }
    int uncommon = 0;
    for (const QString& file : damagedFiles)
        if (!isCommonFormat(file)) ++uncommon;
    if (uncommon > 0) {
        QMessageBox::warning(this, "Format Notice",
                             QString("%1 file(s) are outside the common supported format list. You can continue; "
                                     "results depend on the repair engine.")
                                 .arg(uncommon),
                             QMessageBox::Ok);
        // The box runs its own event loop: a run may have begun meanwhile.
        if (repairRunning) return;
    }
    // An advanced run needs a sample. Without one, the sample dialog opens instead and comes back
    // here through the comparison dialog, so this call ends.
    if (advanced && sampleFilePath.isEmpty()) {
        chooseSampleAndCompare();
        return;
    }
    // The start is refused, not deferred, while parameters are being analysed.
    if (metadataLoading) {
        QMessageBox::warning(this, "Please Wait", "Video parameters are still being analyzed. Please try again shortly.",
                             QMessageBox::Ok);
        return;
    }

    RepairRequest request = buildRepairRequest();
    request.advanced = advanced;
    request.samplePath = sampleFilePath;

    // The run works on repairQueue, a snapshot of damagedFiles. repairStatuses and repairSucceeded
    // are rebuilt index-parallel to it: three files give three Waiting statuses, three false flags
    // and positions {0, 1, 2}.
    const QStringList items = damagedFiles;
    resultOutputs.clear();
    resultSources.clear();
    repairQueue = items;
    repairStatuses.clear();
    repairSucceeded.clear();
    QList<int> positions;
    for (int i = 0; i < items.size(); ++i) {
        repairStatuses << kWaiting;
        repairSucceeded << false;
        positions << i;
    }
    selectedOutput.clear();
    repairTotal = items.size();
    repairAdvanced = advanced;
    runRequest = request;
    // Raising runGeneration makes every report still posted by an older worker fail its generation
    // check, so old results cannot land in these lists.
    const quint64 generation = ++runGeneration;
    QTLOG_INFO(QString("startRepair queue count=%1").arg(items.size()));
    runItems(positions, generation);
}

// Reruns one row under the current generation, so its reports are accepted and the other rows keep
// their results.
void MainWindow::retryRepairItem(int position) {
    if (repairRunning) {
        QTLOG_WARN("retry of a repair item ignored because repair is already running");
        return;
    }
    if (position < 0 || position >= repairQueue.size() || position >= repairStatuses.size() ||
        position >= repairSucceeded.size())
        return;
    const QString item = repairQueue[position];
    QTLOG_INFO(QString("retry repair item, index=%1, damaged=%2").arg(position + 1).arg(item));
    repairStatuses[position] = kWaiting;
    repairSucceeded[position] = false;
    requestThumbnail(item, item, false);  // it may have missed its service as well
    runItems({position}, runGeneration);
}

// Marks this generation as the active run and shows the result page. It then starts one worker
// whose inputs are all read here and captured by value.
void MainWindow::runItems(const QList<int>& positions, quint64 generation) {
    activeRun = generation;
    setRepairRunning(true);
    rebuildResultRows();
    pages->setCurrentIndex(kResultPage);

    QStringList items;
    for (int position : positions) items << repairQueue.value(position);
    const RepairRequest request = runRequest;
    const bool advanced = repairAdvanced;
    const QString outputsFolder = clientFolderPath();
    runStop = startJob([this, request, positions, items, advanced, generation, outputsFolder](
                           JobGate& gate, const std::shared_ptr<CallStop>& stop) {
        for (int n = 0; n < items.size(); ++n) {
            // n indexes this job's own list and i the row in repairQueue. Retrying row 2 gives a
            // one-item job with n = 0 and i = 2.
            const int i = positions[n];
            // Nobody will see further items once the window closes or the list is gone.
            if (stop->stopped()) {
                QTLOG_INFO(QString("repair run stopped before item %1 of %2").arg(n + 1).arg(items.size()));
                break;
            }
            RepairRequest itemRequest = request;
            itemRequest.damagedPath = items[n];
            itemRequest.outFilePath = ClientPaths::repairOutputPath(items[n], QString(), outputsFolder);
            const QString outputPath = itemRequest.outFilePath;
            // The worker touches window state only inside gate.post blocks. Each block first
            // checks the generation, so a replaced or shortened list is never written by an old
            // job.
            gate.post([this, i, generation] {
                if (generation != runGeneration || i >= repairStatuses.size()) return;
                repairStatuses[i] = kRepairing;
                rebuildResultRows();
                pages->setCurrentIndex(kResultPage);
            });
            QTLOG_INFO(QString("repair item begin, index=%1, total=%2, damaged=%3, output=%4")
                           .arg(i + 1)
                           .arg(items.size())
                           .arg(items[n], outputPath));
            // Items run strictly one after another; the next starts only after this call returns.
            const RepairResponse response = RepairClient(stop).repair(itemRequest);
            // An ok response is not enough; success also needs at least one output file. An ok
            // response with zero files gives succeeded=false and the mode's failure text.
            const QStringList outputs = response.ok ? collectOutputFiles(outputPath) : QStringList();
            const bool succeeded = response.ok && !outputs.isEmpty();
            QTLOG_INFO(QString("repair item finished, ok=%1, outputs=%2, raw=%3")
                           .arg(succeeded ? 1 : 0)
                           .arg(outputs.join("|"), response.raw));
            const QString status = itemResultText(succeeded, advanced, outputs.size(), response.serviceDidNotStart);
            gate.post([this, outputs, succeeded, status, item = items[n], i, done = n + 1, total = items.size(),
                       generation] {
                if (generation != runGeneration) return;  // the list was replaced or reset meanwhile
                if (succeeded) {
                    for (const QString& output : outputs) {
                        // resultOutputs and resultSources stay parallel: source k is the damaged
                        // file that made output k. An output already listed, as on a retry, is
                        // skipped.
                        if (resultOutputs.contains(output)) continue;
                        resultOutputs << output;
                        resultSources << item;
                    }
                }
                if (i < repairStatuses.size()) repairStatuses[i] = status;
                if (i < repairSucceeded.size()) repairSucceeded[i] = succeeded;
                if (succeeded) requestThumbnail(item, outputs.first(), true);
                // done and total count this job only, so a retried row shows Completed 1/1.
                if (footerStatusLabel) footerStatusLabel->setText(QString("Completed %1/%2").arg(done).arg(total));
                rebuildResultRows();
                pages->setCurrentIndex(kResultPage);
            });
        }
        // Two separate checks. Only the job still recorded as activeRun releases the running flag.
        // runStop is dropped and the page refreshed only while this job's generation still owns
        // the lists.
        gate.post([this, generation] {
            if (generation == activeRun) {
                activeRun = 0;
                setRepairRunning(false);
            }
            if (generation == runGeneration) {
                runStop.reset();
                showResultPage();
            }
        });
    });
    // No job was started, so the running state set above is undone.
    if (!runStop) {  // the window is closing
        activeRun = 0;
        setRepairRunning(false);
    }
}

void MainWindow::showResultPage() {
    QTLOG_INFO(QString("showResultPage collected outputs=%1").arg(resultOutputs.join("|")));
    rebuildResultRows();
    // During a run, the per-item Completed text stays; the output count replaces it only when
    // idle.
    if (footerStatusLabel && !repairRunning)
        footerStatusLabel->setText(QString("Generated %1 output file(s)").arg(resultOutputs.size()));
    pages->setCurrentIndex(kResultPage);
}

// Every row is rebuilt from the parallel lists on each change. The buttons capture a row index or
// path that stays valid only until the next rebuild.
void MainWindow::rebuildResultRows() {
    if (!resultListLayout) return;
    clearLayout(resultListLayout);
    if (repairQueue.isEmpty()) {
        auto* empty = new QLabel("No repair results yet. Add damaged videos and press Repair.");
        empty->setObjectName("ResultEmpty");
        empty->setAlignment(Qt::AlignCenter);
        empty->setContentsMargins(24, 60, 24, 0);
        resultListLayout->addWidget(empty);
    }
    int goodItems = 0;
    for (int i = 0; i < repairQueue.size(); ++i) {
        const QString& item = repairQueue[i];
        // A row beyond the lists reads as not succeeded and Waiting.
        const bool succeeded = i < repairSucceeded.size() && repairSucceeded[i];
        const QString status = i < repairStatuses.size() ? repairStatuses[i] : kWaiting;
        // A row counts as good only if a collected output came from its damaged file.
        const bool hasOutputs = resultSources.contains(item);
        if (succeeded && hasOutputs) ++goodItems;

        auto* statusLabel = new ElidedLabel(status, Qt::ElideRight);
        statusLabel->setObjectName("ResultStatus");
        statusLabel->setProperty("failed", !succeeded);  // the window style sheet colours it
        const ListRow row = makeListRow("ResultRow", QMargins(26, 14, 24, 14), 20,
                                        rowThumbnail(item, kRowThumbSize), kRowThumbSize,
                                        "ResultName", QFileInfo(item).fileName(), statusLabel);
        row.frame->setMinimumHeight(104);
        QHBoxLayout* rowLayout = row.layout;

        const bool finished = i < repairSucceeded.size() && status != kWaiting && status != kRepairing;
        // At most one button per row. Try Again appears only when the service never started,
        // Preview for a success, and Advanced Repair after a failed quick run. A failed advanced
        // run gets none.
        if (finished && !succeeded && status == kServiceDidNotStart) {
            QPushButton* retry = makeButton("Try Again", "BlueButton");
            retry->setEnabled(!repairRunning);  // one run at a time
            connect(retry, &QPushButton::clicked, this, [this, i] { retryRepairItem(i); });
            rowLayout->addWidget(retry);
        } else if (succeeded) {
            QPushButton* preview = makeButton("Preview", "OutlineButton");
            preview->setEnabled(hasOutputs);
            connect(preview, &QPushButton::clicked, this, [this, item] {
                selectedOutput = item;
                showPreviewDialog();
            });
            rowLayout->addWidget(preview);
        } else if (finished && !repairAdvanced) {
            QPushButton* advancedButton = makeButton("Advanced Repair", "BlueButton");
            advancedButton->setEnabled(!repairRunning);  // one run at a time
            connect(advancedButton, &QPushButton::clicked, this, &MainWindow::advancedRepairFromResult);
            rowLayout->addWidget(advancedButton);
        }
        resultListLayout->addWidget(row.frame);
    }
    resultListLayout->addStretch(1);

    // While repairTotal is below 1, the queue size stands in: two good rows of three show All
    // Videos 2/3.
    const int total = repairTotal >= 1 ? repairTotal : repairQueue.size();
    if (resultCountLabel) resultCountLabel->setText(QString("All Videos       %1/%2").arg(goodItems).arg(total));
    const int outputCount = resultOutputs.size();
    if (saveButton) {
        saveButton->setText(QString("Save (%1)").arg(outputCount));
        saveButton->setEnabled(outputCount >= 1);
    }
    if (saveAllButton) {
        saveAllButton->setText(QString("Save All (%1)").arg(outputCount));
        saveAllButton->setEnabled(outputCount >= 1);
    }
    if (previewButton) previewButton->setEnabled(outputCount >= 1);
}

// Checks the Advanced box so later Repair clicks take that path too. It then returns to the file
// list and opens the sample dialog.
void MainWindow::advancedRepairFromResult() {
    if (repairRunning) {
        QTLOG_WARN("advanced repair from a result ignored because repair is already running");
        return;
    }
    if (advancedCheck) advancedCheck->setChecked(true);
    pages->setCurrentIndex(kFileListPage);
    chooseSampleAndCompare();
}

}  // namespace clipdesk
