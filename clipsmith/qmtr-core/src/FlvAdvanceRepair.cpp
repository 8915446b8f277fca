// FLV repair: find runs of valid tags in the damaged file and write them, in
// file order, behind the first 13 bytes of the sample. Tags travel unchanged.
#include "FlvAdvanceRepair.h"

#include <algorithm>
#include <bit>
#include <optional>
#include <string_view>
#include <utility>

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
// How many confirmed bytes a walk gathers before it hands them to the writing thread.
constexpr int64_t kHandOverBytes = 4 << 20;
// The FLV header's flags of the streams the file holds.
constexpr size_t kHeaderFlagsAt = 4;
constexpr uint8_t kHeaderHasVideo = 0x01;
constexpr uint8_t kHeaderHasAudio = 0x04;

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

// Whether the codec of a tag whose first data byte is first takes a decoder
// configuration record (RoleOf tells such tags apart).
bool NeedsConfiguration(uint8_t type, uint8_t first)
{
    if (type == static_cast<uint8_t>(FlvTagType::Video)) {
        const uint8_t codec = first & 0x0F;
        return (first & kVideoExHeaderBit) != 0 || (first >> 4) == kVideoCommandFrame || codec == kVideoCodecAvc ||
               codec == kVideoCodecHevc;
    }
    return (first >> 4) == kSoundFormatAac;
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

// FLV timestamp: 24 bits, then 8 more bits that come above them.
int64_t TagTimestamp(const uint8_t* header)
{
    return static_cast<int64_t>(bytes::ReadBe24(header + 4) | uint32_t{header[7]} << 24);
}

// AMF0 value markers of a script tag (the onMetaData name, then an ECMA
// array or object of named values).
enum class Amf0 : uint8_t {
    Number = 0x00,
    Boolean = 0x01,
    String = 0x02,
    Object = 0x03,
    Null = 0x05,
    Undefined = 0x06,
    EcmaArray = 0x08,
    ObjectEnd = 0x09,
    StrictArray = 0x0A,
    Date = 0x0B,
    LongString = 0x0C,
};
constexpr size_t kAmf0NumberSize = 8;
constexpr int kAmf0DepthLimit = 16;
// The most of a script tag that is read to find its numbers.
constexpr uint32_t kMetadataReadLimit = 1 << 20;
constexpr std::string_view kOnMetaData = "onMetaData";
// The onMetaData numbers that describe the whole file.
constexpr std::string_view kDurationKey = "duration";
constexpr std::string_view kFileSizeKey = "filesize";

// The filler that puts the first copied run at its damaged-file place within
// a page: an onMetaData tag whose one property is a strict array of undefined
// values, which readers pass over. It goes in front of every coded frame:
// libavformat takes a script tag met after one for a subtitle stream.
constexpr std::string_view kPaddingKey = "padding";
constexpr size_t kPaddingTagMinimum = kTagHeaderSize + 3 + kOnMetaData.size()  // name
                                      + 1 + 4 + 2 + kPaddingKey.size()           // array of one property
                                      + 1 + 4                                    // strict array, count
                                      + 3                                        // end of the array
                                      + kTagTrailerSize;

// A padding tag of exactly size bytes (at least kPaddingTagMinimum), at timestamp 0.
std::vector<uint8_t> PaddingTag(size_t size)
{
    const size_t dataSize = size - kTagHeaderSize - kTagTrailerSize;
    const size_t undefinedCount = size - kPaddingTagMinimum;
    std::vector<uint8_t> tag(size, static_cast<uint8_t>(Amf0::Undefined));
    uint8_t* at = tag.data();
    *at++ = static_cast<uint8_t>(FlvTagType::ScriptData);
    at = bytes::WriteBe24(at, static_cast<uint32_t>(dataSize));
    at = std::fill_n(at, 7, uint8_t{0});  // timestamp, its upper byte, stream id
    *at++ = static_cast<uint8_t>(Amf0::String);
    at = bytes::WriteBe16(at, static_cast<uint16_t>(kOnMetaData.size()));
    at = std::copy(kOnMetaData.begin(), kOnMetaData.end(), at);
    *at++ = static_cast<uint8_t>(Amf0::EcmaArray);
    at = bytes::WriteBe32(at, 1);
    at = bytes::WriteBe16(at, static_cast<uint16_t>(kPaddingKey.size()));
    at = std::copy(kPaddingKey.begin(), kPaddingKey.end(), at);
    *at++ = static_cast<uint8_t>(Amf0::StrictArray);
    at = bytes::WriteBe32(at, static_cast<uint32_t>(undefinedCount));
    at += undefinedCount;
    at = bytes::WriteBe16(at, 0);
    *at++ = static_cast<uint8_t>(Amf0::ObjectEnd);
    bytes::WriteBe32(at, static_cast<uint32_t>(kTagHeaderSize + dataSize));
    return tag;
}

// Where the top-level numbers of an onMetaData tag's data lie; every length
// is checked against the bytes, and a value of an unknown kind ends the walk.
class Amf0MetadataReader {
public:
    Amf0MetadataReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}

    // Offsets (in data) of the 8 bytes of each top-level number, by name.
    std::vector<std::pair<std::string, size_t>> TopLevelNumbers()
    {
        std::string name;
        if (!ReadMarker(Amf0::String) || !ReadShortString(name) || name != kOnMetaData)
            return {};
        uint8_t marker = 0;
        if (!ReadByte(marker))
            return {};
        if (marker == static_cast<uint8_t>(Amf0::EcmaArray) && !Skip(4))
            return {};
        if (marker != static_cast<uint8_t>(Amf0::EcmaArray) && marker != static_cast<uint8_t>(Amf0::Object))
            return {};
        std::vector<std::pair<std::string, size_t>> numbers;
        while (true) {
            std::string key;
            if (!ReadShortString(key))
                break;
            if (key.empty()) {
                break;  // the end marker follows
            }
            if (at_ < size_ && data_[at_] == static_cast<uint8_t>(Amf0::Number))
                numbers.emplace_back(key, at_ + 1);
            if (!SkipValue(0))
                break;
        }
        return numbers;
    }

private:
    bool ReadByte(uint8_t& byte)
    {
        if (at_ >= size_)
            return false;
        byte = data_[at_++];
        return true;
    }
    bool ReadMarker(Amf0 expected)
    {
        uint8_t marker = 0;
        return ReadByte(marker) && marker == static_cast<uint8_t>(expected);
    }
    bool Skip(size_t count)
    {
        if (count > size_ - at_)
            return false;
        at_ += count;
        return true;
    }
    bool ReadShortString(std::string& text)
    {
        if (size_ - at_ < 2)
            return false;
        const uint16_t length = bytes::ReadBe16(data_ + at_);
        at_ += 2;
        if (length > size_ - at_)
            return false;
        text.assign(reinterpret_cast<const char*>(data_ + at_), length);
        at_ += length;
        return true;
    }
    bool SkipProperties(int depth)
    {
        std::string key;
        while (ReadShortString(key)) {
            if (key.empty())
                return ReadMarker(Amf0::ObjectEnd);
            if (!SkipValue(depth + 1))
                return false;
        }
        return false;
    }
    bool SkipValue(int depth)
    {
        uint8_t marker = 0;
        if (depth > kAmf0DepthLimit || !ReadByte(marker))
            return false;
        switch (static_cast<Amf0>(marker)) {
        case Amf0::Number: return Skip(kAmf0NumberSize);
        case Amf0::Boolean: return Skip(1);
        case Amf0::String: {
            std::string ignored;
            return ReadShortString(ignored);
        }
        case Amf0::LongString: {
            if (size_ - at_ < 4)
                return false;
            const uint32_t length = bytes::ReadBe32(data_ + at_);
            return Skip(4) && Skip(length);
        }
        case Amf0::Null:
        case Amf0::Undefined: return true;
        case Amf0::Date: return Skip(kAmf0NumberSize + 2);
        case Amf0::Object: return SkipProperties(depth);
        case Amf0::EcmaArray: return Skip(4) && SkipProperties(depth);
        case Amf0::StrictArray: {
            if (size_ - at_ < 4)
                return false;
            const uint32_t count = bytes::ReadBe32(data_ + at_);
            at_ += 4;
            for (uint32_t i = 0; i < count; ++i)
                if (!SkipValue(depth + 1))
                    return false;
            return true;
        }
        case Amf0::ObjectEnd: return false;
        }
        return false;
    }

    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
};

}  // namespace

void FlvAdvanceRepair::ForgetRun()
{
    runs_.clear();
    streams_ = {};
    times_ = {};
    configurationTags_.clear();
    configurationBytes_ = 0;
    metadataTag_ = -1;
    metadataPatches_.clear();
    damagedSize_ = 0;
    headTaken_ = false;
    headHolds_ = false;
    runsHanded_ = 0;
    handedEnd_ = 0;
    paddingPlanned_ = false;
    paddingBytes_ = 0;
}

int32_t FlvAdvanceRepair::RunRepair()
{
    if (!ReadSampleHeader())
        return -1;
    damagedSize_ = Damaged().Size();
    ReportProgress(20);
    // The damaged file's own header is never trusted; the sample's takes its place.
    ZK_LOG(logger_, LOG_INFO, "Flv Header is damaged, will try repairing.", -1);

    // Tags go to the output while the scan looks for more.
    StartEarlyOutput();
    StartFfmpegLoad();
    ScanForTagRuns();
    if (IsStopped())
        return -1;
    if (runs_.empty()) {
        ZK_LOG(logger_, LOG_ERROR, "FlvAdvanceRepair found no valid tag in:", DamagedPathUtf8());
        return -1;
    }
    if (!TakeHead())
        return -1;
    HandOver(-1, -1);
    PlanPadding(runs_.front().start, runs_.front().end - runs_.front().start);
    int64_t kept = 0;
    for (const auto& run : runs_)
        kept += run.end - run.start;
    ZK_LOG(logger_, LOG_INFO, "FlvAdvanceRepair tag runs and bytes kept:",
           std::to_string(runs_.size()) + " runs, " + std::to_string(kept) + " of " + std::to_string(damagedSize_));
    PlanMetadataPatches(kept);
    if (EarlyOutput* early = Early(); early != nullptr) {
        if (!early->Drain() || !WriteMetadataPatches(early->File()))
            DropEarlyOutput();
    }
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
        if (!ValidTagAt(Damaged(), candidate, Reading::Hop)) {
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
std::optional<FlvAdvanceRepair::TagHead> FlvAdvanceRepair::ValidTagAt(RandomAccessReader& reader, int64_t offset,
                                                                      Reading reading)
{
    const auto read = [&reader, reading](int64_t at, size_t count, size_t& got) {
        return reading == Reading::Ahead ? reader.Ahead(at, count, got) : reader.Bytes(at, count, got);
    };
    TagHead head;
    size_t got = 0;
    const uint8_t* bytes = read(offset, head.bytes.size(), got);
    if (bytes == nullptr || got < kTagHeaderSize || !IsTagType(bytes[0]))
        return std::nullopt;
    std::copy_n(bytes, got, head.bytes.begin());
    head.dataSize = bytes::ReadBe24(bytes + 1);
    head.dataBytesRead = std::min<size_t>(got - kTagHeaderSize, head.dataSize);
    if (head.dataSize == 0)
        return std::nullopt;
    const int64_t trailerAt = offset + static_cast<int64_t>(kTagHeaderSize) + head.dataSize;
    if (trailerAt + static_cast<int64_t>(kTagTrailerSize) > reader.Size())
        return std::nullopt;
    const uint8_t* trailer = read(trailerAt, kTagTrailerSize, got);
    if (trailer == nullptr || got != kTagTrailerSize || bytes::ReadBe32(trailer) != head.dataSize + kTagHeaderSize)
        return std::nullopt;
    return head;
}

int64_t FlvAdvanceRepair::WalkTagRun(int64_t start)
{
    int64_t offset = start;
    while (offset < damagedSize_ && !IsStopped()) {
        // A tag that the end of the file cuts is left out: its frame is torn.
        const auto tag = ValidTagAt(Damaged(), offset, Reading::Ahead);
        if (!tag)
            break;
        NoteTag(offset, *tag);
        offset += static_cast<int64_t>(kTagHeaderSize + tag->dataSize + kTagTrailerSize);
        if (offset - std::max(start, handedEnd_) >= kHandOverBytes)
            HandOver(start, offset);
        if (HoldWhilePaused())
            break;
    }
    if (offset > start)
        runs_.push_back({start, offset});
    HandOver(-1, -1);
    // A stop before the first tag still moves the scan on, which then ends.
    return offset > start ? offset : start + 1;
}

// Tags are met in output order, so the first coded frame of a stream that
// comes before its configuration leaves that stream undecodable.
void FlvAdvanceRepair::NoteTag(int64_t offset, const TagHead& head)
{
    const uint8_t type = head.bytes[0];
    if (type == static_cast<uint8_t>(FlvTagType::ScriptData)) {
        if (metadataTag_ < 0)
            metadataTag_ = offset;
        return;
    }
    StreamTimes& times = times_[StreamOf(type)];
    times.previous = times.last;
    times.last = TagTimestamp(head.bytes.data());
    StreamConfiguration& stream = streams_[StreamOf(type)];
    const uint8_t* data = head.bytes.data() + kTagHeaderSize;
    if (head.dataBytesRead > 0 && !NeedsConfiguration(type, data[0]))
        stream.plain = true;
    switch (RoleOf(type, data, head.dataBytesRead)) {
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
        configurationBytes_ += static_cast<int64_t>(tag.size());
        configurationTags_.push_back(std::move(tag));
    }
    return true;
}

bool FlvAdvanceRepair::HeadSettled() const
{
    const uint8_t flags = sampleHeader_[kHeaderFlagsAt];
    return ((flags & kHeaderHasVideo) == 0 || streams_[kVideoStream].Settled()) &&
           ((flags & kHeaderHasAudio) == 0 || streams_[kAudioStream].Settled());
}

bool FlvAdvanceRepair::TakeHead()
{
    if (headTaken_)
        return headHolds_;
    headTaken_ = true;
    headHolds_ = TakeMissingConfigurations();
    if (EarlyOutput* early = Early(); early != nullptr) {
        if (!headHolds_) {
            DropEarlyOutput();
        } else {
            early->Write({sampleHeader_.begin(), sampleHeader_.end()});
            for (const auto& tag : configurationTags_)
                early->Write(tag);
        }
    }
    return headHolds_;
}

void FlvAdvanceRepair::HandOver(int64_t runStart, int64_t confirmedEnd)
{
    if (Early() == nullptr || (!headTaken_ && !HeadSettled()))
        return;
    TakeHead();
    EarlyOutput* early = Early();  // given up when the head cannot hold
    if (early == nullptr)
        return;
    // The first stretch handed over settles the filler in front of it.
    const auto copy = [this, early](int64_t start, int64_t end) {
        if (!paddingPlanned_) {
            PlanPadding(start, end - start);
            if (paddingBytes_ > 0)
                early->Write(PaddingTag(static_cast<size_t>(paddingBytes_)));
        }
        early->Copy(std::max(start, handedEnd_), end);
        handedEnd_ = std::max(handedEnd_, end);
    };
    for (; runsHanded_ < runs_.size(); ++runsHanded_)
        copy(runs_[runsHanded_].start, runs_[runsHanded_].end);
    if (runStart >= 0 && confirmedEnd > handedEnd_)
        copy(runStart, confirmedEnd);
}

void FlvAdvanceRepair::PlanPadding(int64_t runStart, int64_t knownLength)
{
    if (paddingPlanned_)
        return;
    paddingPlanned_ = true;
    const int64_t outputAt = static_cast<int64_t>(kFileHeaderSize) + configurationBytes_;
    if ((runStart - outputAt) % bytes::kCopyPageBytes == 0)
        return;
    const int64_t fill =
        bytes::PageCongruentFill(outputAt, runStart, static_cast<int64_t>(kPaddingTagMinimum));
    if (bytes::FillPays(fill, knownLength))
        paddingBytes_ = fill;
}

std::vector<uint8_t> FlvAdvanceRepair::SampleConfigurationTag(size_t stream)
{
    int64_t offset = kFileHeaderSize;
    for (int tags = 0; tags < kSampleTagLimit && offset < Sample().Size(); ++tags) {
        const auto head = ValidTagAt(Sample(), offset, Reading::Ahead);
        if (!head)
            return {};
        const size_t tagSize = kTagHeaderSize + head->dataSize + kTagTrailerSize;
        const uint8_t type = head->bytes[0];
        if (type != static_cast<uint8_t>(FlvTagType::ScriptData) && StreamOf(type) == stream &&
            RoleOf(type, head->bytes.data() + kTagHeaderSize, head->dataBytesRead) == TagRole::Configuration) {
            if (head->dataSize > kConfigurationSizeLimit)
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

// A file cut short (or with stretches lost) keeps the onMetaData tag that
// described the whole recording; players trust its duration and size, so
// they are restated for what the output holds.
void FlvAdvanceRepair::PlanMetadataPatches(int64_t keptBytes)
{
    if (metadataTag_ < 0 || keptBytes == damagedSize_ - static_cast<int64_t>(kFileHeaderSize))
        return;  // no metadata kept, or nothing lost
    const auto tag = ValidTagAt(Damaged(), metadataTag_, Reading::Hop);
    if (!tag || tag->dataSize > kMetadataReadLimit)
        return;
    std::vector<uint8_t> data(tag->dataSize);
    const int64_t dataStart = metadataTag_ + static_cast<int64_t>(kTagHeaderSize);
    if (Damaged().Peek(dataStart, data.data(), data.size()) != data.size())
        return;

    // A stream ends one frame interval behind its last timestamp.
    int64_t endMs = 0;
    for (const auto& times : times_)
        if (times.last >= 0)
            endMs = std::max(endMs, times.last + (times.previous >= 0 ? std::max<int64_t>(0, times.last - times.previous)
                                                                       : 0));
    const auto outputSize = static_cast<int64_t>(kFileHeaderSize) + configurationBytes_ + paddingBytes_ + keptBytes;
    for (const auto& [key, at] : Amf0MetadataReader(data.data(), data.size()).TopLevelNumbers()) {
        if (key == kDurationKey)
            metadataPatches_.push_back({dataStart + static_cast<int64_t>(at), static_cast<double>(endMs) / 1000.0});
        else if (key == kFileSizeKey)
            metadataPatches_.push_back({dataStart + static_cast<int64_t>(at), static_cast<double>(outputSize)});
    }
    if (!metadataPatches_.empty())
        ZK_LOG(logger_, LOG_INFO, "FlvAdvanceRepair restates the metadata duration (ms) of what was kept:", endMs);
}

int64_t FlvAdvanceRepair::OutputOffsetOf(int64_t damagedOffset) const
{
    int64_t at = static_cast<int64_t>(kFileHeaderSize) + configurationBytes_ + paddingBytes_;
    for (const auto& run : runs_) {
        if (damagedOffset >= run.start && damagedOffset < run.end)
            return at + (damagedOffset - run.start);
        at += run.end - run.start;
    }
    return -1;
}

bool FlvAdvanceRepair::WriteRepairedVideo(RepairOutputFile& output)
{
    if (!output.Write(sampleHeader_.data(), sampleHeader_.size()))
        return false;
    for (const auto& tag : configurationTags_)
        if (!output.Write(tag.data(), tag.size()))
            return false;
    if (paddingBytes_ > 0) {
        const auto padding = PaddingTag(static_cast<size_t>(paddingBytes_));
        if (!output.Write(padding.data(), padding.size()))
            return false;
    }
    for (const auto& run : runs_)
        if (!CopyDamaged(output, run.start, run.end))
            return false;
    return WriteMetadataPatches(output);
}

bool FlvAdvanceRepair::WriteMetadataPatches(RepairOutputFile& output) const
{
    for (const auto& patch : metadataPatches_) {
        uint8_t number[kAmf0NumberSize];
        bytes::WriteBe64(number, std::bit_cast<uint64_t>(patch.value));
        const int64_t at = OutputOffsetOf(patch.damagedOffset);
        if (at < 0 || !output.WriteAt(at, number, sizeof number))
            return false;
    }
    return true;
}
