// RIFF WAVE writer: "fmt " holding the WAVEFORMATEX with its extra data, then
// "data" holding the payload bytes in list order.
#include "WavGenerator.h"

#include <algorithm>

#include "RandomAccessReader.h"
#include "RiffFourCc.h"

WavGenerator::WavGenerator(RandomAccessReader& input, std::string outputPath, wmv::AsfAudioInfo info)
    : input_(input), outputPath_(std::move(outputPath)), info_(std::move(info))
{
}

WavGenerator::~WavGenerator() = default;

bool WavGenerator::Begin(const std::vector<platform::FileIdentity>& inputs)
{
    std::string refusal;
    // The damaged input must still be open and the output must be creatable; the refusal text is
    // not used here.
    if (!input_.IsOpen() || !out_.Create(outputPath_, inputs, OutputAccess::Ordinary, refusal))
        return false;
    riff_ = std::make_unique<RiffWriter>(out_);
    RiffWriter& riff = *riff_;
    // Only the extra bytes that the description holds are written and counted.
    const auto extraSize = static_cast<uint16_t>(std::min<size_t>(info_.extraSize, info_.extraData.size()));
    riff.BeginList(riff::kRiff, riff::kWave);
    riff.BeginChunk(riff::kFmt);
    riff.Le16(info_.formatTag).Le16(info_.channels).Le32(info_.samplesPerSecond);
    riff.Le32(info_.averageBytesPerSecond).Le16(info_.blockAlign).Le16(info_.bitsPerSample);
    riff.Le16(extraSize).Bytes(info_.extraData.data(), extraSize);
    riff.End();
    // dataAt_ is the data chunk header's offset, so Expect can later patch its size at dataAt_ +
    // 4.
    dataAt_ = riff.Position();
    riff.BeginChunk(riff::kData);
    good_ = riff.Good();
    return good_;
}

bool WavGenerator::Add(const wmv::AsfPayload& payload, const std::function<bool()>& stopRequested,
                            const uint8_t* loaded)
{
    if (!good_)
        return false;
    const auto start = static_cast<int64_t>(payload.offset);
    const auto length = static_cast<int64_t>(wmv::BytesInFile(payload, static_cast<uint64_t>(input_.Size())));
    if (loaded != nullptr)
        good_ = riff_->Bytes(loaded, static_cast<size_t>(length)).Good() && !(stopRequested && stopRequested());
    else
        good_ = riff_->Copy(input_, start, start + length, stopRequested);
    return good_;
}

void WavGenerator::Expect(uint64_t dataBytes)
{
    if (!good_)
        return;
    constexpr int64_t kRiffSizeAt = 4;
    constexpr int64_t kChunkHeader = 8;
    // With no extra data, dataAt_ is 12 + 8 + 18 = 38. For 1001 data bytes, one pad byte is added:
    // expectedSize_ = 38 + 8 + 1002 = 1048, the RIFF size becomes 1040 and the data size 1001.
    expectedSize_ = dataAt_ + kChunkHeader + static_cast<int64_t>(dataBytes + (dataBytes & 1));
    // Sizes that do not fit are never met: Finish fails on them.
    riff_->PatchLe32(kRiffSizeAt, static_cast<uint32_t>(expectedSize_ - 8));
    riff_->PatchLe32(dataAt_ + 4, static_cast<uint32_t>(dataBytes));
}

bool WavGenerator::AsExpected() const
{
    // If Expect never ran, expectedSize_ stays -1 and can never match.
    return good_ && riff_->Position() == expectedSize_;
}

int64_t WavGenerator::SettledBytes() const
{
    return riff_ ? riff_->Position() : 0;
}

bool WavGenerator::Flush()
{
    // A failure sticks: once good_ is false, later flushes write nothing.
    return good_ = good_ && riff_->Flush();
}

int32_t WavGenerator::Finish()
{
    if (good_) {
        // The two Ends close the data chunk and then the RIFF list, the reverse order of the Begin
        // calls.
        riff_->End().End();  // data, RIFF
        good_ = riff_->Flush() && out_.Finish();
    }
    // The output is discarded for any earlier failure too, whether in Begin, an Add or a Flush.
    if (!good_)
        out_.Discard();
    return good_ ? 0 : -1;
}
