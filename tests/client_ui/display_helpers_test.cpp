// The window's display texts and output discovery.
#include <QFile>
#include <QHBoxLayout>
#include <QJsonDocument>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTemporaryDir>
#include <QVBoxLayout>
#include <QtTest>

#include "display_helpers.h"
#include "own_settings.h"

using namespace clipdesk;

namespace {

// Parses the text as JSON and returns its top-level object, so malformed text or a top-level array
// gives an empty object rather than a failure.
QJsonObject json(const char* text) {
    return QJsonDocument::fromJson(QByteArray(text)).object();
}

// Truncates or creates the file. A failed QVERIFY here returns only from this helper: the calling
// test is marked failed but goes on running.
void writeFile(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

}  // namespace

// Drives the free helpers of display_helpers.h one by one, each slot with no window and, apart
// from the layout test, no widget on screen.
class DisplayHelpersTest : public QObject {
    Q_OBJECT

private slots:
    // Sizes are shown in units of 1048576 bytes with two decimals. 1572864 / 1048576 = 1.5 gives
    // "1.50 MB", and 1000 bytes is about 0.00095 and rounds to "0.00 MB". The large row converts
    // to qint64 before multiplying, because 5 * 1024^3 does not fit in a 32-bit int; it gives 5120
    // units.
    void fileSizes_data() {
        QTest::addColumn<qint64>("bytes");
        QTest::addColumn<QString>("text");
        QTest::newRow("empty") << qint64(0) << "0.00 MB";
        QTest::newRow("one and a half") << qint64(1572864) << "1.50 MB";
        QTest::newRow("rounded") << qint64(1000) << "0.00 MB";
        QTest::newRow("large") << qint64(5) * 1024 * 1024 * 1024 << "5120.00 MB";
    }
    void fileSizes() {
        QFETCH(qint64, bytes);
        QFETCH(QString, text);
        QCOMPARE(formatFileSize(bytes), text);
    }

    // jsonText tries the keys in order and the first usable value wins. Frame rates and bitrate
    // are printed with three decimals, other numbers as integers, and a non-blank string is
    // returned as is, spaces included. Blank strings, bools, null, arrays and objects are passed
    // over to the next key, and the fallback comes back when no key is usable.
    void jsonTexts_data() {
        QTest::addColumn<QString>("object");
        QTest::addColumn<QStringList>("keys");
        QTest::addColumn<QString>("text");
        const QStringList rates{"video_frame_rate", "frame_rate"};
        QTest::newRow("rate number") << R"({"video_frame_rate": 29.97})" << rates << "29.970";
        QTest::newRow("blank string passes on") << R"({"video_frame_rate": "  ", "frame_rate": 25})" << rates
                                                << "25.000";
        QTest::newRow("string kept untrimmed") << R"({"frame_rate": " 30 "})" << rates << " 30 ";
        QTest::newRow("plain number") << R"({"width": 1920})" << QStringList{"width"} << "1920";
        QTest::newRow("bitrate is a rate") << R"({"bitrate": 800000})" << QStringList{"bitrate"} << "800000.000";
        QTest::newRow("bool, null, array pass on")
            << R"({"a": true, "b": null, "c": [1], "d": {"x": 1}})" << QStringList{"a", "b", "c", "d"} << "fallback";
        QTest::newRow("missing") << "{}" << rates << "fallback";
    }
    void jsonTexts() {
        QFETCH(QString, object);
        QFETCH(QStringList, keys);
        QFETCH(QString, text);
        // toUtf8 makes a temporary QByteArray that converts to the const char* json() takes; it
        // lives until the end of this full expression, so the pointer stays valid while parsing.
        QCOMPARE(jsonText(json(object.toUtf8()), keys, "fallback"), text);
    }

    // The object under "video_info" is taken first; "vedio_info" is used only when "video_info" is
    // not an object. When both are objects, "video_info" wins. An array under the key, or an empty
    // reply, gives an empty object.
    void metadataObjectFromEitherSpelling() {
        QCOMPARE(metadataFromReply(json(R"({"err_code":0,"video_info":{"width":8}})")), json(R"({"width":8})"));
        QCOMPARE(metadataFromReply(json(R"({"video_info":"x","vedio_info":{"height":6}})")), json(R"({"height":6})"));
        QCOMPARE(metadataFromReply(json(R"({"video_info":{"a":1},"vedio_info":{"b":2}})")), json(R"({"a":1})"));
        QVERIFY(metadataFromReply(json(R"({"video_info":[1,2]})")).isEmpty());
        QVERIFY(metadataFromReply(QJsonObject()).isEmpty());
    }

    // A "codec" string is returned even when blank and beats "video_codec". Of the numbers, 1 and
    // 2 map to names, another positive integer is printed as a number, and zero, negatives,
    // fractions and absence give "/". A "video_codec" string is used only when it is not blank.
    void codecs_data() {
        QTest::addColumn<QString>("object");
        QTest::addColumn<QString>("text");
        QTest::newRow("h265") << R"({"video_codec": 2})" << "h265";
        QTest::newRow("h264") << R"({"video_codec": 1})" << "h264";
        QTest::newRow("unknown number") << R"({"video_codec": 7})" << "7";
        QTest::newRow("zero") << R"({"video_codec": 0})" << "/";
        QTest::newRow("negative") << R"({"video_codec": -3})" << "/";
        QTest::newRow("fraction") << R"({"video_codec": 1.5})" << "/";
        QTest::newRow("missing") << "{}" << "/";
        QTest::newRow("codec string") << R"({"codec": "hevc", "video_codec": 1})" << "hevc";
        QTest::newRow("blank codec kept") << R"({"codec": "  ", "video_codec": 1})" << "  ";
        QTest::newRow("blank video codec passed over") << R"({"video_codec": "  "})" << "/";
        QTest::newRow("video codec string") << R"({"video_codec": "vp9"})" << "vp9";
    }
    void codecs() {
        QFETCH(QString, object);
        QFETCH(QString, text);
        QCOMPARE(codecText(json(object.toUtf8())), text);
    }

    // Width and height form "WxH". A zero width makes it use the "resolution" text instead, and a
    // blank or missing text gives "/".
    void resolutions_data() {
        QTest::addColumn<QString>("object");
        QTest::addColumn<QString>("text");
        QTest::newRow("both") << R"({"width": 1920, "height": 1080})" << "1920x1080";
        QTest::newRow("zero width uses text") << R"({"width": 0, "height": 720, "resolution": "1280 x 720"})"
                                              << "1280 x 720";
        QTest::newRow("blank text") << R"({"resolution": " "})" << "/";
        QTest::newRow("nothing") << "{}" << "/";
    }
    void resolutions() {
        QFETCH(QString, object);
        QFETCH(QString, text);
        QCOMPARE(resolutionText(json(object.toUtf8())), text);
    }

    // The label is the last suffix in lower case with its dot, or "/" when the file name itself
    // has no dot; a dot in a folder name does not count. isCommonFormat judges the same suffix
    // case-insensitively, so ".part" after ".mp4" is not common.
    void formatLabels_data() {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("label");
        QTest::addColumn<bool>("common");
        QTest::newRow("upper case") << "/videos/clip.MOV" << ".mov" << true;
        QTest::newRow("last suffix") << "a.tar.gz" << ".gz" << false;
        QTest::newRow("no dot") << "/videos/clip" << "/" << false;
        QTest::newRow("X.MP4") << "X.MP4" << ".mp4" << true;
        QTest::newRow("partial download") << "x.mp4.part" << ".part" << false;
        QTest::newRow("aep") << "project.aep" << ".aep" << true;
        QTest::newRow("dot in folder") << "/a.b/clip" << "/" << false;
    }
    void formatLabels() {
        QFETCH(QString, path);
        QFETCH(QString, label);
        QFETCH(bool, common);
        QCOMPARE(formatLabel(path), label);
        QCOMPARE(isCommonFormat(path), common);
    }

    // Companions are named base_N with the main file's suffix. They come after the main file in
    // ascending order whatever order they were written in. An empty file, another suffix, or a
    // name without the underscore ("repair_ux") is left out.
    void outputsWithCompanions() {
        QTemporaryDir dir;
        const QString out = dir.filePath("repair_u.mp4");
        writeFile(out, "main");
        writeFile(dir.filePath("repair_u_2.mp4"), "two");
        writeFile(dir.filePath("repair_u_1.mp4"), "one");
        writeFile(dir.filePath("repair_u_3.mp4"), "");           // empty: left out
        writeFile(dir.filePath("repair_u_4.mov"), "other");      // other suffix: not found
        writeFile(dir.filePath("repair_ux.mp4"), "no underscore");
        QCOMPARE(collectOutputFiles(out),
                 (QStringList{dir.filePath("repair_u.mp4"), dir.filePath("repair_u_1.mp4"),
                              dir.filePath("repair_u_2.mp4")}));
    }

    // With no main file, only the companions are listed. The brackets in the base name must match
    // literally, not as wildcard patterns. A missing file or a missing folder gives an empty list.
    void outputNeverWrittenGivesOnlyCompanions() {
        QTemporaryDir dir;
        writeFile(dir.filePath("repair_[v]_1.avi"), "one");  // wildcard characters in the name
        QCOMPARE(collectOutputFiles(dir.filePath("repair_[v].avi")), QStringList{dir.filePath("repair_[v]_1.avi")});
        QVERIFY(collectOutputFiles(dir.filePath("missing.avi")).isEmpty());
        QVERIFY(collectOutputFiles(dir.filePath("nowhere/missing.avi")).isEmpty());
    }

    // When the main output has no suffix, a companion with any suffix matches, so "repair_w_2.bin"
    // is listed after "repair_w_1".
    void outputWithoutSuffix() {
        QTemporaryDir dir;
        writeFile(dir.filePath("repair_w"), "main");
        writeFile(dir.filePath("repair_w_1"), "one");
        writeFile(dir.filePath("repair_w_2.bin"), "two");
        QCOMPARE(collectOutputFiles(dir.filePath("repair_w")),
                 (QStringList{dir.filePath("repair_w"), dir.filePath("repair_w_1"), dir.filePath("repair_w_2.bin")}));
    }

    // Besides the widget, the layout holds a nested row layout and a stretch, and all three must
    // go. Calling clearLayout with null must do nothing.
    void clearLayoutEmptiesNestedLayouts() {
        QWidget host;
        auto* layout = new QVBoxLayout(&host);
        QPointer<QLabel> label = new QLabel("a");
        layout->addWidget(label);
        auto* row = new QHBoxLayout;
        QPointer<QPushButton> button = new QPushButton("b");
        row->addWidget(button);
        layout->addLayout(row);
        layout->addStretch(1);
        clearLayout(layout);
        clearLayout(nullptr);
        QCOMPARE(layout->count(), 0);
        // Delivers any deferred deletions, so the QPointer checks pass whether clearLayout deletes
        // widgets at once or through deleteLater.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QVERIFY(label.isNull());
        QVERIFY(button.isNull());
    }

    // The object name is what style sheets select on. With no parent the caller owns the button,
    // and the unique_ptr deletes it at the end of the slot.
    void buttonsCarryTheirStyleName() {
        std::unique_ptr<QPushButton> button(makeButton("Repair", "PrimaryButton"));
        QCOMPARE(button->text(), QString("Repair"));
        QCOMPARE(button->objectName(), QString("PrimaryButton"));
        QVERIFY(button->parent() == nullptr);
    }
};

// QTEST_MAIN creates the QApplication the widget slots need and runs every private slot in order.
// The .moc include is needed because the Q_OBJECT class is declared in this .cpp file.
QTEST_MAIN(DisplayHelpersTest)
#include "display_helpers_test.moc"
