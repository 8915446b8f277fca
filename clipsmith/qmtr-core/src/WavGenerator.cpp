// RIFF WAVE writer: "fmt " holding the WAVEFORMATEX with its extra data, then
// "data" holding the payload bytes in list order.
#include "WavGenerator.h"

#include <algorithm>
#include <limits>

#include "PayloadFileWriter.h"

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
    PayloadFileWriter out;
    if (!out.Open(inputPath_, outputPath_))
        return -1;

    // Only the extra bytes that the description holds are written and counted.
    const auto extraSize = static_cast<uint16_t>(std::min<size_t>(info_.extraSize, info_.extraData.size()));
    uint64_t dataSize = 0;
    for (const auto& payload : payloads_)
        dataSize += out.Existing(payload.offset, payload.length);
    if (38 + extraSize + dataSize > static_cast<uint64_t>(std::numeric_limits<int32_t>::max()))
        return -1;  // beyond what the 32-bit sizes can describe
    dataSize_ = static_cast<int32_t>(dataSize);

    out.WriteTag("RIFF");
    out.WriteLe32(38 + extraSize + static_cast<uint32_t>(dataSize_));
    out.WriteTag("WAVE");
    out.WriteTag("fmt ");
    out.WriteLe32(18 + extraSize);
    out.WriteLe16(info_.formatTag);
    out.WriteLe16(info_.channels);
    out.WriteLe32(info_.samplesPerSecond);
    out.WriteLe32(info_.averageBytesPerSecond);
    out.WriteLe16(info_.blockAlign);
    out.WriteLe16(info_.bitsPerSample);
    out.WriteLe16(extraSize);
    out.Write(info_.extraData.data(), extraSize);
    out.WriteTag("data");
    out.WriteLe32(static_cast<uint32_t>(dataSize_));
    for (const auto& payload : payloads_)
        if (!out.AppendPayload(payload.offset, out.Existing(payload.offset, payload.length)))
            return -1;
    return out.Finish() ? 0 : -1;
}
