// Stand-in repair plug-in of one format family. This build has no repair
// engine for the family: every repair answers kNoRepairEngine and says so in
// the plug-in's log. Built once per family (PLUGIN_FAMILY, PLUGIN_EXTENSIONS).
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "plugin_family.h"  // PLUGIN_FAMILY and PLUGIN_EXTENSIONS of this build
#include "repair_plugin_exports.h"

namespace {

// Negative, so that an advanced repair is never mistaken for a success.
constexpr int32_t kNoRepairEngine = -100;

std::mutex g_lock;
std::string g_logFile;

void LogLine(const std::string& line)
{
    std::lock_guard<std::mutex> hold(g_lock);
    if (g_logFile.empty())
        return;
    if (std::FILE* log = std::fopen(g_logFile.c_str(), "a")) {
        std::fprintf(log, "%ld %s\n", static_cast<long>(std::time(nullptr)), line.c_str());
        std::fclose(log);
    }
}

}  // namespace

int32_t PluginInit(const char*, const char* logPath, const char*, const char*)
{
    std::lock_guard<std::mutex> hold(g_lock);
    g_logFile = logPath != nullptr && *logPath != '\0'
                    ? std::string(logPath) + "/lib_" PLUGIN_FAMILY "_repair.log"
                    : std::string();
    return 0;
}

int32_t PluginGeneralRepair(const char* word, const char* damagedPath, const char*)
{
    LogLine(std::string(word) + ": no repair engine for " PLUGIN_FAMILY " files in this build: " +
            (damagedPath != nullptr ? damagedPath : ""));
    return kNoRepairEngine;
}

int32_t PluginGetRepairInfo(const char*, const char*, char* buffer)
{
    if (buffer != nullptr)
        std::strcpy(buffer, "{}");
    return kNoRepairEngine;
}

int32_t PluginAdvanceRepair(const char* word, const char* damagedPath, const char*, const char*)
{
    return PluginGeneralRepair(word, damagedPath, nullptr);
}

void PluginDestroy(const char*)
{
    std::lock_guard<std::mutex> hold(g_lock);
    g_logFile.clear();
}

PLUGIN_EXTENSIONS(REPAIR_PLUGIN_ENTRY_POINTS)
