// Whole MPEG audio frames out of a sequence of sound PES payloads.
#include "MpegSoundCutter.h"

#include <algorithm>

void MpegSoundCutter::Add(const uint8_t* payload, size_t length)
{
    pending_.insert(pending_.end(), payload, payload + length);
    Drain(false);
}

bool MpegSoundCutter::OfTheStream(const uint8_t* header) const
{
    return mpeg_audio::FrameLength(header) > 0 && (!haveStream_ || mpeg_audio::SameStream(stream_.data(), header));
}

void MpegSoundCutter::Drain(bool runEnds)
{
    constexpr size_t kHeader = mpeg_audio::kHeaderSize;
    const size_t size = pending_.size();
    const uint8_t* bytes = pending_.data();
    size_t at = 0;       // where the next frame is looked for
    size_t sentTo = 0;   // bytes before this went out or were dropped
    auto send = [&](size_t length) {
        if (!failed_ && !sink_(bytes + at, length))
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
            if (OfTheStream(bytes + at + length) && mpeg_audio::SameStream(bytes + at, bytes + at + length))
                send(length);
            else
                sentTo = ++at;
            continue;
        }
        if (!runEnds)
            break;  // the frame or its follower is still to come
        if (at + length == size)
            send(length);
        else
            sentTo = ++at;
    }
    if (runEnds)
        sentTo = size;
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(std::min(sentTo, size)));
}
