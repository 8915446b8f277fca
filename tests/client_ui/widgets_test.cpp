// The window's small widgets: drop targets, clickable frame, title bar, painted pictures.
#include <QDir>
#include <QDropEvent>
#include <QImage>
#include <QMimeData>
#include <QMouseEvent>
#include <QTemporaryDir>
#include <QtTest>

#include "widgets.h"

using namespace clipdesk;

namespace {

// Sends a drop of the given URLs; returns whether the widget accepted it.
bool dropUrls(QWidget* target, const QList<QUrl>& urls, const QString& text = {}) {
    QMimeData data;
    if (!urls.isEmpty()) data.setUrls(urls);
    if (!text.isEmpty()) data.setText(text);
    QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(target, &enter);
    QDropEvent drop(QPointF(5, 5), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    drop.setAccepted(false);
    QCoreApplication::sendEvent(target, &drop);
    return drop.isAccepted();
}

void sendMouse(QWidget* target, QEvent::Type type, Qt::MouseButton button, Qt::MouseButtons held,
               const QPoint& global) {
    QMouseEvent event(type, QPointF(target->mapFromGlobal(global)), QPointF(global), button, held,
                      Qt::NoModifier);
    QCoreApplication::sendEvent(target, &event);
}

void saveScreen(QWidget* widget, const QString& name) {
    QDir().mkpath(VR_SCREENS_DIR);
    widget->grab().save(QDir(VR_SCREENS_DIR).filePath(name + ".png"));
}

}  // namespace

class WidgetsTest : public QObject {
    Q_OBJECT

private slots:
    void dropPanelPassesLocalFilesOnly() {
        DropPanel panel;
        QCOMPARE(panel.objectName(), QString("UploadPanel"));
        QVERIFY(panel.acceptDrops());
        QStringList received;
        int singleCalls = 0;
        panel.onFilesDropped = [&](const QStringList& files) { received = files; };
        panel.onFileDropped = [&](const QString&) { ++singleCalls; };

        QVERIFY(dropUrls(&panel, {QUrl::fromLocalFile("/v/a.avi"), QUrl("https://example.com/b.mp4"),
                                  QUrl::fromLocalFile("/v/c.mkv")}));
        QCOMPARE(received, (QStringList{"/v/a.avi", "/v/c.mkv"}));
        QCOMPARE(singleCalls, 0);  // the list function wins

        received.clear();
        QVERIFY(!dropUrls(&panel, {QUrl("https://example.com/b.mp4")}));
        QVERIFY(!dropUrls(&panel, {}, "plain text"));
        QVERIFY(received.isEmpty());
    }

    void dropPanelSingleFileFunction() {
        DropPanel panel;
        QString received;
        panel.onFileDropped = [&](const QString& file) { received = file; };
        QVERIFY(dropUrls(&panel, {QUrl::fromLocalFile("/v/a.avi"), QUrl::fromLocalFile("/v/b.avi")}));
        QCOMPARE(received, QString("/v/a.avi"));

        DropPanel unset;  // no function set: nothing happens, nothing accepted
        QVERIFY(!dropUrls(&unset, {QUrl::fromLocalFile("/v/a.avi")}));
    }

    void dropLineEditTakesTheFirstFile() {
        QWidget host;
        DropLineEdit edit("old", &host);
        QVERIFY(edit.acceptDrops());
        QStringList calls;
        edit.onFileDropped = [&](const QString& file) { calls << file; };
        QVERIFY(dropUrls(&edit, {QUrl::fromLocalFile("/v/sample.mov"), QUrl::fromLocalFile("/v/other.mov")}));
        QCOMPARE(edit.text(), QDir::toNativeSeparators("/v/sample.mov"));
        QVERIFY(dropUrls(&edit, {QUrl("https://example.com/x.mp4")}));
        QCOMPARE(edit.text(), QString());
        QCOMPARE(calls, (QStringList{"/v/sample.mov", ""}));
    }

    void clickableFrameReportsLeftClicksOnly() {
        ClickableFrame frame;
        QCOMPARE(frame.cursor().shape(), Qt::PointingHandCursor);
        int clicks = 0, doubleClicks = 0;
        frame.onClicked = [&] { ++clicks; };
        frame.onDoubleClicked = [&] { ++doubleClicks; };
        QTest::mouseClick(&frame, Qt::LeftButton);
        QTest::mouseClick(&frame, Qt::RightButton);
        QTest::mouseDClick(&frame, Qt::LeftButton);
        QTest::mouseDClick(&frame, Qt::RightButton);
        QCOMPARE(doubleClicks, 1);
        QVERIFY(clicks >= 1);
        ClickableFrame unset;  // no functions: clicks are harmless
        QTest::mouseClick(&unset, Qt::LeftButton);
        QTest::mouseDClick(&unset, Qt::LeftButton);
    }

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
        QTRY_COMPARE(window.frameGeometry().topLeft(), start + QPoint(30, 20));
        sendMouse(&bar, QEvent::MouseButtonRelease, Qt::LeftButton, Qt::NoButton, grip + QPoint(30, 20));
        QVERIFY(!bar.isDragging());

        // After the release a move without a press does nothing; a right press starts no drag.
        const QPoint settled = window.frameGeometry().topLeft();
        sendMouse(&bar, QEvent::MouseMove, Qt::NoButton, Qt::LeftButton, grip + QPoint(90, 90));
        sendMouse(&bar, QEvent::MouseButtonPress, Qt::RightButton, Qt::RightButton, grip);
        QVERIFY(!bar.isDragging());
        sendMouse(&bar, QEvent::MouseButtonDblClick, Qt::RightButton, Qt::RightButton, grip);
        QVERIFY(!window.isMaximized());
        QCOMPARE(window.frameGeometry().topLeft(), settled);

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
        ThumbWidget thumb(imagePath);
        QCOMPARE(thumb.objectName(), QString("Thumb"));
        QCOMPARE(thumb.size(), QSize(124, 100));
        // Placeholder: the black-tinted circle over the yellow ellipse sits at the centre of the play sign.
        const QImage placeholder = thumb.grab().toImage();
        saveScreen(&thumb, "widget-thumb-placeholder");
        QVERIFY(placeholder.pixelColor(10, 90).blue() > 150);

        QImage red(320, 120, QImage::Format_RGB32);  // wider than the widget: its centre fills it
        red.fill(Qt::red);
        QVERIFY(red.save(imagePath));
        const QImage shown = thumb.grab().toImage();
        saveScreen(&thumb, "widget-thumb-image");
        QCOMPARE(shown.pixelColor(62, 50), QColor(Qt::red));
        QCOMPARE(shown.pixelColor(10, 90), QColor(Qt::red));
    }
};

QTEST_MAIN(WidgetsTest)
#include "widgets_test.moc"
