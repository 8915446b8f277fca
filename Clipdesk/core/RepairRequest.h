// The inputs of one service call. A plain value: every background job keeps its
// own copy, and RepairClient works on a private copy of it.
#pragma once

#include <QString>

struct RepairRequest {
    bool advanced = false;    // advanced repair with samplePath (method 1) instead of quick repair (0)
    QString serviceRoot;      // holds "bin/x64", "lib/x64", "config", "Logs"
    QString damagedPath;      // the damaged video of a repair call
    QString samplePath;       // the sample video; used only when advanced
    QString outFilePath;      // the repaired output file
    QString logPath;          // log folder for the service and the communication library
    QString tempPath;         // work folder handed to the service
    QString configPath;       // folder that must hold "ZKRepairConfig.dat"
    qint32 timeoutSeconds = 900;  // how long a repair call waits for the reply
};
