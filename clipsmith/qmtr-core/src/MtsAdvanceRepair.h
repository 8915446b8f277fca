// Advanced repair of MPEG transport streams (188-, 192- and 204-byte
// packets): learns the packet layout from the sample and keeps every stretch
// of the damaged file in which sync bytes recur at the packet size.
#pragma once

#include <bitset>
#include <cstdint>
#include <vector>

#include "AdvanceClipsmithBase.h"

class MtsAdvanceRepair : public AdvanceClipsmithBase {
public:
    MtsAdvanceRepair() : AdvanceClipsmithBase(u"mts", "MtsAdvanceRepair") {}

    // Also takes the damaged file's extension as the format name.
    void SetVideoPath(std::u16string damagedPath, std::u16string samplePath) override;

    int32_t PacketSize() const { return packetSize_; }
    int32_t SyncOffset() const { return syncOffset_; }

private:
    // Damaged-file offsets [start, end) of whole packets that chain without a break.
    struct PacketRun {
        int64_t start;
        int64_t end;
    };

    int32_t UnusableSampleResult() const override { return -2; }
    // A stream whose only key frame went with a damaged head still plays its sound.
    bool SoundAloneIsARepair() const override { return true; }
    void ForgetRun() override;
    int32_t RunRepair() override;
    // The writing thread of the early output starts first.
    bool LoadsFfmpegItself() const override { return true; }
    int32_t DetectPacketLayout();
    void ScanForPacketRuns();
    // One window's search for a chain start: where it starts (-1: none in
    // this window, go on at next), or none anywhere further.
    struct ChainSearch {
        int64_t found = -1;
        int64_t next = 0;
        bool exhausted = false;
    };
    ChainSearch FindChainStart(int64_t position);
    // The first packet on the grid behind brokenSync, within a bound, that
    // belongs to a stream already kept; -1 when there is none.
    int64_t FindOnGrid(int64_t brokenSync);
    int64_t WalkPacketRun(int64_t syncPosition);
    void LeaveOutTornUnits();
    // Hands the packets from the run at start up to confirmedEnd to the early
    // output, all but the last ones a cut could tear (heldBack true).
    void HandOver(int64_t start, int64_t confirmedEnd, bool heldBack);
    // How many null packets put the run from runStart, written at outputAt,
    // at its damaged-file place within a page (the kernel copies it faster
    // there); 0 when it lies there already or no count of packets gets it there.
    int64_t NullPacketsBefore(int64_t outputAt, int64_t runStart) const;
    // Those null packets when they pay for a run of runLength bytes, else none.
    std::vector<uint8_t> FillerBefore(int64_t outputAt, int64_t runStart, int64_t runLength);
    void HandFiller(EarlyOutput& early, int64_t runStart, int64_t runLength);
    // The kept stretches of the runs from offset from on, torn packets left
    // out, in order, with the run each lies in; false when take answers false.
    template <typename Take>
    bool ForEachKeptStretch(int64_t from, Take&& take) const;
    bool WriteRepairedVideo(RepairOutputFile& output) override;

    int32_t syncOffset_ = 0;   // bytes in front of the sync byte in each packet
    int32_t packetSize_ = 0;
    int64_t damagedSize_ = 0;
    std::vector<PacketRun> runs_;
    std::bitset<8192> keptPids_;  // the 13-bit packet ids of the kept packets
    bool cutShort_ = false;       // the end of the file cut the last packet
    std::vector<int64_t> tornPackets_;  // damaged-file offsets of packets left out, rising
    int64_t handedEnd_ = 0;  // damaged-file offset up to which all is handed to the early output
    int64_t handedOutput_ = 0;  // bytes handed to the early output, fillers included
};
