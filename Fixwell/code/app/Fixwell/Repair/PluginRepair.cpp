// Repairs through a repair plug-in of the file's family; the mp4 family's
// plug-in is the MP4 engine.
#include <cctype>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "AsciiAlias.h"
#include "Common/ServiceText.h"
#include "Repair.h"
#include "SharedLibrary.h"
#include "util/log.h"

namespace {

using InitFunction = int32_t (*)(const char* logPath, const char* config, const char* tempPath);
using GeneralRepairFunction = int32_t (*)(const char* damagedPath, const char* outFilePath);
using GetRepairInfoFunction = int32_t (*)(const char* damagedPath, char* buffer);
using AdvanceRepairFunction = int32_t (*)(const char* damagedPath, const char* samplePath, const char* outFilePath);
using DestroyFunction = void (*)();

// The GetRepairInfo buffer size; the plug-in is given no length, and the text read from it is
// capped here.
constexpr size_t kRepairInfoBytes = 4096;

// The prefix is joined directly to the message, so callers end it with a space.
void log_send(const char* function, const char* prefix, bool written)
{
    if (written)
        UTIL_LOG_INFO(function, "%sSend Json Leave", prefix);
    else
        UTIL_LOG_ERROR(function, "%sSend Json Failed!", prefix);
}

// A reply with only the code; used with -1 when a plug-in or one of its exports cannot be found.
void send_communication_info(ReplyChannel& channel, int32_t code, const RepairTask& task)
{
    UTIL_LOG_INFO("send_communication_info", "send_communication_info Send Json Enter");
    if (channel.Send(Reply(code, task.method), "send_communication_info"))
        UTIL_LOG_INFO("send_communication_info", "send_communication_info Send Json Success and Leave");
    else
        UTIL_LOG_ERROR("send_communication_info", "send_communication_info Send Json Failed!");
}

// The repair info as a reply member: a JSON value from the plug-in, else "{}".
std::string repair_info_member(const char* buffer)
{
    // strnlen caps the read at the buffer size; re-serialising keeps the member valid JSON, and
    // empty or unparsable text gives "{}".
    const std::string text(buffer, strnlen(buffer, kRepairInfoBytes));
    Json::Value parsed;
    if (text.empty() || text_to_json(text, parsed) != 0)
        return "{}";
    return json_to_text(parsed);
}

std::string capitalised(std::string extension)
{
    // Only the first character is raised: "mp4" becomes "Mp4", while "MP4" stays "MP4".
    if (!extension.empty())
        extension[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(extension[0])));
    return extension;
}

std::string plugin_export_prefix(const std::string& capitalisedExtension)
{
    // Only exactly "Mp4" gets "Nvx", giving exports such as "NvxMp4Init"; "Avi" gives "VqsAvi" and
    // "MP4" gives "VqsMP4".
    return capitalisedExtension == "Mp4" ? "Nvx" : "Vqs";
}

// A plug-in's result as the reply carries it. After a content copy the plug-in
// wrote under another extension: the output is moved to where the client looks
// for it. A success whose output file is missing is reported as a failure.
int32_t settle_output(const PluginRoute& route, int32_t result, bool advanced)
{
    // An advanced repair counts any positive result as success as well as 0, and that result is
    // returned unchanged when the output exists.
    const bool success = result == 0 || (advanced && result > 0);
    if (!success)
        return result;
    std::error_code error;
    // A failed move is only logged, and the file check below then decides the result.
    if (route.requestedOutput != route.task.outFilePath) {
        std::filesystem::rename(route.task.outFilePath, route.requestedOutput, error);
        if (error)
            UTIL_LOG_ERROR("run_plugin_repair", "cannot move the output to %s: %s", route.requestedOutput.c_str(),
                           error.message().c_str());
    }
    // Example: a plug-in returns 0 but no file lies at requestedOutput, so -1 is reported.
    if (!std::filesystem::is_regular_file(route.requestedOutput, error)) {
        UTIL_LOG_ERROR("run_plugin_repair", "the plug-in reported %d but wrote no output at %s", result,
                       route.requestedOutput.c_str());
        return -1;
    }
    return result;
}

}  // namespace

// Order: load, resolve and call Init, resolve the repair exports, make aliases, repair, reply,
// call Destroy, remove the aliases, and unload the library on return.
void run_plugin_repair(ReplyChannel& channel, const PluginRoute& route, bool advanced)
{
    const RepairTask& task = route.task;
    // The file name comes from the family alone; ".so" is added only for the log line.
    const std::string libraryFile = "lib_" + route.family + "_repair";
    SharedLibrary library;
    // Only families that the routing tables name are loaded, and only from the
    // service's own library folder.
    if (!is_known_plugin_family(route.family) || !library.load(service_library_path(libraryFile))) {
        UTIL_LOG_ERROR("run_plugin_repair", "Load library: %s failed!,not support extension file",
                       (libraryFile + ".so").c_str());
        send_communication_info(channel, -1, task);
        return;
    }
    const std::string capital = capitalised(route.extension);
    const std::string prefix = plugin_export_prefix(capital) + capital;
    // Export names are the prefix plus a word; a missing one is logged and comes back null.
    auto lookup = [&](const char* word) -> void* {
        const std::string name = prefix + word;
        void* address = library.get(name.c_str());
        if (address == nullptr)
            UTIL_LOG_ERROR("run_plugin_repair", "library: %s GetProcAddress function %s failed!", libraryFile.c_str(),
                           name.c_str());
        return address;
    };

    const auto init = reinterpret_cast<InitFunction>(lookup("Init"));
    // Returning the void call sends the -1 reply and ends the function; Init has not run yet.
    if (init == nullptr)
        return send_communication_info(channel, -1, task);
    UTIL_LOG_INFO("process_init_repair", "REPAIR_INIT Enter, log_dir is %s", task.logPath.c_str());
    // A failed Init is answered with Init's own code, and Destroy is not called.
    const int32_t initResult = init(task.logPath.c_str(), task.config.c_str(), task.tempPath.c_str());
    if (initResult != 0) {
        UTIL_LOG_INFO("process_init_repair", "REPAIR_INIT init failed");
        UTIL_LOG_INFO("process_init_repair", "REPAIR_INIT Leave");
        UTIL_LOG_INFO("process_init_repair", "REPAIR_INIT Send Json Enter");
        log_send("process_init_repair", "REPAIR_INIT ", channel.Send(Reply(initResult, task.method), "process_init_repair"));
        return;
    }
    UTIL_LOG_INFO("process_init_repair", "REPAIR_INIT Leave");

    // The repair export is kept untyped and cast at the call to the signature that advanced
    // selects.
    void* repair = lookup(advanced ? "AdvanceRepair" : "GeneralRepair");
    if (repair == nullptr)
        return send_communication_info(channel, -1, task);
    const bool mp4 = capital == "Mp4";
    GetRepairInfoFunction getRepairInfo = nullptr;
    // Only a general MP4 repair needs GetRepairInfo; when it is missing the request fails before
    // any alias or repair.
    if (mp4 && !advanced) {
        getRepairInfo = reinterpret_cast<GetRepairInfoFunction>(lookup("GetRepairInfo"));
        if (getRepairInfo == nullptr)
            return send_communication_info(channel, -1, task);
    }

    {
        // Only the MP4 engine gets aliases of awkward paths; they go after Destroy.
        std::optional<ScopedAlias> damaged;
        // Declared in this block, so the aliases are removed after Destroy has run.
        std::optional<ScopedAlias> sample;
        if (mp4) {
            // MP4 aliases always end in "mp4", whatever the input's own extension.
            damaged.emplace(task.damagedPath, "mp4");
            if (advanced)
                sample.emplace(task.samplePath, "mp4");
        }
        // Non-MP4 plug-ins receive the original paths.
        const std::string damagedPath = damaged ? damaged->path() : task.damagedPath;
        const std::string samplePath = sample ? sample->path() : task.samplePath;

        int32_t result = -1;
        if (advanced) {
            UTIL_LOG_INFO("process_advance_repair", "advanceRepair Enter,corruptedFile:%s,sampleFile:%s,out path is %s",
                          damagedPath.c_str(), samplePath.c_str(), task.outFilePath.c_str());
            // The plug-in writes to the task's output path; settle_output moves the file to the
            // requested output when the two differ.
            result = reinterpret_cast<AdvanceRepairFunction>(repair)(damagedPath.c_str(), samplePath.c_str(),
                                                                     task.outFilePath.c_str());
            UTIL_LOG_INFO("process_advance_repair", "advanceRepair Leave");
            result = settle_output(route, result, advanced);
            const Reply reply(result, task.method);
            UTIL_LOG_INFO("process_advance_repair", "%s", reply.Text().c_str());
            UTIL_LOG_INFO("process_advance_repair", "advanceRepair Send Json Enter");
            log_send("process_advance_repair", "advanceRepair ", channel.Send(reply, "process_advance_repair"));
        } else if (mp4) {
            UTIL_LOG_INFO("process_general_repair_with_info",
                          "[process_general_repair_with_info]generalRepair Enter,corruptedFile:%s", damagedPath.c_str());
            result = reinterpret_cast<GeneralRepairFunction>(repair)(damagedPath.c_str(), task.outFilePath.c_str());
            // Info is fetched for the same path whatever the repair returned; its return value is
            // not checked, and the last byte is forced to NUL in case the plug-in fills the
            // buffer.
            std::vector<char> info(kRepairInfoBytes, '\0');
            getRepairInfo(damagedPath.c_str(), info.data());
            info.back() = '\0';
            UTIL_LOG_INFO("process_general_repair_with_info", "generalRepair Leave");
            result = settle_output(route, result, advanced);
            UTIL_LOG_INFO("process_general_repair_with_info",
                          "[process_general_repair_with_info]generalRepair Send Json Enter");
            log_send("process_general_repair_with_info", "[process_general_repair_with_info]generalRepair ",
                     channel.Send(Reply(result, task.method).AddRaw("repairInfo", repair_info_member(info.data())),
                                  "process_general_repair_with_info"));
        } else {
            UTIL_LOG_INFO("process_general_repair", "generalRepair Enter,corruptedFile:%s", damagedPath.c_str());
            result = reinterpret_cast<GeneralRepairFunction>(repair)(damagedPath.c_str(), task.outFilePath.c_str());
            UTIL_LOG_INFO("process_general_repair", "generalRepair Leave");
            result = settle_output(route, result, advanced);
            UTIL_LOG_INFO("process_general_repair", "generalRepair Send Json Enter");
            log_send("process_general_repair", "generalRepair ",
                     channel.Send(Reply(result, task.method), "process_general_repair"));
        }

        // Looked up only after the reply was sent, on each of the three branches; a missing
        // Destroy is just logged.
        const auto destroy = reinterpret_cast<DestroyFunction>(lookup("Destroy"));
        if (destroy != nullptr) {
            UTIL_LOG_INFO("process_destroy_repair", "destroyRepair Enter");
            destroy();
            UTIL_LOG_INFO("process_destroy_repair", "destroyRepair Leave");
        }
    }
}
