// Stand-in for the outside logging library: a file per module tag, each line
// stamped with the local time and its level and appended under one lock.
#include "NVXLogSDK.h"

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace {

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using LogFile = std::unique_ptr<std::FILE, FileCloser>;

struct TagFile {
    std::string path;
    LogFile file;
};

// std::mutex and bool have no work to do when destroyed, so a thread that logs
// while the process exits (or the library unloads) still finds the lock and
// sees that the files are gone instead of touching a destroyed map.
std::mutex g_lock;
bool g_open = false;

struct LogFiles {
    std::map<std::string, TagFile> byTag;

    LogFiles()
    {
        std::lock_guard<std::mutex> hold(g_lock);
        g_open = true;
    }
    ~LogFiles()
    {
        std::lock_guard<std::mutex> hold(g_lock);
        g_open = false;
        byTag.clear();
    }
};
LogFiles g_files;

const char* LevelWord(int level)
{
    switch (level) {
    case 1:
        return "INFO";
    case 2:
        return "WARNING";
    case 3:
        return "ERROR";
    default:
        return "LOG";
    }
}

// "2025-03-07 09:05:03.120 [INFO] "
std::string LinePrefix(int level)
{
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm local{};
    localtime_r(&seconds, &local);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d.%03d [%s] ", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                  static_cast<int>(millis), LevelWord(level));
    return text;
}

std::string Format(const char* format, va_list args)
{
    char small[512];
    va_list again;
    va_copy(again, args);
    const int length = std::vsnprintf(small, sizeof small, format, args);
    std::string text;
    if (length < 0) {
        text = format;  // a broken format is still worth a line
    } else if (static_cast<size_t>(length) < sizeof small) {
        text.assign(small, static_cast<size_t>(length));
    } else {
        text.resize(static_cast<size_t>(length) + 1);
        std::vsnprintf(text.data(), text.size(), format, again);
        text.resize(static_cast<size_t>(length));
    }
    va_end(again);
    return text;
}

}  // namespace

NVX_LOG_EXPORT bool InitLogEx(const char* configDir, const char* tag, const char* logFile)
{
    (void)configDir;  // nothing of the configuration folder is needed here
    if (tag == nullptr || logFile == nullptr || *logFile == '\0')
        return false;
    std::lock_guard<std::mutex> hold(g_lock);
    if (!g_open)
        return false;
    auto found = g_files.byTag.find(tag);
    // Channels initialise the log once each, so the same call comes often: keep
    // the open file rather than reopening it.
    if (found != g_files.byTag.end() && found->second.path == logFile)
        return true;
    // "e": the descriptor is not inherited by child programs such as ffmpeg.
    LogFile file(std::fopen(logFile, "ae"));
    if (!file)
        return false;
    g_files.byTag[tag] = TagFile{logFile, std::move(file)};
    return true;
}

NVX_LOG_EXPORT void LogEx(const char* tag, int level, const char* format, ...)
{
    if (tag == nullptr || format == nullptr)
        return;
    {
        std::lock_guard<std::mutex> hold(g_lock);
        if (!g_open || g_files.byTag.find(tag) == g_files.byTag.end())
            return;  // no file for this tag (yet): the line goes nowhere
    }
    va_list args;
    va_start(args, format);
    std::string line = LinePrefix(level) + Format(format, args);
    va_end(args);
    if (line.empty() || line.back() != '\n')
        line += '\n';

    std::lock_guard<std::mutex> hold(g_lock);
    if (!g_open)
        return;
    const auto found = g_files.byTag.find(tag);
    if (found == g_files.byTag.end())
        return;
    std::FILE* file = found->second.file.get();
    // Written and flushed under the lock: lines of different threads and tags never mix.
    std::fwrite(line.data(), 1, line.size(), file);
    std::fflush(file);
}
