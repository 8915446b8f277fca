// The result of one service call. A default response is a failure with code -1;
// every failure of RepairClient starts from one.
#pragma once

#include <QJsonObject>
#include <QString>

struct RepairResponse {
    bool ok = false;        // success by the reply rule (err_code 0, or a positive advanced result)
    qint32 errCode = -1;    // the reply's err_code, or the client's own failure code
    qint32 function = -1;   // the reply's function (the method number)
    QString raw;            // the reply text as received, trimmed
    QString message;        // a one-line result or failure text
    QJsonObject data;       // the whole reply object
    // The service did not start, or did not open its pipes in time: the
    // request never reached it, and asking again may well succeed.
    bool serviceDidNotStart = false;
};
