// MKV repair: head transplant or body rebuild, chosen by the cluster chain.
#include "MkvAdvanceRepair.h"

#include <cmath>
#include <future>
#include <system_error>

#include "OrderedOutput.h"
#include "RepairOutputFile.h"
#include "VideoMetaDataParser.h"

namespace {

// Head element IDs, as their four bytes read big-endian.
constexpr uint32_t kSegmentHeadId = 0x18538067;
constexpr uint32_t kSeekHeadHeadId = 0x114D9B74;
constexpr uint32_t kInfoHeadId = 0x1549A966;

bool IsHeadId(uint32_t id)
{
    return id == kSegmentHeadId || id == kSeekHeadHeadId || id == kInfoHeadId;
}

const std::array<uint8_t, 4>& HeadIdBytes(uint32_t id)
{
    return id == kSegmentHeadId ? matroska::kSegmentId : id == kSeekHeadHeadId ? matroska::kSeekHeadId
                                                                                : matroska::kInfoId;
}

// Frames per second truncated toward zero; 0 for what is no usable number.
int64_t TruncatedFrameRate(double rate)
{
    if (!std::isfinite(rate) || rate <= 0.0 || rate >= 1e9)
        return 0;
    return static_cast<int64_t>(rate);
}

}  // namespace

MkvAdvanceRepair::MkvAdvanceRepair() : AdvanceClipsmithBase(u"mkv", "MkvAdvanceRepair") {}

int32_t MkvAdvanceRepair::RunRepair()
{
    ZK_LOG(logger_, LOG_INFO, "Start ", "MkvAdvanceRepair::Repair");
    rewriter_ = std::make_unique<MatroskaRewriter>(delegate_);
    // The output's writing thread starts before FFmpeg's libraries load: a
    // thread started while they load waits for the loader. libavformat's look
    // at the sample loads them beside the chain check and the writing.
    EarlyOutput* early = StartEarlyOutput();
    StartSampleCheck();
    if (rewriter_->CheckClusterChain(Damaged()))
        return TransplantHead(early);
    DropEarlyOutput();
    return RebuildBody();
}

// ---- head transplant: the Clusters chain; the head in front of them is the
// damaged file's own when it is whole, else the sample's up to the same head
// element (Segment, SeekHead or Info) followed by the damaged file's from
// that element on, else the sample's whole head.

int32_t MkvAdvanceRepair::TransplantHead(EarlyOutput* early)
{
    ZK_LOG(logger_, LOG_WARNING, "Repaired Mkv Head ", "MkvAdvanceRepair::Repair");
    // The head is chosen and the output written while libavformat looks at
    // the sample; its answer still decides.
    const char* fault = ReadSampleHead();
    // ChooseHead takes the sample's head as read here.
    sampleProbed_ = fault == nullptr;
    const int32_t chosen = sampleProbed_ ? ChooseHead(rewriter_->Chain().first) : -2;
    if (chosen == 0) {
        ReportProgress(20);
        WriteEarly(early);
    }
    if (!SampleOpens()) {
        sampleProbed_ = false;
        DropEarlyOutput();
        return -2;
    }
    if (fault != nullptr) {
        ZK_LOG(logger_, LOG_ERROR, fault, SamplePathUtf8());
        return -2;
    }
    if (chosen != 0)
        return chosen;
    if (!IsStopped())
        ReportProgress(100);
    return 0;
}

// The sample must open in libavformat and hold a whole Matroska head up to
// its first Cluster.
int32_t MkvAdvanceRepair::ProbeSampleHead()
{
    if (sampleProbed_)
        return 0;
    if (!SampleOpens())
        return -2;
    if (const char* fault = ReadSampleHead(); fault != nullptr) {
        ZK_LOG(logger_, LOG_ERROR, fault, SamplePathUtf8());
        return -2;
    }
    sampleProbed_ = true;
    return 0;
}

const char* MkvAdvanceRepair::ReadSampleHead()
{
    sampleHead_ = MatroskaHead({{&Sample(), 0, Sample().Size(), true}});
    if (!sampleHead_.HasInfo())
        return "Sample has no Matroska Info element:";
    if (!sampleHead_.IsWhole() || sampleHead_.ClusterAt() < 0)
        return "Sample has no Matroska head up to a Cluster:";
    return nullptr;
}

// libavformat's look at the sample, on a thread of its own; without a thread
// to spare it comes when its answer is asked for.
void MkvAdvanceRepair::StartSampleCheck()
{
    const auto opens = [this] { return FfmpegOpensSample(); };
    try {
        sampleOpens_ = std::async(std::launch::async, opens);
    } catch (const std::system_error&) {
        sampleOpens_ = std::async(std::launch::deferred, opens);
    }
}

bool MkvAdvanceRepair::SampleOpens()
{
    if (sampleOpens_.valid())
        sampleOpen_ = sampleOpens_.get();
    return sampleOpen_;
}

// Decides the output's head for Clusters from firstCluster on.
int32_t MkvAdvanceRepair::ChooseHead(int64_t firstCluster)
{
    MatroskaHead own({{&Damaged(), 0, firstCluster, false}});
    if (own.IsWhole()) {
        // A Cluster in front of the first kept one belongs to the Clusters.
        clustersFrom_ = own.ClusterAt() >= 0 ? own.ClusterAt() : firstCluster;
        head_ = own.ClusterAt() >= 0 ? MatroskaHead({{&Damaged(), 0, clustersFrom_, false}}) : std::move(own);
        keepCues_ = true;
        return 0;
    }
    if (const int32_t probed = ProbeSampleHead(); probed < 0)
        return probed;
    clustersFrom_ = firstCluster;

    // The first head element that, behind the sample's bytes up to its own
    // element of the same ID, makes a whole head. Head IDs behind the first
    // Cluster are coded media, and an ID inside a damaged element is none.
    const ScanEnd end = ScanForHeadIds(firstCluster, [&](int64_t offset, uint32_t id) {
        const int64_t sampleOffset = sampleHead_.PositionOf(HeadIdBytes(id));
        if (sampleOffset < 0)
            return false;
        MatroskaHead joined({{&Sample(), 0, sampleOffset, true}, {&Damaged(), offset, firstCluster, false}});
        if (!joined.IsWhole() || joined.ClusterAt() >= 0)
            return false;
        head_ = std::move(joined);
        ZK_LOG(logger_, LOG_WARNING, "Head taken from the sample up to the damaged file's head element at offset:",
               static_cast<uint64_t>(offset));
        // Positions behind the Segment's start stay where they were when the
        // Segment is the damaged file's own, or the sample's part replaces
        // exactly as many bytes.
        keepCues_ = id == kSegmentHeadId || sampleOffset == offset;
        return true;
    });
    if (end == ScanEnd::Stopped)
        return -1;
    if (end == ScanEnd::Matched)
        return 0;
    // No head element survived: the sample's whole head stands in front of
    // the damaged file's first Cluster.
    keepCues_ = false;
    head_ = MatroskaHead({{&Sample(), 0, sampleHead_.ClusterAt(), true}});
    ZK_LOG(logger_, LOG_WARNING, "Head lost; joining at the first Cluster, offset:", static_cast<uint64_t>(firstCluster));
    return 0;
}

// Tests every offset below limit for a head ID, through the reader's large
// windows; the last three bytes of one window and the first of the next are
// tested together. visit answers whether the scan ends there.
MkvAdvanceRepair::ScanEnd MkvAdvanceRepair::ScanForHeadIds(int64_t limit,
                                                           const std::function<bool(int64_t, uint32_t)>& visit)
{
    uint32_t last = 0;
    for (int64_t at = 0; at < limit;) {
        size_t available = 0;
        const uint8_t* window = Damaged().Window(at, available);
        if (window == nullptr || available == 0)
            return ScanEnd::Exhausted;
        const auto count = static_cast<int64_t>(std::min<int64_t>(static_cast<int64_t>(available), limit - at));
        // visit reads through small hops: the window stays put.
        for (int64_t i = 0; i < count; ++i) {
            last = (last << 8) | window[i];
            if (at + i >= 3 && IsHeadId(last) && visit(at + i - 3, last))
                return ScanEnd::Matched;
        }
        at += count;
        if (HoldWhilePaused())
            return ScanEnd::Stopped;
    }
    return ScanEnd::Exhausted;
}

// ---- body rebuild: the damaged file's own Clusters, timed by the metadata
// parser, behind its own head or the sample's.

int32_t MkvAdvanceRepair::RebuildBody()
{
    rebuild_ = true;
    ZK_LOG(logger_, LOG_WARNING, "Repaired Mkv Body ", "MkvAdvanceRepair::Repair");
    ReportProgress(20);

    IVideoMetaDataParser* made = nullptr;
    if (CreateVideoMetaDataParser(&made) != 0 || made == nullptr)
        return 1;
    const std::unique_ptr<IVideoMetaDataParser> parser(made);
    const std::string& damaged = DamagedPathUtf8();
    parser->Parse(damaged.c_str());
    const int64_t frameRate = TruncatedFrameRate(parser->GetVideoFrameRate());
    // Whole seconds to milliseconds, as an unsigned 32-bit product.
    const uint32_t durationMs = static_cast<uint32_t>(parser->GetDuration()) * 1000u;

    rewriter_->SetTiming(durationMs, frameRate);
    rewriter_->AnalyseClusters();
    if (rewriter_->Clusters().empty()) {
        ZK_LOG(logger_, LOG_ERROR, "No usable Cluster in damaged file:", damaged);
        return -1;
    }
    // A head damaged too is taken from the sample, as in a head transplant:
    // the Clusters alone do not play.
    if (const int32_t chosen = ChooseHead(rewriter_->Clusters().front().position); chosen != 0)
        return chosen;
    ReportProgress(100);
    return 0;
}

bool MkvAdvanceRepair::WriteRepairedVideo(RepairOutputFile& output)
{
    OrderedOutput out(output, [this] { return HoldWhilePaused(); });
    return WriteMatroska(out, output.Path());
}

void MkvAdvanceRepair::WriteEarly(EarlyOutput* early)
{
    if (early != nullptr && !WriteMatroska(early->Writer(), early->File().Path()))
        DropEarlyOutput();
}

bool MkvAdvanceRepair::WriteMatroska(OrderedOutput& out, const std::string& path)
{
    WrittenClusters written;
    if (!head_.Write(out)) {
        ZK_LOG(logger_, LOG_ERROR, "Matroska head could not be written:", path);
        return false;
    }
    const bool clustersWritten = rebuild_ ? rewriter_->WriteRebuilt(out, clustersFrom_, keepCues_, written)
                                          : rewriter_->WriteChain(out, clustersFrom_, keepCues_, written);
    if (!clustersWritten) {
        ZK_LOG(logger_, LOG_ERROR, "Matroska Clusters could not be written:", path);
        return false;
    }
    if (written.blocks == 0) {
        ZK_LOG(logger_, LOG_ERROR, "No block of the damaged file could be kept:", DamagedPathUtf8());
        return false;
    }
    if (written.resyncs > 0)
        ZK_LOG(logger_, LOG_WARNING,
               ("Damage inside the Clusters dropped (" + std::to_string(written.resyncs) + " places, " +
                std::to_string(written.droppedBytes) + " bytes); first at offset:")
                   .c_str(),
               static_cast<uint64_t>(written.firstDamage));
    if (!head_.Finish(out, written, keepCues_ && !written.changed) || !out.Flush()) {
        ZK_LOG(logger_, LOG_ERROR, "Matroska file could not be completed:", path);
        return false;
    }
    return true;
}

void MkvAdvanceRepair::ForgetRun()
{
    rewriter_.reset();
    sampleHead_ = {};
    head_ = {};
    sampleOpens_ = {};  // waits for a look still running
    sampleOpen_ = false;
    sampleProbed_ = false;
    clustersFrom_ = -1;
    keepCues_ = false;
    rebuild_ = false;
}
