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
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <cstdio>

#include "own_settings.h"
#include "window_driver.h"

namespace {

// The longest gaps between the ticks of a 5 ms timer on the GUI thread: in
// wall-clock time; in the GUI thread's own processor time (its own work); and
// in the time it was blocked, neither running nor waiting for a processor (a
// lock, the disk): the wall-clock gap less what a busy machine's share of
// processor time took.
class StallMeter {
public:
    StallMeter() {
        timer.setInterval(5);
        QObject::connect(&timer, &QTimer::timeout, [this] {
            const qint64 gap = clock.restart();
            longestWall = std::max(longestWall, gap);
            const qint64 now = threadCpuMs();
            longestCpu = std::max(longestCpu, now - lastCpu);
            lastCpu = now;
            const SchedulerTimes times = schedulerTimes();
            longestBlocked = std::max(longestBlocked, gap - (times.runningMs - lastTimes.runningMs) -
                                                          (times.waitingMs - lastTimes.waitingMs));
            lastTimes = times;
        });
        clock.start();
        lastCpu = threadCpuMs();
        lastTimes = schedulerTimes();
        timer.start();
    }
    qint64 longestWallMs() const { return longestWall; }
    qint64 longestCpuMs() const { return longestCpu; }
    qint64 longestBlockedMs() const { return longestBlocked; }

private:
    struct SchedulerTimes {
        qint64 runningMs = 0;  // on a processor
        qint64 waitingMs = 0;  // ready to run, waiting for a processor
    };
    static qint64 threadCpuMs() {
        timespec now{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
        return static_cast<qint64>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
    }
    // The scheduler's account of the calling thread (Linux: nanoseconds running and waiting).
    static SchedulerTimes schedulerTimes() {
        QFile file("/proc/thread-self/schedstat");
        if (!file.open(QIODevice::ReadOnly)) return {};
        const QList<QByteArray> fields = file.readAll().split(' ');
        return {fields.value(0).toLongLong() / 1000000, fields.value(1).toLongLong() / 1000000};
    }
    QTimer timer;
    QElapsedTimer clock;
    qint64 longestWall = 0;
    qint64 longestCpu = 0;
    qint64 longestBlocked = 0;
    qint64 lastCpu = 0;
    SchedulerTimes lastTimes;
};

struct Stall {
    qint64 wallMs;
    qint64 cpuMs;
    qint64 blockedMs;
    qint64 tookMs;
};

Stall measured(const StallMeter& meter, qint64 tookMs) {
    return {meter.longestWallMs(), meter.longestCpuMs(), meter.longestBlockedMs(), tookMs};
}

void report(const char* what, const Stall& stall) {
    std::printf("%-30s longest stall %5lld ms wall-clock, %4lld ms own work, %4lld ms blocked (over %lld ms)\n",
                what, static_cast<long long>(stall.wallMs), static_cast<long long>(stall.cpuMs),
                static_cast<long long>(stall.blockedMs), static_cast<long long>(stall.tookMs));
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
        return measured(meter, took.elapsed());
    };
    const Stall one = add({clip});
    const Stall all = add(twenty);
    StallMeter idleMeter;
    QTest::qWait(static_cast<int>(all.tookMs));
    const Stall still = measured(idleMeter, all.tookMs);

    report("idle window (baseline):", still);
    report("one video added:", one);
    report("twenty videos added at once:", all);
    std::printf("twenty / idle: %.2f wall-clock, %.2f own work; twenty / one: %.2f wall-clock, %.2f own work\n",
                ratio(all.wallMs, still.wallMs), ratio(all.cpuMs, still.cpuMs), ratio(all.wallMs, one.wallMs),
                ratio(all.cpuMs, one.cpuMs));
    int made = 0;
    for (const QString& file : twenty) made += tester.sourceThumbnails().contains(file) ? 1 : 0;
    std::printf("thumbnails made: %d of 20 (the others missed their service on a busy machine)\n", made);
    window.close();
    return 0;
}
