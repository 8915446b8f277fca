// The client's frameless main window: title bar, side bar and the import,
// file-list and result pages. Its members are the window's whole state and are
// read and written on the GUI thread only; background jobs get copies of what
// they use and hand their results back as queued calls.
#pragma once

#include <QHash>
#include <QList>
#include <QMainWindow>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

#include "RepairRequest.h"
#include "thumbnail_pictures.h"

class CallStop;
class ClientWorkFolder;
class QCheckBox;
class QCloseEvent;
class QJsonObject;
class QImage;
class QLabel;
class QPushButton;
class QStackedWidget;
class QThread;
class QVBoxLayout;

namespace clipdesk {

class FileChooser;

// A label styled as a file card's meta line ("Meta").
QLabel* makeMetaLabel(const QString& text);

class MainWindow : public QMainWindow {
    Q_OBJECT

public:
    explicit MainWindow(QWidget* parent = nullptr);
    ~MainWindow() override;

    // Window state operations.
    void resetToImportPage();
    void setRepairRunning(bool busy);
    void updateRepairControls();

    // Client folders and request defaults (the service client's paths, seen from the window).
    RepairRequest buildRepairRequest() const;
    QString serviceRootPath() const;
    QString workRootPath() const;
    QString logDirectoryPath() const;
    QString thumbnailPath(const QString& videoPath, bool isRepairResult) const;
    QString repairOutputPath(const QString& damagedPath) const;
    void shutdownFixwellProcesses();
    // Where this client keeps what it makes for the user (repaired copies,
    // previews, thumbnails): its own folder in the work root, removed when the
    // window closes; the work root itself when that folder could not be made.
    QString clientFolderPath() const;

    // Background jobs still running (for the window's own shutdown and for tests).
    int runningJobCount() const;

    // How the window asks for files and folders; Qt's file dialogs unless replaced.
    void setFileChooser(std::unique_ptr<FileChooser> chooser);

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    enum Page { kImportPage = 0, kFileListPage = 1, kResultPage = 2 };

    QWidget* createImportPage();
    QWidget* createFileListPage();
    QWidget* createResultPage();
    void openLogFolder();
    void toggleMaximized(QPushButton* button);

    // Files, metadata and thumbnails.
    void chooseDamagedFile();
    void addDamagedFiles(const QStringList& paths, bool replace);
    void loadDamagedMetadata();
    void requestThumbnail(const QString& damagedPath, const QString& videoPath, bool isResult);
    void refreshFilePage();
    // Rebuilds the cards once the current event is handled: changes that come
    // together (an add, twenty thumbnails) cost one rebuild.
    void rebuildFileCards();
    void buildFileCards();
    // Shows the metadata line that the metadata job made.
    void applyDamagedMetadata(const QString& summary);
    // The picture of the video's thumbnail at that size, when one is placed.
    QImage thumbnailPicture(const QHash<QString, QString>& thumbnails, const QString& damagedPath,
                            const QSize& size) const;
    // The picture of the video's repair result at that size, else of the video itself.
    QImage rowThumbnail(const QString& damagedPath, const QSize& size) const;

    // Sample comparison.
    void chooseSampleAndCompare();
    // Its rows are made by the comparison job: the parameter and the two values.
    void showComparisonDialog(const QList<QStringList>& rows);

    // Repair queue and results.
    void onRepairClicked();
    void startRepair(bool advanced);
    // Repairs the items at these positions of the run's lists, one after another, on one worker.
    void runItems(const QList<int>& positions, quint64 generation);
    // An item whose request never reached a service is repaired again, on its own.
    void retryRepairItem(int position);
    void showResultPage();
    void rebuildResultRows();
    void advancedRepairFromResult();

    // Preview and save.
    void showPreviewDialog();
    void playPreview(const QString& outputPath);
    void saveOutputs();
    // By value: the save dialog runs an event loop in which finished items
    // grow the result lists.
    void saveOneOutput(QString output, QString source);
    void saveAllOutputs();
    // A target inside the clients' work folders would be removed with them:
    // says so and returns true.
    bool refuseSaveInWorkFolders(const QString& target);

    // What a background job holds of the window: a way to queue calls onto the
    // GUI thread that stays safe after the window is gone, and the shutdown mark.
    class JobGate {
    public:
        explicit JobGate(MainWindow* window) : window(window) {}
        // Queues the call onto the window's thread. Dropped once closing began
        // (also when it began after the call was queued) or the window is gone.
        void post(std::function<void()> call);
        // Shutdown began.
        bool stopping() const { return closing.load(); }

    private:
        friend class MainWindow;
        std::mutex mutex;
        MainWindow* window;
        std::atomic_bool closing{false};
    };

    // Runs work on a short-lived thread of its own; the thread deletes itself
    // when it has finished. The job's stop ends its service calls and child
    // programs; it is returned, or null when the window began to shut down.
    std::shared_ptr<CallStop> startJob(std::function<void(JobGate&, const std::shared_ptr<CallStop>&)> work);
    // Stops every job and ends the services this client started until every
    // job has returned, or the bound passes.
    void stopJobs();
    // The run under way lost its list (replaced or reset): it starts no
    // further item and its current item's service is ended.
    void abandonRun();

    QStackedWidget* pages = nullptr;
    QCheckBox* advancedCheck = nullptr;
    QPushButton* repairButton = nullptr;
    QPushButton* previewButton = nullptr;
    QPushButton* saveButton = nullptr;
    QPushButton* saveAllButton = nullptr;
    QLabel* filesTitleLabel = nullptr;
    QLabel* footerStatusLabel = nullptr;
    QLabel* resultCountLabel = nullptr;
    QVBoxLayout* fileListLayout = nullptr;
    QVBoxLayout* resultListLayout = nullptr;

    QString damagedFilePath;
    QStringList damagedFiles;
    QString sampleFilePath;
    QStringList resultOutputs;
    QStringList resultSources;
    QStringList repairQueue;
    QStringList repairStatuses;
    QList<bool> repairSucceeded;
    QString selectedOutput;
    QString metadataSummary;
    QHash<QString, QString> sourceThumbnails;
    QHash<QString, QString> resultThumbnails;
    QSet<QString> pendingThumbnails;
    // The thumbnails' pictures, made by their jobs, by image path.
    QHash<QString, ThumbnailPictures> thumbnailPictures;
    // The damaged videos' sizes, read when they were added.
    QHash<QString, qint64> damagedFileSizes;
    int repairTotal = 0;
    bool repairAdvanced = false;
    bool repairRunning = false;
    bool metadataLoading = false;

    // Bumped whenever the run lists are replaced (a new run, an add, a reset):
    // reports of an older run never reach the lists of a newer one.
    quint64 runGeneration = 0;
    // The run that holds repairRunning, or 0; only its end clears the flag.
    quint64 activeRun = 0;
    bool fileCardsPending = false;
    // Outputs whose preview is being cut.
    QSet<QString> pendingPreviews;
    // The stop of the run under way.
    std::shared_ptr<CallStop> runStop;
    // The request the last run started from, for its items that are tried again.
    RepairRequest runRequest;

    std::unique_ptr<FileChooser> fileChooser;
    std::unique_ptr<ClientWorkFolder> workFolder;

    // The background jobs that may still run.
    struct Job {
        QPointer<QThread> thread;
        std::shared_ptr<CallStop> stop;
    };
    QList<Job> jobs;
    std::shared_ptr<JobGate> jobGate = std::make_shared<JobGate>(this);

    friend class MainWindowTester;
};

}  // namespace clipdesk
