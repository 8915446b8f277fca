// One forward-moving timeline for the packets of both streams.
#include "PesTimeline.h"

#include <algorithm>

using program_stream::PesStream;
using program_stream::PesTimes;

PesTimeline::StreamClock& PesTimeline::ClockOf(PesStream stream)
{
    return clocks_[stream == PesStream::Video ? 0 : 1];
}

PesTimes PesTimeline::Place(PesStream stream, const PesTimes& times)
{
    if (!times.Any())
        return times;
    StreamClock& clock = ClockOf(stream);
    const int64_t decoding = times.Decoding();
    auto placed = [&] { return decoding + shifts_[clock.segment]; };
    if (clock.last >= 0 && placed() <= clock.last) {
        // The other stream may have jumped here already: its shift is this
        // one's too. Else a new stretch begins one step after everything so far.
        clock.segment = shifts_.size() - 1;
        if (placed() <= clock.last) {
            const int64_t step = clock.step > 0 ? clock.step : kDefaultStep;
            shifts_.push_back(std::max(latest_, clock.last) + step - decoding);
            clock.segment = shifts_.size() - 1;
        }
    }
    const int64_t shift = shifts_[clock.segment];
    PesTimes out = times;
    out.pts += shift;
    if (out.dts >= 0)
        out.dts += shift;
    const int64_t now = out.Decoding();
    // Its shortest step: a packet's duration, not a gap that damage left.
    if (clock.last >= 0 && now > clock.last && (clock.step == 0 || now - clock.last < clock.step))
        clock.step = now - clock.last;
    clock.last = now;
    latest_ = std::max({latest_, out.pts, now});
    return out;
}
