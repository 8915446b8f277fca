// The main window's shell: pages, texts, title bar buttons, the menu, drops on
// the import page, Qt's file dialog behind the window's chooser, how enabled
// and disabled controls and the result and preview pages look, and closing.
#include <QDesktopServices>
#include <QFileDialog>
#include <QMenu>
#include <QMimeData>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>
#include <algorithm>
#include <cmath>

#include "ServiceProcesses.h"
#include "own_settings.h"
#include "widgets.h"
#include "window_driver.h"

using namespace clipdesk;
using namespace uitest;

namespace {

// findChildren searches recursively, so hidden pages of the stacked widget and every nested frame
// are included, not only what is on screen.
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

// As in the other helper test: a failed QVERIFY returns from this helper only.
void writeFile(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

// A widget as it is drawn now, enabled or not.
QImage looks(QWidget* widget, bool enabled) {
    // The enabled state is changed and left that way after the grab, so callers that pass false
    // leave the widget disabled.
    widget->setEnabled(enabled);
    return widget->grab().toImage();
}

// Shown at its full size and inside the window.
bool wholeInView(QWidget* window, QWidget* widget) {
    // The widget must be visible and at least as wide as its size hint, so a squeezed button
    // fails. Its rectangle, mapped into window coordinates, must also lie inside the window's
    // rectangle. For example, a button whose right edge maps to x = 1125 in a 1120-wide window
    // fails.
    return widget->isVisible() && widget->width() >= widget->sizeHint().width() &&
           window->rect().contains(QRect(widget->mapTo(window, QPoint(0, 0)), widget->size()));
}

// Relative luminance of a colour (WCAG).
double luminance(const QColor& colour) {
    const auto channel = [](double value) {
        // Linearises one sRGB channel from 0 to 1: values up to 0.03928 are scaled down by 12.92,
        // and higher values follow the 2.4 power curve. White gives 1 and black gives 0.
        return value <= 0.03928 ? value / 12.92 : std::pow((value + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(colour.redF()) + 0.7152 * channel(colour.greenF()) + 0.0722 * channel(colour.blueF());
}

// WCAG contrast ratio of two colours.
double contrast(const QColor& a, const QColor& b) {
    // The ratio runs from 1 for equal colours to 21 for white on black, since (1 + 0.05) / (0 +
    // 0.05) = 21. The tests compare it with 4.5 and with half of another ratio.
    const double lighter = std::max(luminance(a), luminance(b));
    const double darker = std::min(luminance(a), luminance(b));
    return (lighter + 0.05) / (darker + 0.05);
}

}  // namespace

// Each slot builds its own MainWindow, and MainWindowTester reaches into its state; nothing is
// shared between slots except the work folder.
class MainWindowTest : public QObject {
    Q_OBJECT

private:
    // A member, so it lives for the whole run and every window in every slot uses the same root.
    QTemporaryDir work;  // the client's work root: no service runs in these tests

private slots:
    void initTestCase() {
        // Set in initTestCase, so it is in place before the first window is constructed.
        qputenv("PUBLIC", work.path().toUtf8());
    }

    void startsOnTheImportPage() {
        MainWindow window;
        // The requested 860x560 is below the window's minimum, and the checks below expect the
        // window to have grown to at least 1120x720.
        window.resize(860, 560);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        MainWindowTester tester(window);
        QCOMPARE(window.windowTitle(), QString("Korvana File Repair"));
        QVERIFY(window.windowFlags().testFlag(Qt::FramelessWindowHint));
        QCOMPARE(window.minimumSize(), QSize(1120, 720));
        QVERIFY(window.width() >= 1120 && window.height() >= 720);
        QCOMPARE(tester.page(), 0);

        // Labels and buttons of all pages together, so texts from the list and result pages are
        // checked while the import page is showing.
        const QStringList shell = labelTexts(&window) + buttonTexts(&window);
        for (const char* text : {"Home", "Video Repair", "Pro", "Import Damaged Videos",
                                 "Click Add or drag damaged videos here", "+ Add", "Videos to Repair (1)",
                                 "Repair Results", "+ Add Videos", "Remove All", "Repair", "All Videos       0/0",
                                 "Add Videos", "Preview", "Save (0)", "Save All (0)"})
            QVERIFY2(shell.contains(text), text);
        QVERIFY(shell.contains(QString::fromUtf8("\u2630")));
        QVERIFY(shell.contains(QString::fromUtf8("\u00D7")));
        // The labels of the current page are joined with newlines, so the two texts must be
        // consecutive labels in child order.
        QVERIFY(labelTexts(tester.currentPage()).join('\n').contains("Supported formats >>\nMP4, MOV, AVI"));
        QVERIFY(!tester.saveButton()->isEnabled());
        QVERIFY(!tester.previewButton()->isEnabled());
        QCOMPARE(window.findChild<QFrame*>("UploadPanel")->acceptDrops(), true);
        QCOMPARE(window.findChild<QPushButton*>("MaximiseButton")->size(), QSize(42, 34));
        // The drop panel keeps clear of the window's right and bottom edges.
        auto* panel = window.findChild<QFrame*>("UploadPanel");
        const QRect onWindow(panel->mapTo(&window, QPoint(0, 0)), panel->size());
        // QRect::right() is left + width - 1, so window width - 1 - right is the number of free
        // pixels to the window's edge, and it must be at least 10.
        QVERIFY(window.width() - 1 - onWindow.right() >= 10);
        QVERIFY(window.height() - 1 - onWindow.bottom() >= 10);
        saveScreen(&window, "window-import-page");
    }

    void menuOpensTheLogFolder() {
        MainWindow window;
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        OpenedUrls opened;
        // file: URLs go to the opened object's open slot instead of the desktop, so no file
        // manager is launched. The handler is removed again right after the click.
        QDesktopServices::setUrlHandler("file", &opened, "open");
        auto* menuButton = window.findChild<QPushButton*>("MenuButton");
        // The menu is looked up as a child of the button, and it holds exactly one action.
        auto* menu = menuButton->findChild<QMenu*>();
        QVERIFY(menu);
        QCOMPARE(menu->actions().size(), 1);
        QCOMPARE(menu->actions().first()->text(), QString::fromUtf8("\u67e5\u770b\u65e5\u5fd7"));
        QPoint shownAt;
        // Scheduled before the click, so it fires while the menu is open. It records where the
        // menu appeared, triggers its single action and closes it.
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
        // The log directory must be opened exactly once, as a local file URL, and must exist as a
        // directory afterwards.
        QCOMPARE(opened.urls, QList<QUrl>{QUrl::fromLocalFile(window.logDirectoryPath())});
        QVERIFY(QFileInfo(window.logDirectoryPath()).isDir());
    }

    void maximiseButtonFollowsTheWindowState() {
        MainWindow window;
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        auto* maximise = window.findChild<QPushButton*>("MaximiseButton");
        // The button text switches between two symbols with the state; after the title-bar
        // double-click, the button still shows its first symbol.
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

        // Last, because the window stays minimised until the slot ends.
        window.findChild<QPushButton*>("MinimiseButton")->click();
        QTRY_VERIFY(window.isMinimized());
    }

    void dropOnTheUploadPanelAddsOnlyExistingFiles() {
        QTemporaryDir media;
        writeFile(media.filePath("b.avi"), "not really a video");
        writeFile(media.filePath("a.mkv"), "not really a video");
        // A directory with a video suffix, which must not be taken as a file.
        QDir(media.path()).mkdir("folder.avi");

        MainWindow window;
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        MainWindowTester tester(window);
        auto* panel = window.findChild<QFrame*>("UploadPanel");

        QMimeData data;
        // Order: b.avi, the directory, a missing file, a web URL, a.mkv and b.avi again. Only the
        // two existing local files remain, in drop order, and the second b.avi is a duplicate and
        // is dropped.
        data.setUrls({QUrl::fromLocalFile(media.filePath("b.avi")), QUrl::fromLocalFile(media.filePath("folder.avi")),
                      QUrl::fromLocalFile(media.filePath("missing.avi")), QUrl("https://example.com/c.mp4"),
                      QUrl::fromLocalFile(media.filePath("a.mkv")), QUrl::fromLocalFile(media.filePath("b.avi"))});
        QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(panel, &enter);
        // The drag must be accepted on entry, or no drop would follow in a real drag.
        QVERIFY(enter.isAccepted());
        QDropEvent drop(QPointF(10, 10), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        // Cleared first, so isAccepted afterwards shows that the panel's own handler accepted the
        // drop.
        drop.setAccepted(false);
        QCoreApplication::sendEvent(panel, &drop);
        QVERIFY(drop.isAccepted());
        QCOMPARE(tester.damagedFiles(), (QStringList{media.filePath("b.avi"), media.filePath("a.mkv")}));
        // The first accepted file becomes the current one, and the window moves to page 1, the
        // file list.
        QCOMPARE(tester.damagedFilePath(), media.filePath("b.avi"));
        QCOMPARE(tester.page(), 1);
        QCOMPARE(tester.filesTitle()->text(), QString("Videos to Repair (2)"));
        const auto cards = tester.rowTexts(false);
        QCOMPARE(cards.size(), 2);
        // The second card shows the name, then size, suffix label and audio text. The file holds
        // 18 bytes, which shows as "0.00 MB".
        QCOMPARE(cards[1], (QStringList{"a.mkv", "0.00 MB    .mkv    No audio"}));

        // Only invalid paths: list, current video and page stay as they were.
        QMimeData invalid;
        invalid.setUrls({QUrl::fromLocalFile(media.filePath("folder.avi")), QUrl::fromLocalFile("/nowhere/x.avi")});
        QDropEvent second(QPointF(10, 10), Qt::CopyAction, &invalid, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(panel, &second);
        // Blank and empty paths given to addFiles are ignored just like the invalid drop.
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
        // Back on page 0 with the file list and the metadata summary both emptied.
        QCOMPARE(tester.page(), 0);
        QVERIFY(tester.damagedFiles().isEmpty());
        QVERIFY(tester.metadataSummary().isEmpty());
    }

    void resultPageShowsItsFooter() {
        MainWindow window;
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        MainWindowTester tester(window);
        // Page 2 is shown directly, with no repair run behind it.
        window.findChild<QStackedWidget*>()->setCurrentIndex(2);
        QCOMPARE(tester.resultCount()->text(), QString("All Videos       0/0"));
        saveScreen(&window, "window-result-page");
        // Preview and save without outputs say so.
        DialogAnswerer answers;
        answers.then(okBox("Preview Unavailable"));
        answers.then(okBox("Unable to Save"));
        // With no outputs, preview and save each show their own box instead of opening anything.
        tester.showPreviewDialog();
        tester.saveOutputs();
        QVERIFY(answers.done());
        QCOMPARE(answers.seen, (QStringList{"Preview Unavailable|The repaired output file does not exist.",
                                            "Unable to Save|The repaired output file does not exist."}));
    }

    void qtFileDialogAsksWithTheWindowsCaptionAndFilter() {
        QTemporaryDir media;
        writeFile(media.filePath("a.avi"), "x");
        writeFile(media.filePath("b.mkv"), "x");
        MainWindow window;
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QString caption;
        QStringList filters;
        DialogAnswerer answers;
        // Returns false for a modal that is not a QFileDialog. Otherwise it records the caption
        // and filters before answering with two files.
        answers.then([&](QWidget* modal) {
            auto* dialog = qobject_cast<QFileDialog*>(modal);
            if (!dialog) return false;
            caption = dialog->windowTitle();
            filters = dialog->nameFilters();
            return fileDialog({media.filePath("a.avi"), media.filePath("b.mkv")})(modal);
        });
        // The ";;" separator splits the filter string into the two name filters compared below.
        const QStringList chosen = DialogFileChooser().chooseFiles(&window, "Select Videos to Repair",
                                                                   "Video files (*.avi *.mkv);;All files (*.*)");
        QVERIFY(answers.done());
        QCOMPARE(caption, QString("Select Videos to Repair"));
        QCOMPARE(filters, (QStringList{"Video files (*.avi *.mkv)", "All files (*.*)"}));
        QCOMPARE(chosen, (QStringList{media.filePath("a.avi"), media.filePath("b.mkv")}));
        // What the dialog remembers went to this test's own settings folder.
        QVERIFY(QFileInfo::exists(QDir(clienttest::ownSettingsFolder.path()).filePath("QtProject.conf")));
    }

    // Each row gives a control's text and the index of the stacked page it sits on.
    void disabledControlsLookDisabled_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("page");
        QTest::newRow("Repair (primary)") << "Repair" << 1;
        QTest::newRow("Advanced Repair Mode (check box)") << "Advanced Repair Mode" << 1;
        QTest::newRow("Preview (outline)") << "Preview" << 2;
        QTest::newRow("Save (blue)") << "Save (0)" << 2;
        QTest::newRow("+ Add Videos (outline)") << "+ Add Videos" << 1;
        QTest::newRow("Remove All (danger)") << "Remove All" << 1;
    }

    void disabledControlsLookDisabled() {
        QFETCH(QString, name);
        QFETCH(int, page);
        MainWindow window;
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        auto* pages = window.findChild<QStackedWidget*>();
        pages->setCurrentIndex(page);
        QAbstractButton* control = nullptr;
        // Matches on exact text across every button of that page; if several match, the last one
        // is used.
        for (QAbstractButton* button : pages->currentWidget()->findChildren<QAbstractButton*>())
            if (button->text() == name) control = button;
        QVERIFY(control);
        const QImage enabled = looks(control, true);
        const QImage disabled = looks(control, false);
        // Any single differing pixel between the enabled and disabled drawings is enough.
        QVERIFY(enabled != disabled);
        if (name == "Preview") saveScreen(&window, "window-result-page-disabled-preview");
        if (name == "Repair") {
            // Also disables the window's check box, so the screenshot shows both disabled; the
            // grabbed image is not used.
            looks(window.findChild<QCheckBox*>(), false);
            saveScreen(&window, "window-file-list-page-disabled-repair");
        }
    }

    void resultPageWithAFailedRow() {
        QTemporaryDir media;
        const QStringList items{media.filePath("holiday.avi"), media.filePath("broken.mkv")};
        MainWindow window;
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        MainWindowTester tester(window);
        // Only the first item gets an output file; the second item is left as failed.
        tester.setResults({media.filePath("out.avi")}, {items[0]});
        // The arguments are the items, their statuses and their outcomes. The last argument false
        // marks the run as a quick repair, not an advanced one.
        tester.setFinishedRun(items,
                              {"Repair succeeded, 1 output file(s)",
                               "Quick repair failed. Try Advanced Repair with a sample video."},
                              {true, false}, false);
        // Lets pending updates of the result rows run before their buttons are looked up.
        QCoreApplication::processEvents();
        QPushButton* advanced = tester.rowButton(1);
        QCOMPARE(advanced->text(), QString("Advanced Repair"));
        QCOMPARE(advanced->objectName(), QString("BlueButton"));
        // Drawn as the blue button of the window's style, not as text on the list's background.
        const QImage button = advanced->grab().toImage();
        // x = 4 at mid-height lies inside the button's fill. The fill must be exactly the style's
        // blue.
        QCOMPARE(button.pixelColor(4, button.height() / 2), QColor("#2f83ff"));
        QCOMPARE(tester.rowButton(0)->text(), QString("Preview"));
        QVERIFY(tester.rowButton(0)->isEnabled());
        // Succeeded items over all items: 1 of 2.
        QCOMPARE(tester.resultCount()->text(), QString("All Videos       1/2"));
        saveScreen(&window, "window-result-page-failed-row");
    }

    // Each row gives the status text, whether the item succeeded, whether the run was advanced,
    // and the row button expected.
    void rowButtonFollowsTheOutcome_data() {
        QTest::addColumn<QString>("status");
        QTest::addColumn<bool>("succeeded");
        QTest::addColumn<bool>("advanced");
        QTest::addColumn<QString>("button");  // empty: none
        const QString missed = "The repair service did not start; try again";
        QTest::newRow("succeeded") << "Repair succeeded, 1 output file(s)" << true << false << "Preview";
        QTest::newRow("quick repair failed") << "Quick repair failed. Try Advanced Repair with a sample video."
                                             << false << false << "Advanced Repair";
        // After an advanced failure there is nothing left to offer, so the row has no button.
        // Waiting and repairing rows have none either.
        QTest::newRow("advanced repair failed") << "Advanced repair failed." << false << true << "";
        // When the service did not start, the row offers Try Again in either mode.
        QTest::newRow("quick, service did not start") << missed << false << false << "Try Again";
        QTest::newRow("advanced, service did not start") << missed << false << true << "Try Again";
        QTest::newRow("waiting") << "Waiting" << false << false << "";
        QTest::newRow("repairing") << "Repairing" << false << false << "";
    }

    void rowButtonFollowsTheOutcome() {
        QFETCH(QString, status);
        QFETCH(bool, succeeded);
        QFETCH(bool, advanced);
        QFETCH(QString, button);
        QTemporaryDir media;
        const QString item = media.filePath("holiday.avi");
        MainWindow window;
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        MainWindowTester tester(window);
        if (succeeded) tester.setResults({media.filePath("out.avi")}, {item});
        tester.setFinishedRun({item}, {status}, {succeeded}, advanced);
        QPushButton* shown = tester.rowButton(0);
        // rowButton gives null when the row has no button, and that is compared as the empty text.
        QCOMPARE(shown ? shown->text() : QString(), button);
        if (shown) QVERIFY(shown->isEnabled());
        // The second text of a result row is its status, exactly as passed in.
        QCOMPARE(tester.rowTexts(true)[0].value(1), status);
    }

    void longFileNamesLeaveTheButtonsInView() {
        QTemporaryDir media;
        QString name = "seaside_";
        while (name.size() < 116) name += "holiday_with_the_family_";
        // A stem of exactly 116 characters that starts with "seaside_", plus ".mp4", for 120
        // characters in all.
        name = name.left(116) + ".mp4";
        QCOMPARE(name.size(), 120);
        const QString item = media.filePath(name);
        writeFile(item, "not really a video");
        MainWindow window;
        window.resize(860, 560);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        MainWindowTester tester(window);
        // The label is cut only on screen. Its text and tooltip keep the whole name, while
        // shownText is the cut form, and that form must fit the label's contents width. A failed
        // check inside the lambda returns only from the lambda, but the test is still marked
        // failed.
        const auto verifyCut = [&name](QWidget* row, const QString& objectName) {
            QCoreApplication::processEvents();  // rebuilds that are due
            auto* label = dynamic_cast<ElidedLabel*>(row->findChild<QLabel*>(objectName));
            QVERIFY(label);
            QCOMPARE(label->text(), name);
            QCOMPARE(label->toolTip(), name);
            // Cut in the middle: its start and its suffix stay readable, and it fits its room.
            const QString shown = label->shownText();
            QVERIFY2(shown.contains(QChar(0x2026)) && shown.startsWith("seaside_") && shown.endsWith(".mp4"),
                     qPrintable(shown));
            QVERIFY(label->fontMetrics().horizontalAdvance(shown) <= label->contentsRect().width());
        };
        const auto inView = [&window](QWidget* widget) { return wholeInView(&window, widget); };

        // The long name must not widen the window, which stays at its minimum width of 1120.
        tester.addFiles({item}, true);
        QTRY_VERIFY(inView(tester.repairButton()));
        verifyCut(tester.currentPage(), "FileName");
        QCOMPARE(window.width(), 1120);
        QTRY_VERIFY_WITH_TIMEOUT(!tester.metadataLoading() && tester.pendingThumbnails() == 0, 30000);
        saveScreen(&window, "window-file-list-long-name");

        // The same item, now as a finished, successful quick run on the result page.
        tester.setResults({media.filePath("out.mp4")}, {item});
        tester.setFinishedRun({item}, {"Repair succeeded, 1 output file(s)"}, {true}, false);
        QPushButton* preview = tester.rowButton(0);
        QCOMPARE(preview->text(), QString("Preview"));
        QTRY_VERIFY(inView(preview));
        verifyCut(tester.currentPage(), "ResultName");
        QVERIFY(inView(tester.saveAllButton()));
        QCOMPARE(window.width(), 1120);
        saveScreen(&window, "window-result-page-long-name");
    }

    void fileListFooterStartsCleanAfterRemoveAll() {
        QTemporaryDir media;
        const QString item = media.filePath("holiday.avi");
        writeFile(item, "not really a video");
        MainWindow window;
        window.resize(860, 560);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        MainWindowTester tester(window);
        // The Repair button whole and in view, and the status line shown whole.
        const auto repairInView = [&] {
            auto* status = dynamic_cast<ElidedLabel*>(tester.footerStatus());
            return wholeInView(&window, tester.repairButton()) && status && status->shownText() == status->text();
        };
        tester.addFiles({item}, true);
        // Three outputs, all from the one source, so the footer counts 3.
        tester.setResults({media.filePath("out1.avi"), media.filePath("out2.avi"), media.filePath("out3.avi")},
                          {item, item, item});
        tester.setFinishedRun({item}, {"Repair succeeded, 3 output file(s)"}, {true}, false);
        tester.showResultPage();
        QCOMPARE(tester.footerStatus()->text(), QString("Generated 3 output file(s)"));

        buttonWithText(tester.currentPage(), "Remove All")->click();
        QCOMPARE(tester.page(), 0);
        // Remove All clears the footer status together with the list, and adding a file again
        // starts with an empty status.
        QCOMPARE(tester.footerStatus()->text(), QString());
        tester.addFiles({item}, true);
        QCOMPARE(tester.page(), 1);
        QCOMPARE(tester.footerStatus()->text(), QString());
        // No service here: its metadata request fails at once and Repair is enabled.
        QTRY_VERIFY_WITH_TIMEOUT(!tester.metadataLoading() && tester.pendingThumbnails() == 0, 30000);
        QCOMPARE(tester.footerStatus()->text(), QString());
        QTRY_VERIFY(repairInView());
        saveScreen(&window, "window-file-list-footer-after-remove-all");

        // The texts it shows fit beside the Repair button.
        for (const char* status : {"Generated 1200 output file(s)", "Processing...", "Completed 120/120",
                                   "Generated 3 output file(s)"}) {
            tester.footerStatus()->setText(status);
            QTRY_VERIFY2(repairInView(), status);
            QCOMPARE(window.width(), 1120);
        }
        saveScreen(&window, "window-file-list-footer-long-status");
    }

    void disabledBlueButtonsAreDimmedOnTheDarkPage() {
        MainWindow window;
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        MainWindowTester tester(window);
        window.findChild<QStackedWidget*>()->setCurrentIndex(2);
        QPushButton* save = tester.saveButton();
        QVERIFY(!save->isEnabled());  // nothing to save yet
        // The page colour is sampled at (2, 20) of the result footer, behind the buttons.
        const QColor page = window.findChild<QFrame*>("ResultFooter")->grab().toImage().pixelColor(2, 20);
        // Samples a button's fill at x = 4, mid-height, as in the failed-row test.
        const auto fill = [](QPushButton* button) {
            const QImage drawn = button->grab().toImage();
            return drawn.pixelColor(4, drawn.height() / 2);
        };
        const QColor disabled = fill(save);
        saveScreen(&window, "window-result-page-disabled-blue");
        save->setEnabled(true);
        const QColor enabled = fill(save);
        QCOMPARE(enabled, QColor("#2f83ff"));
        // Darker than the enabled button, and closer to the dark page behind it.
        QVERIFY2(luminance(disabled) < luminance(enabled), qPrintable(disabled.name()));
        // Disabled, the button must be darker than enabled and stand out from the page less than
        // half as much.
        QVERIFY2(contrast(disabled, page) < contrast(enabled, page) / 2, qPrintable(disabled.name() + page.name()));
    }

    void emptyResultPageSaysSo() {
        MainWindow window;
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        window.findChild<QStackedWidget*>()->setCurrentIndex(2);
        auto* empty = window.findChild<QLabel*>("ResultEmpty");
        // With no results, the empty-state label must be visible on page 2.
        QVERIFY(empty && empty->isVisible());
        QCOMPARE(empty->text(), QString("No repair results yet. Add damaged videos and press Repair."));
    }

    void previewDialogFitsLongNames() {
        QTemporaryDir media;
        const QStringList sources{media.filePath("holiday_at_the_seaside_with_the_whole_family_2024.mp4"),
                                  media.filePath("birthday_party_in_the_garden_second_camera.mov")};
        const QStringList outputs{
            QDir(work.path()).filePath("repair_247839ab-12cd-4ef0-9a1b-2c3d4e5f6a7b.mp4"),
            QDir(work.path()).filePath("repair_9c1e77d0-5b2a-4c3d-8e9f-0a1b2c3d4e5f.mov")};
        MainWindow window;
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        MainWindowTester tester(window);
        tester.setResults(outputs, sources);
        QList<QCheckBox*> items;
        DialogAnswerer answers;
        // The check boxes are collected while the dialog is open. This handler checks them, saves
        // a screenshot and rejects the dialog, so showPreviewDialog returns.
        answers.then(windowDialog("PreviewDialog", [&](QDialog* dialog) {
            // "Select All" is left out, leaving one check box per output.
            for (QCheckBox* check : dialog->findChildren<QCheckBox*>())
                if (!check->text().startsWith("Select All")) items << check;
            QCOMPARE(items.size(), 2);
            for (int i = 0; i < 2; ++i) {
                // The tooltip holds the full source and output file names on two lines. The box
                // text holds the same two lines, each cut in the middle.
                const QString full = QString("%1\n%2").arg(QFileInfo(sources[i]).fileName(),
                                                           QFileInfo(outputs[i]).fileName());
                QCOMPARE(items[i]->toolTip(), full);
                const QStringList lines = items[i]->text().split('\n');
                QCOMPARE(lines.size(), 2);
                for (const QString& line : lines) {
                    // Cut in the middle: the start and the suffix stay readable.
                    QVERIFY2(line.contains(QChar(0x2026)), qPrintable(line));
                    QVERIFY2(line.endsWith(i == 0 ? ".mp4" : ".mov"), qPrintable(line));
                    // Inside the check box beside its indicator.
                    QVERIFY2(items[i]->fontMetrics().horizontalAdvance(line) + 48 <= items[i]->width(),
                             qPrintable(line));
                }
                // Readable on the column's background.
                QVERIFY(contrast(items[i]->palette().color(items[i]->foregroundRole()), QColor("#20243a")) >= 4.5);
            }
            saveScreen(dialog, "preview-dialog-long-names");
            dialog->reject();
        }));
        tester.showPreviewDialog();
        QVERIFY(answers.done());
    }

    void savingIntoTheWorkFolderIsRefused() {
        QTemporaryDir media;
        const QStringList outputs{media.filePath("out1.avi"), media.filePath("out2.avi")};
        for (const QString& output : outputs) writeFile(output, "repaired");
        const QString source = media.filePath("holiday.avi");
        MainWindow window;
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        MainWindowTester tester(window);
        // Answers the window's save choosers in the order the then() calls queue them.
        auto chooser = scriptFileChooser(window);
        const QString refused = "Save Failed|The work folder is emptied when the client closes: choose another place "
                                "to save.";
        // One output, named inside the client's own work folder.
        tester.setResults({outputs[0]}, {source});
        // A single output is saved to a file path, here one inside the client's own folder, which
        // the client refuses.
        const QString inside = QDir(window.clientFolderPath()).filePath("kept.avi");
        chooser->then({inside});
        DialogAnswerer one;
        one.then(okBox("Save Failed"));
        tester.saveOutputs();
        QVERIFY(one.done());
        QCOMPARE(one.seen, QStringList{refused});
        // The refusal happens before any copy, so the file never appears.
        QVERIFY(!QFileInfo::exists(inside));
        // Several outputs, into a folder of the clients' work folders.
        tester.setResults(outputs, {source, source});
        // Several outputs are saved to a folder. The parent of the client's folder, which holds
        // every client's work folder, is refused too.
        chooser->then({QFileInfo(window.clientFolderPath()).absolutePath()});
        DialogAnswerer several;
        several.then(okBox("Save Failed"));
        tester.saveOutputs();
        QVERIFY(several.done());
        QCOMPARE(several.seen, QStringList{refused});
        // Nothing was copied into the client's folder either.
        QCOMPARE(QDir(window.clientFolderPath()).entryList(QDir::Files), QStringList());
    }

    void closingEndsTheServicesThisClientStarted() {
        // A stand-in service: a process group leader that this client remembers as its own.
        QProcess service;
        // setsid makes sleep lead its own process group; remember marks its pid as started by this
        // client.
        service.start("setsid", {"sleep", "60"});
        QVERIFY(service.waitForStarted());
        ServiceProcesses::remember(service.processId());
        // Also a group leader, but never remembered, so closing must not end it.
        QProcess stranger;  // not started by this client: left alone
        stranger.start("setsid", {"sleep", "60"});
        QVERIFY(stranger.waitForStarted());

        MainWindow window;
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        const QString ownFolder = window.clientFolderPath();
        QVERIFY(QFileInfo(ownFolder).isDir());
        window.findChild<QPushButton*>("CloseButton")->click();
        QVERIFY(!window.isVisible());
        // Clicking close removes the client's folder.
        QVERIFY(!QFileInfo::exists(ownFolder));  // what the client made went with it
        // The remembered process must end within 5 seconds.
        QVERIFY(service.waitForFinished(5000));
        QCOMPARE(stranger.state(), QProcess::Running);
        // Ends the unremembered process and removes the remembered pid so later runs start with
        // neither.
        stranger.kill();
        stranger.waitForFinished();
        ServiceProcesses::forget(service.processId());
    }
};

// Creates the QApplication and runs every private slot; initTestCase runs before the others.
QTEST_MAIN(MainWindowTest)
#include "main_window_test.moc"
