// RIFF WAVE writer: "fmt " holding the WAVEFORMATEX with its extra data, then
// "data" holding the payload bytes in list order.
#include "WavGenerator.h"

#include <algorithm>
#include <limits>

#include "RandomAccessReader.h"
#include "RepairOutputFile.h"
#include "RiffHeaderBytes.h"

WavGenerator::WavGenerator(std::string inputPath, std::string outputPath, std::vector<wmv::AsfPayload> payloads,
                           wmv::AsfAudioInfo info)
    : inputPath_(std::move(inputPath)),
      outputPath_(std::move(outputPath)),
      payloads_(std::move(payloads)),
      info_(std::move(info))
{
}

int32_t WavGenerator::Generate()
{
    RandomAccessReader input;
    RepairOutputFile out;
    std::string refusal;
    if (!input.Open(inputPath_) || !out.Create(outputPath_, {input.Identity()}, OutputAccess::Ordinary, refusal))
        return -1;

    // Only the extra bytes that the description holds are written and counted.
    const auto extraSize = static_cast<uint16_t>(std::min<size_t>(info_.extraSize, info_.extraData.size()));
    const auto inputSize = static_cast<uint64_t>(input.Size());
    uint64_t dataSize = 0;
    for (const auto& payload : payloads_)
        dataSize += wmv::BytesInFile(payload, inputSize);
    if (38 + extraSize + dataSize > static_cast<uint64_t>(std::numeric_limits<int32_t>::max()))
        return -1;  // beyond what the 32-bit sizes can describe
    dataSize_ = static_cast<int32_t>(dataSize);

    RiffHeaderBytes header;
    header.Tag("RIFF").Le32(38 + extraSize + static_cast<uint32_t>(dataSize_)).Tag("WAVE");
    header.Tag("fmt ").Le32(18 + extraSize);
    header.Le16(info_.formatTag).Le16(info_.channels).Le32(info_.samplesPerSecond);
    header.Le32(info_.averageBytesPerSecond).Le16(info_.blockAlign).Le16(info_.bitsPerSample);
    header.Le16(extraSize).Bytes(info_.extraData.data(), extraSize);
    header.Tag("data").Le32(static_cast<uint32_t>(dataSize_));
    if (!out.Write(header.bytes.data(), header.bytes.size()))
        return -1;

    const auto never = [] { return false; };
    for (const auto& payload : payloads_) {
        const auto start = static_cast<int64_t>(payload.offset);
        const auto length = static_cast<int64_t>(wmv::BytesInFile(payload, inputSize));
        if (length != 0 && !out.CopyFrom(input, start, start + length, never))
            return -1;
    }
    return out.Finish() ? 0 : -1;
}
