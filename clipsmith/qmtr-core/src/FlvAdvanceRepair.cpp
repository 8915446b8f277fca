// FLV repair: find runs of valid tags in the damaged file and write them, in
// file order, behind the first 13 bytes of the sample. Tags travel unchanged.
#include "FlvAdvanceRepair.h"

#include <algorithm>

#include "ByteHelpers.h"
#include "ClipsmithHelpers.h"

namespace {

// FLV tag: type (1), DataSize (3, big-endian), timestamp (3 + 1), stream id
// (3), data (DataSize), then PreviousTagSize (4) = DataSize + 11.
constexpr size_t kTagHeaderSize = 11;
constexpr size_t kTagTrailerSize = 4;

// The whole byte is compared: a tag with its filter or reserved bits set does not count.
enum class FlvTagType : uint8_t { Audio = 8, Video = 9, ScriptData = 18 };

constexpr std::array<uint8_t, 3> kFlvSignature = {'F', 'L', 'V'};

// How many bytes the scan passes between two looks at the pause and stop flags.
constexpr int64_t kScanPollBytes = 64 * 1024;

bool IsTagType(uint8_t byte)
{
    return byte == static_cast<uint8_t>(FlvTagType::Audio) || byte == static_cast<uint8_t>(FlvTagType::Video) ||
           byte == static_cast<uint8_t>(FlvTagType::ScriptData);
}

}  // namespace

int32_t FlvAdvanceRepair::RunRepair()
{
    if (!ReadSampleHeader())
        return -1;
    damagedSize_ = Damaged().Size();
    ReportProgress(20);
    // The damaged file's own header is never trusted; the sample's takes its place.
    ZK_LOG(logger_, LOG_INFO, "Flv Header is damaged, will try repairing.", -1);

    ScanForTagRuns();
    if (IsStopped())
        return -1;
    if (runs_.empty()) {
        ZK_LOG(logger_, LOG_ERROR, "FlvAdvanceRepair found no valid tag in:", DamagedPathUtf8());
        return -1;
    }
    int64_t kept = 0;
    for (const auto& run : runs_)
        kept += run.end - run.start;
    ZK_LOG(logger_, LOG_INFO, "FlvAdvanceRepair tag runs and bytes kept:",
           std::to_string(runs_.size()) + " runs, " + std::to_string(kept) + " of " + std::to_string(damagedSize_));
    ReportProgress(100);
    return 0;
}

// The sample only gives the 13 header bytes; a sample that is no FLV file
// would give the output a header that no player accepts.
bool FlvAdvanceRepair::ReadSampleHeader()
{
    sampleHeader_.fill(0);
    const size_t got = Sample().Peek(0, sampleHeader_.data(), sampleHeader_.size());
    if (got < kFlvSignature.size() || !std::equal(kFlvSignature.begin(), kFlvSignature.end(), sampleHeader_.begin())) {
        ZK_LOG(logger_, LOG_ERROR, "FlvAdvanceRepair sample is not an FLV file:", SamplePathUtf8());
        return false;
    }
    return true;
}

void FlvAdvanceRepair::ScanForTagRuns()
{
    int64_t offset = 0;
    int64_t nextPoll = 0;
    while (offset < damagedSize_) {
        if (offset >= nextPoll) {
            if (HoldWhilePaused())
                return;
            nextPoll = offset + kScanPollBytes;
        }
        size_t available = 0;
        const uint8_t* bytes = Damaged().Window(offset, available);
        if (bytes == nullptr) {
            ZK_LOG(logger_, LOG_ERROR, "FlvAdvanceRepair read failed at offset:", static_cast<uint64_t>(offset));
            return;
        }
        const auto limit = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(available), nextPoll - offset));
        size_t index = 0;
        while (index < limit && !IsTagType(bytes[index]))
            ++index;
        if (index == limit) {
            offset += static_cast<int64_t>(limit);
            continue;
        }
        const int64_t candidate = offset + static_cast<int64_t>(index);
        if (ValidTagDataSize(candidate) == 0) {
            offset = candidate + 1;
            continue;
        }
        ZK_LOG(logger_, LOG_INFO, "FlvAdvanceRepair tag run starts at offset:", static_cast<uint64_t>(candidate));
        offset = WalkTagRun(candidate);
        if (IsStopped())
            return;
    }
}

// A valid tag has a known type, a DataSize above 0, and a PreviousTagSize,
// wholly inside the file, that equals DataSize + 11.
uint32_t FlvAdvanceRepair::ValidTagDataSize(int64_t offset)
{
    uint8_t header[kTagHeaderSize];
    if (Damaged().Peek(offset, header, sizeof header) != sizeof header || !IsTagType(header[0]))
        return 0;
    const uint32_t dataSize = bytes::ReadBe24(header + 1);
    if (dataSize == 0)
        return 0;
    const int64_t trailerAt = offset + static_cast<int64_t>(kTagHeaderSize) + dataSize;
    if (trailerAt + static_cast<int64_t>(kTagTrailerSize) > damagedSize_)
        return 0;
    uint8_t trailer[kTagTrailerSize];
    if (Damaged().Peek(trailerAt, trailer, sizeof trailer) != sizeof trailer)
        return 0;
    return bytes::ReadBe32(trailer) == dataSize + kTagHeaderSize ? dataSize : 0;
}

int64_t FlvAdvanceRepair::WalkTagRun(int64_t start)
{
    int64_t offset = start;
    while (offset < damagedSize_ && !IsStopped()) {
        const uint32_t dataSize = ValidTagDataSize(offset);
        if (dataSize == 0)
            break;
        offset += static_cast<int64_t>(kTagHeaderSize + dataSize + kTagTrailerSize);
        HoldWhilePaused();
    }
    if (offset > start)
        runs_.push_back({start, offset});
    // A stop before the first tag still moves the scan on, which then ends.
    return offset > start ? offset : start + 1;
}

bool FlvAdvanceRepair::WriteRepairedVideo(RepairOutputFile& output)
{
    if (!output.Write(sampleHeader_.data(), sampleHeader_.size()))
        return false;
    for (const auto& run : runs_)
        if (!CopyDamaged(output, run.start, run.end))
            return false;
    return true;
}

void FlvAdvanceRepair::ForgetRun()
{
    runs_.clear();
    damagedSize_ = 0;
}
