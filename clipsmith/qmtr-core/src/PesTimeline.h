// The time stamps of a damaged program stream's packets on one timeline that
// only moves forward, as a muxer needs them: where the file's time jumps back
// (recordings joined one after another, a stretch that damage repeated, the
// 33-bit clock wrapping), the packets behind the jump continue after the
// latest time seen. Video and sound share the shift, so they stay in step.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "ProgramStreamPackets.h"

class PesTimeline {
public:
    // The times of the next packet of stream, in file order, on the timeline;
    // a packet without times stays without.
    program_stream::PesTimes Place(program_stream::PesStream stream, const program_stream::PesTimes& times);

private:
    // 40 ms: a frame of video at 25 per second; the gap left at a jump when
    // a stream has not shown its own step yet.
    static constexpr int64_t kDefaultStep = 3600;

    struct StreamClock {
        int64_t last = -1;  // the decoding time of its last packet, on the timeline
        int64_t step = 0;   // the shortest rise between two of its packets; 0 before one
        size_t segment = 0;  // the stretch of the file whose shift applies
    };

    StreamClock& ClockOf(program_stream::PesStream stream);

    std::array<StreamClock, 2> clocks_{};
    // Per stretch between jumps, what is added to the file's times.
    std::vector<int64_t> shifts_{0};
    int64_t latest_ = -1;  // the latest time placed, of either stream
};
