// Request texts: the method, the members its row names, and the defaults.
#include "RequestParser.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <optional>

#include "Common/RequestPaths.h"
#include "Common/ServiceText.h"
#include "MethodTable.h"
#include "platform/module_path.h"
#include "util/log.h"

namespace {

// What of an ignored rest goes into the log line.
constexpr size_t kLoggedRestBytes = 200;

// A JSON value as the 32-bit integer a request means by it: null is 0, true and
// false are 1 and 0, numbers are truncated. Texts, arrays, objects and numbers
// outside the int range have no such meaning.
std::optional<int32_t> AsRequestInt(const Json::Value& value)
{
    if (value.isNull())
        return 0;
    if (value.isBool())
        return value.asBool() ? 1 : 0;
    if (!value.isNumeric())
        return std::nullopt;
    const double number = std::trunc(value.asDouble());
    if (!(number >= std::numeric_limits<int32_t>::min() && number <= std::numeric_limits<int32_t>::max()))
        return std::nullopt;
    return static_cast<int32_t>(number);
}

// A JSON value as the text a request means by it: missing or null is empty,
// numbers and booleans are their text; arrays and objects have no such meaning.
std::optional<std::string> AsRequestText(const Json::Value& value)
{
    if (value.isNull())
        return std::string();
    if (value.isArray() || value.isObject())
        return std::nullopt;
    return value.asString();
}

// The service program's folder with a trailing separator.
std::string ProgramFolder()
{
    return platform::ExecutableFolder().string() + "/";
}

void ReadMethodMembers(const Json::Value& request, RepairTask& task)
{
    const MethodRow* row = FindMethod(task.method);
    if (row == nullptr || row->members.empty())
        return;
    UTIL_LOG_INFO("Process_handle_message", "%s Receive Json Enter", row->receiveEnter);
    if (!ReadMembers(request, task)) {
        task.malformed = true;
        UTIL_LOG_WARNING("Process_handle_message", "%s request has a member of the wrong type", row->name);
    }
    normalise_written_paths(task);
    if (row->tempDefault && task.tempPath.empty())
        task.tempPath = ProgramFolder();
    if (task.method == EXTRACT_METADATA_INFO)
        UTIL_LOG_INFO("Process_handle_message",
                      "Extract Metadata Info params, logPath:%s, config:%s, tempPath:%s, videoPath:%s",
                      task.logPath.c_str(), task.config.c_str(), task.tempPath.c_str(), task.videoPath.c_str());
    UTIL_LOG_INFO("Process_handle_message", "%s Receive Json Leave", row->receiveLeave);
}

}  // namespace

bool ReadMembers(const Json::Value& request, RepairTask& task)
{
    const MethodRow* row = FindMethod(task.method);
    if (row == nullptr)
        return true;
    for (const auto& member : row->members) {
        const Json::Value& value = request[member.name];
        if (member.kind == MemberKind::Number) {
            const auto number = AsRequestInt(value);
            if (!number)
                return false;
            task.*member.number = *number;
        } else {
            const auto text = AsRequestText(value);
            if (!text)
                return false;
            task.*member.text = *text;
        }
    }
    return true;
}

RepairTask ParseRequest(const char* buffer, int32_t count)
{
    // The decoded request is NUL-terminated text.
    const size_t length = count > 0 ? strnlen(buffer, static_cast<size_t>(count)) : 0;
    const std::string text(buffer, length);
    Json::Value request;
    std::string rest;
    // A text with a syntax error is not served with what was read before it.
    const bool parsed = text_to_json(text, request, &rest) == 0;
    if (parsed && !rest.empty())
        UTIL_LOG_WARNING("Process_handle_message", "ignored after the request (%zu bytes): %s", rest.size(),
                         rest.substr(0, kLoggedRestBytes).c_str());

    RepairTask task;
    if (!parsed || !request.isObject() || !request.isMember("method"))
        return task;
    const auto method = AsRequestInt(request["method"]);
    if (!method) {
        task.malformed = true;
        UTIL_LOG_WARNING("Process_handle_message", "handle_message, method is not a number");
        return task;
    }
    task.method = *method;
    UTIL_LOG_INFO("Process_handle_message", "handle_message, method is %d", task.method);
    ReadMethodMembers(request, task);
    return task;
}
