// RIFF WAVE writer: "fmt " holding the WAVEFORMATEX with its extra data, then
// "data" holding the payload bytes in list order.
#include "WavGenerator.h"

#include <algorithm>

#include "RandomAccessReader.h"
#include "RepairOutputFile.h"
#include "RiffFourCc.h"
#include "RiffWriter.h"

WavGenerator::WavGenerator(RandomAccessReader& input, std::string outputPath, std::vector<wmv::AsfPayload> payloads,
                           wmv::AsfAudioInfo info)
    : input_(input), outputPath_(std::move(outputPath)), payloads_(std::move(payloads)), info_(std::move(info))
{
}

int32_t WavGenerator::Generate(const std::vector<platform::FileIdentity>& inputs,
                               const std::function<bool()>& stopRequested)
{
    RepairOutputFile out;
    std::string refusal;
    if (!input_.IsOpen() || !out.Create(outputPath_, inputs, OutputAccess::Ordinary, refusal))
        return -1;

    // Only the extra bytes that the description holds are written and counted.
    const auto extraSize = static_cast<uint16_t>(std::min<size_t>(info_.extraSize, info_.extraData.size()));
    RiffWriter riff(out);
    riff.BeginList(riff::kRiff, riff::kWave);
    riff.BeginChunk(riff::kFmt);
    riff.Le16(info_.formatTag).Le16(info_.channels).Le32(info_.samplesPerSecond);
    riff.Le32(info_.averageBytesPerSecond).Le16(info_.blockAlign).Le16(info_.bitsPerSample);
    riff.Le16(extraSize).Bytes(info_.extraData.data(), extraSize);
    riff.End();
    riff.BeginChunk(riff::kData);
    const auto inputSize = static_cast<uint64_t>(input_.Size());
    for (const auto& payload : payloads_) {
        const auto start = static_cast<int64_t>(payload.offset);
        const auto length = static_cast<int64_t>(wmv::BytesInFile(payload, inputSize));
        if (!riff.Copy(input_, start, start + length, stopRequested))
            return -1;
    }
    riff.End().End();  // data, RIFF
    return riff.Flush() && out.Finish() ? 0 : -1;
}
