// The desktop client Clipdesk: application set-up, the client log, the main window.
#include <QApplication>
#include <QDir>
#include <QIcon>

#include "QtLog.h"
#include "main_window.h"

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    QCoreApplication::setApplicationName("Korvana");
    QCoreApplication::setOrganizationName("Korvana");
    QApplication::setWindowIcon(QIcon(QDir(QCoreApplication::applicationDirPath()).filePath("app_icon.ico")));

    QtLog::init();
    qInstallMessageHandler(QtLog::messageHandler);
    QTLOG_INFO(QString("Application started, appDir=%1").arg(QCoreApplication::applicationDirPath()));

    clipdesk::MainWindow window;
    window.resize(860, 560);  // the window's own minimum size prevails
    window.show();
    return app.exec();
}
