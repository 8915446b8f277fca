// Decodes a whole file, strictly: the first read or decode error makes it bad.
#include "DecodeCheck.h"

#include <vector>

#include "EngineLog.h"
#include "MediaInput.h"
#include "mp4_engine.h"

namespace mp4engine {

namespace {

// Holds one decoder per decodable stream, indexed by stream index, and fails at the first read,
// decode or frame error.
class StrictDecoding {
public:
    explicit StrictDecoding(const std::string& path) : path_(path) {}

    int32_t Run()
    {
        if (input_.Open(path_) != kMp4Ok)
            return Bad("it is not a media file FFmpeg can open");
        AVFormatContext* context = input_.Context();
        const AVStream* video = input_.VideoStream();
        if (video == nullptr)
            return Bad("it holds no video stream");
        // Null entries stay for streams left undecoded: anything not audio or video, attached
        // pictures, and streams whose decoder does not open.
        decoders_.resize(context->nb_streams);
        for (unsigned i = 0; i < context->nb_streams; ++i) {
            const AVStream& stream = *context->streams[i];
            const AVMediaType type = stream.codecpar->codec_type;
            if (type != AVMEDIA_TYPE_VIDEO && type != AVMEDIA_TYPE_AUDIO)
                continue;
            if (stream.disposition & AV_DISPOSITION_ATTACHED_PIC)
                continue;
            decoders_[i] = OpenDecoder(stream, true);
            // Only the video stream's decoder must open; an audio stream without one is read but
            // skipped.
            if (!decoders_[i] && stream.index == video->index)
                return Bad("its video cannot be decoded");
        }
        videoIndex_ = video->index;

        PacketPtr packet = NewPacket();
        for (;;) {
            const int status = av_read_frame(context, packet.get());
            if (status == AVERROR_EOF)
                break;
            if (status < 0)
                return Bad("a packet cannot be read: " + ErrorText(status));
            const int index = packet->stream_index;
            const bool corrupt = packet->flags & AV_PKT_FLAG_CORRUPT;
            if (corrupt)
                return Bad("a packet is marked corrupt");
            // Guards against a stream index outside decoders_ and skips streams without a decoder.
            if (index >= 0 && index < static_cast<int>(decoders_.size()) && decoders_[index]) {
                if (!Decode(index, packet.get()))
                    return kMp4VideoBad;
            }
            // Resets the packet for the next read; an early return instead leaves it to PacketPtr
            // to free.
            av_packet_unref(packet.get());
        }
        // A null packet drains each decoder, so errors in delayed last frames count too.
        for (size_t i = 0; i < decoders_.size(); ++i)
            if (decoders_[i] && !Decode(static_cast<int>(i), nullptr))
                return kMp4VideoBad;
        // Clean packets still make the file bad when the video stream yields no frame.
        if (videoFrames_ == 0)
            return Bad("no video frame decodes");
        return kMp4Ok;
    }

private:
    int32_t Bad(const std::string& why)
    {
        EngineLog::Instance().Info(path_ + " is bad: " + why);
        return kMp4VideoBad;
    }

    // Sends one packet (null: the end) and takes every frame that is ready.
    bool Decode(int index, const AVPacket* packet)
    {
        AVCodecContext* decoder = decoders_[index].get();
        int status = avcodec_send_packet(decoder, packet);
        // AVERROR_EOF means the decoder was already drained, which is not a fault.
        if (status < 0 && status != AVERROR_EOF) {
            Bad("a packet does not decode: " + ErrorText(status));
            return false;
        }
        for (;;) {
            status = avcodec_receive_frame(decoder, frame_.get());
            // EAGAIN wants more input; AVERROR_EOF means the drain is complete.
            if (status == AVERROR(EAGAIN) || status == AVERROR_EOF)
                return true;
            if (status < 0) {
                Bad("a frame does not decode: " + ErrorText(status));
                return false;
            }
            // A frame can come back successfully yet carry decode errors; that makes the file bad
            // too.
            const bool damaged = frame_->decode_error_flags != 0 || (frame_->flags & AV_FRAME_FLAG_CORRUPT);
            av_frame_unref(frame_.get());
            if (damaged) {
                Bad("a frame decodes with errors");
                return false;
            }
            if (index == videoIndex_)
                ++videoFrames_;
        }
    }

    std::string path_;
    MediaInput input_;
    std::vector<CodecContextPtr> decoders_;
    // One frame is shared by all decoders and unreferenced after each receive.
    FramePtr frame_ = NewFrame();
    int videoIndex_ = -1;
    int64_t videoFrames_ = 0;
};

}  // namespace

int32_t CheckWholeFileDecodes(const std::string& path)
{
    return StrictDecoding(path).Run();
}

}  // namespace mp4engine
