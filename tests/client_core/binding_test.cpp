// A client program whose folder lacks the communication library: every
// wrapper answers as for a missing library and a service call fails after its
// pipe deadline; once the library is there, the next call binds it.
#include <atomic>
#include <thread>
#include <vector>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include "ClientPaths.h"
#include "CommunicationSdk.h"
#include "RepairClient.h"
#include "client_test_support.h"
#include "own_settings.h"

namespace {

// The two libraries the client looks for in its program folder; the first two tests rely on their
// absence.
const QStringList kClientLibraries{QStringLiteral("NVXCommunicationSDK.so"), QStringLiteral("NVXLogSDK.so")};

// Remove failures are ignored, so absent files are fine.
void removeClientLibraries()
{
    for (const QString& library : kClientLibraries)
        QFile::remove(QDir(ClientPaths::programFolder()).filePath(library));
}

}  // namespace

class BindingTest : public QObject {
    Q_OBJECT

private:
    // Temporary folder that serves as PUBLIC and holds the input file.
    QTemporaryDir work_;

    // Metadata request against the staged service root for a small file that writeFile fills with
    // its default bytes.
    RepairResponse metadataCall()
    {
        const QString video = clienttest::writeFile(QDir(work_.path()).filePath(QStringLiteral("clip.mp4")));
        return RepairClient().extractMetadata(clienttest::requestFor(QStringLiteral(VR_STAGE_SERVICE_ROOT)), video);
    }

private slots:
    void initTestCase()
    {
        QVERIFY(work_.isValid());
        // PUBLIC is pointed at the temporary folder before any client call runs.
        qputenv("PUBLIC", work_.path().toUtf8());
        removeClientLibraries();  // left by an interrupted run
    }

    void cleanupTestCase() { removeClientLibraries(); }

    void wrappersWithoutTheLibrary()
    {
        CommunicationCommonField_t field{};
        char buffer[16] = {};
        // Three rounds show that a failed load is tried again on each call, and that the wrappers
        // keep giving their missing-library answers: -1 from init and connect, 0 bytes from write
        // and read.
        for (int attempt = 0; attempt < 3; ++attempt) {
            QCOMPARE(commInit(&field), -1);
            QCOMPARE(commConnect(&field), -1);
            QCOMPARE(commWrite(&field.id, "x", 1, true), 0);
            QCOMPARE(commRead(&field.id, buffer, sizeof buffer, false), 0);
            commClose(&field.id);
            QVERIFY(loadCommunicationSdk().module == nullptr);
        }
    }

    void serviceCallFailsAfterThePipeDeadline()
    {
        // Only log lines written after this mark are searched below.
        const qsizetype mark = clienttest::logMark();
        QElapsedTimer timer;
        timer.start();
        const RepairResponse response = metadataCall();
        QVERIFY(!response.ok);
        QCOMPARE(response.errCode, -1);
        QVERIFY2(response.message.startsWith(QStringLiteral("Failed to init/connect return pipe 'ClipsmithServer_return_")) &&
                     response.message.endsWith(QStringLiteral("', code=-1")),
                 qPrintable(response.message));
        // The call only returns once the return pipe has been waited for, at least 10 s.
        QVERIFY(timer.elapsed() >= 10000);
        QVERIFY(response.serviceDidNotStart);
        const auto started = QRegularExpression(QStringLiteral("Fixwell started, pid=(\\d+),"))
                                 .match(clienttest::logSince(mark));
        QVERIFY(started.hasMatch());
        // The service was started, as its logged pid shows, yet it has ended by the time the call
        // returns.
        QVERIFY(!clienttest::processRunning(started.captured(1).toLongLong()));
    }

    void laterCallBindsOnceTheLibraryIsThere()
    {
        // Copies both libraries from the folder above the staged service root into the program
        // folder.
        for (const QString& library : kClientLibraries)
            QVERIFY(QFile::copy(QDir(QStringLiteral(VR_STAGE_SERVICE_ROOT "/..")).filePath(library),
                                QDir(ClientPaths::programFolder()).filePath(library)));

        // Several threads make their first call together: one load between
        // them, and each sees the whole table.
        constexpr int kThreads = 8;
        // Each thread counts itself and then spins until all eight have, so their first
        // loadCommunicationSdk calls start as close together as possible.
        std::atomic<int> ready{0};
        std::vector<CommunicationSdkApi> seen(kThreads);
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i)
            threads.emplace_back([&, i] {
                ++ready;
                while (ready.load() < kThreads) {
                }
                // Each thread writes only its own slot, so the vector needs no lock; join makes
                // those writes visible to the checks.
                seen[i] = loadCommunicationSdk();
            });
        for (auto& thread : threads)
            thread.join();
        // Every entry must have the first thread's module handle and all five function pointers
        // set, so no thread saw a half-filled table.
        for (const auto& api : seen) {
            QVERIFY(api.module != nullptr);
            QCOMPARE(api.module, seen[0].module);
            QVERIFY(api.init && api.connect && api.write && api.read && api.close);
        }

        const RepairResponse response = metadataCall();  // not an MP4 inside: the engine's failure
        // 107 is the function value that metadata calls report, as in the exchange tests.
        QCOMPARE(response.function, 107);
        QVERIFY2(response.message.startsWith(QStringLiteral("Fixwell request failed, err_code=")),
                 qPrintable(response.message));
    }
};

QTEST_GUILESS_MAIN(BindingTest)
#include "binding_test.moc"
