// Qt's file dialogs behind the window's file chooser.
#include "file_chooser.h"

#include <QFileDialog>

namespace clipdesk {

// An empty directory argument leaves the starting folder to Qt's default. Cancelling gives an
// empty list.
QStringList DialogFileChooser::chooseFiles(QWidget* parent, const QString& caption, const QString& filter) {
    return QFileDialog::getOpenFileNames(parent, caption, QString(), filter);
}

QString DialogFileChooser::chooseFile(QWidget* parent, const QString& caption, const QString& filter) {
    return QFileDialog::getOpenFileName(parent, caption, QString(), filter);
}

// No DontConfirmOverwrite option is passed, so Qt asks before an existing file is replaced, as the
// interface promises.
QString DialogFileChooser::chooseSaveName(QWidget* parent, const QString& caption, const QString& proposed,
                                          const QString& filter) {
    return QFileDialog::getSaveFileName(parent, caption, proposed, filter);
}

// ShowDirsOnly lists folders only. Cancelling gives an empty text.
QString DialogFileChooser::chooseFolder(QWidget* parent, const QString& caption, const QString& startFolder) {
    return QFileDialog::getExistingDirectory(parent, caption, startFolder, QFileDialog::ShowDirsOnly);
}

}  // namespace clipdesk
