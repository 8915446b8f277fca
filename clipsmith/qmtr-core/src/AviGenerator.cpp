// AVI (RIFF 'AVI ') writer: hdrl with avih, one strl (strh 'vids', strf
// BITMAPINFOHEADER and codec data), JUNK up to the movi list, then one '00dc'
// chunk per frame behind an empty '00dc' chunk (the rate is doubled to match).
// Sizes are known before the first byte is written: nothing is patched.
#include "AviGenerator.h"

#include <algorithm>
#include <limits>

#include "RandomAccessReader.h"
#include "RepairOutputFile.h"
#include "RiffHeaderBytes.h"

namespace {

constexpr uint32_t kMicrosecondsPerFrame = 16666;
constexpr uint32_t kMaxBytesPerSecond = 39250;
constexpr uint32_t kAviFlags = 0x910;  // AVIF_HASINDEX | AVIF_ISINTERLEAVED | AVIF_TRUSTCKTYPE
constexpr uint32_t kSuggestedFileBuffer = 0x100000;
constexpr uint32_t kSuggestedStreamBuffer = 16184;
constexpr uint32_t kRateScale = 1000;
constexpr uint32_t kBitmapHeaderSize = 40;
constexpr uint32_t kFrameChunkHeaders = 16;  // an empty '00dc' chunk and the frame's own chunk header

std::string FourCharacters(const std::string& text)
{
    std::string code = text.substr(0, 4);
    code.resize(4, ' ');
    return code;
}

// Every frame takes two chunks (an empty one, then its data), so the stream
// runs at twice the frame rate whatever the codec.
uint32_t StreamRate(const wmv::AsfVideoInfo& info)
{
    const double scaled = info.frameRate * kRateScale;
    if (!(scaled > 0.0) || scaled >= std::numeric_limits<uint32_t>::max() / 2.0)
        return 0;
    return static_cast<uint32_t>(scaled) * 2;
}

}  // namespace

AviGenerator::AviGenerator(std::string inputPath, std::string outputPath, std::vector<wmv::AsfPayload> payloads,
                           wmv::AsfVideoInfo info)
    : inputPath_(std::move(inputPath)),
      outputPath_(std::move(outputPath)),
      payloads_(std::move(payloads)),
      info_(std::move(info))
{
}

std::vector<AviGenerator::Frame> AviGenerator::CollectFrames(uint64_t inputSize) const
{
    std::vector<Frame> frames;
    for (size_t i = 0; i < payloads_.size(); ++i) {
        const auto& payload = payloads_[i];
        const uint64_t length = wmv::BytesInFile(payload, inputSize);
        if (i == 0 || payload.mediaObjectNumber != payloads_[i - 1].mediaObjectNumber)
            frames.push_back({i, i, 0});
        frames.back().last = i + 1;
        frames.back().size += length;
    }
    return frames;
}

int32_t AviGenerator::Generate()
{
    RandomAccessReader input;
    RepairOutputFile out;
    std::string refusal;
    if (!input.Open(inputPath_) || !out.Create(outputPath_, {input.Identity()}, OutputAccess::Ordinary, refusal))
        return -1;

    const std::vector<Frame> frames = CollectFrames(static_cast<uint64_t>(input.Size()));
    frameCount_ = static_cast<uint32_t>(frames.size());
    const auto codecLength = static_cast<uint32_t>(std::min<size_t>(info_.codecData.size(), 1 << 20));
    const uint32_t codecPad = codecLength & 1;  // RIFF chunks end on an even offset
    const uint32_t afterCodec = 212 + codecLength + codecPad;
    // JUNK fills the room up to the movi list when the codec data leaves room
    // for its header; longer codec data moves the movi list back.
    const bool junk = afterCodec + 8 <= kMoviListOffset;
    const uint32_t moviList = junk ? kMoviListOffset : afterCodec;
    uint64_t fileLength = uint64_t{moviList} + 12;
    for (const auto& frame : frames)
        fileLength += kFrameChunkHeaders + frame.size;
    if (fileLength > std::numeric_limits<uint32_t>::max())
        return -1;  // beyond what 32-bit RIFF sizes can describe

    const std::string code = FourCharacters(info_.compression);
    RiffHeaderBytes header;
    header.Tag("RIFF").Le32(static_cast<uint32_t>(fileLength - 8)).Tag("AVI ");
    header.Tag("LIST").Le32(192 + codecLength + codecPad).Tag("hdrl");
    header.Tag("avih").Le32(56);
    header.Le32(kMicrosecondsPerFrame).Le32(kMaxBytesPerSecond).Le32(0).Le32(kAviFlags);
    header.Le32(frameCount_).Le32(0).Le32(payloads_.empty() ? 0 : 1).Le32(kSuggestedFileBuffer);
    header.Le32(info_.width).Le32(info_.height).Zeros(16);
    header.Tag("LIST").Le32(116 + codecLength + codecPad).Tag("strl");
    header.Tag("strh").Le32(56).Tag("vids").Text(code);
    header.Le32(0).Le16(0).Le16(0).Le32(0);  // flags, priority, language, initial frames
    header.Le32(kRateScale).Le32(StreamRate(info_)).Le32(0).Le32(frameCount_);
    header.Le32(kSuggestedStreamBuffer).Le32(0xFFFFFFFF).Le32(0);  // quality: default; sample size
    header.Le16(0).Le16(0).Le16(info_.width).Le16(info_.height);
    header.Tag("strf").Le32(kBitmapHeaderSize + codecLength);
    header.Le32(kBitmapHeaderSize).Le32(info_.width).Le32(info_.height).Le16(1).Le16(24).Text(code);
    header.Le32(static_cast<uint32_t>(uint64_t{info_.bitCount} * info_.height * info_.width / 8)).Zeros(16);
    header.Bytes(info_.codecData.data(), codecLength).Zeros(codecPad);
    if (junk)
        header.Tag("JUNK").Le32(moviList - afterCodec - 8).Zeros(moviList - afterCodec - 8);
    header.Tag("LIST").Le32(static_cast<uint32_t>(fileLength - moviList - 8)).Tag("movi");
    if (!out.Write(header.bytes.data(), header.bytes.size()))
        return -1;

    const auto never = [] { return false; };
    for (const auto& frame : frames) {
        RiffHeaderBytes chunks;
        chunks.Tag("00dc").Le32(0).Tag("00dc").Le32(static_cast<uint32_t>(frame.size));
        if (!out.Write(chunks.bytes.data(), chunks.bytes.size()))
            return -1;
        for (size_t i = frame.first; i < frame.last; ++i) {
            const auto& payload = payloads_[i];
            const uint64_t length = wmv::BytesInFile(payload, static_cast<uint64_t>(input.Size()));
            const auto start = static_cast<int64_t>(payload.offset);
            if (length != 0 && !out.CopyFrom(input, start, start + static_cast<int64_t>(length), never))
                return -1;
        }
    }
    return out.Finish() ? 0 : -1;
}
