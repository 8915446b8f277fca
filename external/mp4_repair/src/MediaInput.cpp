// Opening media files and decoding their video.
#include "MediaInput.h"

#include <filesystem>

#include "EngineLog.h"
#include "mp4_engine.h"

namespace mp4engine {

int32_t MediaInput::Open(const std::string& path)
{
    // Regular files only: opening a pipe blocks, and a device never ends.
    std::error_code error;
    if (!std::filesystem::is_regular_file(path, error)) {
        EngineLog::Instance().Error("cannot open " + path + ": not a regular file");
        return kMp4InputUnreadable;
    }
    return OpenContext(nullptr, FileUrl(path).c_str(), nullptr, path);
}

int32_t MediaInput::OpenThrough(AVIOContext* io, const char* formatName, const std::string& path)
{
    AVFormatContext* context = avformat_alloc_context();
    if (context == nullptr)
        throw std::bad_alloc();
    context->pb = io;
    context->flags |= AVFMT_FLAG_CUSTOM_IO;
    return OpenContext(context, "", av_find_input_format(formatName), path);
}

int32_t MediaInput::OpenContext(AVFormatContext* context, const char* url, const AVInputFormat* format,
                                const std::string& path)
{
    // Nothing a file holds may make FFmpeg open anything but local files (a
    // playlist naming URLs, for one), and a '%' in a picture's name is a
    // character, not a sequence pattern.
    AVDictionary* options = nullptr;
    av_dict_set(&options, "protocol_whitelist", "file", 0);
    av_dict_set(&options, "pattern_type", "none", 0);
    int status = avformat_open_input(&context, url, format, &options);  // frees the context on failure
    av_dict_free(&options);
    if (status < 0) {
        EngineLog::Instance().Error("cannot open " + path + ": " + ErrorText(status));
        return kMp4InputUnreadable;
    }
    context_.reset(context);
    status = avformat_find_stream_info(context, nullptr);
    if (status < 0) {
        EngineLog::Instance().Error("cannot read the streams of " + path + ": " + ErrorText(status));
        context_.reset();
        return kMp4InputUnreadable;
    }
    return kMp4Ok;
}

AVStream* MediaInput::BestStream(AVMediaType type) const
{
    if (!context_)
        return nullptr;
    const int index = av_find_best_stream(context_.get(), type, -1, -1, nullptr, 0);
    if (index < 0)
        return nullptr;
    AVStream* stream = context_->streams[index];
    // A cover picture is a single image, not the video.
    if (stream->disposition & AV_DISPOSITION_ATTACHED_PIC)
        return nullptr;
    return stream;
}

AVStream* MediaInput::VideoStream() const
{
    return BestStream(AVMEDIA_TYPE_VIDEO);
}

AVStream* MediaInput::AudioStream() const
{
    return BestStream(AVMEDIA_TYPE_AUDIO);
}

CodecContextPtr OpenDecoder(const AVStream& stream, bool strict)
{
    return OpenDecoder(*stream.codecpar, stream.time_base, strict);
}

CodecContextPtr OpenDecoder(const AVCodecParameters& parameters, AVRational timeBase, bool strict, int flags2)
{
    const AVCodec* codec = avcodec_find_decoder(parameters.codec_id);
    if (codec == nullptr)
        return nullptr;
    CodecContextPtr decoder(avcodec_alloc_context3(codec));
    if (!decoder)
        throw std::bad_alloc();
    if (avcodec_parameters_to_context(decoder.get(), &parameters) < 0)
        return nullptr;
    decoder->pkt_timebase = timeBase;
    decoder->flags2 |= flags2;
    if (strict)
        decoder->err_recognition |= AV_EF_EXPLODE;
    if (avcodec_open2(decoder.get(), codec, nullptr) < 0)
        return nullptr;
    return decoder;
}

AVRational StreamFrameRate(const AVStream& stream, AVRational fallback)
{
    if (stream.avg_frame_rate.num > 0 && stream.avg_frame_rate.den > 0)
        return stream.avg_frame_rate;
    if (stream.r_frame_rate.num > 0 && stream.r_frame_rate.den > 0)
        return stream.r_frame_rate;
    return fallback;
}

FirstFrameCheck::FirstFrameCheck(const AVStream* video)
    : video_(video), decoder_(video != nullptr ? OpenDecoder(*video) : nullptr)
{
}

void FirstFrameCheck::Feed(const AVPacket* packet)
{
    if (Done() || (packet != nullptr && packet->stream_index != video_->index))
        return;
    if (packet != nullptr && !triedAlone_) {
        triedAlone_ = true;
        if (avcodec_send_packet(decoder_.get(), packet) == 0 && avcodec_send_packet(decoder_.get(), nullptr) == 0 &&
            Receive())
            return;
        decoder_ = OpenDecoder(*video_);
        if (!decoder_)
            return;
    }
    if (avcodec_send_packet(decoder_.get(), packet) == 0)
        Receive();
}

bool FirstFrameCheck::Receive()
{
    decoded_ = avcodec_receive_frame(decoder_.get(), frame_.get()) == 0;
    av_frame_unref(frame_.get());
    return decoded_;
}

bool FirstFrameCheck::ReadOn(MediaInput& input)
{
    PacketPtr packet = NewPacket();
    while (!Done() && av_read_frame(input.Context(), packet.get()) >= 0) {
        Feed(packet.get());
        av_packet_unref(packet.get());
    }
    Feed(nullptr);
    return decoded_;
}

VideoFrameReader::VideoFrameReader(MediaInput& input) : input_(input), stream_(input.VideoStream())
{
    if (stream_ != nullptr)
        decoder_ = OpenDecoder(*stream_);
}

const AVFrame* VideoFrameReader::Next()
{
    if (!decoder_)
        return nullptr;
    for (;;) {
        av_frame_unref(frame_.get());
        const int status = avcodec_receive_frame(decoder_.get(), frame_.get());
        if (status == 0)
            return frame_.get();
        if (status != AVERROR(EAGAIN) || drained_)
            return nullptr;
        if (!FeedDecoder())
            return nullptr;
    }
}

// Sends the next packet of the video stream, or the end of the stream after the
// last readable one. Every call reads at least one packet or ends the stream,
// so decoding always comes to an end.
bool VideoFrameReader::FeedDecoder()
{
    for (;;) {
        av_packet_unref(packet_.get());
        const int status = av_read_frame(input_.Context(), packet_.get());
        if (status < 0) {
            if (status != AVERROR_EOF)
                EngineLog::Instance().Info("reading stops at an unreadable packet: " + ErrorText(status));
            drained_ = true;
            return avcodec_send_packet(decoder_.get(), nullptr) == 0;
        }
        if (packet_->stream_index != stream_->index)
            continue;
        const int sent = avcodec_send_packet(decoder_.get(), packet_.get());
        if (sent == 0)
            return true;
        // A packet the decoder rejects is skipped; the frames after it may still decode.
        if (skippedPackets_++ == 0)
            EngineLog::Instance().Info("skipping video packets that do not decode: " + ErrorText(sent));
    }
}

}  // namespace mp4engine
