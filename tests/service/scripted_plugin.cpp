// A repair plug-in whose answers a test chooses through the environment of the
// service that loads it, and which writes a journal of its calls:
//   VR_PLUGIN_JOURNAL       file that receives one line per call: the export and its texts
//   VR_PLUGIN_INIT_RESULT   what Init answers (default 0)
//   VR_PLUGIN_REPAIR_RESULT what the repairs answer (default 0); 0 or more writes the output
//   VR_PLUGIN_REPAIR_INFO   the text GetRepairInfo writes
//   VR_PLUGIN_NO_OUTPUT     when set, the repairs write no output whatever they answer
//   VR_PLUGIN_REPAIR_WAIT_MS how long a repair works after writing its output
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "plugin_family.h"
#include "repair_plugin_exports.h"

namespace {

int EnvironmentInt(const char* name, int fallback)
{
    const char* value = std::getenv(name);
    return value != nullptr ? std::atoi(value) : fallback;
}

void Journal(const std::string& line)
{
    if (const char* journal = std::getenv("VR_PLUGIN_JOURNAL"))
        std::ofstream(journal, std::ios::app) << line << "\n";
}

std::string Text(const char* text)
{
    return text != nullptr ? text : "(null)";
}

int32_t Repair(const char* word, const char* damagedPath, const char* samplePath, const char* outFilePath)
{
    Journal(std::string(word) + " " + Text(damagedPath) + (samplePath ? " " + Text(samplePath) : "") + " " +
            Text(outFilePath));
    const int result = EnvironmentInt("VR_PLUGIN_REPAIR_RESULT", 0);
    if (result >= 0 && damagedPath != nullptr && outFilePath != nullptr && std::getenv("VR_PLUGIN_NO_OUTPUT") == nullptr) {
        std::ifstream in(damagedPath, std::ios::binary);
        std::ofstream(outFilePath, std::ios::binary) << in.rdbuf();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(EnvironmentInt("VR_PLUGIN_REPAIR_WAIT_MS", 0)));
    return result;
}

}  // namespace

int32_t PluginInit(const char* word, const char* logPath, const char* config, const char* tempPath)
{
    Journal(std::string(word) + " " + Text(logPath) + " " + Text(config) + " " + Text(tempPath));
    return EnvironmentInt("VR_PLUGIN_INIT_RESULT", 0);
}

int32_t PluginGeneralRepair(const char* word, const char* damagedPath, const char* outFilePath)
{
    return Repair(word, damagedPath, nullptr, outFilePath);
}

int32_t PluginGetRepairInfo(const char* word, const char* damagedPath, char* buffer)
{
    Journal(std::string(word) + " " + Text(damagedPath));
    const char* info = std::getenv("VR_PLUGIN_REPAIR_INFO");
    if (buffer != nullptr && info != nullptr)
        std::strncpy(buffer, info, 4095);
    return 0;
}

int32_t PluginAdvanceRepair(const char* word, const char* damagedPath, const char* samplePath,
                            const char* outFilePath)
{
    return Repair(word, damagedPath, samplePath, outFilePath);
}

void PluginDestroy(const char* word)
{
    Journal(word);
}

#ifdef PLUGIN_WITHOUT_REPAIR_EXPORTS
// Only Init and Destroy: the service must answer -1 without a repair call.
REPAIR_PLUGIN_EXPORT int32_t VqsSvgInit(const char* logPath, const char* config, const char* tempPath)
{
    return PluginInit("VqsSvgInit", logPath, config, tempPath);
}
REPAIR_PLUGIN_EXPORT void VqsSvgDestroy()
{
    PluginDestroy("VqsSvgDestroy");
}
#else
PLUGIN_EXTENSIONS(REPAIR_PLUGIN_ENTRY_POINTS)
#endif
