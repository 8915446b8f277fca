// The MPEG audio stream of a damaged program stream, cut to whole frames:
// a frame counts when the next frame of the same stream follows it (or the
// stream ends cleanly right behind it), so a frame that damage tore or that
// noise imitates never reaches the decoder.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "MpegAudioFrames.h"
#include "PesTimeMarks.h"
#include "ProgramStreamPackets.h"

class MpegSoundCutter {
public:
    // Whole frames go to sink one by one, each with the times of the packet
    // in which it began when they are its own.
    explicit MpegSoundCutter(program_stream::UnitSink sink) : sink_(std::move(sink)) {}

    // The payload of the next sound packet, with the packet's times.
    void Add(const uint8_t* payload, size_t length, const program_stream::PesTimes& times = {});
    // Bytes were lost between the last packet given and the next one: a
    // frame that ends exactly where the last packet ended is whole, the
    // rest is dropped.
    void MarkDamage() { Drain(true); }
    // The stream has ended.
    void Finish() { Drain(true); }

    // Whether payload holds a whole frame of the stream (one that the next
    // frame, or the payload's end, confirms).
    bool HoldsAFrameOfTheStream(const uint8_t* payload, size_t length) const;

    int64_t BytesWritten() const { return written_; }
    bool Failed() const { return failed_; }

private:
    // Sends every confirmed frame; at a run's end also a last frame that fills it exactly.
    void Drain(bool runEnds);
    bool OfTheStream(const uint8_t* header) const;

    program_stream::UnitSink sink_;
    std::vector<uint8_t> pending_;
    int64_t added_ = 0;         // stream bytes given so far
    int64_t pendingStart_ = 0;  // stream offset of pending_[0]
    PesTimeMarks marks_;
    std::array<uint8_t, mpeg_audio::kHeaderSize> stream_{};  // the first frame sent: its stream's header
    bool haveStream_ = false;
    bool failed_ = false;
    int64_t written_ = 0;
};
