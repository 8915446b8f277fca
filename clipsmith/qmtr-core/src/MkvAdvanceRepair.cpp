// MKV repair: head transplant or body rebuild, chosen by the cluster chain.
#include "MkvAdvanceRepair.h"

#include <algorithm>
#include <cmath>

#include "ClipsmithHelpers.h"
#include "RepairOutputFile.h"
#include "VideoMetaDataParser.h"
#include "platform/text_encoding.h"

namespace {

// Head element IDs, as their four bytes read big-endian.
constexpr uint32_t kSegmentHeadId = 0x18538067;
constexpr uint32_t kSeekHeadHeadId = 0x114D9B74;
constexpr uint32_t kInfoHeadId = 0x1549A966;

bool IsHeadId(uint32_t id)
{
    return id == kSegmentHeadId || id == kSeekHeadHeadId || id == kInfoHeadId;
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
    if (rewriter_->CheckClusterChain(DamagedPathUtf8()))
        return TransplantHead();
    return RebuildBody();
}

// ---- head transplant: the damaged file from its first head element, behind
// the sample's bytes up to the sample's own occurrence of that element; when
// no head element survived, from the first Cluster of its chain, behind the
// sample's head up to the sample's first Cluster.

int32_t MkvAdvanceRepair::TransplantHead()
{
    ZK_LOG(logger_, LOG_WARNING, "Repaired Mkv Head ", "MkvAdvanceRepair::Repair");
    if (const int32_t probed = ProbeSampleHead(); probed < 0)
        return probed;
    ReportProgress(20);
    const std::string& damaged = DamagedPathUtf8();

    // Head elements stand in front of the Clusters; the same four bytes
    // further on are coded media, not a head.
    const ClusterChain& chain = rewriter_->Chain();
    const int64_t headLimit = chain.first >= 0 ? chain.first : Damaged().Size();
    const ScanEnd end = ScanForHeadIds(Damaged(), headLimit, [this](int64_t offset, uint32_t id) {
        headId_ = id;
        headOffset_ = offset;
        return true;
    });
    if (end == ScanEnd::Stopped)
        return -1;
    if (headId_ == 0) {
        if (chain.first < 0) {
            ZK_LOG(logger_, LOG_ERROR, "No Matroska head element or Cluster in damaged file:", damaged);
            return -1;
        }
        if (!WalkSampleHead()) {
            ZK_LOG(logger_, LOG_ERROR, "Sample has no Matroska head up to a Cluster:", SamplePathUtf8());
            return -2;
        }
        joinAtCluster_ = true;
        headOffset_ = chain.first;
        ZK_LOG(logger_, LOG_WARNING, "Head lost; joining at the first Cluster, offset:",
               static_cast<uint64_t>(chain.first));
    } else {
        WalkSampleHead();  // only to find what of the sample's head must not describe the output
    }
    ReportProgress(100);
    return 0;
}

int32_t MkvAdvanceRepair::ProbeSampleHead()
{
    if (!FfmpegOpensSample())
        return -2;
    // Segment and SeekHead: the last occurrence before the first Info counts.
    const ScanEnd end = ScanForHeadIds(Sample(), Sample().Size(), [this](int64_t offset, uint32_t id) {
        if (id == kSegmentHeadId)
            sampleSegmentOffset_ = offset;
        else if (id == kSeekHeadHeadId)
            sampleSeekHeadOffset_ = offset;
        else
            sampleInfoOffset_ = offset;
        return id == kInfoHeadId;
    });
    if (end == ScanEnd::Stopped)
        return -1;
    // A sample without an Info element (an MP4, say) has no Matroska head to give.
    if (end == ScanEnd::Exhausted) {
        ZK_LOG(logger_, LOG_ERROR, "Sample has no Matroska Info element:", SamplePathUtf8());
        return -2;
    }
    return 0;
}

// Tests every offset below limit for a head ID, through the reader's large
// windows; the last three bytes of one window and the first of the next are
// tested together.
MkvAdvanceRepair::ScanEnd MkvAdvanceRepair::ScanForHeadIds(RandomAccessReader& file, int64_t limit,
                                                           const std::function<bool(int64_t, uint32_t)>& visit)
{
    uint32_t last = 0;
    for (int64_t at = 0; at < limit;) {
        size_t available = 0;
        const uint8_t* window = file.Window(at, available);
        if (window == nullptr || available == 0)
            return ScanEnd::Exhausted;
        const auto count = static_cast<int64_t>(std::min<int64_t>(static_cast<int64_t>(available), limit - at));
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

// EBML header, Segment, then the Segment's children up to its first
// Cluster; each step reads one header. False when the sample is not laid
// out that way.
bool MkvAdvanceRepair::WalkSampleHead()
{
    // A head holds a few dozen elements; attachments may make it long.
    constexpr int kMostHeadElements = 4096;
    constexpr int64_t kLongestInfo = 65536;
    sampleHead_ = {};
    const int64_t size = Sample().Size();
    auto headerAt = [&](int64_t at, matroska::EbmlElementHeader* header) {
        uint8_t bytes[2 * matroska::kLongestVint];
        const auto got = static_cast<int64_t>(Sample().Peek(at, bytes, sizeof bytes));
        return matroska::ParseElementHeader(bytes, got, size - at, header);
    };

    matroska::EbmlElementHeader header;
    if (!headerAt(0, &header) || !header.IdIs(matroska::kEbmlId))
        return false;
    int64_t at = header.TotalLength();
    if (at >= size || !headerAt(at, &header) || !header.IdIs(matroska::kSegmentId))
        return false;
    sampleHead_.segment = at;
    sampleHead_.segmentHeader = header;
    at += header.HeaderLength();
    for (int i = 0; i < kMostHeadElements && at < size; ++i) {
        if (!headerAt(at, &header))
            return false;
        if (header.IdIs(matroska::kClusterId)) {
            sampleHead_.firstCluster = at;
            return true;
        }
        if (header.TotalLength() > size - at)
            return false;
        sampleHead_.elements.push_back({at, header});
        if (header.IdIs(matroska::kInfoId) && header.TotalLength() <= kLongestInfo) {
            std::vector<uint8_t> info(static_cast<size_t>(header.dataSize));
            const int64_t dataStart = at + header.HeaderLength();
            if (Sample().Peek(dataStart, info.data(), info.size()) == info.size()) {
                for (int64_t p = 0; p < static_cast<int64_t>(info.size());) {
                    matroska::EbmlElementHeader child;
                    const int64_t left = static_cast<int64_t>(info.size()) - p;
                    if (!matroska::ParseElementHeader(info.data() + p, left, left + 1, &child) ||
                        child.TotalLength() > left)
                        break;
                    if (child.IdIs(matroska::kDurationId) && (child.dataSize == 4 || child.dataSize == 8)) {
                        sampleHead_.duration = dataStart + p + child.HeaderLength();
                        sampleHead_.durationLength = static_cast<int64_t>(child.dataSize);
                    }
                    p += child.TotalLength();
                }
            }
        }
        at += header.TotalLength();
    }
    return false;
}

// What of the sample's first sampleLength bytes describes the sample itself
// and not the output: the Segment's size, the SeekHead's positions, the Cues,
// Tags and Chapters, and the Duration. Whole elements in that stretch become
// Voids of the same length; the Segment's size becomes unknown; the Duration
// becomes the span of the Clusters kept.
std::vector<MkvAdvanceRepair::BytePatch> MkvAdvanceRepair::SamplePatches(int64_t sampleLength) const
{
    std::vector<BytePatch> patches;
    if (sampleHead_.segment < 0)
        return patches;
    const auto& segment = sampleHead_.segmentHeader;
    if (sampleHead_.segment + segment.HeaderLength() <= sampleLength) {
        BytePatch patch{sampleHead_.segment + segment.idLength, std::vector<uint8_t>(segment.sizeLength)};
        matroska::WriteSizeField(matroska::UnknownSizeValue(segment.sizeLength), segment.sizeLength,
                                 patch.bytes.data());
        patches.push_back(std::move(patch));
    }
    for (const auto& element : sampleHead_.elements) {
        if (element.position + element.header.TotalLength() > sampleLength)
            break;
        const auto& header = element.header;
        if (header.IdIs(matroska::kSeekHeadId) || header.IdIs(matroska::kCuesId) ||
            header.IdIs(matroska::kTagsId) || header.IdIs(matroska::kChaptersId)) {
            BytePatch patch{element.position, std::vector<uint8_t>(static_cast<size_t>(header.HeaderLength()))};
            matroska::WriteVoidHeader(header, patch.bytes.data());
            patches.push_back(std::move(patch));
        }
    }
    const ClusterChain& chain = rewriter_->Chain();
    if (joinAtCluster_ && sampleHead_.duration >= 0 && sampleHead_.duration < sampleLength) {
        // The last Cluster lasts about one step too.
        const int64_t span = std::max<int64_t>(chain.lastTimestamp - chain.firstTimestamp, 0);
        const int64_t kept = chain.clusters > 1 ? span + span / (chain.clusters - 1) : span;
        BytePatch patch{sampleHead_.duration, std::vector<uint8_t>(static_cast<size_t>(sampleHead_.durationLength))};
        matroska::WriteFloat(static_cast<double>(kept), sampleHead_.durationLength, patch.bytes.data());
        patches.push_back(std::move(patch));
    }
    std::sort(patches.begin(), patches.end(),
              [](const BytePatch& a, const BytePatch& b) { return a.offset < b.offset; });
    return patches;
}

// Joined at a Cluster, the damaged file's Cues point at positions of its lost
// head's layout: they become a Void of the same length.
std::vector<MkvAdvanceRepair::BytePatch> MkvAdvanceRepair::DamagedPatches()
{
    std::vector<BytePatch> patches;
    const int64_t cues = rewriter_->Chain().cues;
    if (!joinAtCluster_ || cues < headOffset_)
        return patches;
    uint8_t bytes[2 * matroska::kLongestVint];
    const auto got = static_cast<int64_t>(Damaged().Peek(cues, bytes, sizeof bytes));
    matroska::EbmlElementHeader header;
    if (!matroska::ParseElementHeader(bytes, got, Damaged().Size() - cues, &header))
        return patches;
    BytePatch patch{cues, std::vector<uint8_t>(static_cast<size_t>(header.HeaderLength()))};
    matroska::WriteVoidHeader(header, patch.bytes.data());
    patches.push_back(std::move(patch));
    return patches;
}

int64_t MkvAdvanceRepair::SampleOffsetOf(uint32_t headId) const
{
    if (joinAtCluster_)
        return sampleHead_.firstCluster;
    switch (headId) {
    case kSegmentHeadId:
        return sampleSegmentOffset_;
    case kSeekHeadHeadId:
        return sampleSeekHeadOffset_;
    case kInfoHeadId:
        return sampleInfoOffset_;
    default:
        return 0;
    }
}

// Copies [start, end) of source with the patches applied (sorted, inside the
// stretch, not overlapping), in the kernel between the patches. A pause holds
// the copy between steps and a stop ends it; false when it did not complete.
bool MkvAdvanceRepair::CopyWithPatches(RepairOutputFile& output, RandomAccessReader& source, int64_t start,
                                       int64_t end, const std::vector<BytePatch>& patches)
{
    auto copy = [&](int64_t from, int64_t to) {
        return from >= to || output.CopyFrom(source, from, to, [this] { return HoldWhilePaused(); });
    };
    int64_t at = start;
    for (const auto& patch : patches) {
        if (patch.offset < at || patch.offset + static_cast<int64_t>(patch.bytes.size()) > end)
            continue;
        if (!copy(at, patch.offset) || !output.Write(patch.bytes.data(), patch.bytes.size()))
            return false;
        at = patch.offset + static_cast<int64_t>(patch.bytes.size());
    }
    return copy(at, end);
}

bool MkvAdvanceRepair::WriteHeadTransplant(RepairOutputFile& output)
{
    const int64_t sampleLength = SampleOffsetOf(headId_);
    return CopyWithPatches(output, Sample(), 0, sampleLength, SamplePatches(sampleLength)) &&
           CopyWithPatches(output, Damaged(), headOffset_, Damaged().Size(), DamagedPatches());
}

// ---- body rebuild: the damaged file's own Clusters and blocks, timed by the
// metadata parser.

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
    ReportProgress(100);
    return 0;
}

bool MkvAdvanceRepair::WriteRepairedVideo(RepairOutputFile& output)
{
    if (rebuild_) {
        if (!rewriter_ || !rewriter_->WriteRebuilt(output, [this] { return HoldWhilePaused(); })) {
            ZK_LOG(logger_, LOG_ERROR, "Rebuilt file could not be written:", output.Path());
            return false;
        }
        return true;
    }
    if (headId_ == 0 && !joinAtCluster_)
        return false;
    if (!WriteHeadTransplant(output)) {
        ZK_LOG(logger_, LOG_ERROR, "Head transplant incomplete:", output.Path());
        return false;
    }
    return true;
}

void MkvAdvanceRepair::ForgetRun()
{
    rewriter_.reset();
    sampleHead_ = {};
    joinAtCluster_ = false;
    headId_ = 0;
    headOffset_ = 0;
    sampleSegmentOffset_ = 0;
    sampleSeekHeadOffset_ = 0;
    sampleInfoOffset_ = 0;
    rebuild_ = false;
}
