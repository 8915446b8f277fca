// Request parsing, the work of the non-repair methods and the reply texts.
#include "MessageHanding.h"

#include <cmath>
#include <cstring>
#include <exception>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include "Common/Reply.h"
#include "Common/RequestPaths.h"
#include "Common/ServiceState.h"
#include "Common/ServiceText.h"
#include "Repair/Repair.h"
#include "mp4_engine.h"
#include "platform/module_path.h"
#include "util/log.h"

namespace {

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

struct MethodWords {
    int32_t method;
    const char* name;           // as in the method table, for the worker's lines
    const char* receiveName;    // as in the reader's "Receive Json" lines
    const char* receiveLeave;
};

constexpr MethodWords kMethodWords[] = {
    {REPAIR_GENERAL, "REPAIR_GENERAL", "General REPAIR", "General REPAIR"},
    {REPAIR_ADVANCED, "REPAIR_ADVANCED", "REPAIR ADVANCED", "REPAIR_ADVANCED"},
    {EXTRACT_FIRST_FRAME_SCALE, "EXTRACT_FIRST_FRAME_SCALE", "Extract First Frame Scale", "Extract First Frame Scale"},
    {EXTRACT_VIDEO_INFO, "EXTRACT_VIDEO_INFO", "Extract Video Info", "Extract Video Info"},
    {EXTRACT_VIDEO_FRAMES, "EXTRACT_VIDEO_FRAMES", "Extract Video Frames", "Extract Video Frames"},
    {VIDEO_IS_GOOD_OR_BAD, "VIDEO_IS_GOOD_OR_BAD", "Video Is Good Or Bad", "Video Is Good Or Bad"},
    {VIDEO_TO_PICS, "VIDEO_TO_PICS", "Video To Pics", "Video To Pics"},
    {PICS_TO_VIDEO, "PICS_TO_VIDEO", "Pics To Video", "Pics To Video"},
    {EXTRACT_METADATA_INFO, "EXTRACT_METADATA_INFO", "Extract Metadata Info", "Extract Metadata Info"},
    {CHECK_JPEG, "CHECK_JPEG", "Chek Jpeg", "Chek Jpeg"},
    {GET_JPEG_INFO, "GET_JPEG_INFO", "Get Jpeg Info", "Get Jpeg Info"},
    {TS_GET_PIC_INFO, "TS_GET_PIC_INFO", "TS Get Pic Info", "TS Get Pic Info"},
};

const MethodWords* WordsOf(int32_t method)
{
    for (const auto& words : kMethodWords)
        if (words.method == method)
            return &words;
    return nullptr;
}

// The members each method reads.
enum Member : unsigned {
    LOG_PATH = 1u << 0,
    CONFIG = 1u << 1,
    TEMP_PATH = 1u << 2,
    DAMAGED_PATH = 1u << 3,
    SAMPLE_PATH = 1u << 4,
    OUT_FILE_PATH = 1u << 5,
    FILE_PATH = 1u << 6,
    VIDEO_PATH = 1u << 7,
    PHOTO_PATH = 1u << 8,
    SCALE = 1u << 9,
    FRAME_NUM = 1u << 10,
    OUT_FOLDER = 1u << 11,
    PICS_FOLDER = 1u << 12,
};

unsigned MembersOf(int32_t method)
{
    switch (method) {
    case REPAIR_GENERAL: return LOG_PATH | CONFIG | TEMP_PATH | DAMAGED_PATH | OUT_FILE_PATH;
    case REPAIR_ADVANCED: return LOG_PATH | CONFIG | TEMP_PATH | DAMAGED_PATH | SAMPLE_PATH | OUT_FILE_PATH;
    case EXTRACT_FIRST_FRAME_SCALE: return VIDEO_PATH | PHOTO_PATH | SCALE;
    case EXTRACT_VIDEO_INFO: return VIDEO_PATH;
    case EXTRACT_VIDEO_FRAMES: return VIDEO_PATH | FRAME_NUM | OUT_FILE_PATH;
    case VIDEO_IS_GOOD_OR_BAD: return FILE_PATH;
    case VIDEO_TO_PICS: return VIDEO_PATH | FRAME_NUM | OUT_FOLDER;
    case PICS_TO_VIDEO: return PICS_FOLDER | VIDEO_PATH | OUT_FILE_PATH;
    case EXTRACT_METADATA_INFO: return LOG_PATH | CONFIG | TEMP_PATH | VIDEO_PATH;
    case CHECK_JPEG:
    case GET_JPEG_INFO: return FILE_PATH;
    case TS_GET_PIC_INFO: return LOG_PATH | FILE_PATH;
    default: return 0;
    }
}

// Reads the method's members into the task; false when one has an unusable type.
bool ReadMembers(const Json::Value& request, RepairTask& task)
{
    const unsigned members = MembersOf(task.method);
    const std::pair<Member, std::pair<const char*, std::string*>> texts[] = {
        {LOG_PATH, {"logPath", &task.logPath}},       {CONFIG, {"config", &task.config}},
        {TEMP_PATH, {"tempPath", &task.tempPath}},    {DAMAGED_PATH, {"damagedPath", &task.damagedPath}},
        {SAMPLE_PATH, {"samplePath", &task.samplePath}}, {OUT_FILE_PATH, {"outFilePath", &task.outFilePath}},
        {FILE_PATH, {"filePath", &task.filePath}},    {VIDEO_PATH, {"videoPath", &task.videoPath}},
        {PHOTO_PATH, {"photoPath", &task.photoPath}}, {OUT_FOLDER, {"outFolder", &task.outFolder}},
        {PICS_FOLDER, {"picsFolder", &task.picsFolder}},
    };
    for (const auto& [member, field] : texts) {
        if (!(members & member))
            continue;
        const auto text = AsRequestText(request[field.first]);
        if (!text)
            return false;
        *field.second = *text;
    }
    const std::pair<Member, std::pair<const char*, int32_t*>> integers[] = {
        {SCALE, {"scale", &task.scale}},
        {FRAME_NUM, {"frameNum", &task.frameNum}},
    };
    for (const auto& [member, field] : integers) {
        if (!(members & member))
            continue;
        const auto number = AsRequestInt(request[field.first]);
        if (!number)
            return false;
        *field.second = *number;
    }
    return true;
}

// The service program's folder with a trailing separator.
std::string ProgramFolder()
{
    return platform::ExecutableFolder().string() + "/";
}

// One request text as a task; a text that is no request becomes a task that
// is answered with -400.
RepairTask ParseRequest(const char* buffer, int32_t count)
{
    // The decoded request is NUL-terminated text.
    const size_t length = count > 0 ? strnlen(buffer, static_cast<size_t>(count)) : 0;
    Json::Value request;
    // A text with a syntax error is not served with what was read before it.
    const bool parsed = text_to_json(std::string(buffer, length), request) == 0;

    RepairTask task;
    if (parsed && request.isObject() && request.isMember("method")) {
        const auto method = AsRequestInt(request["method"]);
        if (!method) {
            task.malformed = true;
            UTIL_LOG_WARNING("Process_handle_message", "handle_message, method is not a number");
        } else {
            task.method = *method;
            UTIL_LOG_INFO("Process_handle_message", "handle_message, method is %d", task.method);
            if (const auto* words = WordsOf(task.method); words != nullptr && MembersOf(task.method) != 0) {
                UTIL_LOG_INFO("Process_handle_message", "%s Receive Json Enter", words->receiveName);
                if (!ReadMembers(request, task)) {
                    task.malformed = true;
                    UTIL_LOG_WARNING("Process_handle_message", "%s request has a member of the wrong type",
                                     words->name);
                }
                const bool needsTemp = task.method == REPAIR_GENERAL || task.method == REPAIR_ADVANCED ||
                                       task.method == EXTRACT_METADATA_INFO;
                if (needsTemp && task.tempPath.empty())
                    task.tempPath = ProgramFolder();
                if (task.method == EXTRACT_METADATA_INFO)
                    UTIL_LOG_INFO("Process_handle_message",
                                  "Extract Metadata Info params, logPath:%s, config:%s, tempPath:%s, videoPath:%s",
                                  task.logPath.c_str(), task.config.c_str(), task.tempPath.c_str(),
                                  task.videoPath.c_str());
                UTIL_LOG_INFO("Process_handle_message", "%s Receive Json Leave", words->receiveLeave);
            }
        }
    }
    return task;
}


}  // namespace

void Process_handle_message(int32_t, TaskQueue& queue, const char* buffer, int32_t count)
{
    RepairTask task;
    try {
        task = ParseRequest(buffer, count);
    } catch (const std::exception& exception) {
        // No request may end the service: it is answered as a broken one.
        UTIL_LOG_ERROR("Process_handle_message", "request not read: %s", exception.what());
        task = RepairTask();
        task.malformed = true;
    }
    queue.push(task);
}

void Process_refused_message(TaskQueue& queue, const char* why)
{
    UTIL_LOG_WARNING("Process_handle_message", "%s, refused", why);
    RepairTask task;
    task.malformed = true;
    queue.push(task);
}

namespace {

// The reply of a method that failed before its work began: its own members
// with empty values, so the client reads the shape it always reads.
Reply FailureReply(int32_t errCode, const RepairTask& task)
{
    Reply reply(errCode, task.method);
    if (task.method == EXTRACT_VIDEO_INFO)
        reply.Add("width", 0).Add("height", 0).Add("duration", 0).Add("manufacture", "");
    else if (task.method == EXTRACT_METADATA_INFO)
        reply.AddRaw("video_info", "{}");
    return reply;
}

// Methods 101 to 106: one engine function each.
void RunEngineMethod(ReplyChannel& channel, const RepairTask& task, const MethodWords& words)
{
    UTIL_LOG_INFO("Process_handle_dll", "%s Enter", words.name);
    int32_t result = -1;
    std::optional<VideoInfo> videoInfo;
    std::string manufacture;
    switch (task.method) {
    case EXTRACT_FIRST_FRAME_SCALE:
        result = extract_first_frame_scale(task.videoPath.c_str(), task.photoPath.c_str(), task.scale);
        break;
    case EXTRACT_VIDEO_INFO: {
        VideoInfo info{};
        result = extract_video_info(task.videoPath.c_str(), &info);
        // The manufacturer comes from the file: read within its 32 bytes, escaped by the writer.
        manufacture.assign(info.manufacture, strnlen(info.manufacture, sizeof(info.manufacture)));
        UTIL_LOG_INFO("Process_handle_dll",
                      "EXTRACT_VIDEO_INFO Exit, width is %d, height is %d, duration is %lld, manufacture is %s",
                      info.width, info.height, static_cast<long long>(info.duration), manufacture.c_str());
        videoInfo = info;
        break;
    }
    case EXTRACT_VIDEO_FRAMES:
        result = extract_video_frames(task.videoPath.c_str(), task.frameNum, task.outFilePath.c_str());
        break;
    case VIDEO_IS_GOOD_OR_BAD:
        result = video_is_good_or_bad(task.filePath.c_str());
        break;
    case VIDEO_TO_PICS:
        result = video_to_pics(task.videoPath.c_str(), task.frameNum, task.outFolder.c_str());
        break;
    case PICS_TO_VIDEO:
        result = pics_to_video(task.picsFolder.c_str(), task.videoPath.c_str(), task.outFilePath.c_str());
        break;
    default:
        break;
    }
    Reply reply(result, task.method);
    if (videoInfo) {
        reply.Add("width", videoInfo->width)
            .Add("height", videoInfo->height)
            .Add("duration", Json::Int64(videoInfo->duration))
            .Add("manufacture", manufacture);
    } else {
        UTIL_LOG_INFO("Process_handle_dll", "%s Exit", words.name);
    }
    UTIL_LOG_INFO("Process_handle_dll", "%s Send Json Enter", words.name);
    channel.Send(reply, "Process_handle_dll");
    UTIL_LOG_INFO("Process_handle_dll", "%s Send Json Exit", words.name);
}

// The engine's metadata text, when it is one JSON object that fits in a reply.
std::string CheckedMetadataText(const char* text)
{
    Json::Value parsed;
    if (text_to_json(text, parsed) != 0 || !parsed.isObject()) {
        UTIL_LOG_WARNING("Process_handle_dll", "EXTRACT_METADATA_INFO metadata is not a JSON object, dropped");
        return "{}";
    }
    const std::string compact = Json::writeString(Json::StreamWriterBuilder(), parsed);
    if (compact.size() + 64 > kMaxReplyBytes) {
        UTIL_LOG_WARNING("Process_handle_dll", "EXTRACT_METADATA_INFO metadata too long for a reply, dropped");
        return "{}";
    }
    // Re-written by the JSON library, so whatever the file held arrives escaped.
    return compact;
}

void RunMetadataMethod(ReplyChannel& channel, const RepairTask& task)
{
    UTIL_LOG_INFO("Process_handle_dll", "EXTRACT_METADATA_INFO Enter, logPath:%s, config:%s, tempPath:%s, videoPath:%s",
                  task.logPath.c_str(), task.config.c_str(), task.tempPath.c_str(), task.videoPath.c_str());
    std::string metadata = "{}";
    int32_t result = -1;
    if (is_mp4_like(extension_of(task.videoPath))) {
        constexpr size_t kMetadataBufferBytes = 1048576;
        std::vector<char> buffer(kMetadataBufferBytes, '\0');
        result = NvxMp4Init(task.logPath.c_str(), task.config.c_str(), task.tempPath.c_str());
        UTIL_LOG_INFO("Process_handle_dll", "EXTRACT_METADATA_INFO NvxMp4Init returned:%d", result);
        if (result == 0) {
            result = extract_metadata_info(task.logPath.c_str(), task.videoPath.c_str(), buffer.data());
            buffer.back() = '\0';  // the engine gets no size; never read past the buffer
            UTIL_LOG_INFO("Process_handle_dll", "EXTRACT_METADATA_INFO extract_metadata_info returned:%d, out_info_len:%d",
                          result, static_cast<int>(strlen(buffer.data())));
            NvxMp4Destroy();
            UTIL_LOG_INFO("Process_handle_dll", "EXTRACT_METADATA_INFO NvxMp4Destroy done");
            if (buffer[0] != '\0')
                metadata = CheckedMetadataText(buffer.data());
        }
    } else {
        Json::Value object(Json::objectValue);
        result = extract_clipsmith_metadata(task, object);
        if (result == 0)
            metadata = json_to_text(object);
    }
    UTIL_LOG_INFO("Process_handle_dll", "EXTRACT_METADATA_INFO Exit, ret:%d", result);
    UTIL_LOG_INFO("Process_handle_dll", "EXTRACT_METADATA_INFO Send Json Enter");
    channel.Send(Reply(result, task.method).AddRaw("video_info", metadata), "Process_handle_dll");
    UTIL_LOG_INFO("Process_handle_dll", "EXTRACT_METADATA_INFO Send Json Exit");
}

void RunUnservedMethod(ReplyChannel& channel, const RepairTask& task, const MethodWords& words)
{
    UTIL_LOG_INFO("Process_handle_dll", "%s Enter, path is %s", words.name, task.filePath.c_str());
    UTIL_LOG_INFO("Process_handle_dll", "%s Exit", words.name);
    UTIL_LOG_INFO("Process_handle_dll", "%s Send Json Enter", words.name);
    channel.Send(Reply(kReplyNotServed, task.method), "Process_handle_dll");
    UTIL_LOG_INFO("Process_handle_dll", "%s Send Json Exit", words.name);
}

void RunTask(ReplyChannel& channel, const RepairTask& task)
{
    const MethodWords* words = WordsOf(task.method);
    if (task.malformed || words == nullptr) {
        channel.Send(Reply(kReplyBadRequest, task.method), "Process_handle_dll");
        return;
    }
    if (const std::string refused = refused_path_reason(task); !refused.empty()) {
        UTIL_LOG_INFO("Process_handle_dll", "%s Enter", words->name);
        UTIL_LOG_ERROR("Process_handle_dll", "%s Exit, refused: %s", words->name, refused.c_str());
        UTIL_LOG_INFO("Process_handle_dll", "%s Send Json Enter", words->name);
        channel.Send(FailureReply(kReplyFailed, task), "Process_handle_dll");
        UTIL_LOG_INFO("Process_handle_dll", "%s Send Json Exit", words->name);
        return;
    }
    switch (task.method) {
    case REPAIR_GENERAL:
        general_file_repair(channel, extension_of(task.damagedPath), task);
        break;
    case REPAIR_ADVANCED:
        advance_file_repair(channel, extension_of(task.damagedPath), task);
        break;
    case EXTRACT_METADATA_INFO:
        RunMetadataMethod(channel, task);
        break;
    case CHECK_JPEG:
    case GET_JPEG_INFO:
    case TS_GET_PIC_INFO:
        RunUnservedMethod(channel, task, *words);
        break;
    default:
        RunEngineMethod(channel, task, *words);
        break;
    }
}

// Runs one task with its one reply. A new output file stays only when its
// reply reached the client; an exception ends the task, not the service.
void RunTaskGuarded(int32_t replyChannelId, const RepairTask& task)
{
    ReplyChannel channel(replyChannelId);
    service_state::Leftover output;
    std::error_code error;
    if (const std::string path = output_file_of(task);
        !path.empty() && path.find('\0') == std::string::npos && !std::filesystem::exists(path, error) && !error)
        output.Track(path);
    try {
        RunTask(channel, task);
    } catch (const std::exception& exception) {
        UTIL_LOG_ERROR("Process_handle_dll", "method %d failed: %s", task.method, exception.what());
    } catch (...) {
        UTIL_LOG_ERROR("Process_handle_dll", "method %d failed", task.method);
    }
    if (!channel.sent())
        channel.Send(FailureReply(kReplyFailed, task), "Process_handle_dll");
    if (channel.peerGone())
        service_state::RequestStop();  // nobody reads replies any more
    else
        output.Keep();  // its reply reached the client
}

}  // namespace

void Process_handle_dll(int32_t replyChannelId, TaskQueue& queue)
{
    for (;;) {
        RepairTask task;
        queue.pop(task);
        if (task.quit)
            return;
        if (service_state::StopRequested()) {
            UTIL_LOG_WARNING("Process_handle_dll", "method %d dropped: the service is stopping", task.method);
            continue;
        }
        service_state::SetBusy(true);
        RunTaskGuarded(replyChannelId, task);
        service_state::SetBusy(false);
    }
}
