// AVI (RIFF 'AVI ') writer: hdrl with avih, one strl (strh 'vids', strf
// BITMAPINFOHEADER and codec data), JUNK up to the movi list, then one '00dc'
// chunk per frame behind an empty '00dc' chunk. Sizes are known before the
// first byte is written, so nothing is patched afterwards.
#include "AviGenerator.h"

#include <algorithm>
#include <limits>

#include "PayloadFileWriter.h"

namespace {

constexpr uint32_t kMicrosecondsPerFrame = 16666;
constexpr uint32_t kMaxBytesPerSecond = 39250;
constexpr uint32_t kAviFlags = 0x910;  // AVIF_HASINDEX | AVIF_ISINTERLEAVED | AVIF_TRUSTCKTYPE
constexpr uint32_t kSuggestedFileBuffer = 0x100000;
constexpr uint32_t kSuggestedStreamBuffer = 16184;
constexpr uint32_t kRateScale = 1000;
constexpr uint32_t kBitmapHeaderSize = 40;
constexpr uint32_t kFrameChunkHeaders = 16;  // an empty '00dc' chunk and the frame's own chunk header

// Codecs whose rate is written doubled.
constexpr const char* kDoubledRateCodecs[] = {"WMV1", "WMV2", "WMV3", "MP43", "M4S2"};

std::string FourCharacters(const std::string& text)
{
    std::string code = text.substr(0, 4);
    code.resize(4, ' ');
    return code;
}

uint32_t StreamRate(const wmv::AsfVideoInfo& info)
{
    const double scaled = info.frameRate * kRateScale;
    if (!(scaled > 0.0) || scaled >= std::numeric_limits<uint32_t>::max() / 2.0)
        return 0;
    auto rate = static_cast<uint32_t>(scaled);
    for (const char* codec : kDoubledRateCodecs)
        if (info.compression == codec)
            rate *= 2;
    return rate;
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
        const uint64_t length =
            payload.offset >= inputSize ? 0 : std::min(payload.length, inputSize - payload.offset);
        if (i == 0 || payload.mediaObjectNumber != payloads_[i - 1].mediaObjectNumber)
            frames.push_back({i, i, 0});
        frames.back().last = i + 1;
        frames.back().size += length;
    }
    return frames;
}

int32_t AviGenerator::Generate()
{
    PayloadFileWriter out;
    if (!out.Open(inputPath_, outputPath_))
        return -1;

    const std::vector<Frame> frames = CollectFrames(out.InputSize());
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
    out.WriteTag("RIFF");
    out.WriteLe32(static_cast<uint32_t>(fileLength - 8));
    out.WriteTag("AVI ");
    out.WriteTag("LIST");
    out.WriteLe32(192 + codecLength + codecPad);
    out.WriteTag("hdrl");
    out.WriteTag("avih");
    out.WriteLe32(56);
    out.WriteLe32(kMicrosecondsPerFrame);
    out.WriteLe32(kMaxBytesPerSecond);
    out.WriteLe32(0);
    out.WriteLe32(kAviFlags);
    out.WriteLe32(frameCount_);
    out.WriteLe32(0);
    out.WriteLe32(payloads_.empty() ? 0 : 1);
    out.WriteLe32(kSuggestedFileBuffer);
    out.WriteLe32(info_.width);
    out.WriteLe32(info_.height);
    for (int i = 0; i < 4; ++i)
        out.WriteLe32(0);
    out.WriteTag("LIST");
    out.WriteLe32(116 + codecLength + codecPad);
    out.WriteTag("strl");
    out.WriteTag("strh");
    out.WriteLe32(56);
    out.WriteTag("vids");
    out.Write(code.data(), 4);
    out.WriteLe32(0);  // flags
    out.WriteLe16(0);  // priority
    out.WriteLe16(0);  // language
    out.WriteLe32(0);  // initial frames
    out.WriteLe32(kRateScale);
    out.WriteLe32(StreamRate(info_));
    out.WriteLe32(0);  // start
    out.WriteLe32(frameCount_);
    out.WriteLe32(kSuggestedStreamBuffer);
    out.WriteLe32(0xFFFFFFFF);  // quality: default
    out.WriteLe32(0);           // sample size
    out.WriteLe16(0);
    out.WriteLe16(0);
    out.WriteLe16(info_.width);
    out.WriteLe16(info_.height);
    out.WriteTag("strf");
    out.WriteLe32(kBitmapHeaderSize + codecLength);
    out.WriteLe32(kBitmapHeaderSize);
    out.WriteLe32(info_.width);
    out.WriteLe32(info_.height);
    out.WriteLe16(1);   // planes
    out.WriteLe16(24);  // bit count
    out.Write(code.data(), 4);
    out.WriteLe32(static_cast<uint32_t>(uint64_t{info_.bitCount} * info_.height * info_.width / 8));
    for (int i = 0; i < 4; ++i)
        out.WriteLe32(0);
    out.Write(info_.codecData.data(), codecLength);
    if (codecPad) {
        const uint8_t pad = 0;
        out.Write(&pad, 1);
    }
    if (junk) {
        out.WriteTag("JUNK");
        out.WriteLe32(moviList - afterCodec - 8);
        const std::vector<uint8_t> zeros(moviList - afterCodec - 8, 0);
        out.Write(zeros.data(), zeros.size());
    }
    out.WriteTag("LIST");
    out.WriteLe32(static_cast<uint32_t>(fileLength - moviList - 8));
    out.WriteTag("movi");

    for (const auto& frame : frames) {
        out.WriteTag("00dc");
        out.WriteLe32(0);
        out.WriteTag("00dc");
        out.WriteLe32(static_cast<uint32_t>(frame.size));
        for (size_t i = frame.first; i < frame.last; ++i) {
            const auto& payload = payloads_[i];
            if (!out.AppendPayload(payload.offset, out.Existing(payload.offset, payload.length)))
                return -1;
        }
    }
    return out.Finish() ? 0 : -1;
}
