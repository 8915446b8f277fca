// Gives a client test program a settings folder of its own: XDG_CONFIG_HOME in
// a fresh temporary folder, set before the application object exists, so that
// no test reads or writes the user's settings (Qt's file dialogs keep their
// last folder there, and a bad one stalls every later dialog).
#pragma once

#include <QTemporaryDir>
#include <QtGlobal>

namespace clienttest {

class OwnSettingsFolder {
public:
    OwnSettingsFolder() { qputenv("XDG_CONFIG_HOME", folder_.path().toUtf8()); }
    QString path() const { return folder_.path(); }

private:
    QTemporaryDir folder_;
};

// One per test program, made before main runs.
inline const OwnSettingsFolder ownSettingsFolder;

}  // namespace clienttest
