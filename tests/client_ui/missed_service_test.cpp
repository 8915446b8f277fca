// Requests that never reach a service: a stand-in service that never opens its
// pipes makes every request miss the client's 10 s deadline, as a service
// that cannot start in time on a busy machine does. The window says so in the
// result row instead of advising another repair, and the row, with its
// thumbnail, can be tried again once the service answers.
#include <QTemporaryDir>
#include <QtTest>

#include "client_test_support.h"
#include "own_settings.h"
#include "window_driver.h"

using namespace clipdesk;
using namespace uitest;

namespace {

const QString kDidNotStart = "The repair service did not start; try again";
// Each missed request costs the 10 s deadline; several run at once.
constexpr int kMissMs = 120000;

int countOf(const QString& text, const QString& part) { return text.count(part); }

}  // namespace

class MissedServiceTest : public QObject {
    Q_OBJECT

private:
    QTemporaryDir work;   // the client's work root
    QTemporaryDir media;  // the user's videos
    QString root;         // the stand-in service root beside the program

private slots:
    void initTestCase() {
        qputenv("PUBLIC", work.path().toUtf8());
        root = clienttest::makeStandinRoot(QDir(QCoreApplication::applicationDirPath()).filePath("Fixwell"),
                                           "never-open");
    }

    void missedRepairSaysSoAndIsTriedAgain() {
        const QString video = clienttest::writeFile(media.filePath("holiday.avi"));
        MainWindow window;
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        MainWindowTester tester(window);
        const auto idle = [&] {
            return !tester.metadataLoading() && tester.pendingThumbnails() == 0 && !tester.repairRunning();
        };
        tester.addFiles({video}, true);
        QTRY_VERIFY_WITH_TIMEOUT(idle(), kMissMs);  // metadata and thumbnail missed the service
        QVERIFY(tester.sourceThumbnails().isEmpty());

        tester.repairButton()->click();
        QTRY_VERIFY_WITH_TIMEOUT(idle(), kMissMs);
        QCOMPARE(tester.repairStatuses(), QStringList{kDidNotStart});
        QCOMPARE(tester.rowTexts(true)[0], (QStringList{"holiday.avi", kDidNotStart, "[Try Again]"}));
        QPushButton* retry = tester.rowButton(0);
        QCOMPARE(retry->objectName(), QString("BlueButton"));
        QVERIFY(retry->isEnabled());
        QCOMPARE(tester.resultCount()->text(), QString("All Videos       0/1"));
        saveScreen(&window, "window-result-page-service-did-not-start");

        // The service answers now (it reports a failure): the row shows what it said.
        clienttest::setScript(root, R"(reply {"err_code":-1,"function":0})");
        const qsizetype mark = clienttest::logMark();
        retry->click();
        QVERIFY(tester.repairRunning());
        QCOMPARE(tester.repairStatuses(), QStringList{"Waiting"});
        QTRY_VERIFY_WITH_TIMEOUT(idle(), kMissMs);
        QCOMPARE(tester.repairStatuses(), QStringList{"Quick repair failed. Try Advanced Repair with a sample video."});
        QCOMPARE(tester.rowButton(0)->text(), QString("Advanced Repair"));
        // One service call for the row, and its thumbnail, which missed as well, was asked for again.
        const QString log = clienttest::logSince(mark);
        QCOMPARE(countOf(log, "repair item begin, index=1, total=1"), 1);
        QCOMPARE(countOf(log, QString("extractFirstFrameScale begin, videoPath=%1,").arg(video)), 1);
        window.close();
    }
};

QTEST_MAIN(MissedServiceTest)
#include "missed_service_test.moc"
