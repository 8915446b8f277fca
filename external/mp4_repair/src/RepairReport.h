// What one repair did, for its result and for the repair information text.
#pragma once

#include <cstdint>
#include <string>

namespace mp4engine {

struct RepairReport {
    int32_t result = 0;
    bool complete = false;           // the copy (or the scan) reached the end of the file; a rebuild kept more than it left out
    std::string stopReason;          // see NvxMp4GetRepairInfo
    int64_t videoPackets = 0;        // packets in the output
    int64_t audioPackets = 0;
    int64_t videoFrames = 0;         // video frames (samples) in the output
    int64_t packetsSkipped = 0;      // packets left out: unreadable, never written, or rejected by every decoder
    int64_t bytesSkipped = -1;       // a rebuilt index: media data bytes that were not a kept sample
    int64_t bytesKept = -1;          // a rebuilt index: media data bytes of the samples kept
};

// A report of a repair that wrote nothing, with the stop reason of its result.
RepairReport FailedRepair(int32_t result);

// The report as a compact JSON object text.
std::string RepairReportJson(const RepairReport& report);

}  // namespace mp4engine
