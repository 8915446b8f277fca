// Advanced repair of MPEG transport streams (188-, 192- and 204-byte
// packets): learns the packet layout from the sample and keeps every stretch
// of the damaged file in which sync bytes recur at the packet size.
#pragma once

#include <cstdint>
#include <vector>

#include "AdvanceClipsmithBase.h"
#include "platform/file_io.h"

class MtsAdvanceRepair : public AdvanceClipsmithBase {
public:
    MtsAdvanceRepair() : AdvanceClipsmithBase(u"mts", "MtsAdvanceRepair") {}

    // Also takes the damaged file's extension as the format name.
    void SetVideoPath(std::u16string damagedPath, std::u16string samplePath) override;

    int32_t PacketSize() const { return packetSize_; }
    int32_t SyncOffset() const { return syncOffset_; }

private:
    int32_t RunRepair() override;
    bool WriteRepairedVideo(RepairOutputFile& output) override;
    int32_t UnusableSampleResult() const override { return -2; }

    // Damaged-file offsets [start, end) of whole packets that chain without a break.
    struct PacketRun {
        int64_t start;
        int64_t end;
    };

    int32_t DetectPacketLayout();
    void ScanForPacketRuns();
    // The scan over a read-only mapping of the damaged file; false when a
    // mapped byte could not be read (the file shrank, the medium failed).
    bool ScanMappedPacketRuns(platform::ReadOnlyMapping& mapping);
    void ScanReadPacketRuns();
    bool IsPacketChainAt(int64_t syncPosition);
    int64_t WalkPacketRun(int64_t syncPosition);

    int32_t syncOffset_ = 0;   // bytes in front of the sync byte in each packet
    int32_t packetSize_ = 0;
    int64_t damagedSize_ = 0;
    std::vector<PacketRun> runs_;
};
