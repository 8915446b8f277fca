// util::log::initLog: the log file of the calling deliverable's module tag.
#include "util/log.h"

#include "platform/text_encoding.h"

namespace util::log {

// With logDir "logs" and module tag "M", the file is "logs/M.log".
bool initLog(const std::string& configDir, const std::string& logDir)
{
    const std::string logFile = logDir + "/" + kModuleTag + ".log";
    const bool initialised = InitLogEx(configDir.c_str(), kModuleTag, logFile.c_str());
    // The success line is written only once the library has taken the file.
    if (initialised)
        UTIL_LOG_INFO("util::log::initLog", "Init success, config dir: [%s], log file: [%s]", configDir.c_str(),
                      logFile.c_str());
    return initialised;
}

bool initLog(const std::u16string& configDir, const std::u16string& logDir)
{
    // Both paths become UTF-8 and go through the narrow overload, so the same file name rule
    // holds.
    return initLog(platform::Utf16ToUtf8(configDir), platform::Utf16ToUtf8(logDir));
}

}  // namespace util::log
