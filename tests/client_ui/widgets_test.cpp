// The window's small widgets: drop targets, clickable frame, title bar, painted pictures.
#include <QDir>
#include <QDropEvent>
#include <QImage>
#include <QMimeData>
#include <QMouseEvent>
#include <QTemporaryDir>
#include <QtTest>
#include <algorithm>

#include "widgets.h"
#include "own_settings.h"

using namespace clipdesk;

namespace {

// Sends a drop of the given URLs; returns whether the widget accepted it.
bool dropUrls(QWidget* target, const QList<QUrl>& urls, const QString& text = {}) {
    // The drag-enter event goes first, as a real drag sends it before the drop; both events share
    // one mime object that carries URLs, text, or both.
    QMimeData data;
    if (!urls.isEmpty()) data.setUrls(urls);
    if (!text.isEmpty()) data.setText(text);
    QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(target, &enter);
    QDropEvent drop(QPointF(5, 5), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    // Cleared before sending, so the return value reflects only whether the widget itself accepted
    // the drop.
    drop.setAccepted(false);
    QCoreApplication::sendEvent(target, &drop);
    return drop.isAccepted();
}

// Maps the global point into the widget, so the local and global positions in the event agree even
// after the window has moved between calls.
void sendMouse(QWidget* target, QEvent::Type type, Qt::MouseButton button, Qt::MouseButtons held,
               const QPoint& global) {
    QMouseEvent event(type, QPointF(target->mapFromGlobal(global)), QPointF(global), button, held,
                      Qt::NoModifier);
    QCoreApplication::sendEvent(target, &event);
}

// VR_SCREENS_DIR is a build-time macro; mkpath creates the folder on first use and also succeeds
// when it already exists.
void saveScreen(QWidget* widget, const QString& name) {
    QDir().mkpath(VR_SCREENS_DIR);
    widget->grab().save(QDir(VR_SCREENS_DIR).filePath(name + ".png"));
}

}  // namespace

class WidgetsTest : public QObject {
    Q_OBJECT

private slots:
    // A drop keeps only local file URLs, in their order, and hands them to the list function when
    // one is set.
    void dropPanelPassesLocalFilesOnly() {
        DropPanel panel;
        QCOMPARE(panel.objectName(), QString("UploadPanel"));
        QVERIFY(panel.acceptDrops());
        QStringList received;
        int singleCalls = 0;
        panel.onFilesDropped = [&](const QStringList& files) { received = files; };
        panel.onFileDropped = [&](const QString&) { ++singleCalls; };

        // Three URLs go in; the https one is dropped, so two local paths come out and the drop
        // still counts as accepted.
        QVERIFY(dropUrls(&panel, {QUrl::fromLocalFile("/v/a.avi"), QUrl("https://example.com/b.mp4"),
                                  QUrl::fromLocalFile("/v/c.mkv")}));
        QCOMPARE(received, (QStringList{"/v/a.avi", "/v/c.mkv"}));
        QCOMPARE(singleCalls, 0);  // the list function wins

        received.clear();
        // A drop with no local file is refused, whether it holds only a remote URL or only plain
        // text, and no function is called.
        QVERIFY(!dropUrls(&panel, {QUrl("https://example.com/b.mp4")}));
        QVERIFY(!dropUrls(&panel, {}, "plain text"));
        QVERIFY(received.isEmpty());
    }

    // With only the single-file function set, it gets the first local file; the second one is
    // ignored.
    void dropPanelSingleFileFunction() {
        DropPanel panel;
        QString received;
        panel.onFileDropped = [&](const QString& file) { received = file; };
        QVERIFY(dropUrls(&panel, {QUrl::fromLocalFile("/v/a.avi"), QUrl::fromLocalFile("/v/b.avi")}));
        QCOMPARE(received, QString("/v/a.avi"));

        DropPanel unset;  // no function set: nothing happens, nothing accepted
        QVERIFY(!dropUrls(&unset, {QUrl::fromLocalFile("/v/a.avi")}));
    }

    // The edit shows the first file in native separators and reports it; unlike the panel, it also
    // accepts a drop with no local file.
    void dropLineEditTakesTheFirstFile() {
        QWidget host;
        DropLineEdit edit("old", &host);
        QVERIFY(edit.acceptDrops());
        QStringList calls;
        edit.onFileDropped = [&](const QString& file) { calls << file; };
        QVERIFY(dropUrls(&edit, {QUrl::fromLocalFile("/v/sample.mov"), QUrl::fromLocalFile("/v/other.mov")}));
        QCOMPARE(edit.text(), QDir::toNativeSeparators("/v/sample.mov"));
        // A remote URL is accepted, but it clears the text and reports an empty path, as the
        // recorded calls show.
        QVERIFY(dropUrls(&edit, {QUrl("https://example.com/x.mp4")}));
        QCOMPARE(edit.text(), QString());
        QCOMPARE(calls, (QStringList{"/v/sample.mov", ""}));
    }

    // Buttons are stored as int and cast back to Qt::MouseButton when the test fetches them.
    void clickableFrameReportsLeftClicksOnly_data() {
        QTest::addColumn<int>("button");
        QTest::addColumn<bool>("doubleClick");
        QTest::addColumn<int>("clicks");
        QTest::addColumn<int>("doubleClicks");
        QTest::newRow("left click") << int(Qt::LeftButton) << false << 1 << 0;
        QTest::newRow("right click") << int(Qt::RightButton) << false << 0 << 0;
        QTest::newRow("middle click") << int(Qt::MiddleButton) << false << 0 << 0;
        // A double-click is a press and a second press that the base handling of the
        // double-click passes on: two clicks and the double-click.
        QTest::newRow("left double-click") << int(Qt::LeftButton) << true << 2 << 1;
        // Neither a right click nor a right double-click counts as a click or a double-click.
        QTest::newRow("right double-click") << int(Qt::RightButton) << true << 0 << 0;
    }

    void clickableFrameReportsLeftClicksOnly() {
        QFETCH(int, button);
        QFETCH(bool, doubleClick);
        QFETCH(int, clicks);
        QFETCH(int, doubleClicks);
        ClickableFrame frame;
        QCOMPARE(frame.cursor().shape(), Qt::PointingHandCursor);
        int clicked = 0, doubleClicked = 0;
        frame.onClicked = [&] { ++clicked; };
        frame.onDoubleClicked = [&] { ++doubleClicked; };
        const QPointF at(5, 5);
        // Each event carries the test row's button; presses hold it down and releases hold
        // nothing, as a real mouse reports.
        const auto send = [&](QEvent::Type type, Qt::MouseButtons held) {
            QMouseEvent event(type, at, frame.mapToGlobal(at), Qt::MouseButton(button), held, Qt::NoModifier);
            QCoreApplication::sendEvent(&frame, &event);
        };
        send(QEvent::MouseButtonPress, Qt::MouseButton(button));
        send(QEvent::MouseButtonRelease, Qt::NoButton);
        if (doubleClick) {
            // Qt delivers a double-click as press, release, double-click, release; this mirrors
            // that order.
            send(QEvent::MouseButtonDblClick, Qt::MouseButton(button));
            send(QEvent::MouseButtonRelease, Qt::NoButton);
        }
        QCOMPARE(clicked, clicks);
        QCOMPARE(doubleClicked, doubleClicks);

        ClickableFrame unset;  // no functions: clicks are harmless
        QTest::mouseClick(&unset, Qt::LeftButton);
        QTest::mouseDClick(&unset, Qt::LeftButton);
    }

    // The bar is given the same widget both as its parent and as the window it moves; the 40 px
    // strip at the top is where the grip point lands.
    void titleBarMovesAndMaximisesItsWindow() {
        QWidget window;
        window.resize(400, 300);
        TitleBar bar(&window, &window);
        bar.setGeometry(0, 0, 400, 40);
        window.move(100, 100);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        const QPoint start = window.frameGeometry().topLeft();

        const QPoint grip = bar.mapToGlobal(QPoint(50, 10));
        sendMouse(&bar, QEvent::MouseButtonPress, Qt::LeftButton, Qt::LeftButton, grip);
        QVERIFY(bar.isDragging());
        sendMouse(&bar, QEvent::MouseMove, Qt::NoButton, Qt::LeftButton, grip + QPoint(30, 20));
        // QTRY because the window system may apply the move after the event returns; a drag of
        // (30, 20) must move the frame by exactly that offset.
        QTRY_COMPARE(window.frameGeometry().topLeft(), start + QPoint(30, 20));
        sendMouse(&bar, QEvent::MouseButtonRelease, Qt::LeftButton, Qt::NoButton, grip + QPoint(30, 20));
        QVERIFY(!bar.isDragging());

        // After the release a move without a press does nothing; a right press starts no drag.
        const QPoint settled = window.frameGeometry().topLeft();
        sendMouse(&bar, QEvent::MouseMove, Qt::NoButton, Qt::LeftButton, grip + QPoint(90, 90));
        sendMouse(&bar, QEvent::MouseButtonPress, Qt::RightButton, Qt::RightButton, grip);
        QVERIFY(!bar.isDragging());
        // A right-button double-click neither maximises the window nor moves it.
        sendMouse(&bar, QEvent::MouseButtonDblClick, Qt::RightButton, Qt::RightButton, grip);
        QVERIFY(!window.isMaximized());
        QCOMPARE(window.frameGeometry().topLeft(), settled);

        // A left double-click maximises the window; the double-click at the end of the test
        // restores it.
        sendMouse(&bar, QEvent::MouseButtonDblClick, Qt::LeftButton, Qt::LeftButton, grip);
        QTRY_VERIFY(window.isMaximized());
        // A maximised window is not dragged.
        const QPoint maximised = window.frameGeometry().topLeft();
        sendMouse(&bar, QEvent::MouseButtonPress, Qt::LeftButton, Qt::LeftButton, grip);
        sendMouse(&bar, QEvent::MouseMove, Qt::NoButton, Qt::LeftButton, grip + QPoint(40, 40));
        QCOMPARE(window.frameGeometry().topLeft(), maximised);
        sendMouse(&bar, QEvent::MouseButtonRelease, Qt::LeftButton, Qt::NoButton, grip);
        sendMouse(&bar, QEvent::MouseButtonDblClick, Qt::LeftButton, Qt::LeftButton, grip);
        QTRY_VERIFY(!window.isMaximized());
    }

    // The widget has a fixed 150x130 size, and the pixels are checked on the grabbed image, not on
    // the screen.
    void uploadGraphicPaintsItsCards() {
        UploadGraphic graphic;
        QCOMPARE(graphic.size(), QSize(150, 130));
        const QImage picture = graphic.grab().toImage();
        saveScreen(&graphic, "widget-upload-graphic");
        QCOMPARE(picture.pixelColor(126, 100), QColor(66, 137, 255));  // centre of the plus sign
        QCOMPARE(picture.pixelColor(5, 5), graphic.palette().color(QPalette::Window));  // outside both cards
    }

    void thumbnailLoadsItsImageAtEveryPaint() {
        QTemporaryDir dir;
        const QString imagePath = dir.filePath("thumb.png");
        // The image file does not exist yet, so the first paint must draw the placeholder.
        ThumbWidget thumb(imagePath);
        QCOMPARE(thumb.objectName(), QString("Thumb"));
        QCOMPARE(thumb.size(), QSize(124, 100));
        const QImage placeholder = thumb.grab().toImage();
        saveScreen(&thumb, "widget-thumb-placeholder");
        QVERIFY(placeholder.pixelColor(10, 90).blue() > 150);

        // Wider than the widget: blue, red and green bands with a black square in the middle.
        // Cropping shows only the red middle with the square undistorted; squeezing would
        // show the blue and green bands at the edges and narrow the square.
        QImage picture(400, 100, QImage::Format_RGB32);
        // The blue and green bands each cover 100 columns, the red middle 200, and a 20x20 black
        // square sits at the centre.
        picture.fill(Qt::red);
        for (int y = 0; y < 100; ++y)
            for (int x = 0; x < 400; ++x) {
                if (x < 100) picture.setPixelColor(x, y, Qt::blue);
                if (x >= 300) picture.setPixelColor(x, y, Qt::green);
                if (x >= 190 && x < 210 && y >= 40 && y < 60) picture.setPixelColor(x, y, Qt::black);
            }
        // The image is written after the widget was made, so the widget must read the file again
        // when it paints.
        QVERIFY(picture.save(imagePath));
        const QImage shown = thumb.grab().toImage();  // the image written after the widget was made
        saveScreen(&thumb, "widget-thumb-image");
        QCOMPARE(shown.pixelColor(2, 50), QColor(Qt::red));
        QCOMPARE(shown.pixelColor(121, 50), QColor(Qt::red));
        // Cropping to fill the 124x100 widget keeps scale 1 and shows columns 138 to 261, so the
        // square at 190 to 209 lands at 52 to 71 and ±8 around 62 stays black. Squeezing by 0.31
        // would leave the square only 6 px wide.
        QCOMPARE(shown.pixelColor(62, 50), QColor(Qt::black));
        QCOMPARE(shown.pixelColor(62 - 8, 50), QColor(Qt::black));
        QCOMPARE(shown.pixelColor(62 + 8, 50), QColor(Qt::black));
        QCOMPARE(shown.pixelColor(62 - 12, 50), QColor(Qt::red));
    }

    // The four sizes at which the program draws thumbnails.
    void placeholderFitsEveryThumbnailSize_data() {
        QTest::addColumn<QSize>("size");
        QTest::newRow("full 124x100") << QSize(124, 100);
        QTest::newRow("preview item 114x92") << QSize(114, 92);
        QTest::newRow("file card 104x76") << QSize(104, 76);
        QTest::newRow("result row 94x68") << QSize(94, 68);
    }

    void placeholderFitsEveryThumbnailSize() {
        QFETCH(QSize, size);
        // An empty path gives the placeholder, and the fixed size overrides the default 124x100.
        ThumbWidget thumb{QString()};
        thumb.setFixedSize(size);
        const QImage drawn = thumb.grab().toImage();
        saveScreen(&thumb, QString("widget-thumb-placeholder-%1x%2").arg(size.width()).arg(size.height()));
        // The yellow shape of the picture, wholly inside with a margin, its middle near the widget's.
        QRect yellow;
        // Unites every exactly yellow pixel into one bounding rectangle around the picture shape.
        for (int y = 0; y < drawn.height(); ++y)
            for (int x = 0; x < drawn.width(); ++x)
                if (drawn.pixelColor(x, y) == QColor(246, 210, 67)) yellow |= QRect(x, y, 1, 1);
        QVERIFY(!yellow.isEmpty());
        // QRect's right and bottom are inclusive, so a limit of size − 3 leaves at least two free
        // pixels, just as the top and left limits of 2 do.
        QVERIFY2(yellow.top() >= 2 && yellow.left() >= 2 && yellow.bottom() <= size.height() - 3 &&
                     yellow.right() <= size.width() - 3,
                 qPrintable(QString("%1,%2 %3x%4")
                                .arg(yellow.x())
                                .arg(yellow.y())
                                .arg(yellow.width())
                                .arg(yellow.height())));
        // For the 94x68 row the shape's centre may be at most 13 px from the middle row, 34.
        QVERIFY(qAbs(yellow.center().y() - size.height() / 2) <= size.height() / 5);
        // The play sign is white.
        const double scale = std::min(size.width() / 124.0, size.height() / 100.0);
        const QPointF playCentre((size.width() - 124 * scale) / 2 + 66 * scale,
                                 (size.height() - 100 * scale) / 2 + 53 * scale);
        QCOMPARE(drawn.pixelColor(playCentre.toPoint()), QColor(Qt::white));
    }
};

// QTEST_MAIN creates the application object the widgets need; the .moc include is required because
// the test class with Q_OBJECT is declared in this .cpp file.
QTEST_MAIN(WidgetsTest)
#include "widgets_test.moc"
