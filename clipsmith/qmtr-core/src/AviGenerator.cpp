// AVI (RIFF 'AVI ') writer: hdrl with avih, one strl (strh 'vids', strf
// BITMAPINFOHEADER and codec data), JUNK up to the movi list, then one '00dc'
// chunk per frame behind an empty '00dc' chunk (the rate is doubled to match).
#include "AviGenerator.h"

#include <algorithm>
#include <limits>

#include "RandomAccessReader.h"
#include "RepairOutputFile.h"
#include "RiffFourCc.h"
#include "RiffWriter.h"

namespace {

constexpr uint32_t kMicrosecondsPerFrame = 16666;
constexpr uint32_t kMaxBytesPerSecond = 39250;
constexpr uint32_t kAviFlags = 0x910;  // AVIF_HASINDEX | AVIF_ISINTERLEAVED | AVIF_TRUSTCKTYPE
constexpr uint32_t kSuggestedFileBuffer = 0x100000;
constexpr uint32_t kSuggestedStreamBuffer = 16184;
constexpr uint32_t kRateScale = 1000;
constexpr uint32_t kBitmapHeaderSize = 40;
constexpr uint32_t kBitmapPlanes = 1;
constexpr uint32_t kBitmapBitCount = 24;
constexpr uint32_t kDefaultQuality = 0xFFFFFFFF;
constexpr size_t kMaxCodecData = size_t{1} << 20;
constexpr uint32_t kFrameChunk = bytes::FourCcLe("00dc");

uint32_t FourCharacters(const std::string& text)
{
    char code[5] = "    ";
    std::copy_n(text.begin(), std::min<size_t>(text.size(), 4), code);
    return bytes::FourCcLe(code);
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

AviGenerator::AviGenerator(RandomAccessReader& input, std::string outputPath, std::vector<wmv::AsfPayload> payloads,
                           wmv::AsfVideoInfo info)
    : input_(input), outputPath_(std::move(outputPath)), payloads_(std::move(payloads)), info_(std::move(info))
{
}

std::vector<AviGenerator::Frame> AviGenerator::CollectFrames() const
{
    std::vector<Frame> frames;
    for (size_t i = 0; i < payloads_.size(); ++i) {
        if (i == 0 || payloads_[i].mediaObjectNumber != payloads_[i - 1].mediaObjectNumber)
            frames.push_back({i, i});
        frames.back().last = i + 1;
    }
    return frames;
}

int32_t AviGenerator::Generate(const std::vector<platform::FileIdentity>& inputs,
                               const std::function<bool()>& stopRequested)
{
    RepairOutputFile out;
    std::string refusal;
    if (!input_.IsOpen() || !out.Create(outputPath_, inputs, OutputAccess::Ordinary, refusal))
        return -1;

    const std::vector<Frame> frames = CollectFrames();
    const auto frameCount = static_cast<uint32_t>(frames.size());
    const uint32_t code = FourCharacters(info_.compression);
    const size_t codecLength = std::min(info_.codecData.size(), kMaxCodecData);

    RiffWriter riff(out);
    riff.BeginList(riff::kRiff, riff::kAvi);
    riff.BeginList(riff::kList, riff::kHdrl);
    riff.BeginChunk(riff::kAvih);
    riff.Le32(kMicrosecondsPerFrame).Le32(kMaxBytesPerSecond).Le32(0).Le32(kAviFlags);
    riff.Le32(frameCount).Le32(0).Le32(payloads_.empty() ? 0 : 1).Le32(kSuggestedFileBuffer);
    riff.Le32(info_.width).Le32(info_.height).Zeros(16);
    riff.End();
    riff.BeginList(riff::kList, riff::kStrl);
    riff.BeginChunk(riff::kStrh).Le32(riff::kVids).Le32(code);
    riff.Le32(0).Le16(0).Le16(0).Le32(0);  // flags, priority, language, initial frames
    riff.Le32(kRateScale).Le32(StreamRate(info_)).Le32(0).Le32(frameCount);
    riff.Le32(kSuggestedStreamBuffer).Le32(kDefaultQuality).Le32(0);  // sample size 0: one frame per chunk
    riff.Le16(0).Le16(0).Le16(info_.width).Le16(info_.height);
    riff.End();
    riff.BeginChunk(riff::kStrf);
    riff.Le32(kBitmapHeaderSize).Le32(info_.width).Le32(info_.height).Le16(kBitmapPlanes).Le16(kBitmapBitCount);
    riff.Le32(code).Le32(static_cast<uint32_t>(uint64_t{info_.bitCount} * info_.height * info_.width / 8)).Zeros(16);
    riff.Bytes(info_.codecData.data(), codecLength);
    riff.End().End().End();  // strf, strl, hdrl
    // JUNK fills the room up to the movi list when the codec data leaves room
    // for its header; longer codec data moves the movi list back.
    if (riff.Position() + 8 <= kMoviListOffset) {
        riff.BeginChunk(riff::kJunk);
        riff.Zeros(static_cast<size_t>(kMoviListOffset - riff.Position()));
        riff.End();
    }

    riff.BeginList(riff::kList, riff::kMovi);
    const auto inputSize = static_cast<uint64_t>(input_.Size());
    for (const auto& frame : frames) {
        riff.BeginChunk(kFrameChunk).End();
        riff.BeginChunk(kFrameChunk);
        for (size_t i = frame.first; i < frame.last; ++i) {
            const auto start = static_cast<int64_t>(payloads_[i].offset);
            const auto length = static_cast<int64_t>(wmv::BytesInFile(payloads_[i], inputSize));
            if (!riff.Copy(input_, start, start + length, stopRequested))
                return -1;
        }
        riff.End();
    }
    riff.End().End();  // movi, RIFF
    return riff.Flush() && out.Finish() ? 0 : -1;
}
