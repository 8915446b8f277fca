// Builds an AVI with one video stream and no index from ASF video payloads,
// copying the payload bytes straight out of the damaged file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "AsfDataPacketParser.h"
#include "WmvAsfInfoParser.h"

class AviGenerator {
public:
    // The first frame's chunk stands here while the codec data fits in front of it.
    static constexpr uint32_t kMoviListOffset = 1012;

    AviGenerator(std::string inputPath, std::string outputPath, std::vector<wmv::AsfPayload> payloads,
                 wmv::AsfVideoInfo info);

    // 0 when the whole file was written; -1 (and no file) otherwise.
    int32_t Generate();

private:
    // Payloads [first, last) that share one media object number form one frame.
    struct Frame {
        size_t first = 0;
        size_t last = 0;
        uint64_t size = 0;
    };

    std::vector<Frame> CollectFrames(uint64_t inputSize) const;

    std::string inputPath_;
    std::string outputPath_;
    std::vector<wmv::AsfPayload> payloads_;
    wmv::AsfVideoInfo info_;
    uint32_t frameCount_ = 0;
};
