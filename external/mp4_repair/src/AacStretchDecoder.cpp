// AAC access units carry no length of their own (ISO/IEC 14496-3 raw_data_block):
// a stretch of bytes is handed to the AAC decoder as one packet, which decodes
// one access unit after the other; each frame's pkt_size is what was left of
// the packet when its access unit began, so the differences are the unit sizes.
#include "AacStretchDecoder.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "MediaInput.h"

namespace mp4engine {

namespace {
// 6144 bits per channel is the largest AAC access unit (ISO/IEC 14496-3 4.5.3.2).
constexpr int64_t kAacMaxBytesPerChannel = 768;
// Decoder messages about bytes that are not sound are expected while scanning.
constexpr int kQuietDecoderLogOffset = 40;
}  // namespace

AacStretchDecoder::AacStretchDecoder(const SampleProfile& profile) : profile_(profile)
{
    const int channels = std::max(1, profile.audio->ch_layout.nb_channels);
    maxFrameBytes_ = kAacMaxBytesPerChannel * channels;
    // Every access unit counts whole: the decoder does not trim its priming samples.
    decoder_ = OpenDecoder(*profile_.audio, AVRational{1, profile_.sampleRate}, false, AV_CODEC_FLAG2_SKIP_MANUAL);
    drained_ = true;
    if (decoder_)
        decoder_->log_level_offset = kQuietDecoderLogOffset;
}

bool AacStretchDecoder::Decode(const uint8_t* bytes, AacStretch& stretch)
{
    // Bytes that were not sound can carry what the decoder takes for a
    // program config element and change its channel set up, which a flush
    // keeps: sound that does not decode is tried once more with the sample's
    // configuration given anew. (Opening a decoder costs more than a whole
    // run of sound: its tables are set up and zeroed.)
    const bool freshlySet = resetPending_;
    if (DecodeOnce(bytes, stretch))
        return true;
    return !freshlySet && resetPending_ && DecodeOnce(bytes, stretch);
}

bool AacStretchDecoder::DecodeOnce(const uint8_t* bytes, AacStretch& stretch)
{
    stretch.starts.clear();
    stretch.consumedAll = false;
    stretch.decoded = false;
    if (!decoder_)
        return false;
    const int64_t offset = stretch.offset;
    const int64_t size = stretch.size;
    av_packet_unref(packet_.get());
    if (av_new_packet(packet_.get(), static_cast<int>(size)) < 0)
        throw std::bad_alloc();
    std::memcpy(packet_->data, bytes, static_cast<size_t>(size));
    // Runs of sound follow each other in time, so the decoder goes on from
    // the last one; it starts afresh only when that one left bytes behind.
    if (!drained_)
        avcodec_flush_buffers(decoder_.get());
    if (resetPending_) {
        // New extradata on a packet replaces the decoder's configuration.
        const AVCodecParameters& config = *profile_.audio;
        uint8_t* extradata = av_packet_new_side_data(packet_.get(), AV_PKT_DATA_NEW_EXTRADATA,
                                                     static_cast<size_t>(std::max(0, config.extradata_size)));
        if (extradata == nullptr)
            throw std::bad_alloc();
        if (config.extradata_size > 0)
            std::memcpy(extradata, config.extradata, static_cast<size_t>(config.extradata_size));
        resetPending_ = false;
    }
    if (avcodec_send_packet(decoder_.get(), packet_.get()) < 0) {
        drained_ = false;
        resetPending_ = true;
        return false;
    }
    const int channels = profile_.audio->ch_layout.nb_channels;
    int64_t previousStart = -1;
    int status = 0;
    while ((status = avcodec_receive_frame(decoder_.get(), frame_.get())) == 0) {
        const int64_t left = frame_->pkt_size;
        const int64_t start = offset + size - left;
        const bool plausible = left > 0 && left <= size && start > previousStart &&
                               (previousStart >= 0 || start == offset) &&
                               (previousStart < 0 || start - previousStart <= maxFrameBytes_) &&
                               frame_->ch_layout.nb_channels == channels && frame_->sample_rate == profile_.sampleRate &&
                               frame_->nb_samples > 0;
        const int64_t samples = frame_->nb_samples;
        av_frame_unref(frame_.get());
        if (!plausible)
            break;
        stretch.starts.emplace_back(start, samples);
        previousStart = start;
    }
    stretch.consumedAll = status == AVERROR(EAGAIN);
    drained_ = stretch.consumedAll;
    resetPending_ = !stretch.consumedAll;
    stretch.decoded = !stretch.starts.empty();
    return stretch.decoded;
}

}  // namespace mp4engine
