// The engine's C entry points: argument checks, the session (log and the last
// repair's report), and a guard that keeps every exception inside the library.
#include <atomic>
#include <cstring>
#include <exception>
#include <future>
#include <mutex>
#include <optional>
#include <string>

#include <json/json.h>

#include "DamagedFile.h"
#include "DecodeCheck.h"
#include "EngineLog.h"
#include "FrameTasks.h"
#include "IndexRebuild.h"
#include "MediaFacts.h"
#include "PendingFile.h"
#include "StreamCopyRepair.h"
#include "mp4_engine.h"

namespace fs = std::filesystem;
using namespace mp4engine;

namespace {

// The last repair of the session, for NvxMp4GetRepairInfo.
struct LastRepair {
    // The original path as the caller passed it; NvxMp4GetRepairInfo hands out the report only for
    // an exact string match.
    std::string damagedPath;
    RepairReport report;
};

// Guards g_lastRepair, which Repair writes, NvxMp4Init and NvxMp4Destroy reset, and
// NvxMp4GetRepairInfo reads.
std::mutex g_sessionLock;
std::optional<LastRepair> g_lastRepair;

bool HasText(const char* text)
{
    return text != nullptr && text[0] != '\0';
}

// Runs one export's work; an exception (out of memory and the like) becomes a
// result code and a log line instead of crossing into the caller.
template <typename Work>
int32_t Guarded(const char* name, Work&& work)
{
    // The work's own result passes through unchanged; only an escaping exception turns into
    // kMp4InternalError.
    try {
        return work();
    } catch (const std::exception& error) {
        EngineLog::Instance().Error(std::string(name) + " failed: " + error.what());
    } catch (...) {
        EngineLog::Instance().Error(std::string(name) + " failed");
    }
    return kMp4InternalError;
}

void Finished(const char* name, int32_t result)
{
    EngineLog::Instance().Info(std::string(name) + " returned " + std::to_string(result));
}

// Copies text and its terminator into a buffer of capacity bytes, or "{}" when it does not fit.
void WriteText(char* buffer, size_t capacity, const std::string& text)
{
    // Strictly less than capacity leaves room for the terminator: with capacity 4, "abc" is
    // written as 4 bytes, while "abcd" becomes "{}". So capacity must be at least 3 for the
    // fallback itself to fit.
    const std::string& fitting = text.size() < capacity ? text : std::string("{}");
    std::memcpy(buffer, fitting.c_str(), fitting.size() + 1);
}

std::string CompactJson(const Json::Value& value)
{
    Json::StreamWriterBuilder writer;
    writer["indentation"] = "";
    writer["emitUTF8"] = true;
    return Json::writeString(writer, value);
}

// Whether the repair reads the file through its own index first: it has one
// (also one whose boxes do not chain, which libavformat may still read), or
// it is no MP4 at all.
bool IndexKnown(const DamagedFile& damaged)
{
    return damaged.layout.moov.Found() || damaged.layout.malformedMoov.Found() || !damaged.layout.sawMp4Box;
}

// The quick repair reads the file through its own index; the advanced repair
// does too when there is one, and rebuilds a lost index from the sample.
RepairReport RunRepair(DamagedFile& damaged, const SampleReading* sample, const std::string& outFilePath,
                       EarlyScanPtr early)
{
    // Without a sample, the stream-copy result is final whatever it is. With a sample, only the
    // three results that mean nothing was readable through the index fall through to the rebuild.
    // A file without a known index goes straight to the rebuild.
    if (sample == nullptr || IndexKnown(damaged)) {
        RepairReport report = RepairByStreamCopy(damaged, outFilePath);
        const bool noIndexToRead = report.result == kMp4InputUnreadable || report.result == kMp4NoVideoStream ||
                                   report.result == kMp4NothingDecodable;
        if (sample == nullptr || !noIndexToRead)
            return report;
        EngineLog::Instance().Info("the file's own index gives nothing that plays: rebuilding it from the sample");
    }
    return RebuildIndex(damaged, *sample, outFilePath, std::move(early));
}

// The damaged file is opened and, when its index is lost, its media data
// scanned with what the sample's own index tells, on a thread of its own
// while libavformat learns the sample on this one (whose memory the rebuild
// then takes over as the learning frees it).
RepairReport AdvancedRepair(const char* name, const std::string& damagedPath, const std::string& samplePath,
                            const std::string& outFilePath)
{
    DamagedFile damaged;
    EarlyScanPtr early;
    // Passed to ContinueEarlyScan on the opening thread; StopScan sets it once ReadSample has
    // returned.
    std::atomic<bool> learnt = false;
    // damaged and early are captured by reference and written on the other thread. They must not
    // be touched here until opening.get() has waited for that thread.
    auto opening = std::async(std::launch::async, [&] {
        const int32_t opened = OpenDamagedFile(damagedPath, damaged);
        if (opened == kMp4Ok && !IndexKnown(damaged) && (early = BeginEarlyScan(damaged, samplePath)))
            ContinueEarlyScan(*early, learnt);
        return opened;
    });
    struct StopScan {
        std::atomic<bool>& learnt;
        // Setting the flag in a destructor stores it even when ReadSample throws. In that case the
        // future's destructor still waits for the opening thread before the exception leaves.
        ~StopScan() { learnt.store(true, std::memory_order_release); }
    };
    SampleReading sample;
    bool readable = false;
    {
        StopScan stop{learnt};
        readable = ReadSample(samplePath, sample);
    }
    // Waits for the opening thread; an exception thrown there is rethrown here and caught by
    // Guarded.
    const int32_t opened = opening.get();
    // The sample is checked first, so an unreadable sample reports kMp4SampleUnusable even when
    // opening the damaged file failed too.
    if (!readable) {
        EngineLog::Instance().Error("the sample " + samplePath + " is not a readable video");
        return FailedRepair(kMp4SampleUnusable);
    }
    EngineLog::Instance().Info(std::string(name) + " " + damagedPath + " -> " + outFilePath);
    if (opened != kMp4Ok)
        return FailedRepair(opened);
    return RunRepair(damaged, &sample, outFilePath, std::move(early));
}

int32_t Repair(const char* name, const char* damagedPath, const char* samplePath, const char* outFilePath)
{
    // A null sample means the quick repair. NvxMp4AdvanceRepair never passes null, so an advanced
    // call with an empty sample fails the HasText check below.
    const bool advanced = samplePath != nullptr;
    RepairReport report;
    if (!HasText(damagedPath) || !HasText(outFilePath) || (advanced && !HasText(samplePath))) {
        report = FailedRepair(kMp4InvalidArgument);
    } else if (const int32_t target = CheckOutputTarget(outFilePath, {damagedPath, advanced ? samplePath : ""});
               target != kMp4Ok) {
        report = FailedRepair(target);
    } else if (advanced) {
        report = AdvancedRepair(name, damagedPath, samplePath, outFilePath);
    } else {
        EngineLog::Instance().Info(std::string(name) + " " + damagedPath + " -> " + outFilePath);
        DamagedFile damaged;
        const int32_t opened = OpenDamagedFile(damagedPath, damaged);
        report = opened != kMp4Ok ? FailedRepair(opened) : RunRepair(damaged, nullptr, outFilePath, {});
    }
    // Every outcome is recorded, failures included, replacing the previous report; a call without
    // a damaged path leaves the last report as it was.
    if (HasText(damagedPath)) {
        std::lock_guard<std::mutex> hold(g_sessionLock);
        g_lastRepair = LastRepair{damagedPath, report};
    }
    Finished(name, report.result);
    return report.result;
}

}  // namespace

#define MP4_ENGINE_EXPORT extern "C" MP4_ENGINE_API

MP4_ENGINE_EXPORT int32_t NvxMp4Init(const char* logPath, const char* /*config*/, const char* /*tempPath*/)
{
    return Guarded("NvxMp4Init", [&]() -> int32_t {
        // An absent or empty log path is passed on as an empty string.
        EngineLog::Instance().Open(HasText(logPath) ? logPath : "");
        {
            std::lock_guard<std::mutex> hold(g_sessionLock);
            // Clears any report left from before this Init, so NvxMp4GetRepairInfo cannot return
            // it.
            g_lastRepair.reset();
        }
        EngineLog::Instance().Info("NvxMp4Init");
        return kMp4Ok;
    });
}

MP4_ENGINE_EXPORT void NvxMp4Destroy(void)
{
    // There is no result to return, so a failure shows only as the log line Guarded writes.
    Guarded("NvxMp4Destroy", []() -> int32_t {
        EngineLog::Instance().Info("NvxMp4Destroy");
        EngineLog::Instance().Close();
        std::lock_guard<std::mutex> hold(g_sessionLock);
        g_lastRepair.reset();
        return kMp4Ok;
    });
}

MP4_ENGINE_EXPORT int32_t extract_first_frame_scale(const char* videoPath, const char* photoPath, int32_t scale)
{
    return Guarded("extract_first_frame_scale", [&]() -> int32_t {
        if (!HasText(videoPath) || !HasText(photoPath))
            return kMp4InvalidArgument;
        const int32_t result = ExtractFirstFrame(videoPath, photoPath, scale);
        Finished("extract_first_frame_scale", result);
        return result;
    });
}

MP4_ENGINE_EXPORT int32_t extract_video_info(const char* videoPath, VideoInfo* info)
{
    return Guarded("extract_video_info", [&]() -> int32_t {
        if (info == nullptr)
            return kMp4InvalidArgument;
        *info = VideoInfo{};
        if (!HasText(videoPath))
            return kMp4InvalidArgument;
        MediaFacts facts;
        if (const int32_t read = ReadMediaFacts(videoPath, facts); read != kMp4Ok)
            return read;
        // Width and height stay 0 when the file has no video stream.
        if (facts.width <= 0 || facts.height <= 0)
            return kMp4NoVideoStream;
        info->width = facts.width;
        info->height = facts.height;
        info->duration = facts.durationSeconds;
        // The record is copied into JSON text unescaped: keep only characters that need no escaping.
        std::string make;
        for (const char c : facts.make)
            if (c != '"' && c != '\\')
                make.push_back(c);
        // The limit of sizeof - 1 leaves room for the terminator that the memcpy below copies.
        // Quotes and backslashes are removed before the cut, so the cut counts only bytes that are
        // kept.
        make = CleanText(make, sizeof(info->manufacture) - 1);
        std::memcpy(info->manufacture, make.c_str(), make.size() + 1);
        Finished("extract_video_info", kMp4Ok);
        return kMp4Ok;
    });
}

MP4_ENGINE_EXPORT int32_t extract_video_frames(const char* videoPath, int32_t frameNum, const char* outFilePath)
{
    return Guarded("extract_video_frames", [&]() -> int32_t {
        if (!HasText(videoPath) || !HasText(outFilePath))
            return kMp4InvalidArgument;
        const int32_t result = ExtractVideoFrames(videoPath, frameNum, outFilePath);
        Finished("extract_video_frames", result);
        return result;
    });
}

MP4_ENGINE_EXPORT int32_t video_is_good_or_bad(const char* filePath)
{
    return Guarded("video_is_good_or_bad", [&]() -> int32_t {
        if (!HasText(filePath))
            return kMp4InvalidArgument;
        std::error_code error;
        if (!fs::is_regular_file(filePath, error)) {
            EngineLog::Instance().Error(std::string("no file to judge at ") + filePath);
            return kMp4InputUnreadable;
        }
        const int32_t result = CheckWholeFileDecodes(filePath);
        Finished("video_is_good_or_bad", result);
        return result;
    });
}

MP4_ENGINE_EXPORT int32_t video_to_pics(const char* videoPath, int32_t frameNum, const char* outFolder)
{
    return Guarded("video_to_pics", [&]() -> int32_t {
        if (!HasText(videoPath) || !HasText(outFolder))
            return kMp4InvalidArgument;
        const int32_t result = VideoToPictures(videoPath, frameNum, outFolder);
        Finished("video_to_pics", result);
        return result;
    });
}

MP4_ENGINE_EXPORT int32_t pics_to_video(const char* picsFolder, const char* videoPath, const char* outFilePath)
{
    return Guarded("pics_to_video", [&]() -> int32_t {
        if (!HasText(picsFolder) || !HasText(videoPath) || !HasText(outFilePath))
            return kMp4InvalidArgument;
        const int32_t result = PicturesToVideo(picsFolder, videoPath, outFilePath);
        Finished("pics_to_video", result);
        return result;
    });
}

MP4_ENGINE_EXPORT int32_t extract_metadata_info(const char* logPath, const char* videoPath, char* buffer)
{
    return Guarded("extract_metadata_info", [&]() -> int32_t {
        if (buffer == nullptr)
            return kMp4InvalidArgument;
        // Written before any other check, so even a failed call leaves valid JSON in the buffer.
        WriteText(buffer, kMp4MetadataTextLimit, "{}");
        // ownLog is true only when this call opened the log itself. CloseOwnLog then closes it on
        // every return path and leaves a log opened by NvxMp4Init untouched.
        const bool ownLog = HasText(logPath) && EngineLog::Instance().OpenIfClosed(logPath);
        struct CloseOwnLog {
            bool close;
            ~CloseOwnLog()
            {
                if (close)
                    EngineLog::Instance().Close();
            }
        } closeOwnLog{ownLog};
        if (!HasText(videoPath))
            return kMp4InvalidArgument;
        MediaFacts facts;
        if (const int32_t read = ReadMediaFacts(videoPath, facts); read != kMp4Ok) {
            Finished("extract_metadata_info", read);
            return read;
        }
        Json::Value metadata(Json::objectValue);
        metadata["make"] = facts.make;
        metadata["model"] = facts.model;
        // The file name is allowed four times the tag limit, 1024 bytes, and is cleaned the same
        // way as the tags.
        metadata["name"] = CleanText(fs::path(videoPath).filename().string(), kTagTextLimit * 4);
        metadata["video_codec"] = facts.videoCodec;
        metadata["audio_codec"] = facts.audioCodec;
        metadata["video_frame_rate"] = facts.videoFrameRate;
        metadata["video_avg_bitrate"] = facts.videoBitrate;
        metadata["width"] = facts.width;
        metadata["height"] = facts.height;
        // Given as Json::Int64, the JSON library's own 64-bit integer type.
        metadata["duration"] = static_cast<Json::Int64>(facts.durationSeconds);
        // JSON too long for kMp4MetadataTextLimit comes out as "{}", while the call still returns
        // kMp4Ok.
        WriteText(buffer, kMp4MetadataTextLimit, CompactJson(metadata));
        Finished("extract_metadata_info", kMp4Ok);
        return kMp4Ok;
    });
}

MP4_ENGINE_EXPORT int32_t NvxMp4GeneralRepair(const char* damagedPath, const char* outFilePath)
{
    return Guarded("NvxMp4GeneralRepair",
                   [&]() -> int32_t { return Repair("NvxMp4GeneralRepair", damagedPath, nullptr, outFilePath); });
}

MP4_ENGINE_EXPORT int32_t NvxMp4AdvanceRepair(const char* damagedPath, const char* samplePath,
                                              const char* outFilePath)
{
    return Guarded("NvxMp4AdvanceRepair", [&]() -> int32_t {
        // An absent sample is refused like an empty one.
        return Repair("NvxMp4AdvanceRepair", damagedPath, samplePath != nullptr ? samplePath : "", outFilePath);
    });
}

MP4_ENGINE_EXPORT int32_t NvxMp4GetRepairInfo(const char* damagedPath, char* buffer)
{
    return Guarded("NvxMp4GetRepairInfo", [&]() -> int32_t {
        if (buffer == nullptr)
            return kMp4InvalidArgument;
        WriteText(buffer, kMp4RepairInfoBufferSize, "{}");
        if (!HasText(damagedPath))
            return kMp4InvalidArgument;
        std::lock_guard<std::mutex> hold(g_sessionLock);
        // Only the most recent repair is kept, so a report is found only while its path is the
        // last one repaired. Any other path yields kMp4InvalidArgument with "{}" in the buffer.
        if (!g_lastRepair || g_lastRepair->damagedPath != damagedPath)
            return kMp4InvalidArgument;
        // The lock is held while the report is turned into JSON, so a repair finishing meanwhile
        // cannot replace it halfway.
        WriteText(buffer, kMp4RepairInfoBufferSize, RepairReportJson(g_lastRepair->report));
        return kMp4Ok;
    });
}
