// The main window's shell: style, title bar, side bar, menu, the three pages,
// the window state operations and the shutdown of background work.
#include "main_window.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QElapsedTimer>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPixmap>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QThread>
#include <QUrl>
#include <QVBoxLayout>

#include "CallStop.h"
#include "ClientPaths.h"
#include "ClientWorkFolder.h"
#include "QtLog.h"
#include "RepairRequest.h"
#include "ServiceProcesses.h"
#include "display_helpers.h"
#include "file_chooser.h"
#include "widgets.h"

namespace clipdesk {

namespace {

// The look of every widget, by object name. The named fonts come first; the
// free fonts behind them cover the same characters on Linux. Blue buttons
// only sit on the dark result page and dialogs: disabled, they are drawn
// dimmed into that background, not lighter than an enabled one.
const char* const kWindowStyle = R"(
QMainWindow, QWidget#Root { background:#eef4fb; color:#14203a;
  font-family:"Microsoft YaHei","Segoe UI","WenQuanYi Micro Hei","DejaVu Sans"; font-size:14px; }
QFrame#TopNav { background:transparent; border:none; }
QLabel#Badge { color:#a45f00; background:#ffd99d; border-radius:7px; padding:5px 8px; font-size:13px; font-weight:700; }
QFrame#UploadPanel { background:#f4f8fd; border:2px dashed #2d7dff; border-radius:10px; }
QLabel#UploadTitle { color:#000000; font-size:28px; font-weight:800; }
QLabel#UploadHint { color:#5d6b85; font-size:16px; }
QLabel#LinkText { color:#006cff; font-size:15px; }
QFrame#WhitePanel { background:#ffffff; border:none; border-radius:10px; }
QLabel#TabActive { color:#006cff; font-size:16px; font-weight:800; }
QLabel#Tab { color:#68738a; font-size:16px; font-weight:800; }
QFrame#Divider { background:#dce5f1; min-height:1px; max-height:1px; }
QFrame#Thumb { background:#39a9d6; border-radius:6px; }
QLabel#FileName { color:#111827; font-size:18px; font-weight:800; }
QLabel#Meta { color:#536079; font-size:14px; }
QFrame#Footer { background:#ffffff; border-top:1px solid #e4ebf5; }
QFrame#FileCard { background:#ffffff; border-bottom:1px solid #e4ebf5; }
QLabel#ResultStatus[failed="true"] { color:#ffbd72; }
QFrame#ResultPage { background:#070b21; color:#f7f8ff; }
QFrame#ResultSide { background:#15182d; border:none; }
QFrame#ResultRow { background:#080c25; border-bottom:1px solid #222842; }
QFrame#ResultFooter { background:#15182d; border-top:1px solid #252b45; }
QLabel#ResultName { color:#ffffff; font-size:18px; font-weight:800; }
QLabel#ResultStatus { color:#cdd5ea; }
QPushButton#PrimaryButton { background:#0a83ff; color:white; border:none; border-radius:9px; min-height:46px;
  min-width:248px; padding:0 28px; font-size:18px; font-weight:700; }
QPushButton#PrimaryButton:hover { background:#1592ff; }
QPushButton#PrimaryButton:disabled { background:#9abff2; }
QPushButton#BlueButton { background:#2f83ff; color:white; border:none; border-radius:7px; min-height:34px; padding:0 22px; }
QPushButton#BlueButton:hover { background:#4392ff; }
QPushButton#BlueButton:disabled { background:#26395f; color:#7d8bab; }
QPushButton#OutlineButton { background:transparent; color:#0a7cff; border:1px solid #2f83ff; border-radius:7px;
  min-height:34px; padding:0 22px; }
QPushButton#OutlineButton:hover { background:#edf6ff; }
QPushButton#OutlineButton:disabled { background:transparent; color:#66708f; border-color:#3d4563; }
QPushButton#DangerButton { background:#ffffff; color:#ff3b30; border:1px solid #ff3b30; border-radius:7px;
  min-height:34px; padding:0 22px; }
QPushButton#DangerButton:disabled { color:#f4aaa5; border-color:#f4c4c0; }
QLineEdit { background:#292d49; color:#ffffff; border:1px solid #61698b; border-radius:6px; min-height:34px; padding:0 10px; }
QDialog { background:#30304b; color:#ffffff; }
QDialog QLabel { color:#dfe5f6; }
QCheckBox { color:#5f6b82; spacing:8px; }
QCheckBox::indicator { width:40px; height:22px; border-radius:11px; background:#c3c8d4; }
QCheckBox::indicator:checked { background:#2f83ff; }
QCheckBox:disabled { color:#b4bccb; }
QCheckBox::indicator:disabled { background:#e4e7ed; }
QCheckBox::indicator:checked:disabled { background:#b3cdf5; }
QDialog QCheckBox { color:#dfe5f6; }
QLabel#ResultEmpty { color:#aab2c8; font-size:16px; }
)";

// How long closing the window waits for background jobs to return.
constexpr int kJobShutdownBoundMs = 15000;

// The base of every title-bar and side-bar button. Each caller then sets a per-widget style sheet,
// which takes precedence over the window style for that button.
QPushButton* makeChromeButton(const QString& text) {
    auto* button = new QPushButton(text);
    button->setFlat(true);
    button->setCursor(Qt::PointingHandCursor);
    return button;
}

// Only the look depends on active. Both crumbs are connected to resetToImportPage by the
// constructor.
QPushButton* makeCrumbButton(const QString& text, bool active) {
    QPushButton* button = makeChromeButton(text);
    button->setStyleSheet(
        active ? "QPushButton{color:#111827;font-weight:700;background:#d9ebff;border:0;border-radius:7px;"
                 "padding:8px 12px;text-align:left;}"
               : "QPushButton{color:#26334f;font-weight:700;background:transparent;border:0;border-radius:7px;"
                 "padding:8px 10px;text-align:left;} QPushButton:hover{background:#e0efff;}");
    return button;
}

// Taller than the crumbs (48 px minimum) and styled the same way, with active giving the
// highlighted background.
QPushButton* makeSideNavButton(const QString& text, bool active) {
    QPushButton* button = makeChromeButton(text);
    button->setMinimumHeight(48);
    button->setStyleSheet(
        active ? "QPushButton{color:#0a65d8;background:#dcecff;border:0;border-radius:8px;padding:0 14px;"
                 "text-align:left;font-weight:700;}"
               : "QPushButton{color:#46546f;background:transparent;border:0;border-radius:8px;padding:0 14px;"
                 "text-align:left;font-weight:700;} QPushButton:hover{background:#e0efff;}");
    return button;
}

QPushButton* makeMenuButton() {
    QPushButton* button = makeChromeButton(QString::fromUtf8("\u2630"));
    button->setFixedSize(36, 34);
    button->setStyleSheet(
        "QPushButton{color:#26334f;background:transparent;border:0;border-radius:6px;font-size:22px;"
        "font-weight:700;}QPushButton:hover{background:#d9ebff;}");
    return button;
}

// A fixed 42x34 size keeps the minimise, maximise and close buttons in line whatever their symbols
// are.
QPushButton* makeWindowButton(const QString& text) {
    QPushButton* button = makeChromeButton(text);
    button->setFixedSize(42, 34);
    button->setStyleSheet(
        "QPushButton{color:#46546f;background:transparent;border:0;border-radius:6px;font-size:18px;}"
        "QPushButton:hover{background:#d9ebff;color:#111827;}");
    return button;
}

// toggleMaximized swaps these two symbols, so the button always shows what its next click will do.
const QString kMaximiseSymbol = QString::fromUtf8("\u25A1");
const QString kRestoreSymbol = QString::fromUtf8("\u2750");

}  // namespace

// Unlike the helpers above, this has external linkage. The label is an ElidedLabel made with
// Qt::ElideRight and carries the "Meta" object name, so it picks up that rule of kWindowStyle.
QLabel* makeMetaLabel(const QString& text) {
    auto* label = new ElidedLabel(text, Qt::ElideRight);
    label->setObjectName("Meta");
    return label;
}

// The frameless flag removes the platform title bar, so the TitleBar built below and its three
// window buttons take over minimising, maximising and closing. The window-wide style sheet reaches
// every child through its object name.
MainWindow::MainWindow(QWidget* parent) : QMainWindow(parent) {
    setWindowFlags(Qt::Window | Qt::FramelessWindowHint);
    setWindowTitle("Korvana File Repair");
    // This minimum outranks the smaller resize in main, which is why the window opens at 1120x720.
    setMinimumSize(1120, 720);
    setStyleSheet(kWindowStyle);

    auto* root = new QWidget;
    root->setObjectName("Root");
    auto* rootLayout = new QVBoxLayout(root);
    rootLayout->setContentsMargins(0, 0, 0, 0);
    rootLayout->setSpacing(0);

    auto* titleBar = new TitleBar(this);
    titleBar->setObjectName("TopNav");
    auto* titleLayout = new QHBoxLayout(titleBar);
    titleLayout->setContentsMargins(14, 12, 14, 8);
    QPixmap logo;
    // Without a loadable logo neither the label nor its spacing is added, and the crumbs start at
    // the left margin.
    if (logo.load(logoFilePath())) {
        auto* logoLabel = new QLabel;
        logoLabel->setFixedSize(172, 42);
        logoLabel->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
        // Scaled once to the fixed 172x42 label, keeping its aspect ratio, so a larger image never
        // widens the title bar.
        logoLabel->setPixmap(logo.scaled(logoLabel->size(), Qt::KeepAspectRatio, Qt::SmoothTransformation));
        titleLayout->addWidget(logoLabel);
        titleLayout->addSpacing(8);
    }
    QPushButton* homeCrumb = makeCrumbButton("Home", true);
    QPushButton* repairCrumb = makeCrumbButton("Video Repair", false);
    auto* badge = new QLabel("Pro");
    badge->setObjectName("Badge");
    QPushButton* menuButton = makeMenuButton();
    auto* separator = new QLabel("|");
    separator->setStyleSheet("color:#9aa6bb;font-size:20px;padding:0 2px;");
    QPushButton* minimiseButton = makeWindowButton(QString::fromUtf8("\u2212"));
    QPushButton* maximiseButton = makeWindowButton(kMaximiseSymbol);
    QPushButton* closeButton = makeWindowButton(QString::fromUtf8("\u00D7"));
    // No rule of kWindowStyle uses these names; the buttons keep the style sheets given by
    // makeWindowButton and makeMenuButton, and the names only identify them.
    minimiseButton->setObjectName("MinimiseButton");
    maximiseButton->setObjectName("MaximiseButton");
    closeButton->setObjectName("CloseButton");
    menuButton->setObjectName("MenuButton");
    titleLayout->addWidget(homeCrumb);
    titleLayout->addWidget(new QLabel("/"));
    titleLayout->addWidget(repairCrumb);
    titleLayout->addWidget(badge);
    titleLayout->addStretch(1);
    titleLayout->addWidget(menuButton);
    titleLayout->addWidget(separator);
    titleLayout->addWidget(minimiseButton);
    titleLayout->addWidget(maximiseButton);
    titleLayout->addWidget(closeButton);
    rootLayout->addWidget(titleBar);

    auto* body = new QWidget;
    auto* bodyLayout = new QHBoxLayout(body);
    bodyLayout->setContentsMargins(0, 0, 0, 0);
    bodyLayout->setSpacing(0);
    auto* sideBar = new QFrame;
    sideBar->setFixedWidth(192);
    sideBar->setStyleSheet("QFrame{background:#eef4fb;border:none;}");
    auto* sideLayout = new QVBoxLayout(sideBar);
    sideLayout->setContentsMargins(14, 8, 12, 16);
    sideLayout->setSpacing(10);
    QPushButton* sideRepair = makeSideNavButton("Video Repair", true);
    sideLayout->addWidget(sideRepair);
    sideLayout->addStretch(1);

    // Parented to menuButton, so it is deleted together with the button.
    auto* menu = new QMenu(menuButton);
    menu->setStyleSheet(
        "QMenu{background:#ffffff;color:#14203a;border:1px solid #dce5f1;border-radius:8px;padding:6px;}"
        "QMenu::item{padding:8px 28px 8px 12px;border-radius:6px;}"
        "QMenu::item:selected{background:#e0efff;color:#0a65d8;}");
    QAction* viewLog = menu->addAction(QString::fromUtf8("\u67e5\u770b\u65e5\u5fd7"));  // "view log"

    // The order of addWidget fixes the page indices. Index constants such as kImportPage must
    // follow it: import, file list, then results.
    pages = new QStackedWidget;
    pages->addWidget(createImportPage());
    pages->addWidget(createFileListPage());
    pages->addWidget(createResultPage());
    bodyLayout->addWidget(sideBar, 0);
    bodyLayout->addWidget(pages, 1);
    rootLayout->addWidget(body, 1);

    // Every navigation button leads to a full reset, which clears every file and result and
    // abandons a running repair; it is not only a page switch.
    for (QPushButton* nav : {homeCrumb, repairCrumb, sideRepair})
        connect(nav, &QPushButton::clicked, this, &MainWindow::resetToImportPage);
    // exec runs a nested event loop and places the menu 4 px below the button's bottom-left
    // corner.
    connect(menuButton, &QPushButton::clicked, this, [menu, menuButton] {
        menu->exec(menuButton->mapToGlobal(QPoint(0, menuButton->height() + 4)));
    });
    connect(viewLog, &QAction::triggered, this, &MainWindow::openLogFolder);
    connect(minimiseButton, &QPushButton::clicked, this, &QWidget::showMinimized);
    // The button is captured so toggleMaximized can change its symbol.
    connect(maximiseButton, &QPushButton::clicked, this, [this, maximiseButton] { toggleMaximized(maximiseButton); });
    // close() goes through closeEvent, so the title-bar close button also stops the background
    // jobs and releases the work folder.
    connect(closeButton, &QPushButton::clicked, this, &QWidget::close);

    setCentralWidget(root);
    // setFileChooser may replace this default after construction.
    fileChooser = std::make_unique<DialogFileChooser>();

    workFolder = ClientWorkFolder::create(workRootPath());
    // What clients that ended without closing left in the work root goes, off the GUI thread.
    startJob([workRoot = workRootPath()](JobGate&, const std::shared_ptr<CallStop>& stop) {
        // The stop handle is passed on so that closing the window can end the clean-up early
        // through stopJobs.
        ClientWorkFolder::removeAbandoned(workRoot, stop.get());
    });
}

// stopJobs returns at once if closeEvent already stopped everything and nothing is still running.
// Clearing window under the gate mutex means any job that still holds the shared gate finds no
// window in post and drops its call.
MainWindow::~MainWindow() {
    stopJobs();
    workFolder.reset();
    std::lock_guard<std::mutex> lock(jobGate->mutex);
    jobGate->window = nullptr;
}

QWidget* MainWindow::createImportPage() {
    auto* page = new QWidget;
    auto* pageLayout = new QVBoxLayout(page);
    // Clear of the window's edges, in line with the file-list page's panel.
    pageLayout->setContentsMargins(4, 0, 14, 14);

    // Dropped files take the same path as files added through the Add button, via addDamagedFiles.
    auto* panel = new DropPanel;
    panel->onFilesDropped = [this](const QStringList& files) { addDamagedFiles(files, true); };
    pageLayout->addWidget(panel, 1);

    auto* panelLayout = new QVBoxLayout(panel);
    panelLayout->setContentsMargins(46, 48, 46, 42);
    panelLayout->setSpacing(14);
    panelLayout->addStretch(1);
    auto* graphicRow = new QHBoxLayout;
    graphicRow->addStretch();
    graphicRow->addWidget(new UploadGraphic);
    graphicRow->addStretch();
    panelLayout->addLayout(graphicRow);
    auto* title = new QLabel("Import Damaged Videos");
    title->setObjectName("UploadTitle");
    title->setAlignment(Qt::AlignCenter);
    panelLayout->addWidget(title);
    auto* hint = new QLabel("Click Add or drag damaged videos here");
    hint->setObjectName("UploadHint");
    hint->setAlignment(Qt::AlignCenter);
    panelLayout->addWidget(hint);
    // Keep this text in step with commonVideoExtensions in display_helpers.cpp, which holds the
    // same formats in lower case.
    auto* formats = new QLabel(
        "Supported formats >>\nMP4, MOV, AVI, MKV, MPG, WMV, 3GP, RSV, MTS, TS, DAT, FLV, M4V, WEBM, M2TS, SWF, MPEG, "
        "MXF, RMVB, INSV, 3G2, RM, KLV, AEP");
    formats->setObjectName("LinkText");
    formats->setWordWrap(true);
    formats->setAlignment(Qt::AlignCenter);
    panelLayout->addWidget(formats);
    auto* buttonRow = new QHBoxLayout;
    buttonRow->addStretch();
    QPushButton* addButton = makeButton("+ Add", "PrimaryButton");
    buttonRow->addWidget(addButton);
    buttonRow->addStretch();
    panelLayout->addLayout(buttonRow);
    panelLayout->addStretch(1);

    connect(addButton, &QPushButton::clicked, this, &MainWindow::chooseDamagedFile);
    return page;
}

QWidget* MainWindow::createFileListPage() {
    auto* page = new QWidget;
    auto* pageLayout = new QVBoxLayout(page);
    pageLayout->setContentsMargins(4, 0, 14, 0);
    pageLayout->setSpacing(0);

    auto* panel = new QFrame;
    panel->setObjectName("WhitePanel");
    auto* panelLayout = new QVBoxLayout(panel);
    panelLayout->setContentsMargins(24, 18, 24, 10);
    panelLayout->setSpacing(0);
    pageLayout->addWidget(panel, 1);

    auto* header = new QHBoxLayout;
    filesTitleLabel = new QLabel("Videos to Repair (1)");
    filesTitleLabel->setObjectName("TabActive");
    header->addWidget(filesTitleLabel);
    header->addSpacing(34);
    auto* resultsTab = new QLabel("Repair Results");
    resultsTab->setObjectName("Tab");
    header->addWidget(resultsTab);
    header->addStretch(1);
    // The run's status line sits here, where there is room for it: in the
    // footer the buttons leave it none at the window's smallest width, and it
    // pushed the Repair button out of view.
    footerStatusLabel = makeMetaLabel("");
    footerStatusLabel->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    // Stretch 1 shares the header's spare room with the addStretch(1) before it. The label
    // therefore gets about half of that room and elides into it instead of growing the header.
    header->addWidget(footerStatusLabel, 1);
    panelLayout->addLayout(header);
    panelLayout->addSpacing(16);
    auto* divider = new QFrame;
    divider->setObjectName("Divider");
    panelLayout->addWidget(divider);

    const ScrollList list = makeScrollList(
        "QScrollArea{background:transparent;border:none;} QScrollBar:vertical{background:#edf3fb;width:10px;} "
        "QScrollBar::handle:vertical{background:#b8c7dc;border-radius:5px;}",
        "FileListContent", "transparent", QMargins(4, 18, 4, 18), 10);
    // The file cards go into this column; the scroll area around it is what the panel holds.
    fileListLayout = list.column;
    panelLayout->addWidget(list.area, 1);

    auto* footer = new QFrame;
    footer->setObjectName("Footer");
    auto* footerLayout = new QHBoxLayout(footer);
    footerLayout->setContentsMargins(24, 14, 24, 14);
    QPushButton* addButton = makeButton("+ Add Videos", "OutlineButton");
    QPushButton* removeButton = makeButton("Remove All", "DangerButton");
    footerLayout->addWidget(addButton);
    footerLayout->addSpacing(12);
    footerLayout->addWidget(removeButton);
    footerLayout->addStretch(1);
    advancedCheck = new QCheckBox("Advanced Repair Mode");
    footerLayout->addWidget(advancedCheck);
    footerLayout->addSpacing(12);
    // Kept as a member so updateRepairControls can enable or disable it.
    repairButton = makeButton("Repair", "PrimaryButton");
    footerLayout->addWidget(repairButton);
    pageLayout->addWidget(footer, 0);

    connect(addButton, &QPushButton::clicked, this, &MainWindow::chooseDamagedFile);
    // Remove All empties more than the list: it resets every run and result state, as the
    // navigation buttons do.
    connect(removeButton, &QPushButton::clicked, this, &MainWindow::resetToImportPage);
    connect(repairButton, &QPushButton::clicked, this, &MainWindow::onRepairClicked);
    return page;
}

QWidget* MainWindow::createResultPage() {
    auto* page = new QFrame;
    page->setObjectName("ResultPage");
    auto* pageLayout = new QHBoxLayout(page);
    pageLayout->setContentsMargins(0, 0, 0, 0);
    pageLayout->setSpacing(0);

    auto* side = new QFrame;
    side->setObjectName("ResultSide");
    side->setFixedWidth(218);
    auto* sideLayout = new QVBoxLayout(side);
    sideLayout->setContentsMargins(16, 20, 16, 16);
    resultCountLabel = new QLabel("All Videos       1");
    resultCountLabel->setStyleSheet("color:#f4f7ff;background:#2b2d4a;border-radius:7px;padding:14px 16px;");
    sideLayout->addWidget(resultCountLabel);
    sideLayout->addStretch(1);
    pageLayout->addWidget(side);

    auto* column = new QVBoxLayout;
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    pageLayout->addLayout(column, 1);
    const ScrollList list = makeScrollList(
        "QScrollArea{background:#080c25;border:none;} QScrollBar:vertical{background:#15182d;width:10px;} "
        "QScrollBar::handle:vertical{background:#48506d;border-radius:5px;}",
        "ResultListContent", "#080c25", QMargins(0, 0, 0, 0), 0);
    // Set before rebuildResultRows runs at the end of this method, which fills this layout.
    resultListLayout = list.column;
    column->addWidget(list.area, 1);

    auto* footer = new QFrame;
    footer->setObjectName("ResultFooter");
    auto* footerLayout = new QHBoxLayout(footer);
    footerLayout->setContentsMargins(20, 14, 22, 14);
    QPushButton* addButton = makeButton("Add Videos", "OutlineButton");
    QPushButton* removeButton = makeButton("Remove All", "OutlineButton");
    previewButton = makeButton("Preview", "OutlineButton");
    saveButton = makeButton("Save (0)", "BlueButton");
    saveAllButton = makeButton("Save All (0)", "BlueButton");
    footerLayout->addWidget(addButton);
    footerLayout->addSpacing(12);
    footerLayout->addWidget(removeButton);
    footerLayout->addStretch(1);
    footerLayout->addWidget(previewButton);
    footerLayout->addSpacing(12);
    footerLayout->addWidget(saveButton);
    footerLayout->addSpacing(12);
    footerLayout->addWidget(saveAllButton);
    column->addWidget(footer);

    connect(addButton, &QPushButton::clicked, this, &MainWindow::chooseDamagedFile);
    connect(removeButton, &QPushButton::clicked, this, &MainWindow::resetToImportPage);
    // The choice is cleared first, so showPreviewDialog opens without an output picked earlier
    // from a row.
    connect(previewButton, &QPushButton::clicked, this, [this] {
        selectedOutput.clear();
        showPreviewDialog();
    });
    connect(saveButton, &QPushButton::clicked, this, &MainWindow::saveOutputs);
    // Both buttons call saveOutputs.
    connect(saveAllButton, &QPushButton::clicked, this, &MainWindow::saveOutputs);

    rebuildResultRows();
    return page;
}

void MainWindow::openLogFolder() {
    const QString folder = logDirectoryPath();
    // The folder is made first, so the log folder can be opened even when nothing has been written
    // there yet.
    QDir().mkpath(folder);  // a folder that cannot be made or opened is not reported
    QDesktopServices::openUrl(QUrl::fromLocalFile(folder));
}

// The choice depends on the current state rather than the button's text, so a stale symbol cannot
// make the button do the opposite of what the state needs.
void MainWindow::toggleMaximized(QPushButton* button) {
    if (!isMaximized()) {
        showMaximized();
        button->setText(kRestoreSymbol);
    } else {
        showNormal();
        button->setText(kMaximiseSymbol);
    }
}

// Every list, map and counter of the file list and of the results is emptied before abandonRun
// runs. repairRunning is left as it is, so while a run is still unwinding abandonRun keeps
// "Processing..." shown and the Repair button stays disabled.
void MainWindow::resetToImportPage() {
    damagedFilePath.clear();
    damagedFiles.clear();
    sampleFilePath.clear();
    resultOutputs.clear();
    resultSources.clear();
    repairQueue.clear();
    repairStatuses.clear();
    repairSucceeded.clear();
    selectedOutput.clear();
    metadataSummary.clear();
    sourceThumbnails.clear();
    resultThumbnails.clear();
    pendingThumbnails.clear();
    thumbnailPictures.clear();
    damagedFileSizes.clear();
    repairTotal = 0;
    repairAdvanced = false;
    metadataLoading = false;
    abandonRun();
    if (advancedCheck) advancedCheck->setChecked(false);
    pages->setCurrentIndex(kImportPage);
}

// The flag is set before updateRepairControls reads it.
void MainWindow::setRepairRunning(bool busy) {
    repairRunning = busy;
    if (footerStatusLabel) footerStatusLabel->setText(busy ? "Processing..." : "");
    updateRepairControls();
}

// The Repair button needs an idle window and at least one file. While a run or a metadata load is
// in progress, both the Repair button and the mode switch are disabled; with no files only the
// Repair button is.
void MainWindow::updateRepairControls() {
    const bool idle = !repairRunning && !metadataLoading;
    if (repairButton) repairButton->setEnabled(idle && !damagedFiles.isEmpty());
    if (advancedCheck) advancedCheck->setEnabled(idle);
}

RepairRequest MainWindow::buildRepairRequest() const {
    return ClientPaths::buildRepairRequest(damagedFilePath);
}

QString MainWindow::serviceRootPath() const {
    return ClientPaths::serviceRootPath();
}

QString MainWindow::workRootPath() const {
    return ClientPaths::workRootPath();
}

QString MainWindow::logDirectoryPath() const {
    return ClientPaths::logDirectoryPath();
}

// After closeEvent or the destructor resets workFolder, paths fall back to the shared work root.
QString MainWindow::clientFolderPath() const {
    return workFolder ? workFolder->path() : workRootPath();
}

QString MainWindow::thumbnailPath(const QString& videoPath, bool isRepairResult) const {
    return ClientPaths::thumbnailPath(videoPath, isRepairResult, clientFolderPath());
}

// The first file of the list, damagedFilePath, is passed along with the file being repaired.
QString MainWindow::repairOutputPath(const QString& damagedPath) const {
    return ClientPaths::repairOutputPath(damagedPath, damagedFilePath, clientFolderPath());
}

// Called on every round of the wait loop in stopJobs, not only once.
void MainWindow::shutdownFixwellProcesses() {
    ServiceProcesses::shutdownFixwellProcesses();
}

// Jobs are stopped before the work folder is released, so that no job is still working with the
// client's files when they go.
void MainWindow::closeEvent(QCloseEvent* event) {
    stopJobs();
    // The user has saved what they wanted; what the client made goes with it.
    workFolder.reset();
    QMainWindow::closeEvent(event);
}

// The window takes ownership; the previous chooser is destroyed here.
void MainWindow::setFileChooser(std::unique_ptr<FileChooser> chooser) {
    fileChooser = std::move(chooser);
}

// window and stopping are checked under the same mutex the destructor takes. A call is therefore
// either queued before the window is cleared, or dropped. Passing window as the context means Qt
// runs the call on the window's thread, and drops it if the window is deleted first.
void MainWindow::JobGate::post(std::function<void()> call) {
    std::lock_guard<std::mutex> lock(mutex);
    if (!window || stopping()) return;
    // Looked at again when the call runs: closing may begin while it waits in the queue.
    QMetaObject::invokeMethod(
        window,
        [this, call = std::move(call)] {
            // A call queued before closing began still ends here without running once stopping has
            // turned true.
            if (!stopping()) call();
        },
        Qt::QueuedConnection);
}

// Returns null once closing has begun, so callers must handle a job that never starts. The
// thread's lambda holds its own copy of the jobGate pointer, which keeps the gate alive while a
// job outlives the window. A finished thread deletes itself, and its Job entry then reads null and
// is pruned on the next start.
std::shared_ptr<CallStop> MainWindow::startJob(
    std::function<void(JobGate&, const std::shared_ptr<CallStop>&)> work) {
    if (jobGate->stopping()) return nullptr;
    auto stop = std::make_shared<CallStop>();
    QThread* thread = QThread::create([gate = jobGate, stop, work = std::move(work)] { work(*gate, stop); });
    connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    // Threads already deleted through deleteLater leave null entries, and pruning them here keeps
    // jobs from growing with every job started.
    jobs.removeIf([](const Job& job) { return job.thread.isNull(); });
    jobs.append({thread, stop});
    thread->start(QThread::InheritPriority);
    return stop;
}

// Threads already deleted, and threads that have finished but wait for deletion, are not counted.
int MainWindow::runningJobCount() const {
    int running = 0;
    for (const Job& job : jobs)
        if (job.thread && !job.thread->isFinished()) ++running;
    return running;
}

// Raising runGeneration lets late reports of the old run, which carry the earlier number, be told
// apart from the new one. Only the run's own stop is set; other jobs keep running.
void MainWindow::abandonRun() {
    // Reports of the run must not reach the lists that replace its own.
    ++runGeneration;
    if (runStop) runStop->stop();
    runStop.reset();
    // What the footer said of the old list's run ("Generated 3 output file(s)") is gone with it.
    if (footerStatusLabel) footerStatusLabel->setText(repairRunning ? "Processing..." : "");
}

void MainWindow::stopJobs() {
    // The first call always proceeds. A later call, for example from the destructor after
    // closeEvent, returns at once only when no job is still running; otherwise it waits again.
    if (jobGate->closing.exchange(true) && runningJobCount() == 0) return;
    for (const Job& job : jobs) job.stop->stop();
    // Ending the services makes their pending calls return; a job that was just
    // starting one when shutdown began is caught by the next round.
    QElapsedTimer waited;
    waited.start();
    // Each round waits at most 200 ms per thread: with three jobs, up to 600 ms plus the service
    // shutdown. The bound is tested after a round, so the total can pass 15000 ms by up to one
    // round.
    do {
        shutdownFixwellProcesses();
        for (const Job& job : jobs)
            if (job.thread) job.thread->wait(200);
    } while (runningJobCount() > 0 && waited.elapsed() < kJobShutdownBoundMs);
    // Finished threads are deleted now; their pending deleteLater goes with them.
    for (const Job& job : jobs)
        if (job.thread && job.thread->isFinished()) delete job.thread.data();
    jobs.removeIf([](const Job& job) { return job.thread.isNull(); });
}

}  // namespace clipdesk
