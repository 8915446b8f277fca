// The main window's shell: pages, texts, title bar buttons, the menu, drops on
// the import page and closing.
#include <QDesktopServices>
#include <QMenu>
#include <QMimeData>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include "ServiceProcesses.h"
#include "window_driver.h"

using namespace clipdesk;
using namespace uitest;

namespace {

QStringList labelTexts(QWidget* widget) {
    QStringList texts;
    for (QLabel* label : widget->findChildren<QLabel*>()) texts << label->text();
    return texts;
}

QStringList buttonTexts(QWidget* widget) {
    QStringList texts;
    for (QPushButton* button : widget->findChildren<QPushButton*>()) texts << button->text();
    return texts;
}

void writeFile(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

}  // namespace

class MainWindowTest : public QObject {
    Q_OBJECT

private:
    QTemporaryDir work;  // the client's work root: no service runs in these tests

private slots:
    void initTestCase() {
        qputenv("PUBLIC", work.path().toUtf8());
    }

    void startsOnTheImportPage() {
        MainWindow window;
        window.resize(860, 560);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        MainWindowTester tester(window);
        QCOMPARE(window.windowTitle(), QString("Korvana File Repair"));
        QVERIFY(window.windowFlags().testFlag(Qt::FramelessWindowHint));
        QCOMPARE(window.minimumSize(), QSize(1120, 720));
        QVERIFY(window.width() >= 1120 && window.height() >= 720);
        QCOMPARE(tester.page(), 0);

        const QStringList shell = labelTexts(&window) + buttonTexts(&window);
        for (const char* text : {"Home", "Video Repair", "Pro", "Import Damaged Videos",
                                 "Click Add or drag damaged videos here", "+ Add", "Videos to Repair (1)",
                                 "Repair Results", "+ Add Videos", "Remove All", "Repair", "All Videos       0/0",
                                 "Add Videos", "Preview", "Save (0)", "Save All (0)"})
            QVERIFY2(shell.contains(text), text);
        QVERIFY(shell.contains(QString::fromUtf8("\u2630")));
        QVERIFY(shell.contains(QString::fromUtf8("\u00D7")));
        QVERIFY(labelTexts(tester.currentPage()).join('\n').contains("Supported formats >>\nMP4, MOV, AVI"));
        QVERIFY(!tester.saveButton()->isEnabled());
        QVERIFY(!tester.previewButton()->isEnabled());
        QCOMPARE(window.findChild<QFrame*>("UploadPanel")->acceptDrops(), true);
        QCOMPARE(window.findChild<QPushButton*>("MaximiseButton")->size(), QSize(42, 34));
        saveScreen(&window, "window-import-page");
    }

    void menuOpensTheLogFolder() {
        MainWindow window;
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        OpenedUrls opened;
        QDesktopServices::setUrlHandler("file", &opened, "open");
        auto* menuButton = window.findChild<QPushButton*>("MenuButton");
        auto* menu = menuButton->findChild<QMenu*>();
        QVERIFY(menu);
        QCOMPARE(menu->actions().size(), 1);
        QCOMPARE(menu->actions().first()->text(), QString::fromUtf8("\u67e5\u770b\u65e5\u5fd7"));
        QPoint shownAt;
        QTimer::singleShot(100, menu, [menu, &shownAt] {
            shownAt = menu->pos();
            saveScreen(menu, "window-menu");
            menu->actions().first()->trigger();
            menu->close();
        });
        QTest::mouseClick(menuButton, Qt::LeftButton);
        QDesktopServices::unsetUrlHandler("file");
        // Just below the button (the screen may push it sideways).
        QCOMPARE(shownAt.y(), menuButton->mapToGlobal(QPoint(0, menuButton->height() + 4)).y());
        QCOMPARE(opened.urls, QList<QUrl>{QUrl::fromLocalFile(window.logDirectoryPath())});
        QVERIFY(QFileInfo(window.logDirectoryPath()).isDir());
    }

    void maximiseButtonFollowsTheWindowState() {
        MainWindow window;
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        auto* maximise = window.findChild<QPushButton*>("MaximiseButton");
        QCOMPARE(maximise->text(), QString::fromUtf8("\u25A1"));
        maximise->click();
        QTRY_VERIFY(window.isMaximized());
        QCOMPARE(maximise->text(), QString::fromUtf8("\u2750"));
        maximise->click();
        QTRY_VERIFY(!window.isMaximized());
        QCOMPARE(maximise->text(), QString::fromUtf8("\u25A1"));

        // A double-click on the title bar maximises without touching the button's symbol;
        // the next click sees the real state.
        auto* titleBar = window.findChild<QFrame*>("TopNav");
        QTest::mouseDClick(titleBar, Qt::LeftButton, Qt::NoModifier, QPoint(400, 20));
        QTRY_VERIFY(window.isMaximized());
        QCOMPARE(maximise->text(), QString::fromUtf8("\u25A1"));
        maximise->click();
        QTRY_VERIFY(!window.isMaximized());
        QCOMPARE(maximise->text(), QString::fromUtf8("\u25A1"));

        window.findChild<QPushButton*>("MinimiseButton")->click();
        QTRY_VERIFY(window.isMinimized());
    }

    void dropOnTheUploadPanelAddsOnlyExistingFiles() {
        QTemporaryDir media;
        writeFile(media.filePath("b.avi"), "not really a video");
        writeFile(media.filePath("a.mkv"), "not really a video");
        QDir(media.path()).mkdir("folder.avi");

        MainWindow window;
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        MainWindowTester tester(window);
        auto* panel = window.findChild<QFrame*>("UploadPanel");

        QMimeData data;
        data.setUrls({QUrl::fromLocalFile(media.filePath("b.avi")), QUrl::fromLocalFile(media.filePath("folder.avi")),
                      QUrl::fromLocalFile(media.filePath("missing.avi")), QUrl("https://example.com/c.mp4"),
                      QUrl::fromLocalFile(media.filePath("a.mkv")), QUrl::fromLocalFile(media.filePath("b.avi"))});
        QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(panel, &enter);
        QVERIFY(enter.isAccepted());
        QDropEvent drop(QPointF(10, 10), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        drop.setAccepted(false);
        QCoreApplication::sendEvent(panel, &drop);
        QVERIFY(drop.isAccepted());
        QCOMPARE(tester.damagedFiles(), (QStringList{media.filePath("b.avi"), media.filePath("a.mkv")}));
        QCOMPARE(tester.damagedFilePath(), media.filePath("b.avi"));
        QCOMPARE(tester.page(), 1);
        QCOMPARE(tester.filesTitle()->text(), QString("Videos to Repair (2)"));
        const auto cards = tester.rowTexts(false);
        QCOMPARE(cards.size(), 2);
        QCOMPARE(cards[1], (QStringList{"a.mkv", "0.00 MB    .mkv    No audio"}));

        // Only invalid paths: list, current video and page stay as they were.
        QMimeData invalid;
        invalid.setUrls({QUrl::fromLocalFile(media.filePath("folder.avi")), QUrl::fromLocalFile("/nowhere/x.avi")});
        QDropEvent second(QPointF(10, 10), Qt::CopyAction, &invalid, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(panel, &second);
        tester.addFiles({"  ", ""}, true);
        QCOMPARE(tester.damagedFiles().size(), 2);
        QCOMPARE(tester.page(), 1);

        // The services are not reachable here: metadata and thumbnails fail quietly.
        QTRY_VERIFY_WITH_TIMEOUT(!tester.metadataLoading(), 30000);
        QTRY_COMPARE_WITH_TIMEOUT(tester.pendingThumbnails(), 0, 30000);
        QVERIFY(tester.repairButton()->isEnabled());
        QCOMPARE(tester.rowTexts(false)[0], (QStringList{"b.avi", "0.00 MB    .avi    No audio"}));
        saveScreen(&window, "window-file-list-page");

        // "Remove All" returns to the import page with everything forgotten.
        buttonWithText(tester.currentPage(), "Remove All")->click();
        QCOMPARE(tester.page(), 0);
        QVERIFY(tester.damagedFiles().isEmpty());
        QVERIFY(tester.metadataSummary().isEmpty());
    }

    void resultPageShowsItsFooter() {
        MainWindow window;
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        MainWindowTester tester(window);
        window.findChild<QStackedWidget*>()->setCurrentIndex(2);
        QCOMPARE(tester.resultCount()->text(), QString("All Videos       0/0"));
        saveScreen(&window, "window-result-page");
        // Preview and save without outputs say so.
        DialogAnswerer answers;
        answers.then(okBox("Preview Unavailable"));
        answers.then(okBox("Unable to Save"));
        tester.showPreviewDialog();
        tester.saveOutputs();
        QVERIFY(answers.done());
        QCOMPARE(answers.seen, (QStringList{"Preview Unavailable|The repaired output file does not exist.",
                                            "Unable to Save|The repaired output file does not exist."}));
    }

    void closingEndsTheServicesThisClientStarted() {
        // A stand-in service: a process group leader that this client remembers as its own.
        QProcess service;
        service.start("setsid", {"sleep", "60"});
        QVERIFY(service.waitForStarted());
        ServiceProcesses::remember(service.processId());
        QProcess stranger;  // not started by this client: left alone
        stranger.start("setsid", {"sleep", "60"});
        QVERIFY(stranger.waitForStarted());

        MainWindow window;
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        window.findChild<QPushButton*>("CloseButton")->click();
        QVERIFY(!window.isVisible());
        QVERIFY(service.waitForFinished(5000));
        QCOMPARE(stranger.state(), QProcess::Running);
        stranger.kill();
        stranger.waitForFinished();
        ServiceProcesses::forget(service.processId());
    }
};

QTEST_MAIN(MainWindowTest)
#include "main_window_test.moc"
