// Where the AAC access units of a stretch of bytes begin: the stretch goes to
// libavcodec's AAC decoder as one packet, and each frame it gives tells how
// much of the packet was left when its unit began.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "AvHandles.h"
#include "SampleProfile.h"

namespace mp4engine {

// A run of sound is decoded in stretches of at most this many bytes.
constexpr int64_t kAacStretchBytes = 16 << 10;

// One decoded stretch: the file offsets where units begin, with their sample
// counts per channel; consumedAll: the decoder took every byte.
struct AacStretch {
    int64_t offset = 0;
    int64_t size = 0;
    bool decoded = false;
    std::vector<std::pair<int64_t, int64_t>> starts;
    bool consumedAll = false;
};

class AacStretchDecoder {
public:
    explicit AacStretchDecoder(const SampleProfile& profile);

    bool Ready() const { return decoder_ != nullptr; }
    int64_t MaxFrameBytes() const { return maxFrameBytes_; }

    // Decodes the stretch (bytes lie at stretch.offset of the file, size of
    // them) and fills in the rest of it; tried once more, the decoder reset,
    // when it does not decode. Whether any unit began.
    bool Decode(const uint8_t* bytes, AacStretch& stretch);
    // The same without the second try.
    bool DecodeOnce(const uint8_t* bytes, AacStretch& stretch);

private:
    const SampleProfile& profile_;
    CodecContextPtr decoder_;
    bool drained_ = false;  // the decoder took every byte it was given
    // The last stretch failed: the next one goes to a flushed decoder with
    // the sample's configuration given anew.
    bool resetPending_ = false;
    PacketPtr packet_ = NewPacket();
    FramePtr frame_ = NewFrame();
    int64_t maxFrameBytes_ = 0;
};

}  // namespace mp4engine
