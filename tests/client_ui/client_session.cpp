// A client killed in the middle of its life, for the workflow tests: the real
// window adds the videos given on the command line, takes their thumbnails and
// repairs them through the real service, prints the folder where it keeps what
// it made, and then waits to be killed.
#include <QApplication>
#include <QTest>
#include <iostream>

#include "own_settings.h"
#include "window_driver.h"

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    clipdesk::MainWindow window;
    window.show();
    clipdesk::MainWindowTester tester(window);
    const auto idle = [&] {
        return !tester.metadataLoading() && tester.pendingThumbnails() == 0 && !tester.repairRunning();
    };
    constexpr int kWorkMs = 240000;
    tester.addFiles(app.arguments().mid(1), true);
    if (!QTest::qWaitFor(idle, kWorkMs)) return 1;
    tester.startRepair(false);
    if (!QTest::qWaitFor(idle, kWorkMs)) return 1;
    std::cout << window.clientFolderPath().toStdString() << std::endl;
    return app.exec();
}
