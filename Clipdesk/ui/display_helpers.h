// Turns files and service replies into the texts the window shows, finds the
// repair outputs and the logo, and builds plain buttons. "/" stands for an
// unknown value in every display.
#pragma once

#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <cstdint>

class QLayout;
class QPushButton;
struct RepairResponse;

namespace clipdesk {

// "1.50 MB" for 1572864 bytes.
QString formatFileSize(int64_t bytes);

// The first usable value of the keys, in order: a non-blank string as it stands,
// or a number (3 decimals when the key names a rate, else none); else the fallback.
QString jsonText(const QJsonObject& object, const QStringList& keys, const QString& fallback);

// The metadata object of a service reply: "video_info", or the older spelling "vedio_info".
QJsonObject metadataFromReply(const QJsonObject& reply);
QJsonObject metadataFromResponse(const RepairResponse& response);

QString codecText(const QJsonObject& metadata);
QString resolutionText(const QJsonObject& metadata);

// ".mp4" for clip.MP4; "/" for a name without a suffix.
QString formatLabel(const QString& filePath);

// Appends the absolute path when it names a non-empty regular file not yet listed.
void appendNonEmptyFile(QStringList& files, const QString& filePath);

// The requested output and its numbered companions ("repair_x_1.mp4") that a
// repair wrote, sorted.
QStringList collectOutputFiles(const QString& outputPath);

// Empties a layout, nested layouts included; its widgets are deleted later.
void clearLayout(QLayout* layout);

// The logo image beside the program, or an empty text.
QString logoFilePath();

// A button styled by the window style sheet through its object name.
QPushButton* makeButton(const QString& text, const QString& objectName);

// The suffix is one of the formats the client lists as commonly supported.
bool isCommonFormat(const QString& filePath);

}  // namespace clipdesk
