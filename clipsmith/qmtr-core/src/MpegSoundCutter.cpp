// Whole MPEG audio frames out of a sequence of sound PES payloads.
#include "MpegSoundCutter.h"

#include <algorithm>

void MpegSoundCutter::Add(const uint8_t* payload, size_t length, const program_stream::PesTimes& times)
{
    marks_.Packet(added_, times);
    added_ += static_cast<int64_t>(length);
    pending_.insert(pending_.end(), payload, payload + length);
    Drain(false);
}

bool MpegSoundCutter::OfTheStream(const uint8_t* header) const
{
    return mpeg_audio::FrameLength(header) > 0 && (!haveStream_ || mpeg_audio::SameStream(stream_.data(), header));
}

bool MpegSoundCutter::HoldsAFrameOfTheStream(const uint8_t* payload, size_t length) const
{
    // Before the first frame is sent, any stream's: a frame that the next one
    // of the same stream follows.
    constexpr size_t kHeader = mpeg_audio::kHeaderSize;
    for (size_t at = 0; at + kHeader <= length; ++at) {
        if (!OfTheStream(payload + at))
            continue;
        const auto frameEnd = at + static_cast<size_t>(mpeg_audio::FrameLength(payload + at));
        if ((frameEnd == length && haveStream_) ||
            (frameEnd + kHeader <= length && OfTheStream(payload + frameEnd) &&
             mpeg_audio::SameStream(payload + at, payload + frameEnd)))
            return true;
    }
    return false;
}

void MpegSoundCutter::Drain(bool runEnds)
{
    constexpr size_t kHeader = mpeg_audio::kHeaderSize;
    const size_t size = pending_.size();
    const uint8_t* bytes = pending_.data();
    size_t at = 0;       // where the next frame is looked for
    size_t sentTo = 0;   // bytes before this went out or were dropped
    // A frame's times, once it is sent or known torn: a torn frame takes its
    // packet's times with it, so no frame behind it in the packet gets them.
    auto timesAt = [&](size_t frame) { return marks_.UnitAt(pendingStart_ + static_cast<int64_t>(frame)); };
    auto send = [&](size_t length) {
        if (!failed_ && !sink_(bytes + at, length, timesAt(at)))
            failed_ = true;
        if (!failed_)
            written_ += static_cast<int64_t>(length);
        if (!haveStream_) {
            std::copy(bytes + at, bytes + at + kHeader, stream_.begin());
            haveStream_ = true;
        }
        at += length;
        sentTo = at;
    };
    while (at + kHeader <= size) {
        if (!OfTheStream(bytes + at)) {
            ++at;  // noise or a torn frame: look for the next header
            sentTo = at;
            continue;
        }
        const auto length = static_cast<size_t>(mpeg_audio::FrameLength(bytes + at));
        if (at + length + kHeader <= size) {
            if (OfTheStream(bytes + at + length) && mpeg_audio::SameStream(bytes + at, bytes + at + length)) {
                send(length);
            } else {
                timesAt(at);
                sentTo = ++at;
            }
            continue;
        }
        if (!runEnds)
            break;  // the frame or its follower is still to come
        if (at + length == size) {
            send(length);
        } else {
            timesAt(at);
            sentTo = ++at;
        }
    }
    if (runEnds)
        sentTo = size;
    const size_t dropped = std::min(sentTo, size);
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(dropped));
    pendingStart_ += static_cast<int64_t>(dropped);
    marks_.Forget(pendingStart_);
}
