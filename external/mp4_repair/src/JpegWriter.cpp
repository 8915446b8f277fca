// JPEG pictures through FFmpeg's MJPEG encoder: one encoded packet is one JPEG file.
#include "JpegWriter.h"

#include <fstream>

#include "EngineLog.h"
#include "PendingFile.h"
#include "mp4_engine.h"

namespace mp4engine {

namespace {

// 4:2:0 in full range, the pixel layout of ordinary JPEG files.
constexpr AVPixelFormat kJpegPixelFormat = AV_PIX_FMT_YUV420P;
// Encoder quantiser: 2 (best) to 31; 3 keeps thumbnails sharp and small.
constexpr int kJpegQuality = 3;

// Writes size bytes to file, replacing any earlier content. It returns true only when the stream
// reports no failure after close, so a failed write and a failed flush both count.
bool SaveBytes(const std::filesystem::path& file, const uint8_t* data, int size)
{
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), size);
    out.close();
    return static_cast<bool>(out);
}

}  // namespace

// Scales the frame, opens an MJPEG encoder at that size and quality, encodes the one frame and
// saves its packet. Each failure returns kMp4OutputFailed with a log line, except an encoder
// context that cannot be allocated, which throws.
int32_t JpegWriter::Write(const AVFrame& frame, int width, int height, const std::filesystem::path& target)
{
    auto fail = [&target](const char* what) {
        EngineLog::Instance().Error(std::string(what) + " for " + target.string());
        return kMp4OutputFailed;
    };
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_MJPEG);
    if (codec == nullptr)
        return fail("no JPEG encoder");
    FramePtr picture = scaler_.Convert(frame, width, height, kJpegPixelFormat, true);
    if (!picture)
        return fail("cannot scale the frame");

    CodecContextPtr encoder(avcodec_alloc_context3(codec));
    if (!encoder)
        throw std::bad_alloc();
    encoder->width = width;
    encoder->height = height;
    encoder->pix_fmt = kJpegPixelFormat;
    encoder->color_range = AVCOL_RANGE_JPEG;
    // The encoder needs a time base to open; only one frame, at pts 0, is ever sent.
    encoder->time_base = AVRational{1, 25};
    // In fixed-quantiser mode, global_quality is given in lambda units, so quantiser 3 becomes
    // FF_QP2LAMBDA * 3.
    encoder->flags |= AV_CODEC_FLAG_QSCALE;
    encoder->global_quality = FF_QP2LAMBDA * kJpegQuality;
    if (avcodec_open2(encoder.get(), codec, nullptr) < 0)
        return fail("cannot open the JPEG encoder");

    picture->pts = 0;
    picture->quality = encoder->global_quality;
    PacketPtr packet = NewPacket();
    // Sending null after the frame flushes the encoder, so its single packet can be received at
    // once.
    if (avcodec_send_frame(encoder.get(), picture.get()) < 0 || avcodec_send_frame(encoder.get(), nullptr) < 0 ||
        avcodec_receive_packet(encoder.get(), packet.get()) < 0)
        return fail("cannot encode the JPEG");

    PendingFile output(target);
    // The bytes go to the pending file's temporary path, and the result then rests on Commit.
    if (!SaveBytes(output.TempPath(), packet->data, packet->size))
        return fail("cannot write the JPEG");
    return output.Commit() ? kMp4Ok : kMp4OutputFailed;
}

}  // namespace mp4engine
