// Advanced repair of Matroska files: a head transplant from the sample when the
// damaged file's clusters still chain, else a rebuild of its own clusters; in
// both, the Clusters are written again block by block past any damage.
#pragma once

#include <cstdint>
#include <functional>
#include <future>
#include <memory>

#include "AdvanceClipsmithBase.h"
#include "MatroskaHead.h"
#include "MatroskaRewriter.h"

class MkvAdvanceRepair : public AdvanceClipsmithBase {
public:
    MkvAdvanceRepair();

private:
    enum class ScanEnd { Matched, Exhausted, Stopped };

    // 0 success, -1 failure, -2 unusable sample, 1 no metadata parser.
    int32_t RunRepair() override;
    int32_t UnusableSampleResult() const override { return -2; }
    // The early output's writing thread starts first; the sample check loads FFmpeg.
    bool LoadsFfmpegItself() const override { return true; }
    // early: the output written during the run, when it could be had.
    int32_t TransplantHead(EarlyOutput* early);
    // Whether libavformat opens the sample: asked once per run (StartSampleCheck),
    // answered by SampleOpens.
    void StartSampleCheck();
    bool SampleOpens();
    int32_t ProbeSampleHead();
    // Parses the sample's Matroska head (without FFmpeg); null when it is
    // usable, else why not.
    const char* ReadSampleHead();
    int32_t ChooseHead(int64_t firstCluster);
    ScanEnd ScanForHeadIds(int64_t limit, const std::function<bool(int64_t offset, uint32_t id)>& visit);
    int32_t RebuildBody();
    bool WriteRepairedVideo(RepairOutputFile& output) override;
    // Writes the output during the run, into the early output; where that
    // cannot be had or fails, GetRepairedVideo writes it.
    void WriteEarly(EarlyOutput* early);
    bool WriteMatroska(OrderedOutput& out, const std::string& path);
    void ForgetRun() override;
    // Reads in windows of this size are as fast as in larger ones, and touch
    // less fresh memory.
    size_t InputWindowSize() const override { return size_t{256} << 10; }

    std::future<bool> sampleOpens_;
    bool sampleOpen_ = false;
    bool sampleProbed_ = false;
    MatroskaHead sampleHead_;
    // The output's head, and where in the damaged file the Clusters behind it begin.
    MatroskaHead head_;
    int64_t clustersFrom_ = -1;
    // The Clusters keep their positions relative to the Segment: the Cues may stay.
    bool keepCues_ = false;
    bool rebuild_ = false;
    std::unique_ptr<MatroskaRewriter> rewriter_;
};
