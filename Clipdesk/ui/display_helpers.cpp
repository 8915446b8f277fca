// Display texts, output discovery and small widget factories of the window.
#include "display_helpers.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QLayout>
#include <QLayoutItem>
#include <QPushButton>
#include <QWidget>

#include "BlockingWork.h"
#include "RepairResponse.h"

namespace clipdesk {

namespace {

// Code 0 shows as "/", the same text as an unknown value; a code missing from this table is shown
// by codecText as its bare number.
const QHash<int, QString>& codecNames() {
    static const QHash<int, QString> names{{0, "/"}, {1, "h264"}, {2, "h265"}, {3, "mjpeg"}, {4, "mpeg"}};
    return names;
}

// Compared against the lower-cased suffix by isCommonFormat; it holds the same formats, in the
// same order, as the list printed on the import page, so the two must be changed together.
const QStringList& commonVideoExtensions() {
    static const QStringList extensions{"mp4", "mov",  "avi", "mkv",  "mpg",  "wmv", "3gp",  "rsv",
                                        "mts", "ts",   "dat", "flv",  "m4v",  "webm", "m2ts", "swf",
                                        "mpeg", "mxf", "rmvb", "insv", "3g2", "rm",   "klv",  "aep"};
    return extensions;
}

}  // namespace

QString formatFileSize(int64_t bytes) {
    return QString::number(static_cast<double>(bytes) / 1024.0 / 1024.0, 'f', 2) + " MB";
}

// A whitespace-only string is skipped and the next key is tried, but a usable string is returned
// untrimmed. Booleans, null, arrays and objects are skipped too. The rate test is a case-sensitive
// substring match: "frame_rate" 29.97 gives "29.970", while "duration" 12.6 gives "13".
QString jsonText(const QJsonObject& object, const QStringList& keys, const QString& fallback) {
    for (const QString& key : keys) {
        const QJsonValue value = object.value(key);
        if (value.isString() && !value.toString().trimmed().isEmpty()) return value.toString();
        if (value.isDouble()) return QString::number(value.toDouble(), 'f', key.contains("rate") ? 3 : 0);
    }
    return fallback;
}

// When neither key holds an object, the empty object makes every later lookup return its fallback,
// so the displays show "/".
QJsonObject metadataFromReply(const QJsonObject& reply) {
    if (reply.value("video_info").isObject()) return reply.value("video_info").toObject();
    if (reply.value("vedio_info").isObject()) return reply.value("vedio_info").toObject();
    return {};
}

QJsonObject metadataFromResponse(const RepairResponse& response) {
    return metadataFromReply(response.data);
}

// A non-empty "codec" string wins. Otherwise a non-blank "video_codec" string is used, and then
// "video_codec" as a number: 2 gives "h265", 7 gives "7". A missing, non-numeric or non-integral
// value reads as -1 and gives "/".
QString codecText(const QJsonObject& metadata) {
    const QJsonValue codec = metadata.value("codec");
    if (codec.isString() && !codec.toString().isEmpty()) return codec.toString();
    const QJsonValue videoCodec = metadata.value("video_codec");
    if (videoCodec.isString() && !videoCodec.toString().trimmed().isEmpty()) return videoCodec.toString();
    const int code = videoCodec.toInt(-1);
    const auto named = codecNames().constFind(code);
    if (named != codecNames().constEnd()) return named.value();
    return code < 0 ? QString("/") : QString::number(code);
}

// Both dimensions must be positive to be used: width 1920 with height 0 falls back to a
// "resolution" field, or to "/".
QString resolutionText(const QJsonObject& metadata) {
    const int width = metadata.value("width").toInt(0);
    const int height = metadata.value("height").toInt(0);
    if (width > 0 && height > 0) return QString("%1x%2").arg(width).arg(height);
    return jsonText(metadata, {"resolution"}, "/");
}

// Only the text after the last dot counts: "clip.v2.MOV" gives ".mov".
QString formatLabel(const QString& filePath) {
    const QString suffix = QFileInfo(filePath).suffix();
    return suffix.isEmpty() ? QString("/") : "." + suffix.toLower();
}

// Missing paths, folders and zero-byte files are ignored. Duplicates are detected on the absolute
// path with a case-sensitive match, so the same file reached by two relative paths is listed once.
void appendNonEmptyFile(QStringList& files, const QString& filePath) {
    const QFileInfo info(filePath);
    if (!info.exists() || !info.isFile() || info.size() <= 0) return;
    const QString absolute = info.absoluteFilePath();
    if (!files.contains(absolute, Qt::CaseSensitive)) files << absolute;
}

// The requested output is added first, but it may be absent or empty and so left out, while its
// companions are still collected.
QStringList collectOutputFiles(const QString& outputPath) {
    BlockingWork::note(BlockingWork::Kind::LookAtFiles);
    QStringList files;
    appendNonEmptyFile(files, outputPath);

    // Engines may write numbered companions beside the requested file:
    // "<base>_<n>.<suffix>", or "<base>_<n>" when the output has no suffix.
    // Names are compared as text, so wildcard characters in them do no harm.
    const QFileInfo output(outputPath);
    // completeBaseName keeps every dot but the last: for "repair_x.v2.mp4" the prefix becomes
    // "repair_x.v2_".
    const QString base = output.completeBaseName();
    const QString suffix = output.suffix();
    const QString prefix = base + "_";
    const QFileInfoList entries =
        output.absoluteDir().entryInfoList(QDir::Files | QDir::NoDotAndDotDot | QDir::Hidden, QDir::Name);
    for (const QFileInfo& entry : entries) {
        // With a suffix, "repair_x_1.mp4" matches because its base starts with "repair_x_". The
        // requested "repair_x.mp4" does not match here and is only present from the first append.
        // Any text after the underscore is accepted, not only digits.
        const bool nameMatches = suffix.isEmpty() ? entry.fileName().startsWith(prefix)
                                                  : entry.fileName().endsWith("." + suffix);
        if (nameMatches && entry.completeBaseName().startsWith(prefix))
            appendNonEmptyFile(files, entry.absoluteFilePath());
    }
    // The order is plain text order over absolute paths: "r.mp4" comes before "r_1.mp4" because
    // '.' sorts before '_', and "r_10.mp4" comes before "r_2.mp4".
    files.sort(Qt::CaseSensitive);
    return files;
}

// takeAt(0) is called until it returns null. A nested layout is emptied before its item is
// deleted, and deleting that item deletes the layout itself. Widgets go through deleteLater, so a
// button whose click led here can return from its handler first.
void clearLayout(QLayout* layout) {
    if (!layout) return;
    while (QLayoutItem* item = layout->takeAt(0)) {
        if (QWidget* widget = item->widget()) {
            widget->hide();  // gone from the screen now, not only once the deletion comes round
            widget->deleteLater();
        }
        if (QLayout* nested = item->layout()) clearLayout(nested);
        delete item;
    }
}

// The candidates are tried in order, first beside the executable and then three and four folders
// up; the first existing one wins. An empty result makes QPixmap::load fail, and the title bar is
// then built without a logo.
QString logoFilePath() {
    const QDir appDir(QCoreApplication::applicationDirPath());
    for (const char* candidate : {"Korvana-logo.png", "../../../Korvana-logo.png", "../../../../Korvana-logo.png"}) {
        const QFileInfo file(appDir.filePath(candidate));
        if (file.exists()) return file.absoluteFilePath();
    }
    return {};
}

// The button has no parent; adding it to a layout reparents it to that layout's widget.
QPushButton* makeButton(const QString& text, const QString& objectName) {
    auto* button = new QPushButton(text);
    button->setObjectName(objectName);
    return button;
}

// The match ignores case: "CLIP.MOV" is common. A name without a suffix yields an empty suffix,
// which is not in the list, so it returns false.
bool isCommonFormat(const QString& filePath) {
    return commonVideoExtensions().contains(QFileInfo(filePath).suffix().toLower());
}

}  // namespace clipdesk
