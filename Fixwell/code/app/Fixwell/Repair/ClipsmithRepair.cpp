// Driving the container repair library: repairs and container metadata.
#include <array>
#include <filesystem>
#include <memory>

#include "AsciiAlias.h"
#include "Common/ServiceState.h"
#include "Common/ServiceText.h"
#include "FixwellVideoDelegate.h"
#include "IVideoMetaDataParser.h"
#include "Repair.h"
#include "SharedLibrary.h"
#include "platform/text_encoding.h"
#include "util/log.h"

namespace {

constexpr const char* kClipsmithLibrary = "lib_clipsmith";

// Parser getters may return null, and the metadata gets "" in their place.
const char* text_or_empty(const char* text)
{
    return text != nullptr ? text : "";
}

// The library's own copy of a repaired file (under its work folder) is not
// needed once SaveAs copied it to the requested output, or failed to.
void RemoveLibraryOutput(IClipsmithManager& manager, const std::u16string& damagedAlias)
{
    // The zeroed buffer lets an empty path show as a NUL first unit; a nonzero return or an empty
    // path leaves nothing to remove.
    std::array<char16_t, 4096> buffer{};
    if (manager.GetRepairedFile(buffer.data(), buffer.size(), damagedAlias.c_str()) != 0 || buffer[0] == u'\0')
        return;
    const std::string repaired = platform::Utf16ToUtf8(buffer.data());
    std::error_code error;
    // Only a regular file is removed; a missing path or a folder is left alone.
    if (!std::filesystem::is_regular_file(repaired, error))
        return;
    std::filesystem::remove(repaired, error);
    if (error)
        UTIL_LOG_ERROR("process_clipsmith", "cannot remove the library's output %s: %s", repaired.c_str(),
                       error.message().c_str());
    else
        UTIL_LOG_INFO("process_clipsmith", "removed the library's output %s", repaired.c_str());
}

}  // namespace

// The reply carries only the result code and the task's method.
void process_clipsmith_result(ReplyChannel& channel, int32_t result, const RepairTask& task)
{
    UTIL_LOG_INFO("process_clipsmith_result", "lib_clipsmith Send Json Enter");
    if (channel.Send(Reply(result, task.method), "process_clipsmith_result"))
        UTIL_LOG_INFO("process_clipsmith_result", "lib_clipsmith Send Json Leave");
    else
        UTIL_LOG_ERROR("process_clipsmith_result", "lib_clipsmith Send Json Failed!");
}

// Loads the library, finds InitZkClipsmithLib and creates the manager; each failure there answers
// at once, before any alias is made. Every path sends exactly one reply.
void process_clipsmith(ReplyChannel& channel, RepairTask task, bool advanced)
{
    const std::string libraryPath = service_library_path(kClipsmithLibrary);
    // Unloaded when this returns, after the reply has been written.
    SharedLibrary library;
    if (!library.load(libraryPath)) {
        UTIL_LOG_ERROR("process_clipsmith", "Load library: %s failed!", libraryPath.c_str());
        return process_clipsmith_result(channel, kReplyFailed, task);
    }
    const auto init = library.get_function<InitZkClipsmithLibFunction>(kInitZkClipsmithLibName);
    if (init == nullptr) {
        UTIL_LOG_ERROR("process_clipsmith", "library: %s GetProcAddress function InitZkClipsmithLib failed!",
                       libraryPath.c_str());
        return process_clipsmith_result(channel, kReplyFailed, task);
    }
    IClipsmithManager* manager = nullptr;
    const int32_t created = init(&manager);
    if (created != 0 || manager == nullptr) {
        UTIL_LOG_ERROR("process_clipsmith", "lib_clipsmith InitZkClipsmithLib failed, ret:%d", created);
        // An init that returns 0 but leaves the manager null is answered with kReplyFailed; a
        // nonzero code such as 5 is sent as it is.
        return process_clipsmith_result(channel, created != 0 ? created : kReplyFailed, task);
    }

    // The damaged path's extension also names the sample's alias, so both aliases end in the same
    // extension.
    const std::string extension = extension_of(task.damagedPath);
    int32_t result = 0;
    {
        // Aliases live until the library is done with them, then go.
        ScopedAlias damaged(task.damagedPath, extension);
        // The sample alias exists only for an advanced repair; otherwise sampleAlias stays empty.
        std::unique_ptr<ScopedAlias> sample;
        if (advanced)
            sample = std::make_unique<ScopedAlias>(task.samplePath, extension);
        // The converted paths are kept in locals so their c_str pointers stay valid through every
        // library call below.
        const std::u16string logPath = platform::Utf8ToUtf16(task.logPath);
        const std::u16string tempPath = platform::Utf8ToUtf16(task.tempPath);
        const std::u16string damagedAlias = platform::Utf8ToUtf16(damaged.path());
        const std::u16string sampleAlias = sample ? platform::Utf8ToUtf16(sample->path()) : std::u16string();
        const std::u16string outFilePath = platform::Utf8ToUtf16(task.outFilePath);

        // The delegate lives in this block, so it outlives everything from Init to Uninit.
        FixwellVideoDelegate delegate;
        result = manager->Init(&delegate, logPath.c_str(), tempPath.c_str());
        if (result == 0) {
            // A client that goes away, or a signal, stops the repair where the library can stop.
            const service_state::StopAction stop([manager] { manager->Stop(1); });
            result = advanced ? manager->AdvanceRepair(damagedAlias.c_str(), sampleAlias.c_str())
                              : manager->Repair(damagedAlias.c_str());
        }
        // A repair that returned 0 after a stop was requested is turned into a failure, so SaveAs
        // is skipped.
        if (result == 0 && service_state::StopRequested())
            result = kReplyFailed;  // stopped: nothing is saved for a reply nobody reads
        if (result == 0)
            result = manager->SaveAs(outFilePath.c_str(), damagedAlias.c_str());
        // Runs after Init whether the repair succeeded or not, and before Uninit, since it still
        // asks the manager for the path.
        RemoveLibraryOutput(*manager, damagedAlias);
        manager->Uninit();
    }
    // By the time the reply is sent the aliases are gone; the library is unloaded only after this
    // function returns.
    process_clipsmith_result(channel, result, task);
}

// aac_track_nums is always 0; the numeric getters are stored as they return.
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

// Returns -1 when loading or the lookup fails, the factory's own nonzero code, or Parse's result;
// metadata is written only when Parse returns 0.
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
    // Declared after library, so the parser is deleted before the library that holds its code is
    // unloaded.
    const std::unique_ptr<IVideoMetaDataParser> owned(parser);
    // The video path goes to the parser as UTF-8 text, without an alias.
    const int32_t result = parser->Parse(task.videoPath.c_str());
    UTIL_LOG_INFO("extract_clipsmith_metadata", "EXTRACT_METADATA_INFO clipsmith parser returned:%d", result);
    if (result == 0)
        metadata = build_metadata_json(*parser);
    return result;
}
