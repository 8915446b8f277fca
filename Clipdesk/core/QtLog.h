// The client's log: one line per message appended to "Clipdesk.log" in the
// "Logs" folder beside the client program, from any thread. Qt's own messages
// come here once messageHandler is installed.
#pragma once

#include <QString>
#include <QtGlobal>

namespace QtLog {

// Sets the log path and writes that the log is ready.
void init();
// Appends "time [LEVEL] [tid=N] function:line - message". A line that cannot be
// written is dropped; logging never fails its caller.
void write(const QString& level, const QString& function, int line, const QString& message);
// "DEBUG", "WARN", "ERROR", "FATAL"; "INFO" for any other type.
QString levelName(QtMsgType type);
// For qInstallMessageHandler.
void messageHandler(QtMsgType type, const QMessageLogContext& context, const QString& message);
// Empty until init runs or the first line is written.
QString logFilePath();

}  // namespace QtLog

// The calling function's full signature and the source line go with every line.
#define QTLOG_WRITE(level, message) QtLog::write(QStringLiteral(level), QString::fromUtf8(Q_FUNC_INFO), __LINE__, (message))
#define QTLOG_INFO(message) QTLOG_WRITE("INFO", message)
#define QTLOG_WARN(message) QTLOG_WRITE("WARN", message)
#define QTLOG_ERROR(message) QTLOG_WRITE("ERROR", message)
