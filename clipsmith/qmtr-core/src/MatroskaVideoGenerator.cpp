// Streaming Matroska writer: EBML header, a Segment of unknown size with Info
// and Tracks (one V_MS/VFW/FOURCC track whose CodecPrivate is the
// BITMAPINFOHEADER and codec data), then one Cluster per frame holding its
// time stamp and one SimpleBlock. No SeekHead, Cues or Duration: readers of a
// pipe need none of them.
#include "MatroskaVideoGenerator.h"

#include <algorithm>
#include <cmath>
#include <string_view>

#include "ByteHelpers.h"
#include "MatroskaElements.h"
#include "RandomAccessReader.h"
#include "RiffWriter.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Elements written here and read nowhere else in the library.
constexpr uint8_t kEbmlVersionId[] = {0x42, 0x86};
constexpr uint8_t kEbmlReadVersionId[] = {0x42, 0xF7};
constexpr uint8_t kEbmlMaxIdLengthId[] = {0x42, 0xF2};
constexpr uint8_t kEbmlMaxSizeLengthId[] = {0x42, 0xF3};
constexpr uint8_t kDocTypeId[] = {0x42, 0x82};
constexpr uint8_t kDocTypeVersionId[] = {0x42, 0x87};
constexpr uint8_t kDocTypeReadVersionId[] = {0x42, 0x85};
constexpr uint8_t kMuxingAppId[] = {0x4D, 0x80};
constexpr uint8_t kWritingAppId[] = {0x57, 0x41};
constexpr uint8_t kTrackEntryId[] = {0xAE};
constexpr uint8_t kTrackNumberId[] = {0xD7};
constexpr uint8_t kTrackUidId[] = {0x73, 0xC5};
constexpr uint8_t kTrackTypeId[] = {0x83};
constexpr uint8_t kFlagLacingId[] = {0x9C};
constexpr uint8_t kDefaultDurationId[] = {0x23, 0xE3, 0x83};
constexpr uint8_t kCodecIdId[] = {0x86};
constexpr uint8_t kCodecPrivateId[] = {0x63, 0xA2};
constexpr uint8_t kVideoId[] = {0xE0};
constexpr uint8_t kPixelWidthId[] = {0xB0};
constexpr uint8_t kPixelHeightId[] = {0xBA};

// The same value serves as TrackNumber and TrackUID, and FrameHead writes it as a one-byte vint in
// each SimpleBlock header, which kBlockHeaderBytes counts on.
constexpr uint64_t kTrackNumber = 1;
constexpr uint64_t kVideoTrackType = 1;
constexpr uint8_t kKeyFrameFlag = 0x80;
constexpr double kNanosecondsPerSecond = 1e9;
// SimpleBlock data in front of the frame: track number (a one-byte vint),
// time stamp relative to the Cluster, flags.
constexpr uint64_t kBlockHeaderBytes = 4;
// Cluster and SimpleBlock sizes take 8-byte fields whatever the frame's size.
constexpr int32_t kFrameSizeField = matroska::kLongestVint;
// The Timestamp element inside each Cluster: a one-byte ID pushed directly, a size field assumed
// to take one byte for the value 8, then the timestamp, always in eight bytes whatever its value.
constexpr uint64_t kClusterTimestampBytes = 1 + 1 + sizeof(uint64_t);

// BITMAPINFOHEADER's fixed size; biSize becomes this plus the codec data that follows it.
constexpr uint32_t kBitmapHeaderSize = 40;
constexpr uint16_t kBitmapPlanes = 1;
constexpr uint16_t kBitmapBitCount = 24;
// Codec data beyond 1,048,576 bytes is cut, so biSize (40 plus the data) stays well inside its
// 32-bit field.
constexpr size_t kMaxCodecData = size_t{1} << 20;

template <size_t N>
void AppendId(Bytes& out, const uint8_t (&id)[N])
{
    out.insert(out.end(), id, id + N);
}

template <size_t N>
void AppendId(Bytes& out, const std::array<uint8_t, N>& id)
{
    out.insert(out.end(), id.begin(), id.end());
}

// A length of 0 picks the field width from SizeFieldLength; a positive length forces that width,
// as Cluster and SimpleBlock sizes need so that FrameHead can count their bytes in advance.
void AppendSize(Bytes& out, uint64_t size, int32_t length = 0)
{
    uint8_t field[matroska::kLongestVint];
    const int32_t written =
        matroska::WriteSizeField(size, length > 0 ? length : matroska::SizeFieldLength(size, 1), field);
    out.insert(out.end(), field, field + written);
}

// Each master element is first built whole in its own vector, so its size is known when its header
// is written and nothing is patched afterwards.
template <typename Id>
void AppendElement(Bytes& out, const Id& id, const Bytes& data)
{
    AppendId(out, id);
    AppendSize(out, data.size());
    out.insert(out.end(), data.begin(), data.end());
}

// An unsigned element value in as few big-endian bytes as hold it.
Bytes Unsigned(uint64_t value)
{
    // For 0x1234 the loop stops at length 2: eight big-endian bytes are written and the first six
    // erased, leaving 12 34. Zero keeps one 00 byte.
    size_t length = 1;
    while (length < sizeof value && (value >> (8 * length)) != 0)
        ++length;
    Bytes data(sizeof value);
    bytes::WriteBe64(data.data(), value);
    data.erase(data.begin(), data.end() - static_cast<std::ptrdiff_t>(length));
    return data;
}

Bytes Text(std::string_view text)
{
    return Bytes(text.begin(), text.end());
}

// Codes shorter than four characters are padded with spaces; longer ones are cut to four.
uint32_t FourCharacters(const std::string& text)
{
    char code[5] = "    ";
    std::copy_n(text.begin(), std::min<size_t>(text.size(), 4), code);
    return bytes::FourCcLe(code);
}

// The BITMAPINFOHEADER of a VfW video stream, its codec data behind it.
Bytes BitmapInfo(const wmv::AsfVideoInfo& info)
{
    // The fields follow BITMAPINFOHEADER's order: biSize, width, height, planes, bit count,
    // compression, image size; the last 16 bytes keep the zeros from construction.
    const size_t codecLength = std::min(info.codecData.size(), kMaxCodecData);
    const uint32_t code = FourCharacters(info.compression);
    Bytes out(kBitmapHeaderSize, 0);  // resolution and palette: none
    uint8_t* at = bytes::WriteLe32(out.data(), kBitmapHeaderSize + static_cast<uint32_t>(codecLength));
    at = bytes::WriteLe32(at, info.width);
    at = bytes::WriteLe32(at, info.height);
    at = bytes::WriteLe16(at, kBitmapPlanes);
    at = bytes::WriteLe16(at, kBitmapBitCount);
    at = bytes::WriteLe32(at, code);
    // Image size is computed in 64 bits, then cut to 32: 24 bits at 640 by 480 gives 921,600.
    bytes::WriteLe32(at, static_cast<uint32_t>(uint64_t{info.bitCount} * info.height * info.width / 8));
    out.insert(out.end(), info.codecData.begin(), info.codecData.begin() + static_cast<std::ptrdiff_t>(codecLength));
    return out;
}

// DefaultDuration divides by the frame rate, which Begin has already checked to be positive and
// finite: 25 fps gives 40,000,000 ns.
Bytes Headers(const wmv::AsfVideoInfo& info)
{
    Bytes ebml;
    AppendElement(ebml, kEbmlVersionId, Unsigned(1));
    AppendElement(ebml, kEbmlReadVersionId, Unsigned(1));
    AppendElement(ebml, kEbmlMaxIdLengthId, Unsigned(4));
    AppendElement(ebml, kEbmlMaxSizeLengthId, Unsigned(matroska::kLongestVint));
    AppendElement(ebml, kDocTypeId, Text("matroska"));
    AppendElement(ebml, kDocTypeVersionId, Unsigned(2));  // SimpleBlock
    AppendElement(ebml, kDocTypeReadVersionId, Unsigned(2));

    Bytes segmentInfo;
    AppendElement(segmentInfo, matroska::kTimestampScaleId, Unsigned(matroska::kDefaultTimestampScale));
    AppendElement(segmentInfo, kMuxingAppId, Text("lib_clipsmith"));
    AppendElement(segmentInfo, kWritingAppId, Text("lib_clipsmith"));

    Bytes video;
    AppendElement(video, kPixelWidthId, Unsigned(info.width));
    AppendElement(video, kPixelHeightId, Unsigned(info.height));
    Bytes track;
    AppendElement(track, kTrackNumberId, Unsigned(kTrackNumber));
    AppendElement(track, kTrackUidId, Unsigned(kTrackNumber));
    AppendElement(track, kTrackTypeId, Unsigned(kVideoTrackType));
    AppendElement(track, kFlagLacingId, Unsigned(0));
    AppendElement(track, kDefaultDurationId, Unsigned(std::llround(kNanosecondsPerSecond / info.frameRate)));
    AppendElement(track, kCodecIdId, Text("V_MS/VFW/FOURCC"));
    AppendElement(track, kCodecPrivateId, BitmapInfo(info));
    AppendElement(track, kVideoId, video);
    Bytes tracks;
    AppendElement(tracks, kTrackEntryId, track);

    Bytes out;
    // Only the Segment gets an unknown size, in a field of the longest width; the Clusters that
    // AddFrame writes follow the Tracks directly, inside it.
    AppendElement(out, matroska::kEbmlId, ebml);
    AppendId(out, matroska::kSegmentId);
    AppendSize(out, matroska::UnknownSizeValue(matroska::kLongestVint), matroska::kLongestVint);
    AppendElement(out, matroska::kInfoId, segmentInfo);
    AppendElement(out, matroska::kTracksId, tracks);
    return out;
}

// A Cluster of one frame of frameBytes at timestamp (in ticks), up to the frame's own bytes.
Bytes FrameHead(uint64_t timestamp, uint64_t frameBytes, bool keyFrame)
{
    // A frame of 1,000 bytes gives blockSize 1,004 and clusterSize 10 + 1 + 8 + 1,004 = 1,023.
    // These sizes must equal exactly the bytes that AddFrame writes after this head.
    const uint64_t blockSize = kBlockHeaderBytes + frameBytes;
    const uint64_t clusterSize =
        kClusterTimestampBytes + 1 + static_cast<uint64_t>(kFrameSizeField) + blockSize;
    Bytes out;
    AppendId(out, matroska::kClusterId);
    AppendSize(out, clusterSize, kFrameSizeField);
    out.push_back(matroska::kTimestampId);
    AppendSize(out, sizeof(uint64_t));
    out.resize(out.size() + sizeof(uint64_t));
    bytes::WriteBe64(out.data() + out.size() - sizeof(uint64_t), timestamp);
    out.push_back(matroska::kSimpleBlockId);
    AppendSize(out, blockSize, kFrameSizeField);
    AppendSize(out, kTrackNumber);
    out.push_back(0);  // relative time stamp: the Cluster's own
    out.push_back(0);
    out.push_back(keyFrame ? kKeyFrameFlag : 0);
    return out;
}

}  // namespace

// input is held by reference and must stay open until Finish.
MatroskaVideoGenerator::MatroskaVideoGenerator(RandomAccessReader& input, std::string outputPath,
                                               wmv::AsfVideoInfo info)
    : input_(input), outputPath_(std::move(outputPath)), info_(std::move(info))
{
}

MatroskaVideoGenerator::~MatroskaVideoGenerator() = default;

// The negated comparison also turns away a NaN rate. good_ becomes true only here, and AddFrame
// and Finish both check it first.
bool MatroskaVideoGenerator::Begin(const std::vector<platform::FileIdentity>& inputs)
{
    // Frames are placed in time by the rate; without one there is no timeline.
    if (!(info_.frameRate > 0.0) || !std::isfinite(info_.frameRate) || !input_.IsOpen())
        return false;
    std::string refusal;
    if (!out_.Create(outputPath_, inputs, OutputAccess::Ordinary, refusal))
        return false;
    // The writer wraps out_, so it can be made only after out_ was created.
    writer_ = std::make_unique<RiffWriter>(out_);
    const Bytes headers = Headers(info_);
    good_ = writer_->Bytes(headers.data(), headers.size()).Good();
    return good_;
}

bool MatroskaVideoGenerator::AddFrame(const wmv::AsfPayload* payloads, size_t count,
                                      const std::function<bool()>& stopRequested, const LoadedBytes& loaded)
{
    // An empty frame adds nothing and leaves frames_, and so every later timestamp, unchanged.
    if (!good_ || count == 0)
        return good_;
    // The loop below copies the same per-payload lengths, bounded by the input's size, so the
    // sizes written in the head match the bytes that follow it.
    const auto inputSize = static_cast<uint64_t>(input_.Size());
    uint64_t frameBytes = 0;
    for (size_t i = 0; i < count; ++i)
        frameBytes += wmv::BytesInFile(payloads[i], inputSize);
    // Timestamps follow from the frame count rather than from ASF times: at a scale of 1,000,000
    // ns, frame 3 at 25 fps gets 3 × 1,000 / 25 = 120 ticks.
    const auto timestamp =
        static_cast<uint64_t>(std::llround(frames_ * (kNanosecondsPerSecond / matroska::kDefaultTimestampScale) /
                                           info_.frameRate));
    // Only the first payload's key-frame bit decides the flag.
    const Bytes head = FrameHead(timestamp, frameBytes, payloads[0].keyFrame);
    good_ = writer_->Bytes(head.data(), head.size()).Good();
    for (size_t i = 0; i < count && good_; ++i) {
        const auto start = static_cast<int64_t>(payloads[i].offset);
        const auto length = static_cast<int64_t>(wmv::BytesInFile(payloads[i], inputSize));
        // Bytes the caller holds are written from memory, and stopRequested is asked after each
        // such write. Otherwise the range [start, start + length) is copied from the input.
        const uint8_t* held = loaded ? loaded(payloads[i]) : nullptr;
        if (held != nullptr)
            good_ = writer_->Bytes(held, static_cast<size_t>(length)).Good() && !(stopRequested && stopRequested());
        else
            good_ = writer_->Copy(input_, start, start + length, stopRequested);
    }
    // Frames() counts only frames written whole.
    if (good_)
        ++frames_;
    return good_;
}

int64_t MatroskaVideoGenerator::SettledBytes() const
{
    // 0 until Begin has made the writer.
    return writer_ ? writer_->Position() : 0;
}

int32_t MatroskaVideoGenerator::Finish()
{
    // If good_ is already false, for instance after a failed Begin, the short-circuit keeps a null
    // writer_ from being used. On any failure the output is discarded, so no partial file stays.
    good_ = good_ && writer_->Flush() && out_.Finish();
    if (!good_)
        out_.Discard();
    return good_ ? 0 : -1;
}
