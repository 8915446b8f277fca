// AVI (RIFF 'AVI ') writer: hdrl with avih, one strl (strh 'vids', strf
// BITMAPINFOHEADER and codec data), JUNK up to the movi list, then one '00dc'
// chunk per frame behind an empty '00dc' chunk (the rate is doubled to match).
#include "AviGenerator.h"

#include <algorithm>
#include <limits>

#include "RandomAccessReader.h"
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

AviGenerator::AviGenerator(RandomAccessReader& input, std::string outputPath, wmv::AsfVideoInfo info)
    : input_(input), outputPath_(std::move(outputPath)), info_(std::move(info))
{
}

AviGenerator::~AviGenerator() = default;

bool AviGenerator::Begin(const std::vector<platform::FileIdentity>& inputs)
{
    std::string refusal;
    if (!input_.IsOpen() || !out_.Create(outputPath_, inputs, OutputAccess::Ordinary, refusal))
        return false;
    riff_ = std::make_unique<RiffWriter>(out_);
    RiffWriter& riff = *riff_;
    const uint32_t code = FourCharacters(info_.compression);
    const size_t codecLength = std::min(info_.codecData.size(), kMaxCodecData);

    riff.BeginList(riff::kRiff, riff::kAvi);
    riff.BeginList(riff::kList, riff::kHdrl);
    riff.BeginChunk(riff::kAvih);
    riff.Le32(kMicrosecondsPerFrame).Le32(kMaxBytesPerSecond).Le32(0).Le32(kAviFlags);
    totalFramesAt_ = riff.Position();
    riff.Le32(0).Le32(0);
    streamsAt_ = riff.Position();
    riff.Le32(0).Le32(kSuggestedFileBuffer);
    riff.Le32(info_.width).Le32(info_.height).Zeros(16);
    riff.End();
    riff.BeginList(riff::kList, riff::kStrl);
    riff.BeginChunk(riff::kStrh).Le32(riff::kVids).Le32(code);
    riff.Le32(0).Le16(0).Le16(0).Le32(0);  // flags, priority, language, initial frames
    riff.Le32(kRateScale).Le32(StreamRate(info_)).Le32(0);
    streamLengthAt_ = riff.Position();
    riff.Le32(0);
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
    moviAt_ = riff.Position();
    riff.BeginList(riff::kList, riff::kMovi);
    good_ = riff.Good();
    return good_;
}

void AviGenerator::BeginFrame()
{
    if (frames_ > 0)
        riff_->End();
    openFrameAt_ = riff_->Position();
    riff_->BeginChunk(kFrameChunk).End();
    riff_->BeginChunk(kFrameChunk);
    ++frames_;
}

bool AviGenerator::Add(const wmv::AsfPayload& payload, const std::function<bool()>& stopRequested,
                            const uint8_t* loaded)
{
    if (!good_)
        return false;
    if (frames_ == 0 || payload.mediaObjectNumber != frameNumber_)
        BeginFrame();
    frameNumber_ = payload.mediaObjectNumber;
    const auto start = static_cast<int64_t>(payload.offset);
    const auto length = static_cast<int64_t>(wmv::BytesInFile(payload, static_cast<uint64_t>(input_.Size())));
    if (loaded != nullptr)
        good_ = riff_->Bytes(loaded, static_cast<size_t>(length)).Good() && !(stopRequested && stopRequested());
    else
        good_ = riff_->Copy(input_, start, start + length, stopRequested);
    return good_;
}

void AviGenerator::Plan::Add(const wmv::AsfPayload& payload, uint64_t inputSize)
{
    if (frames_ == 0 || payload.mediaObjectNumber != frameNumber_) {
        if (frames_ > 0)
            moviBytes_ += frameBytes_ + (frameBytes_ & 1);
        moviBytes_ += 16;  // the empty chunk and the frame's chunk header
        frameBytes_ = 0;
        ++frames_;
    }
    frameNumber_ = payload.mediaObjectNumber;
    frameBytes_ += wmv::BytesInFile(payload, inputSize);
}

void AviGenerator::Expect(const Plan& plan)
{
    if (!good_)
        return;
    constexpr int64_t kRiffSizeAt = 4;
    constexpr int64_t kListHeader = 12;  // id, size, type
    expectedFrames_ = plan.Frames();
    expectedSize_ = moviAt_ + kListHeader + static_cast<int64_t>(plan.MoviBytes());
    // Sizes that do not fit are never met: Finish fails on them.
    const auto riffSize = static_cast<uint32_t>(expectedSize_ - 8);
    const auto moviSize = static_cast<uint32_t>(expectedSize_ - moviAt_ - 8);
    riff_->PatchLe32(kRiffSizeAt, riffSize).PatchLe32(moviAt_ + 4, moviSize);
    riff_->PatchLe32(totalFramesAt_, expectedFrames_).PatchLe32(streamLengthAt_, expectedFrames_);
    riff_->PatchLe32(streamsAt_, expectedFrames_ > 0 ? 1 : 0);
}

bool AviGenerator::AsExpected() const
{
    return good_ && frames_ == expectedFrames_ && riff_->Position() == expectedSize_;
}

int64_t AviGenerator::SettledBytes() const
{
    if (!riff_)
        return 0;
    return frames_ > 0 ? openFrameAt_ : riff_->Position();
}

int32_t AviGenerator::Finish()
{
    if (!good_) {
        out_.Discard();
        return -1;
    }
    if (frames_ > 0)
        riff_->End();           // the last frame
    riff_->End().End();         // movi, RIFF
    riff_->PatchLe32(totalFramesAt_, frames_).PatchLe32(streamLengthAt_, frames_);
    riff_->PatchLe32(streamsAt_, frames_ > 0 ? 1 : 0);
    good_ = riff_->Flush() && out_.Finish();
    if (!good_)
        out_.Discard();
    return good_ ? 0 : -1;
}
