// Advanced repair of Matroska files: a head transplant from the sample when the
// damaged file's clusters still chain, else a rebuild of its own clusters.
#pragma once

#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>

#include "AdvanceClipsmithBase.h"
#include "MatroskaRewriter.h"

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

    int32_t TransplantHead();
    int32_t ProbeSampleHead();
    ScanEnd ScanForHeadIds(std::ifstream& file, const std::function<bool(int64_t offset, uint32_t id)>& visit);
    bool WriteHeadTransplant(RepairOutputFile& output, int64_t sampleLength);
    int64_t SampleOffsetOf(uint32_t headId) const;
    int32_t RebuildBody();
    void Forget();

    int64_t headOffset_ = 0;
    uint32_t headId_ = 0;  // Segment, SeekHead or Info ID as read big-endian; 0 when none
    std::ifstream damagedFile_;
    std::ifstream sampleFile_;
    int64_t damagedSize_ = 0;
    int64_t sampleSegmentOffset_ = 0;
    int64_t sampleSeekHeadOffset_ = 0;
    int64_t sampleInfoOffset_ = 0;
    bool rebuild_ = false;
    std::unique_ptr<MatroskaRewriter> rewriter_;
};
