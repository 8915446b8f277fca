// How the main window asks the user for files and folders. Qt's file dialogs
// by default; tests give the window a scripted chooser instead, so that no
// dialog of the platform, and none of its saved state, takes part in them.
#pragma once

#include <QString>
#include <QStringList>

class QWidget;

namespace clipdesk {

class FileChooser {
public:
    virtual ~FileChooser() = default;

    // Several existing files, or none when the user cancelled.
    virtual QStringList chooseFiles(QWidget* parent, const QString& caption, const QString& filter) = 0;
    // One existing file, or an empty text.
    virtual QString chooseFile(QWidget* parent, const QString& caption, const QString& filter) = 0;
    // A file name to save under, starting at the proposed one; asks before an
    // existing file is replaced. Empty when the user cancelled.
    virtual QString chooseSaveName(QWidget* parent, const QString& caption, const QString& proposed,
                                   const QString& filter) = 0;
    // A folder, starting in startFolder, or an empty text.
    virtual QString chooseFolder(QWidget* parent, const QString& caption, const QString& startFolder) = 0;
};

// Qt's file dialogs.
class DialogFileChooser : public FileChooser {
public:
    QStringList chooseFiles(QWidget* parent, const QString& caption, const QString& filter) override;
    QString chooseFile(QWidget* parent, const QString& caption, const QString& filter) override;
    QString chooseSaveName(QWidget* parent, const QString& caption, const QString& proposed,
                           const QString& filter) override;
    QString chooseFolder(QWidget* parent, const QString& caption, const QString& startFolder) override;
};

}  // namespace clipdesk
