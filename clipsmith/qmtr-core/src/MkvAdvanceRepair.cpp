// MKV repair: head transplant or body rebuild, chosen by the cluster chain.
#include "MkvAdvanceRepair.h"

#include <array>
#include <cmath>
#include <filesystem>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

#include "ClipsmithHelpers.h"
#include "VideoMetaDataParser.h"
#include "platform/text_encoding.h"

namespace fs = std::filesystem;

namespace {

// Head element IDs, as their four bytes read big-endian.
constexpr uint32_t kSegmentHeadId = 0x18538067;
constexpr uint32_t kSeekHeadHeadId = 0x114D9B74;
constexpr uint32_t kInfoHeadId = 0x1549A966;

constexpr int64_t kScanWindow = 1024;
constexpr size_t kCopyChunk = 1048576;

uint32_t ReadBe32(const uint8_t* bytes)
{
    return (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) | (uint32_t{bytes[2]} << 8) | bytes[3];
}

bool IsHeadId(uint32_t id)
{
    return id == kSegmentHeadId || id == kSeekHeadHeadId || id == kInfoHeadId;
}

int64_t SizeOf(const std::string& path)
{
    std::error_code error;
    const auto size = fs::file_size(path, error);
    return error ? 0 : static_cast<int64_t>(size);
}

// Reads up to length bytes at offset; the count read.
int64_t ReadAt(std::ifstream& file, int64_t offset, uint8_t* destination, int64_t length)
{
    file.clear();
    file.seekg(offset);
    file.read(reinterpret_cast<char*>(destination), length);
    return file.gcount();
}

// Whether libavformat can open the file at all; nothing is read from it.
int32_t OpenWithLibavformat(const std::string& path)
{
    AVFormatContext* context = nullptr;
    const int result = avformat_open_input(&context, path.c_str(), nullptr, nullptr);
    if (result >= 0)
        avformat_close_input(&context);
    return result;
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
    Forget();
    rewriter_ = std::make_unique<MatroskaRewriter>(delegate_);
    if (rewriter_->CheckClusterChain(WideToMultiByte(damagedPath_)))
        return TransplantHead();
    return RebuildBody();
}

// ---- head transplant: the damaged file from its first head element, behind
// the sample's bytes up to the sample's own occurrence of that element.

int32_t MkvAdvanceRepair::TransplantHead()
{
    ZK_LOG(logger_, LOG_WARNING, "Repaired Mkv Head ", "MkvAdvanceRepair::Repair");
    ClearStopped();
    if (const int32_t probed = ProbeSampleHead(); probed < 0)
        return probed;

    ReportProgress(20);
    const std::string damaged = WideToMultiByte(damagedPath_);
    damagedFile_.open(damaged, std::ios::binary);
    if (!damagedFile_.is_open()) {
        ZK_LOG(logger_, LOG_ERROR, "Cannot open damaged file:", damaged);
        return -1;
    }
    damagedSize_ = SizeOf(damaged);

    ScanForHeadIds(damagedFile_, [this](int64_t offset, uint32_t id) {
        headId_ = id;
        headOffset_ = offset;
        return true;
    });
    // Without a head element there is nothing to put the sample's head in front of.
    if (headId_ == 0) {
        ZK_LOG(logger_, LOG_ERROR, "No Matroska head element in damaged file:", damaged);
        return -1;
    }
    ReportProgress(100);
    return 0;
}

int32_t MkvAdvanceRepair::ProbeSampleHead()
{
    const std::string sample = WideToMultiByte(samplePath_);
    if (const int32_t opened = OpenWithLibavformat(sample); opened < 0) {
        ZK_LOG(logger_, LOG_ERROR, "Sample cannot be opened by libavformat, ret:", opened);
        return -2;
    }
    sampleFile_.open(sample, std::ios::binary);
    if (!sampleFile_.is_open()) {
        ZK_LOG(logger_, LOG_ERROR, "Cannot open sample file:", sample);
        return -1;
    }
    // Segment and SeekHead: the last occurrence before the first Info counts.
    const ScanEnd end = ScanForHeadIds(sampleFile_, [this](int64_t offset, uint32_t id) {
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
        ZK_LOG(logger_, LOG_ERROR, "Sample has no Matroska Info element:", sample);
        return -2;
    }
    return 0;
}

// Windows of 1024 bytes that overlap by 3, so that an ID across two windows is
// still seen; only the bytes actually read are tested.
MkvAdvanceRepair::ScanEnd MkvAdvanceRepair::ScanForHeadIds(std::ifstream& file,
                                                           const std::function<bool(int64_t, uint32_t)>& visit)
{
    std::array<uint8_t, kScanWindow> window{};
    for (int64_t start = 0;;) {
        const int64_t count = ReadAt(file, start, window.data(), kScanWindow);
        if (count < 4)
            return ScanEnd::Exhausted;
        for (int64_t i = 0; i + 4 <= count; ++i) {
            const uint32_t id = ReadBe32(window.data() + i);
            if (IsHeadId(id) && visit(start + i, id))
                return ScanEnd::Matched;
        }
        start += count - 3;
        if (HoldWhilePaused())
            return ScanEnd::Stopped;
    }
}

int64_t MkvAdvanceRepair::SampleOffsetOf(uint32_t headId) const
{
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

bool MkvAdvanceRepair::WriteHeadTransplant(RepairOutputFile& output, int64_t sampleLength)
{
    std::vector<uint8_t> chunk(kCopyChunk);
    for (int64_t at = 0; at < sampleLength;) {
        const int64_t got =
            ReadAt(sampleFile_, at, chunk.data(), std::min<int64_t>(sampleLength - at, static_cast<int64_t>(kCopyChunk)));
        if (got <= 0)
            break;
        if (!output.Write(chunk.data(), static_cast<size_t>(got)))
            return false;
        at += got;
    }
    for (int64_t at = headOffset_;;) {
        const int64_t got = ReadAt(damagedFile_, at, chunk.data(), static_cast<int64_t>(kCopyChunk));
        if (got <= 0)
            break;
        if (!output.Write(chunk.data(), static_cast<size_t>(got)))
            return false;
        at += got;
        if (HoldWhilePaused()) {
            ZK_LOG(logger_, LOG_WARNING, "Head transplant stopped at offset:", static_cast<uint64_t>(at));
            return false;
        }
    }
    return true;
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
    const std::string damaged = WideToMultiByte(damagedPath_);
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
        if (!rewriter_)
            return false;
        output.CloseForOtherWriter();
        rewriter_->SetOutputPath(output.Path());
        if (!rewriter_->WriteRebuilt()) {
            ZK_LOG(logger_, LOG_ERROR, "Rebuilt file could not be written:", output.Path());
            return false;
        }
        return true;
    }
    if (headId_ == 0 || !damagedFile_.is_open() || !sampleFile_.is_open())
        return false;
    if (!WriteHeadTransplant(output, SampleOffsetOf(headId_))) {
        ZK_LOG(logger_, LOG_ERROR, "Head transplant incomplete:", output.Path());
        return false;
    }
    return true;
}

void MkvAdvanceRepair::ForgetRun()
{
    Forget();
    rewriter_.reset();
}

void MkvAdvanceRepair::Forget()
{
    damagedFile_.close();
    sampleFile_.close();
    headId_ = 0;
    headOffset_ = 0;
    damagedSize_ = 0;
    sampleSegmentOffset_ = 0;
    sampleSeekHeadOffset_ = 0;
    sampleInfoOffset_ = 0;
    rebuild_ = false;
}
