// Builds a RIFF WAVE file from ASF audio payloads, copying the payload bytes
// straight out of the damaged file behind the stream's own WAVEFORMATEX.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "AsfDataPacketParser.h"
#include "WmvAsfInfoParser.h"

class WavGenerator {
public:
    WavGenerator(std::string inputPath, std::string outputPath, std::vector<wmv::AsfPayload> payloads,
                 wmv::AsfAudioInfo info);

    // 0 when the whole file was written; -1 (and no file) otherwise.
    int32_t Generate();

private:
    std::string inputPath_;
    std::string outputPath_;
    std::vector<wmv::AsfPayload> payloads_;
    wmv::AsfAudioInfo info_;
    int32_t dataSize_ = 0;
};
