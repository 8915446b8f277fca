// AAC access units carry no length of their own (ISO/IEC 14496-3 raw_data_block):
// a stretch of bytes is handed to the AAC decoder as one packet, which decodes
// one access unit after the other; each frame's pkt_size is what was left of
// the packet when its access unit began, so the differences are the unit sizes.
#include "SoundScan.h"

#include <algorithm>
#include <cstring>

#include "EngineLog.h"
#include "MediaInput.h"

namespace mp4engine {

namespace {

constexpr int64_t kAacStretchBytes = 16 << 10;
// 6144 bits per channel is the largest AAC access unit (ISO/IEC 14496-3 4.5.3.2).
constexpr int64_t kAacMaxBytesPerChannel = 768;
constexpr size_t kZeroRunBytes = 64;
// How far a run of sound is searched for its end, at least.
constexpr int64_t kMinSoundRun = 4096;
// Decoder messages about bytes that are not sound are expected while scanning.
constexpr int kQuietDecoderLogOffset = 40;

}  // namespace

bool ZeroRunAt(ScanWindow& window, int64_t offset, size_t count)
{
    size_t available = 0;
    const uint8_t* bytes = window.At(offset, count, available);
    if (bytes == nullptr || available < count)
        return false;
    for (size_t i = 0; i < count; ++i)
        if (bytes[i] != 0)
            return false;
    return true;
}

SoundScan::SoundScan(const SampleProfile& profile) : profile_(profile)
{
    if (profile.sound == SoundKind::Aac) {
        OpenAacDecoder();
        const int channels = std::max(1, profile.audio->ch_layout.nb_channels);
        maxAacFrameBytes_ = kAacMaxBytesPerChannel * channels;
        if (!decoder_)
            EngineLog::Instance().Error("no AAC decoder: the rebuild keeps the video alone");
    }
    if (profile.sound == SoundKind::Pcm) {
        std::vector<std::pair<int64_t, int>> sizes(profile.soundChunkBytes.begin(), profile.soundChunkBytes.end());
        std::stable_sort(sizes.begin(), sizes.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
        for (const auto& [size, count] : sizes)
            if (size % profile.pcmBlockAlign == 0)
                pcmChunkSizes_.push_back(size);
    }
}

void SoundScan::OpenAacDecoder()
{
    // Every access unit counts whole: the decoder does not trim its priming samples.
    decoder_ = OpenDecoder(*profile_.audio, AVRational{1, profile_.sampleRate}, false, AV_CODEC_FLAG2_SKIP_MANUAL);
    decoderDrained_ = true;
    if (decoder_)
        decoder_->log_level_offset = kQuietDecoderLogOffset;
}

std::vector<SoundFrame> SoundScan::Read(ScanWindow& window, int64_t offset, int64_t limit,
                                        VideoFinder& video)
{
    if (profile_.sound == SoundKind::Aac && decoder_) {
        std::vector<SoundFrame> frames = ReadAac(window, offset, limit, video);
        // An access unit ends with its END element's bits (ISO/IEC 14496-3
        // 4.4.2.1): a last byte of zero means bytes that were never written.
        for (size_t i = 0; i < frames.size(); ++i) {
            size_t available = 0;
            const uint8_t* last = window.At(frames[i].offset + frames[i].size - 1, 1, available);
            if (last == nullptr || *last == 0) {
                frames.resize(i);
                break;
            }
        }
        return frames;
    }
    if (profile_.sound == SoundKind::Pcm)
        return ReadPcm(window, offset, limit, video);
    return {};
}

bool SoundScan::Starts(ScanWindow& window, int64_t offset, int64_t limit, VideoFinder& video)
{
    const std::vector<SoundFrame> frames = Read(window, offset, limit, video);
    if (frames.empty())
        return false;
    // A single unit counts when a video sample (or the end) follows it.
    const int64_t end = frames.back().offset + frames.back().size;
    return frames.size() >= 2 || end == limit || video.VideoStartsAt(end);
}

bool SoundScan::DecodeStretch(ScanWindow& window, int64_t offset, int64_t size,
                              std::vector<std::pair<int64_t, int64_t>>& starts, bool& consumedAll)
{
    if (DecodeStretchOnce(window, offset, size, starts, consumedAll))
        return true;
    // Bytes that were not sound can carry what the decoder takes for a
    // program config element and change its channel set up; a flush keeps
    // that. Sound that does not decode is tried once more with a new decoder.
    OpenAacDecoder();
    return decoder_ && DecodeStretchOnce(window, offset, size, starts, consumedAll);
}

bool SoundScan::DecodeStretchOnce(ScanWindow& window, int64_t offset, int64_t size,
                                  std::vector<std::pair<int64_t, int64_t>>& starts, bool& consumedAll)
{
    starts.clear();
    consumedAll = false;
    if (!decoder_)
        return false;
    size_t available = 0;
    const uint8_t* bytes = window.At(offset, static_cast<size_t>(size), available);
    if (bytes == nullptr)
        return false;
    size = std::min<int64_t>(size, static_cast<int64_t>(available));
    av_packet_unref(packet_.get());
    if (av_new_packet(packet_.get(), static_cast<int>(size)) < 0)
        throw std::bad_alloc();
    std::memcpy(packet_->data, bytes, static_cast<size_t>(size));
    // Runs of sound follow each other in time, so the decoder goes on from
    // the last one; it starts afresh only when that one left bytes behind.
    if (!decoderDrained_)
        avcodec_flush_buffers(decoder_.get());
    if (avcodec_send_packet(decoder_.get(), packet_.get()) < 0)
        return false;
    const int channels = profile_.audio->ch_layout.nb_channels;
    int64_t previousStart = -1;
    int status = 0;
    while ((status = avcodec_receive_frame(decoder_.get(), frame_.get())) == 0) {
        const int64_t left = frame_->pkt_size;
        const int64_t start = offset + size - left;
        const bool plausible = left > 0 && left <= size && start > previousStart &&
                               (previousStart >= 0 || start == offset) &&
                               (previousStart < 0 || start - previousStart <= maxAacFrameBytes_) &&
                               frame_->ch_layout.nb_channels == channels && frame_->sample_rate == profile_.sampleRate &&
                               frame_->nb_samples > 0;
        const int64_t samples = frame_->nb_samples;
        av_frame_unref(frame_.get());
        if (!plausible)
            break;
        starts.emplace_back(start, samples);
        previousStart = start;
    }
    consumedAll = status == AVERROR(EAGAIN);
    decoderDrained_ = consumedAll;
    return !starts.empty();
}

std::vector<SoundFrame> SoundScan::ReadAac(ScanWindow& window, int64_t offset, int64_t limit,
                                           VideoFinder& video)
{
    // Where the next video sample starts is found first, so that the decoder
    // sees the sound alone: picture bytes decoded as sound cost more than the
    // search (the decoder sets its channels up again after each error).
    const int64_t searchEnd = std::min(limit, offset + std::max(kMinSoundRun, 2 * profile_.largestGapBetweenVideo));
    if (const int64_t next = video.FirstVideoWithin(offset + 1, searchEnd); next > 0)
        limit = next;
    std::vector<SoundFrame> frames;
    int64_t stretch = offset;
    std::vector<std::pair<int64_t, int64_t>> starts;
    while (stretch < limit) {
        const int64_t size = std::min(limit - stretch, kAacStretchBytes);
        bool consumedAll = false;
        if (!DecodeStretch(window, stretch, size, starts, consumedAll))
            return frames;
        // Each unit ends where the next begins; a unit that begins where video
        // or a never-written stretch does is not sound.
        size_t kept = 0;
        for (; kept < starts.size(); ++kept) {
            const int64_t start = starts[kept].first;
            if ((start > offset && video.VideoStartsAt(start)) || ZeroRunAt(window, start, kZeroRunBytes))
                break;
            if (kept + 1 < starts.size())
                frames.push_back({start, starts[kept + 1].first - start, starts[kept].second});
        }
        if (kept < starts.size())
            return frames;  // the run of sound ends at starts[kept]
        // The last unit's end is unknown: it ends at the stretch's end only when
        // the stretch reached the limit, else where the next video sample starts.
        const auto [last, samples] = starts.back();
        if (consumedAll && stretch + size == limit) {
            frames.push_back({last, limit - last, samples});
            return frames;
        }
        if (consumedAll && size == kAacStretchBytes && last > stretch) {
            stretch = last;  // decode the last unit again at the head of the next stretch
            continue;
        }
        const int64_t searchEnd = std::min(limit, last + maxAacFrameBytes_);
        for (int64_t end = last + 1; end <= searchEnd; ++end) {
            if (end < limit && video.VideoStartsAt(end)) {
                frames.push_back({last, end - last, samples});
                return frames;
            }
        }
        // Damage or the end of the recording follows: the unit is as long as
        // the shortest stretch that decodes into it.
        if (const int64_t length = AacUnitLength(window, last, searchEnd - last); length > 0)
            frames.push_back({last, length, samples});
        return frames;
    }
    return frames;
}

int64_t SoundScan::AacUnitLength(ScanWindow& window, int64_t offset, int64_t longest)
{
    std::vector<std::pair<int64_t, int64_t>> starts;
    bool consumedAll = false;
    if (longest <= 0 || !DecodeStretch(window, offset, longest, starts, consumedAll))
        return 0;
    // Too short a stretch fails to decode; any longer one decodes the unit.
    int64_t low = 1;
    int64_t high = longest;
    while (low < high) {
        const int64_t middle = low + (high - low) / 2;
        if (DecodeStretchOnce(window, offset, middle, starts, consumedAll))
            high = middle;
        else
            low = middle + 1;
    }
    return low;
}

std::vector<SoundFrame> SoundScan::ReadPcm(ScanWindow& window, int64_t offset, int64_t limit,
                                           VideoFinder& video)
{
    (void)window;
    const int64_t align = profile_.pcmBlockAlign;
    auto chunk = [&](int64_t end) {
        return std::vector<SoundFrame>{{offset, end - offset, (end - offset) / align}};
    };
    // The sample's own chunk sizes first, then any size up to twice its largest.
    for (const int64_t size : pcmChunkSizes_) {
        if (offset + size == limit || (offset + size < limit && video.VideoStartsAt(offset + size)))
            return chunk(offset + size);
    }
    const int64_t longest = std::max<int64_t>(profile_.largestSoundChunk * 2, 64 * align);
    for (int64_t end = offset + align; end <= std::min(limit, offset + longest); end += align) {
        if (end == limit || video.VideoStartsAt(end))
            return chunk(end);
    }
    return {};
}

}  // namespace mp4engine
