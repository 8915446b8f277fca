// Video files made from decoded frames: libavcodec encodes, libavformat muxes.
#include "VideoFileWriter.h"

#include <algorithm>

extern "C" {
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
}

#include "EngineLog.h"
#include "mp4_engine.h"

namespace mp4engine {

namespace {

// The most widely playable layout; taken whenever the encoder accepts it.
constexpr AVPixelFormat kPreferredPixelFormat = AV_PIX_FMT_YUV420P;

// A codec that lists no pixel formats is assumed to take yuv420p; one that lists formats without
// it gets the first format it lists.
AVPixelFormat ChoosePixelFormat(const AVCodec& codec)
{
    if (codec.pix_fmts == nullptr)
        return kPreferredPixelFormat;
    for (const AVPixelFormat* format = codec.pix_fmts; *format != AV_PIX_FMT_NONE; ++format)
        if (*format == kPreferredPixelFormat)
            return kPreferredPixelFormat;
    return codec.pix_fmts[0];
}

// Subsampled chroma needs sizes that are whole multiples of the subsampling.
int RoundToChroma(int size, int log2Step)
{
    // Rounds down to a multiple of the step, never below one step. For example, with log2Step 1
    // the step is 2, so 1081 becomes 1080 and 1 becomes 2.
    const int step = 1 << log2Step;
    return std::max(step, size / step * step);
}

}  // namespace

// The libav error text is added only for a negative status, so callers pass 0 when there is no
// libav code. The target path appears once output_ exists. The result is always kMp4OutputFailed,
// so callers can return it directly.
int32_t VideoFileWriter::Fail(const std::string& what, int status)
{
    EngineLog::Instance().Error(what + (status < 0 ? ": " + ErrorText(status) : std::string()) + " (" +
                                (output_ ? output_->Target().string() : std::string()) + ")");
    return kMp4OutputFailed;
}

// Must run before Write and Finish. It sets up the format's default video encoder, adds one stream
// and writes the header into the pending file's temporary path. On a failure the members set so
// far stay as they are.
int32_t VideoFileWriter::Open(const std::filesystem::path& target, const AVOutputFormat& format, int width,
                              int height, AVRational frameRate)
{
    output_ = std::make_unique<PendingFile>(target);
    const AVCodec* codec = avcodec_find_encoder(format.video_codec);
    if (codec == nullptr)
        return Fail("no encoder for the format's video codec", 0);

    AVFormatContext* muxer = nullptr;
    int status = avformat_alloc_output_context2(&muxer, &format, nullptr, output_->TempPath().c_str());
    if (status < 0)
        return Fail("cannot start the output", status);
    muxer_.reset(muxer);

    encoder_.reset(avcodec_alloc_context3(codec));
    if (!encoder_)
        throw std::bad_alloc();
    // Without a descriptor, a subsampling of 1 is assumed for both sizes, so both are rounded to
    // even numbers.
    const AVPixelFormat pixelFormat = ChoosePixelFormat(*codec);
    const AVPixFmtDescriptor* layout = av_pix_fmt_desc_get(pixelFormat);
    encoder_->width = RoundToChroma(width, layout != nullptr ? layout->log2_chroma_w : 1);
    encoder_->height = RoundToChroma(height, layout != nullptr ? layout->log2_chroma_h : 1);
    encoder_->pix_fmt = pixelFormat;
    // The encoder counts in frames: 30/1 gives a time base of 1/30, so a frame's pts is its index.
    encoder_->time_base = av_inv_q(frameRate);
    encoder_->framerate = frameRate;
    encoder_->sample_aspect_ratio = AVRational{1, 1};
    // Formats that want codec headers out of band get them in the encoder's extradata, which
    // avcodec_parameters_from_context later copies to the stream.
    if (format.flags & AVFMT_GLOBALHEADER)
        encoder_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    // x264's default preset is slow for no visible gain here; encoders without the option ignore it.
    if (encoder_->priv_data != nullptr)
        av_opt_set(encoder_->priv_data, "preset", "veryfast", 0);
    status = avcodec_open2(encoder_.get(), codec, nullptr);
    if (status < 0)
        return Fail("cannot open the video encoder", status);

    stream_ = avformat_new_stream(muxer_.get(), nullptr);
    if (stream_ == nullptr)
        throw std::bad_alloc();
    // This stream time base is only a request that avformat_write_header may change, which is why
    // Drain rescales every packet.
    stream_->time_base = encoder_->time_base;
    stream_->avg_frame_rate = frameRate;
    status = avcodec_parameters_from_context(stream_->codecpar, encoder_.get());
    if (status < 0)
        return Fail("cannot describe the video stream", status);

    // Formats flagged AVFMT_NOFILE do their own I/O, so no file is opened for them; Finish skips
    // the close on the same test.
    if (!(format.flags & AVFMT_NOFILE)) {
        status = avio_open(&muxer_->pb, FileUrl(output_->TempPath().string()).c_str(), AVIO_FLAG_WRITE);
        if (status < 0)
            return Fail("cannot create the output file", status);
    }
    status = avformat_write_header(muxer_.get(), nullptr);
    if (status < 0)
        return Fail("cannot write the file header", status);
    return kMp4Ok;
}

int32_t VideoFileWriter::Write(const AVFrame& frame)
{
    // The source frame's own timestamps are ignored: pts is the count of frames sent, so the
    // output plays at a constant rate.
    FramePtr picture = scaler_.Convert(frame, encoder_->width, encoder_->height, encoder_->pix_fmt, false);
    if (!picture)
        return Fail("cannot scale a frame", 0);
    picture->pts = framesWritten_;
    const int status = avcodec_send_frame(encoder_.get(), picture.get());
    if (status < 0)
        return Fail("cannot encode a frame", status);
    ++framesWritten_;
    return Drain();
}

int32_t VideoFileWriter::Drain()
{
    // Runs until the encoder wants more input (EAGAIN) or has nothing left after a flush (EOF),
    // writing every packet it yields.
    for (;;) {
        av_packet_unref(packet_.get());
        const int status = avcodec_receive_packet(encoder_.get(), packet_.get());
        if (status == AVERROR(EAGAIN) || status == AVERROR_EOF)
            return kMp4Ok;
        if (status < 0)
            return Fail("cannot encode a frame", status);
        av_packet_rescale_ts(packet_.get(), encoder_->time_base, stream_->time_base);
        packet_->stream_index = stream_->index;
        const int written = av_interleaved_write_frame(muxer_.get(), packet_.get());
        if (written < 0)
            return Fail("cannot write a frame", written);
    }
}

int32_t VideoFileWriter::Finish()
{
    // A null frame puts the encoder into draining mode, so the frames it still buffers come out in
    // the Drain that follows.
    int status = avcodec_send_frame(encoder_.get(), nullptr);
    if (status < 0)
        return Fail("cannot finish the encoding", status);
    if (const int32_t drained = Drain(); drained != kMp4Ok)
        return drained;
    status = av_write_trailer(muxer_.get());
    if (status < 0)
        return Fail("cannot finish the file", status);
    if (muxer_->pb != nullptr && !(muxer_->oformat->flags & AVFMT_NOFILE)) {
        status = avio_closep(&muxer_->pb);
        if (status < 0)
            return Fail("cannot close the file", status);
    }
    // kMp4Ok only when the trailer is written, the file is closed and the pending file commits.
    return output_->Commit() ? kMp4Ok : kMp4OutputFailed;
}

}  // namespace mp4engine
