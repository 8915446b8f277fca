// The engine's own small log, "lib_mp4_repair.log" in the folder that the session
// names; without a folder every line is dropped. Never writes to stdout.
#pragma once

#include <filesystem>
#include <mutex>
#include <string>

namespace mp4engine {

class EngineLog {
public:
    static EngineLog& Instance();

    // Starts writing into folder (created when missing); an empty folder stops the log.
    void Open(const std::string& folder);
    // Opens folder only when no log is open; true when it did.
    bool OpenIfClosed(const std::string& folder);
    void Close();

    void Info(const std::string& message) { Write("INFO", message); }
    void Warn(const std::string& message) { Write("WARN", message); }
    void Error(const std::string& message) { Write("ERROR", message); }

private:
    EngineLog() = default;
    void OpenLocked(const std::string& folder);
    void Write(const char* level, const std::string& message);

    std::mutex lock_;
    std::filesystem::path file_;
};

}  // namespace mp4engine
