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

    // Per coded stream (0 video, 1 audio): whether the kept tags hold its
    // decoder configuration before its first coded frame.
    struct StreamConfiguration {
        bool configurationSeen = false;
        bool codedFrameSeen = false;
        bool missing = false;  // a coded frame came first
    };

    bool ReadSampleHeader();
    void ScanForTagRuns();
    // DataSize of the valid tag at offset of reader's file, or 0 when there is none.
    static uint32_t ValidTagDataSize(RandomAccessReader& reader, int64_t offset);
    int64_t WalkTagRun(int64_t start);
    void NoteTag(int64_t offset, uint8_t type, uint32_t dataSize);
    // The sample's configuration tag of stream, timestamp 0; empty when it has none.
    std::vector<uint8_t> SampleConfigurationTag(size_t stream);
    bool TakeMissingConfigurations();

    int64_t damagedSize_ = 0;
    std::array<uint8_t, kFileHeaderSize> sampleHeader_{};
    std::vector<TagRun> runs_;
    std::array<StreamConfiguration, 2> streams_{};
    std::vector<std::vector<uint8_t>> configurationTags_;  // written behind the header
};
