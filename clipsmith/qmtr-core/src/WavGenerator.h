// Builds a RIFF WAVE file from ASF audio payloads, copying the payload bytes
// out of the damaged file, through the repair's reader, behind the stream's
// own WAVEFORMATEX.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "AsfDataPacketParser.h"
#include "WmvAsfInfoParser.h"
#include "platform/file_io.h"

class RandomAccessReader;

class WavGenerator {
public:
    // input: the damaged file, open in the calling repair.
    WavGenerator(RandomAccessReader& input, std::string outputPath, std::vector<wmv::AsfPayload> payloads,
                 wmv::AsfAudioInfo info);

    // As AviGenerator::Generate.
    int32_t Generate(const std::vector<platform::FileIdentity>& inputs, const std::function<bool()>& stopRequested);

private:
    RandomAccessReader& input_;
    std::string outputPath_;
    std::vector<wmv::AsfPayload> payloads_;
    wmv::AsfAudioInfo info_;
};
