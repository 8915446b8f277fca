// FLV repair: find runs of valid tags in the damaged file and write them, in
// file order, behind the first 13 bytes of the sample. Tags travel unchanged.
#include "FlvAdvanceRepair.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "ClipsmithHelpers.h"
#include "RepairOutputFile.h"
#include "platform/text_encoding.h"

namespace fs = std::filesystem;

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

uint32_t ReadBe24(const uint8_t* bytes)
{
    return (uint32_t{bytes[0]} << 16) | (uint32_t{bytes[1]} << 8) | uint32_t{bytes[2]};
}

uint32_t ReadBe32(const uint8_t* bytes)
{
    return (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) | (uint32_t{bytes[2]} << 8) | uint32_t{bytes[3]};
}

bool SameFile(const std::string& left, const std::u16string& right)
{
    std::error_code error;
    return fs::equivalent(fs::path(left), fs::path(WideToMultiByte(right)), error);
}

}  // namespace

int32_t FlvAdvanceRepair::Repair()
{
    if (damagedPath_.empty() || samplePath_.empty()) {
        ZK_LOG(logger_, LOG_ERROR, "FlvAdvanceRepair needs a damaged and a sample path", -1);
        return -1;
    }
    LogStart("Repair");
    runs_.clear();
    damaged_.Close();

    if (!damaged_.Open(WideToMultiByte(damagedPath_))) {
        ZK_LOG(logger_, LOG_ERROR, "FlvAdvanceRepair cannot open the damaged file:", WideToMultiByte(damagedPath_));
        return -1;
    }
    if (!ReadSampleHeader())
        return -1;
    damagedSize_ = damaged_.Size();
    ClearStopped();
    ReportProgress(20);
    // The damaged file's own header is never trusted; the sample's takes its place.
    ZK_LOG(logger_, LOG_INFO, "Flv Header is damaged, will try repairing.", -1);

    ScanForTagRuns();

    if (runs_.empty()) {
        ZK_LOG(logger_, LOG_ERROR, "FlvAdvanceRepair found no valid tag in:", WideToMultiByte(damagedPath_));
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
    RandomAccessReader sample;
    if (!sample.Open(WideToMultiByte(samplePath_))) {
        ZK_LOG(logger_, LOG_ERROR, "FlvAdvanceRepair cannot open the sample file:", WideToMultiByte(samplePath_));
        return false;
    }
    sampleHeader_.fill(0);
    const size_t got = sample.Peek(0, sampleHeader_.data(), sampleHeader_.size());
    if (got < kFlvSignature.size() || !std::equal(kFlvSignature.begin(), kFlvSignature.end(), sampleHeader_.begin())) {
        ZK_LOG(logger_, LOG_ERROR, "FlvAdvanceRepair sample is not an FLV file:", WideToMultiByte(samplePath_));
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
        const uint8_t* bytes = damaged_.Window(offset, available);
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
    if (damaged_.Peek(offset, header, sizeof header) != sizeof header || !IsTagType(header[0]))
        return 0;
    const uint32_t dataSize = ReadBe24(header + 1);
    if (dataSize == 0)
        return 0;
    const int64_t trailerAt = offset + static_cast<int64_t>(kTagHeaderSize) + dataSize;
    if (trailerAt + static_cast<int64_t>(kTagTrailerSize) > damagedSize_)
        return 0;
    uint8_t trailer[kTagTrailerSize];
    if (damaged_.Peek(trailerAt, trailer, sizeof trailer) != sizeof trailer)
        return 0;
    return ReadBe32(trailer) == dataSize + kTagHeaderSize ? dataSize : 0;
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

std::u16string FlvAdvanceRepair::GetRepairedVideo(std::u16string input, std::u16string outputPlace, int32_t keepName)
{
    if (!damaged_.IsOpen() || runs_.empty()) {
        ZK_LOG(logger_, LOG_ERROR, "FlvAdvanceRepair has no repair to write for:", WideToMultiByte(input));
        return {};
    }
    const std::string path = MakeRepairedFilePath(input, outputPlace, keepName);
    // Never write over an input: the user's files stay as they are.
    if (path.empty() || SameFile(path, damagedPath_) || SameFile(path, samplePath_)) {
        ZK_LOG(logger_, LOG_ERROR, "FlvAdvanceRepair refuses the output path:", path);
        return {};
    }
    RepairOutputFile output;
    if (!output.Create(path)) {
        ZK_LOG(logger_, LOG_ERROR, "FlvAdvanceRepair cannot create the output:", path);
        return {};
    }
    ClearStopped();
    bool written = output.Write(sampleHeader_.data(), sampleHeader_.size());
    const auto betweenChunks = [this] { return HoldWhilePaused(); };
    // A stop ends the whole copy, so the output never has a cut tag in its middle.
    for (size_t i = 0; written && i < runs_.size() && !IsStopped(); ++i)
        written = output.CopyFrom(damaged_, runs_[i].start, runs_[i].end, betweenChunks);
    if (!written || !output.Finish()) {
        ZK_LOG(logger_, LOG_ERROR, "FlvAdvanceRepair could not write the output:", path);
        output.Discard();
        return {};
    }
    return platform::Utf8ToUtf16(path);
}

void FlvAdvanceRepair::Close()
{
    Stop(0);
    damaged_.Close();
    runs_.clear();
}
