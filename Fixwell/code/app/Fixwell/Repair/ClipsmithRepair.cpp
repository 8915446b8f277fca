// Driving the container repair library: repairs and container metadata.
#include <memory>

#include "AsciiAlias.h"
#include "FixwellVideoDelegate.h"
#include "IVideoMetaDataParser.h"
#include "MessageHanding/MessageHanding.h"
#include "MessageHanding/ServiceText.h"
#include "NVXCommunicationSDK.h"
#include "Repair.h"
#include "SharedLibrary.h"
#include "util/log.h"

namespace {

constexpr const char* kClipsmithLibrary = "lib_clipsmith";

const char* text_or_empty(const char* text)
{
    return text != nullptr ? text : "";
}

}  // namespace

int32_t process_clipsmith_result(int32_t replyChannelId, int32_t result, const RepairTask& task)
{
    const std::string reply = begin_reply(result, task.method) + "}\n";
    UTIL_LOG_INFO("process_clipsmith_result", "lib_clipsmith Send Json Enter");
    int32_t id = replyChannelId;
    const int32_t written = nvx_comm_write(&id, reply.data(), static_cast<uint32_t>(reply.size()), false);
    if (written >= 0 && static_cast<size_t>(written) >= reply.size()) {
        UTIL_LOG_INFO("process_clipsmith_result", "lib_clipsmith Send Json Leave");
        return 0;
    }
    UTIL_LOG_ERROR("process_clipsmith_result", "lib_clipsmith Send Json Failed!");
    return -1;
}

int32_t process_clipsmith(int32_t replyChannelId, RepairTask task, bool advanced)
{
    const std::string libraryPath = service_library_path(kClipsmithLibrary);
    auto library = std::make_shared<SharedLibrary>();
    if (!library->load(libraryPath)) {
        UTIL_LOG_ERROR("process_clipsmith", "Load library: %s failed!", libraryPath.c_str());
        return process_clipsmith_result(replyChannelId, -1, task);
    }
    const auto init = library->get_function<InitZkClipsmithLibFunction>(kInitZkClipsmithLibName);
    if (init == nullptr) {
        UTIL_LOG_ERROR("process_clipsmith", "library: %s GetProcAddress function InitZkClipsmithLib failed!",
                       libraryPath.c_str());
        return process_clipsmith_result(replyChannelId, -1, task);
    }
    IClipsmithManager* manager = nullptr;
    const int32_t created = init(&manager);
    if (created != 0 || manager == nullptr) {
        UTIL_LOG_ERROR("process_clipsmith", "lib_clipsmith InitZkClipsmithLib failed, ret:%d", created);
        return process_clipsmith_result(replyChannelId, created != 0 ? created : -1, task);
    }

    const std::string extension = file_extension_of(task.damagedPath);
    int32_t result = 0;
    {
        // Aliases live until the library is done with them, then go.
        ScopedAlias damaged(task.damagedPath, extension);
        std::unique_ptr<ScopedAlias> sample;
        if (advanced)
            sample = std::make_unique<ScopedAlias>(task.samplePath, extension);
        const std::u16string logPath = utf8_to_wide(task.logPath);
        const std::u16string tempPath = utf8_to_wide(task.tempPath);
        const std::u16string damagedAlias = utf8_to_wide(damaged.path());
        const std::u16string sampleAlias = sample ? utf8_to_wide(sample->path()) : std::u16string();
        const std::u16string outFilePath = utf8_to_wide(task.outFilePath);

        FixwellVideoDelegate delegate;
        result = manager->Init(&delegate, logPath.c_str(), tempPath.c_str());
        if (result == 0)
            result = advanced ? manager->AdvanceRepair(damagedAlias.c_str(), sampleAlias.c_str())
                              : manager->Repair(damagedAlias.c_str());
        if (result == 0)
            result = manager->SaveAs(outFilePath.c_str(), damagedAlias.c_str());
        manager->Uninit();
    }
    return process_clipsmith_result(replyChannelId, result, task);
}

Json::Value build_metadata_json(IVideoMetaDataParser& parser)
{
    Json::Value metadata(Json::objectValue);
    metadata["aac_track_nums"] = 0;
    metadata["audio_codec"] = text_or_empty(parser.GetAudioCodec());
    metadata["audio_raw_blocks"] = text_or_empty(parser.GetAudioRawBlocks());
    metadata["height"] = parser.GetHeight();
    metadata["make"] = text_or_empty(parser.GetMake());
    metadata["model"] = text_or_empty(parser.GetModel());
    metadata["name"] = text_or_empty(parser.GetName());
    metadata["video_avg_bitrate"] = parser.GetVideoAvgBitrate();
    metadata["video_codec"] = text_or_empty(parser.GetVideoCodec());
    metadata["video_frame_rate"] = parser.GetVideoFrameRate();
    metadata["video_raw_blocks"] = text_or_empty(parser.GetVideoRawBlocks());
    metadata["width"] = parser.GetWidth();
    return metadata;
}

int32_t extract_clipsmith_metadata(const RepairTask& task, Json::Value& metadata)
{
    SharedLibrary library;
    if (!library.load(service_library_path(kClipsmithLibrary))) {
        UTIL_LOG_ERROR("extract_clipsmith_metadata", "EXTRACT_METADATA_INFO load lib_clipsmith.dll failed");
        return -1;
    }
    const auto create = library.get_function<CreateMetaDataParserFunction>(kCreateMetaDataParserName);
    if (create == nullptr) {
        UTIL_LOG_ERROR("extract_clipsmith_metadata", "EXTRACT_METADATA_INFO GetProcAddress CreateMetaDataParser failed");
        return -1;
    }
    IVideoMetaDataParser* parser = nullptr;
    const int32_t created = create(&parser);
    if (created != 0 || parser == nullptr) {
        UTIL_LOG_ERROR("extract_clipsmith_metadata", "EXTRACT_METADATA_INFO CreateMetaDataParser failed, ret:%d",
                       created);
        return created != 0 ? created : -1;
    }
    const std::unique_ptr<IVideoMetaDataParser> owned(parser);
    const int32_t result = parser->Parse(task.videoPath.c_str());
    UTIL_LOG_INFO("extract_clipsmith_metadata", "EXTRACT_METADATA_INFO clipsmith parser returned:%d", result);
    if (result == 0)
        metadata = build_metadata_json(*parser);
    return result;
}
