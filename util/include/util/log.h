// Log set-up through the logging library, and the line prefixes that every log
// line of the service and the communication library carries.
#pragma once

#include <string>

#include "NVXLogSDK.h"

namespace util::log {

// The module tag of the deliverable that links this library ("NVXCommunication",
// "DuvevoDireza"); each deliverable defines it once.
extern const char kModuleTag[];

// Points the tag's lines at logDir + "/" + tag + ".log" (joined as text: no
// separator is added or removed, no folder is made). True when the logging
// library took the file; the caller may go on either way.
bool initLog(const std::string& configDir, const std::string& logDir);
bool initLog(const std::u16string& configDir, const std::u16string& logDir);

}  // namespace util::log

enum UtilLogLevel : int { UTIL_LOG_LEVEL_INFO = 1, UTIL_LOG_LEVEL_WARNING = 2, UTIL_LOG_LEVEL_ERROR = 3 };

// Information lines begin "[function](line): ", warnings and errors
// "---source file---\n[function](line): ".
#define UTIL_LOG_INFO(function, format, ...)                                         \
    LogEx(::util::log::kModuleTag, UTIL_LOG_LEVEL_INFO, "[%s](%d): " format, function, \
          __LINE__ __VA_OPT__(, ) __VA_ARGS__)
#define UTIL_LOG_WARNING(function, format, ...)                                                    \
    LogEx(::util::log::kModuleTag, UTIL_LOG_LEVEL_WARNING, "---%s---\n[%s](%d): " format, __FILE__, \
          function, __LINE__ __VA_OPT__(, ) __VA_ARGS__)
#define UTIL_LOG_ERROR(function, format, ...)                                                    \
    LogEx(::util::log::kModuleTag, UTIL_LOG_LEVEL_ERROR, "---%s---\n[%s](%d): " format, __FILE__, \
          function, __LINE__ __VA_OPT__(, ) __VA_ARGS__)
