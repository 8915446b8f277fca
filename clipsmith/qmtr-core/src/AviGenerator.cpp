// AVI (RIFF 'AVI ') writer: hdrl with avih, one strl (strh 'vids', strf
// BITMAPINFOHEADER and codec data), JUNK up to the movi list, then one '00dc'
// chunk per frame behind an empty '00dc' chunk (the rate is doubled to match);
// past the RIFF size limit further 'RIFF' 'AVIX' lists with a movi list each.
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
// Where the codec data begins: behind RIFF, hdrl, avih, strl, strh and the
// BITMAPINFOHEADER of strf.
constexpr int64_t kCodecDataAt = 212;
constexpr uint64_t kListHeaderBytes = 12;  // id, size, type
// A frame's empty chunk and its own chunk header.
constexpr uint64_t kFrameHeaderBytes = 16;
// A RIFF AVIX's size field before its frames: its type and the movi list's header.
constexpr uint64_t kContinuedRiffSize = 4 + kListHeaderBytes;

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

AviGenerator::AviGenerator(RandomAccessReader& input, std::string outputPath, wmv::AsfVideoInfo info,
                           uint64_t riffSizeLimit)
    : input_(input),
      outputPath_(std::move(outputPath)),
      info_(std::move(info)),
      riffSizeLimit_(std::min(riffSizeLimit, RiffWriter::kMaxChunkSize))
{
}

int64_t AviGenerator::MoviListAt(const wmv::AsfVideoInfo& info)
{
    const auto codecLength = static_cast<int64_t>(std::min(info.codecData.size(), kMaxCodecData));
    const int64_t headerEnd = kCodecDataAt + codecLength + (codecLength & 1);
    return headerEnd + 8 <= kMoviListOffset ? kMoviListOffset : headerEnd;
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
    // Plans count the header as MoviListAt does.
    good_ = riff.Good() && moviAt_ == MoviListAt(info_);
    return good_;
}

void AviGenerator::BeginFrame()
{
    if (frames_ > 0)
        riff_->End();
    // A new RIFF once the open one has passed the limit (by less than a
    // frame, far below what a size field holds): the rule Plan places by.
    if (riffFrames_ > 0 && static_cast<uint64_t>(riff_->Position() - riffAt_ - 8) > riffSizeLimit_)
        ContinueInNewRiff();
    openFrameAt_ = riff_->Position();
    riff_->BeginChunk(kFrameChunk).End();
    riff_->BeginChunk(kFrameChunk);
    ++frames_;
    ++riffFrames_;
}

void AviGenerator::ContinueInNewRiff()
{
    EndRiff();
    ++riffIndex_;
    riffFrames_ = 0;
    riffAt_ = riff_->Position();
    riff_->BeginList(riff::kRiff, riff::kAvix);
    moviAt_ = riff_->Position();
    riff_->BeginList(riff::kList, riff::kMovi);
    WritePlannedSizes();
}

void AviGenerator::WritePlannedSizes()
{
    if (riffIndex_ >= expectedRiffs_.size())
        return;
    const uint64_t size = expectedRiffs_[riffIndex_].size;
    // A frame too large for any RIFF: the plan cannot be written as it is.
    if (size > RiffWriter::kMaxChunkSize)
        riffsAsPlanned_ = false;
    const auto riffEnd = static_cast<int64_t>(static_cast<uint64_t>(riffAt_) + 8 + size);
    riff_->PatchLe32(riffAt_ + 4, static_cast<uint32_t>(size));
    riff_->PatchLe32(moviAt_ + 4, static_cast<uint32_t>(riffEnd - moviAt_ - 8));
}

void AviGenerator::EndRiff()
{
    riff_->End().End();  // movi, RIFF
    if (riffIndex_ < expectedRiffs_.size()) {
        const Riff& planned = expectedRiffs_[riffIndex_];
        const auto size = static_cast<uint64_t>(riff_->Position() - riffAt_ - 8);
        riffsAsPlanned_ = riffsAsPlanned_ && planned.size == size && planned.frames == riffFrames_;
    }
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

AviGenerator::Plan::Plan(const wmv::AsfVideoInfo& info, uint64_t riffSizeLimit)
    : riffSizeLimit_(std::min(riffSizeLimit, RiffWriter::kMaxChunkSize)),
      // The first RIFF's size field counts its type, the header and the movi list's header.
      riffs_{Riff{0, static_cast<uint64_t>(MoviListAt(info)) + kListHeaderBytes - 8}}
{
}

void AviGenerator::Plan::Place(std::vector<Riff>& riffs, uint64_t frameBytes, uint64_t riffSizeLimit)
{
    const uint64_t bytes = kFrameHeaderBytes + frameBytes + (frameBytes & 1);
    if (riffs.back().frames > 0 && riffs.back().size > riffSizeLimit)
        riffs.push_back({0, kContinuedRiffSize});
    ++riffs.back().frames;
    riffs.back().size += bytes;
}

void AviGenerator::Plan::Add(const wmv::AsfPayload& payload, uint64_t inputSize)
{
    if (frames_ == 0 || payload.mediaObjectNumber != frameNumber_) {
        if (frames_ > 0)
            Place(riffs_, frameBytes_, riffSizeLimit_);
        frameBytes_ = 0;
        ++frames_;
    }
    frameNumber_ = payload.mediaObjectNumber;
    frameBytes_ += wmv::BytesInFile(payload, inputSize);
}

std::vector<AviGenerator::Riff> AviGenerator::Plan::Riffs() const
{
    std::vector<Riff> riffs = riffs_;
    if (frames_ > 0)
        Place(riffs, frameBytes_, riffSizeLimit_);
    return riffs;
}

void AviGenerator::Expect(const Plan& plan)
{
    if (!good_ || frames_ > 0)
        return;
    expectedRiffs_ = plan.Riffs();
    expectedFrames_ = plan.Frames();
    expectedSize_ = 0;
    for (const Riff& riff : expectedRiffs_)
        expectedSize_ += static_cast<int64_t>(riff.size) + 8;
    WritePlannedSizes();
    riff_->PatchLe32(totalFramesAt_, expectedFrames_).PatchLe32(streamLengthAt_, expectedFrames_);
    riff_->PatchLe32(streamsAt_, expectedFrames_ > 0 ? 1 : 0);
}

bool AviGenerator::AsExpected() const
{
    return good_ && riffsAsPlanned_ && riffIndex_ + 1 == expectedRiffs_.size() && frames_ == expectedFrames_ &&
           riff_->Position() == expectedSize_;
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
        riff_->End();  // the last frame
    EndRiff();
    riff_->PatchLe32(totalFramesAt_, frames_).PatchLe32(streamLengthAt_, frames_);
    riff_->PatchLe32(streamsAt_, frames_ > 0 ? 1 : 0);
    good_ = riff_->Flush() && out_.Finish();
    if (!good_)
        out_.Discard();
    return good_ ? 0 : -1;
}
