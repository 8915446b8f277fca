// Appends one line per message, opening and closing the file each time so that
// nothing is lost when the process ends abruptly.
#include "EngineLog.h"

#include <fstream>

#include <Poco/DateTime.h>
#include <Poco/DateTimeFormatter.h>
#include <Poco/LocalDateTime.h>

#include "platform/user_folders.h"

namespace mp4engine {

namespace {
constexpr const char* kLogFileName = "lib_mp4_repair.log";
}

EngineLog& EngineLog::Instance()
{
    static EngineLog log;
    return log;
}

void EngineLog::Open(const std::string& folder)
{
    std::lock_guard<std::mutex> hold(lock_);
    OpenLocked(folder);
}

bool EngineLog::OpenIfClosed(const std::string& folder)
{
    std::lock_guard<std::mutex> hold(lock_);
    if (!file_.empty() || folder.empty())
        return false;
    OpenLocked(folder);
    return !file_.empty();
}

void EngineLog::Close()
{
    std::lock_guard<std::mutex> hold(lock_);
    file_.clear();
}

void EngineLog::OpenLocked(const std::string& folder)
{
    file_.clear();
    if (folder.empty())
        return;
    std::error_code error;
    if (!platform::CreatePrivateFolders(folder, error))
        return;  // a log that cannot be written must not stop the engine
    file_ = std::filesystem::path(folder) / kLogFileName;
}

void EngineLog::Write(const char* level, const std::string& message)
{
    std::lock_guard<std::mutex> hold(lock_);
    if (file_.empty())
        return;
    std::ofstream out(file_, std::ios::app);
    if (!out)
        return;
    out << Poco::DateTimeFormatter::format(Poco::LocalDateTime(), "%Y-%m-%d %H:%M:%S.%i") << " [" << level << "] "
        << message << '\n';
}

}  // namespace mp4engine
