// The library's log writer.
#include "Logger.h"

#include <ctime>

Logger::Logger(int32_t minimumLevel, const std::string& path, int32_t mode) : minimumLevel_(minimumLevel)
{
    // Only modes 0 and 1 open the file, to append or to truncate; with any other mode the stream
    // stays closed and later writes produce no output.
    if (mode == 0)
        file_.open(path, std::ios::out | std::ios::app);
    else if (mode == 1)
        file_.open(path, std::ios::out | std::ios::trunc);
}

Logger::~Logger()
{
    if (file_.is_open())
        file_.close();
}

void Logger::WritePrefix(int32_t line, int32_t level)
{
    static constexpr const char* kLevelWords[] = {"[DEBUG] ", "[INFO] ", "[WARNING] ", "[ERROR] "};
    // The level indexes the word table directly, so this range check also keeps the index inside
    // the table.
    if (level >= LOG_DEBUG && level <= LOG_ERROR)
        file_ << kLevelWords[level];
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    // localtime_r fills this local struct rather than a shared static one, so prefixes written on
    // different threads cannot overwrite each other's time.
    localtime_r(&now, &local);
    // Plain decimals without leading zeros: 2025-3-7 9:5:3.
    file_ << (local.tm_year + 1900) << '-' << (local.tm_mon + 1) << '-' << local.tm_mday << ' ' << local.tm_hour
          << ':' << local.tm_min << ':' << local.tm_sec << " (" << line << ") ";
}
