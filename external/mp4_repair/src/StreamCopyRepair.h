// The repair: copy the damaged file's video and audio packets, unchanged, into a
// new file until the first packet that cannot be read or decoded.
#pragma once

#include <cstdint>
#include <string>

namespace mp4engine {

// What one repair did, for its result and for the repair information text.
struct RepairReport {
    int32_t result = 0;
    bool complete = false;           // the copy reached the end of the file
    std::string stopReason;          // see NvxMp4GetRepairInfo
    int64_t videoPackets = 0;        // packets in the output
    int64_t audioPackets = 0;
    int64_t videoFrames = 0;         // video frames that decoded while copying
};

// Repairs damagedPath into outFilePath. The output exists afterwards only when
// the result is kMp4Ok.
RepairReport RepairByStreamCopy(const std::string& damagedPath, const std::string& outFilePath);

// Whether a sample for an advanced repair is usable: a video whose first frame decodes.
bool RepairSampleUsable(const std::string& samplePath);

// The report as a compact JSON object text.
std::string RepairReportJson(const RepairReport& report);

}  // namespace mp4engine
