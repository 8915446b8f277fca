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

// Decoder configuration records that must reach a decoder before the first
// coded frame of their stream: AVCDecoderConfigurationRecord (AVCPacketType
// 0, codec 7), HEVC (codec 12), enhanced FLV SequenceStart (packet type 0),
// AudioSpecificConfig (AACPacketType 0, sound format 10).
enum class TagRole { Other, Configuration, CodedFrame };
constexpr uint8_t kVideoCodecAvc = 7;
constexpr uint8_t kVideoCodecHevc = 12;
constexpr uint8_t kVideoExHeaderBit = 0x80;
constexpr uint8_t kVideoCommandFrame = 5;
constexpr uint8_t kSoundFormatAac = 10;
constexpr size_t kVideoStream = 0;
constexpr size_t kAudioStream = 1;
// How far the sample is walked for a configuration tag, and its largest size.
constexpr int kSampleTagLimit = 4096;
constexpr uint32_t kConfigurationSizeLimit = 1 << 20;

TagRole RoleOf(uint8_t type, const uint8_t* data, size_t available)
{
    if (available < 2)
        return TagRole::Other;
    if (type == static_cast<uint8_t>(FlvTagType::Video)) {
        if ((data[0] & kVideoExHeaderBit) != 0) {
            const uint8_t packetType = data[0] & 0x0F;
            return packetType == 0 ? TagRole::Configuration
                                   : (packetType == 1 || packetType == 3 ? TagRole::CodedFrame : TagRole::Other);
        }
        const uint8_t codec = data[0] & 0x0F;
        if ((data[0] >> 4) == kVideoCommandFrame || (codec != kVideoCodecAvc && codec != kVideoCodecHevc))
            return TagRole::Other;
        return data[1] == 0 ? TagRole::Configuration : (data[1] == 1 ? TagRole::CodedFrame : TagRole::Other);
    }
    if (type == static_cast<uint8_t>(FlvTagType::Audio) && (data[0] >> 4) == kSoundFormatAac)
        return data[1] == 0 ? TagRole::Configuration : TagRole::CodedFrame;
    return TagRole::Other;
}

size_t StreamOf(uint8_t type)
{
    return type == static_cast<uint8_t>(FlvTagType::Video) ? kVideoStream : kAudioStream;
}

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
    if (!TakeMissingConfigurations())
        return -1;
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
        if (ValidTagDataSize(Damaged(), candidate) == 0) {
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
uint32_t FlvAdvanceRepair::ValidTagDataSize(RandomAccessReader& reader, int64_t offset)
{
    uint8_t header[kTagHeaderSize];
    if (reader.Peek(offset, header, sizeof header) != sizeof header || !IsTagType(header[0]))
        return 0;
    const uint32_t dataSize = bytes::ReadBe24(header + 1);
    if (dataSize == 0)
        return 0;
    const int64_t trailerAt = offset + static_cast<int64_t>(kTagHeaderSize) + dataSize;
    if (trailerAt + static_cast<int64_t>(kTagTrailerSize) > reader.Size())
        return 0;
    uint8_t trailer[kTagTrailerSize];
    if (reader.Peek(trailerAt, trailer, sizeof trailer) != sizeof trailer)
        return 0;
    return bytes::ReadBe32(trailer) == dataSize + kTagHeaderSize ? dataSize : 0;
}

int64_t FlvAdvanceRepair::WalkTagRun(int64_t start)
{
    int64_t offset = start;
    while (offset < damagedSize_ && !IsStopped()) {
        const uint32_t dataSize = ValidTagDataSize(Damaged(), offset);
        if (dataSize == 0)
            break;
        uint8_t type = 0;
        Damaged().Peek(offset, &type, 1);
        NoteTag(offset, type, dataSize);
        offset += static_cast<int64_t>(kTagHeaderSize + dataSize + kTagTrailerSize);
        HoldWhilePaused();
    }
    if (offset > start)
        runs_.push_back({start, offset});
    // A stop before the first tag still moves the scan on, which then ends.
    return offset > start ? offset : start + 1;
}

// Tags are met in output order, so the first coded frame of a stream that
// comes before its configuration leaves that stream undecodable.
void FlvAdvanceRepair::NoteTag(int64_t offset, uint8_t type, uint32_t dataSize)
{
    if (type == static_cast<uint8_t>(FlvTagType::ScriptData))
        return;
    uint8_t data[2] = {};
    const size_t got = Damaged().Peek(offset + static_cast<int64_t>(kTagHeaderSize), data, std::min<uint32_t>(2, dataSize));
    StreamConfiguration& stream = streams_[StreamOf(type)];
    switch (RoleOf(type, data, got)) {
    case TagRole::Configuration:
        stream.configurationSeen = true;
        break;
    case TagRole::CodedFrame:
        if (!stream.configurationSeen && !stream.codedFrameSeen)
            stream.missing = true;
        stream.codedFrameSeen = true;
        break;
    case TagRole::Other:
        break;
    }
}

// A stream whose configuration was lost with a damaged head takes the
// sample's (same device, same settings); without one in either file nothing
// of that stream would decode, so the repair fails rather than pretend.
bool FlvAdvanceRepair::TakeMissingConfigurations()
{
    static constexpr const char* kStreamNames[] = {"video", "audio"};
    for (size_t stream = 0; stream < streams_.size(); ++stream) {
        if (!streams_[stream].missing)
            continue;
        auto tag = SampleConfigurationTag(stream);
        if (tag.empty()) {
            ZK_LOG(logger_, LOG_ERROR, "FlvAdvanceRepair found no codec configuration in either file for stream:",
                   kStreamNames[stream]);
            return false;
        }
        ZK_LOG(logger_, LOG_INFO, "FlvAdvanceRepair takes the sample's codec configuration for stream:",
               kStreamNames[stream]);
        configurationTags_.push_back(std::move(tag));
    }
    return true;
}

std::vector<uint8_t> FlvAdvanceRepair::SampleConfigurationTag(size_t stream)
{
    int64_t offset = kFileHeaderSize;
    for (int tags = 0; tags < kSampleTagLimit && offset < Sample().Size(); ++tags) {
        const uint32_t dataSize = ValidTagDataSize(Sample(), offset);
        if (dataSize == 0)
            return {};
        const size_t tagSize = kTagHeaderSize + dataSize + kTagTrailerSize;
        uint8_t head[kTagHeaderSize + 2] = {};
        const size_t got = Sample().Peek(offset, head, sizeof head);
        if (head[0] != static_cast<uint8_t>(FlvTagType::ScriptData) && StreamOf(head[0]) == stream &&
            RoleOf(head[0], head + kTagHeaderSize, got - std::min(got, kTagHeaderSize)) == TagRole::Configuration) {
            if (dataSize > kConfigurationSizeLimit)
                return {};
            std::vector<uint8_t> tag(tagSize);
            if (Sample().Peek(offset, tag.data(), tag.size()) != tag.size())
                return {};
            std::fill(tag.begin() + 4, tag.begin() + 8, uint8_t{0});  // timestamp 0, ahead of every frame
            return tag;
        }
        offset += static_cast<int64_t>(tagSize);
    }
    return {};
}

bool FlvAdvanceRepair::WriteRepairedVideo(RepairOutputFile& output)
{
    if (!output.Write(sampleHeader_.data(), sampleHeader_.size()))
        return false;
    for (const auto& tag : configurationTags_)
        if (!output.Write(tag.data(), tag.size()))
            return false;
    for (const auto& run : runs_)
        if (!CopyDamaged(output, run.start, run.end))
            return false;
    return true;
}

void FlvAdvanceRepair::ForgetRun()
{
    runs_.clear();
    streams_ = {};
    configurationTags_.clear();
    damagedSize_ = 0;
}
