// Advanced repair of Matroska files: a head transplant from the sample when the
// damaged file's clusters still chain, else a rebuild of its own clusters.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "AdvanceClipsmithBase.h"
#include "MatroskaRewriter.h"
#include "RandomAccessReader.h"

class MkvAdvanceRepair : public AdvanceClipsmithBase {
public:
    MkvAdvanceRepair();

private:
    // 0 success, -1 failure, -2 unusable sample, 1 no metadata parser.
    int32_t RunRepair() override;
    bool WriteRepairedVideo(RepairOutputFile& output) override;
    void ForgetRun() override;
    int32_t UnusableSampleResult() const override { return -2; }
    // The body rebuild's output is an ordinary file that the rewriter writes.
    OutputAccess NewOutputAccess() const override { return rebuild_ ? OutputAccess::Ordinary : OutputAccess::ReadOnly; }

    enum class ScanEnd { Matched, Exhausted, Stopped };

    // Bytes of an input replaced on their way into the output.
    struct BytePatch {
        int64_t offset = 0;
        std::vector<uint8_t> bytes;
    };

    // One top-level element of the sample's Segment in front of its first Cluster.
    struct HeadElement {
        int64_t position = 0;
        matroska::EbmlElementHeader header;
    };

    // The sample's layout up to its first Cluster.
    struct SampleHead {
        int64_t segment = -1;
        matroska::EbmlElementHeader segmentHeader;
        std::vector<HeadElement> elements;
        int64_t firstCluster = -1;
        int64_t duration = -1;  // offset of the Info's Duration value; -1 when it has none
        int64_t durationLength = 0;
    };

    int32_t TransplantHead();
    int32_t ProbeSampleHead();
    ScanEnd ScanForHeadIds(RandomAccessReader& file, int64_t limit,
                           const std::function<bool(int64_t offset, uint32_t id)>& visit);
    bool WalkSampleHead();
    std::vector<BytePatch> SamplePatches(int64_t sampleLength) const;
    std::vector<BytePatch> DamagedPatches();
    bool CopyWithPatches(RepairOutputFile& output, RandomAccessReader& source, int64_t start, int64_t end,
                         const std::vector<BytePatch>& patches);
    bool WriteHeadTransplant(RepairOutputFile& output);
    int64_t SampleOffsetOf(uint32_t headId) const;
    int32_t RebuildBody();

    int64_t headOffset_ = 0;
    uint32_t headId_ = 0;  // Segment, SeekHead or Info ID as read big-endian; 0 when none
    // No head element survived: the output joins at the first Cluster of the
    // damaged file's chain, behind the sample's head up to its first Cluster.
    bool joinAtCluster_ = false;
    int64_t sampleSegmentOffset_ = 0;
    int64_t sampleSeekHeadOffset_ = 0;
    int64_t sampleInfoOffset_ = 0;
    SampleHead sampleHead_;
    bool rebuild_ = false;
    std::unique_ptr<MatroskaRewriter> rewriter_;
};
