// The method table and the work of the methods that are not repairs.
#include "MethodTable.h"

#include <cstring>
#include <vector>

#include "Common/ServiceText.h"
#include "Repair/Repair.h"
#include "mp4_engine.h"
#include "util/log.h"

namespace {

// A text member sets only its string pointer and a number member only its int32_t pointer; the
// other stays null.
constexpr RequestMember kLogPath{"logPath", MemberKind::WorkFolder, &RepairTask::logPath, nullptr};
constexpr RequestMember kConfig{"config", MemberKind::WorkFolder, &RepairTask::config, nullptr};
constexpr RequestMember kTempPath{"tempPath", MemberKind::WorkFolder, &RepairTask::tempPath, nullptr};
constexpr RequestMember kDamagedPath{"damagedPath", MemberKind::InputFile, &RepairTask::damagedPath, nullptr};
constexpr RequestMember kSamplePath{"samplePath", MemberKind::InputFile, &RepairTask::samplePath, nullptr};
constexpr RequestMember kOutFilePath{"outFilePath", MemberKind::OutputFile, &RepairTask::outFilePath, nullptr};
constexpr RequestMember kFilePath{"filePath", MemberKind::InputFile, &RepairTask::filePath, nullptr};
constexpr RequestMember kVideoPath{"videoPath", MemberKind::InputFile, &RepairTask::videoPath, nullptr};
constexpr RequestMember kPhotoPath{"photoPath", MemberKind::OutputFile, &RepairTask::photoPath, nullptr};
constexpr RequestMember kOutFolder{"outFolder", MemberKind::OutputFolder, &RepairTask::outFolder, nullptr};
constexpr RequestMember kPicsFolder{"picsFolder", MemberKind::InputFolder, &RepairTask::picsFolder, nullptr};
constexpr RequestMember kScale{"scale", MemberKind::Number, nullptr, &RepairTask::scale};
constexpr RequestMember kFrameNum{"frameNum", MemberKind::Number, nullptr, &RepairTask::frameNum};
// The methods that are not served read these only for their log lines.
constexpr RequestMember kLoggedFilePath{"filePath", MemberKind::NotOpened, &RepairTask::filePath, nullptr};
constexpr RequestMember kLoggedLogPath{"logPath", MemberKind::NotOpened, &RepairTask::logPath, nullptr};

// A reply with only the code and the method, and an Exit line with nothing added.
MethodOutcome Result(int32_t result, const RepairTask& task)
{
    return {Reply(result, task.method), {}};
}

// The same four keys that ExtractVideoInfo fills, with zero and empty values, so a refused request
// has the success shape.
void VideoInfoMembers(Reply& reply)
{
    reply.Add("width", 0).Add("height", 0).Add("duration", 0).Add("manufacture", "");
}

// video_info as an empty object, the value ExtractMetadataInfo also falls back to.
void MetadataMembers(Reply& reply)
{
    reply.AddRaw("video_info", "{}");
}

MethodOutcome ExtractVideoInfo(const RepairTask& task)
{
    // Zero-filled, so an extraction that fails early still reports 0 sizes and an empty
    // manufacturer.
    VideoInfo info{};
    // The engine's code becomes the reply code as it is; the members are added whatever it
    // returned.
    const int32_t result = extract_video_info(task.videoPath.c_str(), &info);
    // The manufacturer comes from the file: read within its 32 bytes, escaped by the writer.
    const std::string manufacture(info.manufacture, strnlen(info.manufacture, sizeof(info.manufacture)));
    Reply reply(result, task.method);
    reply.Add("width", info.width)
        .Add("height", info.height)
        .Add("duration", Json::Int64(info.duration))
        .Add("manufacture", manufacture);
    return {std::move(reply), ", width is " + std::to_string(info.width) + ", height is " +
                                  std::to_string(info.height) + ", duration is " + std::to_string(info.duration) +
                                  ", manufacture is " + manufacture};
}

// The engine's metadata text, when it is one JSON object that fits in a reply;
// written again by the service's writer, so whatever the file held arrives escaped.
std::string CheckedMetadataText(const char* text)
{
    Json::Value parsed;
    // No rest pointer is passed, so text after the first value is ignored; a parse error, or a
    // value that is an array, string or number, drops the metadata.
    if (text_to_json(text, parsed) != 0 || !parsed.isObject()) {
        UTIL_LOG_WARNING("Process_handle_dll", "EXTRACT_METADATA_INFO metadata is not a JSON object, dropped");
        return "{}";
    }
    std::string written = json_to_text(parsed);
    // 64 bytes of the reply limit stay free for what surrounds the metadata in the reply.
    if (written.size() + 64 > kMaxReplyBytes) {
        UTIL_LOG_WARNING("Process_handle_dll", "EXTRACT_METADATA_INFO metadata too long for a reply, dropped");
        return "{}";
    }
    return written;
}

MethodOutcome ExtractMetadataInfo(const RepairTask& task)
{
    // Stays "{}" when init fails, the engine leaves the buffer empty, or the check drops its text.
    std::string metadata = "{}";
    int32_t result = -1;
    if (is_mp4_like(extension_of(task.videoPath))) {
        std::vector<char> buffer(kMp4MetadataBufferSize, '\0');
        // The engine is set up and torn down around each request; extract and destroy run only
        // when this returned 0.
        result = NvxMp4Init(task.logPath.c_str(), task.config.c_str(), task.tempPath.c_str());
        UTIL_LOG_INFO("Process_handle_dll", "EXTRACT_METADATA_INFO NvxMp4Init returned:%d", result);
        if (result == 0) {
            // This code is the reply code even when the buffer's text is later replaced by "{}".
            result = extract_metadata_info(task.logPath.c_str(), task.videoPath.c_str(), buffer.data());
            buffer.back() = '\0';  // the engine gets no size; never read past the buffer
            UTIL_LOG_INFO("Process_handle_dll", "EXTRACT_METADATA_INFO extract_metadata_info returned:%d, out_info_len:%d",
                          result, static_cast<int>(strlen(buffer.data())));
            NvxMp4Destroy();
            UTIL_LOG_INFO("Process_handle_dll", "EXTRACT_METADATA_INFO NvxMp4Destroy done");
            // An empty buffer keeps "{}" instead of sending an empty text, which is no JSON value.
            if (buffer[0] != '\0')
                metadata = CheckedMetadataText(buffer.data());
        }
    } else {
        // Files of any other extension take this path; the object is written only when the call
        // returned 0, otherwise "{}" is sent with its code.
        Json::Value object(Json::objectValue);
        result = extract_clipsmith_metadata(task, object);
        if (result == 0)
            metadata = json_to_text(object);
    }
    Reply reply(result, task.method);
    // The text goes in raw, which is why the engine's text was parsed and written again before it
    // got here.
    reply.AddRaw("video_info", metadata);
    return {std::move(reply), ", ret:" + std::to_string(result)};
}

std::string MetadataEnterNote(const RepairTask& task)
{
    // Every request path goes into the Enter line, so a log shows which files a metadata request
    // named.
    return ", logPath:" + task.logPath + ", config:" + task.config + ", tempPath:" + task.tempPath +
           ", videoPath:" + task.videoPath;
}

std::string PathEnterNote(const RepairTask& task)
{
    return ", path is " + task.filePath;
}

MethodOutcome NotServed(const RepairTask& task)
{
    // CHECK_JPEG, GET_JPEG_INFO and TS_GET_PIC_INFO answer kReplyNotServed without any work.
    return Result(kReplyNotServed, task);
}

const std::vector<MethodRow>& Methods()
{
    // The fields follow MethodRow's order: method, name, receiveEnter, receiveLeave, members,
    // tempDefault, failureMembers, enterNote, work, repair. Each of the 12 rows sets exactly one
    // of work and repair; RunTask calls repair when it is set and work otherwise.
    static const std::vector<MethodRow> rows = {
        {REPAIR_GENERAL, "REPAIR_GENERAL", "General REPAIR", "General REPAIR",
         {kDamagedPath, kOutFilePath, kLogPath, kConfig, kTempPath}, true, nullptr, nullptr, nullptr,
         [](ReplyChannel& channel, const RepairTask& task) {
             // The damaged file's extension picks the repair, e.g. "/in/clip.MP4" gives "MP4"; any
             // lower-casing is up to the repair.
             general_file_repair(channel, extension_of(task.damagedPath), task);
         }},
        {REPAIR_ADVANCED, "REPAIR_ADVANCED", "REPAIR ADVANCED", "REPAIR_ADVANCED",
         {kDamagedPath, kSamplePath, kOutFilePath, kLogPath, kConfig, kTempPath}, true, nullptr, nullptr, nullptr,
         [](ReplyChannel& channel, const RepairTask& task) {
             advance_file_repair(channel, extension_of(task.damagedPath), task);
         }},
        {EXTRACT_FIRST_FRAME_SCALE, "EXTRACT_FIRST_FRAME_SCALE", "Extract First Frame Scale",
         "Extract First Frame Scale", {kVideoPath, kPhotoPath, kScale}, false, nullptr, nullptr,
         [](const RepairTask& task) {
             // scale comes from the request's Number member and goes to the engine unchanged.
             return Result(extract_first_frame_scale(task.videoPath.c_str(), task.photoPath.c_str(), task.scale), task);
         },
         nullptr},
        {EXTRACT_VIDEO_INFO, "EXTRACT_VIDEO_INFO", "Extract Video Info", "Extract Video Info", {kVideoPath}, false,
         VideoInfoMembers, nullptr, ExtractVideoInfo, nullptr},
        {EXTRACT_VIDEO_FRAMES, "EXTRACT_VIDEO_FRAMES", "Extract Video Frames", "Extract Video Frames",
         {kVideoPath, kFrameNum, kOutFilePath}, false, nullptr, nullptr,
         [](const RepairTask& task) {
             // The frame number and output path come straight from the checked request members.
             return Result(extract_video_frames(task.videoPath.c_str(), task.frameNum, task.outFilePath.c_str()), task);
         },
         nullptr},
        {VIDEO_IS_GOOD_OR_BAD, "VIDEO_IS_GOOD_OR_BAD", "Video Is Good Or Bad", "Video Is Good Or Bad", {kFilePath},
         false, nullptr, nullptr,
         [](const RepairTask& task) { return Result(video_is_good_or_bad(task.filePath.c_str()), task); }, nullptr},
        {VIDEO_TO_PICS, "VIDEO_TO_PICS", "Video To Pics", "Video To Pics", {kVideoPath, kFrameNum, kOutFolder}, false,
         nullptr, nullptr,
         [](const RepairTask& task) {
             // outFolder is an OutputFolder member: new, or an existing folder, before this runs.
             return Result(video_to_pics(task.videoPath.c_str(), task.frameNum, task.outFolder.c_str()), task);
         },
         nullptr},
        {PICS_TO_VIDEO, "PICS_TO_VIDEO", "Pics To Video", "Pics To Video", {kPicsFolder, kVideoPath, kOutFilePath},
         false, nullptr, nullptr,
         [](const RepairTask& task) {
             // picsFolder is read and videoPath is also read here; only outFilePath is written.
             return Result(
                 pics_to_video(task.picsFolder.c_str(), task.videoPath.c_str(), task.outFilePath.c_str()), task);
         },
         nullptr},
        {EXTRACT_METADATA_INFO, "EXTRACT_METADATA_INFO", "Extract Metadata Info", "Extract Metadata Info",
         {kVideoPath, kLogPath, kConfig, kTempPath}, true, MetadataMembers, MetadataEnterNote, ExtractMetadataInfo,
         nullptr},
        {CHECK_JPEG, "CHECK_JPEG", "Chek Jpeg", "Chek Jpeg", {kLoggedFilePath}, false, nullptr, PathEnterNote,
         NotServed, nullptr},
        {GET_JPEG_INFO, "GET_JPEG_INFO", "Get Jpeg Info", "Get Jpeg Info", {kLoggedFilePath}, false, nullptr,
         PathEnterNote, NotServed, nullptr},
        {TS_GET_PIC_INFO, "TS_GET_PIC_INFO", "TS Get Pic Info", "TS Get Pic Info", {kLoggedLogPath, kLoggedFilePath},
         false, nullptr, PathEnterNote, NotServed, nullptr},
    };
    // A function-local static is built once, even with two threads calling it, so the row pointers
    // that FindMethod returns stay valid for the life of the process.
    return rows;
}

}  // namespace

const MethodRow* FindMethod(int32_t method)
{
    // A linear search in table order; the first row with the method wins.
    for (const auto& row : Methods())
        if (row.method == method)
            return &row;
    return nullptr;
}

Reply FailureReply(int32_t errCode, const RepairTask& task)
{
    Reply reply(errCode, task.method);
    // An unknown method, or a row without failureMembers, gives just the code and the method.
    if (const MethodRow* row = FindMethod(task.method); row != nullptr && row->failureMembers != nullptr)
        row->failureMembers(reply);
    return reply;
}
