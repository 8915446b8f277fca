// The library's own log file: one line per call, "[LEVEL] y-m-d h:m:s (line) message value".
#pragma once

#include <cstdint>
#include <fstream>
#include <mutex>
#include <string>

enum LogLevel : int32_t { LOG_DEBUG = 0, LOG_INFO = 1, LOG_WARNING = 2, LOG_ERROR = 3 };

class Logger {
public:
    // mode 0 appends, 1 truncates; any other mode opens nothing and every line is lost.
    Logger(int32_t minimumLevel, const std::string& path, int32_t mode);
    ~Logger();
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    template <typename Value>
    void Log(int32_t line, int32_t level, const char* message, const Value& value)
    {
        std::lock_guard<std::mutex> hold(lock_);
        if (level < minimumLevel_ || !file_.is_open())
            return;
        WritePrefix(line, level);
        file_ << message << ' ' << value << '\n';
        file_.flush();
    }

private:
    void WritePrefix(int32_t line, int32_t level);

    std::ofstream file_;
    int32_t minimumLevel_;
    std::mutex lock_;
};

// Logs through a possibly null Logger pointer with the caller's line number.
#define ZK_LOG(logger, level, message, value)                      \
    do {                                                           \
        if ((logger) != nullptr)                                   \
            (logger)->Log(__LINE__, (level), (message), (value));  \
    } while (0)
