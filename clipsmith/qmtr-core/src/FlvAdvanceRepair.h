// Advanced repair of FLV files: keeps every stretch of the damaged file in
// which valid tags follow one another, behind the sample's file header.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "AdvanceClipsmithBase.h"

class FlvAdvanceRepair : public AdvanceClipsmithBase {
public:
    FlvAdvanceRepair() : AdvanceClipsmithBase(u"flv", "FlvAdvanceRepair") {}

    // The 9-byte file header and PreviousTagSize0.
    static constexpr size_t kFileHeaderSize = 13;

private:
    int32_t RunRepair() override;
    bool WriteRepairedVideo(RepairOutputFile& output) override;
    void ForgetRun() override;

    // Damaged-file offsets [start, end) of tags that chain without a break.
    struct TagRun {
        int64_t start;
        int64_t end;
    };

    bool ReadSampleHeader();
    void ScanForTagRuns();
    // DataSize of the valid tag at offset, or 0 when there is none.
    uint32_t ValidTagDataSize(int64_t offset);
    int64_t WalkTagRun(int64_t start);

    int64_t damagedSize_ = 0;
    std::array<uint8_t, kFileHeaderSize> sampleHeader_{};
    std::vector<TagRun> runs_;
};
