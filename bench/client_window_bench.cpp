// The client window's GUI thread while videos are added: one, then twenty at
// once (twenty thumbnail services and a metadata service start together
// against the staged service), and the window sitting idle for as long as the
// twenty took, as the baseline of the same run. For each: the longest time the
// GUI thread went without serving its events, in wall-clock time, and the
// longest stretch of its own processor time in it.
#include <time.h>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <cstdio>

#include "own_settings.h"
#include "window_driver.h"

namespace {

// The longest gaps between the ticks of a 5 ms timer on the GUI thread.
class StallMeter {
public:
    StallMeter() {
        timer.setInterval(5);
        QObject::connect(&timer, &QTimer::timeout, [this] {
            longestWall = std::max(longestWall, clock.restart());
            const qint64 now = threadCpuMs();
            longestCpu = std::max(longestCpu, now - lastCpu);
            lastCpu = now;
        });
        clock.start();
        lastCpu = threadCpuMs();
        timer.start();
    }
    qint64 longestWallMs() const { return longestWall; }
    qint64 longestCpuMs() const { return longestCpu; }

private:
    static qint64 threadCpuMs() {
        timespec now{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
        return static_cast<qint64>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
    }
    QTimer timer;
    QElapsedTimer clock;
    qint64 longestWall = 0;
    qint64 longestCpu = 0;
    qint64 lastCpu = 0;
};

struct Stall {
    qint64 wallMs;
    qint64 cpuMs;
    qint64 tookMs;
};

void report(const char* what, const Stall& stall) {
    std::printf("%-32s longest stall %6lld ms wall-clock, %5lld ms of its own work (over %lld ms)\n", what,
                static_cast<long long>(stall.wallMs), static_cast<long long>(stall.cpuMs),
                static_cast<long long>(stall.tookMs));
}

double ratio(qint64 a, qint64 b) { return static_cast<double>(a) / static_cast<double>(std::max<qint64>(b, 1)); }

}  // namespace

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    QTemporaryDir work;
    qputenv("PUBLIC", work.path().toUtf8());
    const QDir media(work.path());
    const QString clip = media.filePath("clip.avi");
    if (QProcess::execute("ffmpeg", {"-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                                     "testsrc2=size=320x240:rate=25:duration=2", "-c:v", "mpeg4", clip}) != 0)
        return 1;
    QStringList twenty;
    for (int i = 1; i <= 20; ++i) {
        twenty << media.filePath(QString("clip%1.avi").arg(i));
        QFile::copy(clip, twenty.last());
    }

    clipdesk::MainWindow window;
    window.show();
    clipdesk::MainWindowTester tester(window);
    const auto idle = [&] {
        return !tester.metadataLoading() && tester.pendingThumbnails() == 0 && !tester.repairRunning();
    };
    const auto add = [&](const QStringList& files) {
        StallMeter meter;
        QElapsedTimer took;
        took.start();
        tester.addFiles(files, true);
        if (!QTest::qWaitFor(idle, 600000)) std::printf("the requests did not all answer within 10 minutes\n");
        return Stall{meter.longestWallMs(), meter.longestCpuMs(), took.elapsed()};
    };
    const Stall one = add({clip});
    const Stall all = add(twenty);
    StallMeter idleMeter;
    QTest::qWait(static_cast<int>(all.tookMs));
    const Stall still{idleMeter.longestWallMs(), idleMeter.longestCpuMs(), all.tookMs};

    report("idle window (baseline):", still);
    report("one video added:", one);
    report("twenty videos added at once:", all);
    std::printf("twenty / idle: %.2f wall-clock, twenty / one: %.2f wall-clock (goal: twenty / idle <= 5)\n",
                ratio(all.wallMs, still.wallMs), ratio(all.wallMs, one.wallMs));
    std::printf("thumbnails made: %lld of 20\n", static_cast<long long>(tester.sourceThumbnails().size()));
    window.close();
    return 0;
}
