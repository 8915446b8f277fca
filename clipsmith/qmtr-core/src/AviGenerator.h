// Builds an AVI with one video stream and no index from ASF video payloads,
// copying the payload bytes out of the damaged file through the repair's reader.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "AsfDataPacketParser.h"
#include "WmvAsfInfoParser.h"
#include "platform/file_io.h"

class RandomAccessReader;

class AviGenerator {
public:
    // The first frame's chunk stands here while the codec data fits in front of it.
    static constexpr uint32_t kMoviListOffset = 1012;

    // input: the damaged file, open in the calling repair (its window, guard and
    // stop apply to the copy).
    AviGenerator(RandomAccessReader& input, std::string outputPath, std::vector<wmv::AsfPayload> payloads,
                 wmv::AsfVideoInfo info);

    // Writes the file; it is never one of inputs. stopRequested is asked after
    // every payload (it may hold a paused repair). 0 when the whole file was
    // written; -1 (and no file) otherwise.
    int32_t Generate(const std::vector<platform::FileIdentity>& inputs, const std::function<bool()>& stopRequested);

private:
    // Payloads [first, last) that share one media object number form one frame.
    struct Frame {
        size_t first = 0;
        size_t last = 0;
    };

    std::vector<Frame> CollectFrames() const;

    RandomAccessReader& input_;
    std::string outputPath_;
    std::vector<wmv::AsfPayload> payloads_;
    wmv::AsfVideoInfo info_;
};
