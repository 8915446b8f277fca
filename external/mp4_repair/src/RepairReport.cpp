// The repair information text of NvxMp4GetRepairInfo.
#include "RepairReport.h"

#include <json/json.h>

#include "mp4_engine.h"

namespace mp4engine {

namespace {

// Every code not listed here, kMp4Ok included, reads "output failed". So the text suits only
// failed results.
const char* StopReasonOf(int32_t result)
{
    switch (result) {
    case kMp4InvalidArgument: return "invalid argument";
    case kMp4InputUnreadable: return "unreadable file";
    case kMp4NoVideoStream: return "no video stream";
    case kMp4NothingDecodable: return "nothing decodable";
    case kMp4SampleUnusable: return "sample unusable";
    default: return "output failed";
    }
}

}  // namespace

RepairReport FailedRepair(int32_t result)
{
    // The counts keep their defaults: zero packets and frames, complete false. Both byte counts
    // are −1, so RepairReportJson leaves them out.
    RepairReport report;
    report.result = result;
    report.stopReason = StopReasonOf(result);
    return report;
}

std::string RepairReportJson(const RepairReport& report)
{
    Json::Value object(Json::objectValue);
    object["result"] = report.result;
    object["complete"] = report.complete;
    object["stop_reason"] = report.stopReason;
    // The int64_t counts are cast to Json::Int64 so the JSON value keeps their full range.
    object["video_packets"] = static_cast<Json::Int64>(report.videoPackets);
    object["audio_packets"] = static_cast<Json::Int64>(report.audioPackets);
    object["video_frames"] = static_cast<Json::Int64>(report.videoFrames);
    object["packets_skipped"] = static_cast<Json::Int64>(report.packetsSkipped);
    // −1 means no index was rebuilt. The key is then absent rather than present with −1.
    if (report.bytesSkipped >= 0)
        object["bytes_skipped"] = static_cast<Json::Int64>(report.bytesSkipped);
    if (report.bytesKept >= 0)
        object["bytes_kept"] = static_cast<Json::Int64>(report.bytesKept);
    Json::StreamWriterBuilder writer;
    // Empty indentation makes the writer put the whole object on one line.
    writer["indentation"] = "";
    return Json::writeString(writer, object);
}

}  // namespace mp4engine
