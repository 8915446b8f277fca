// Stream-copy repair through libavformat. The demuxer finds the packets through
// the file's index; a damaged file yields its packets up to the damage, and the
// copy keeps exactly those, so everything in the output decodes.
#include "StreamCopyRepair.h"

#include <vector>

#include <json/json.h>

#include "EngineLog.h"
#include "MediaInput.h"
#include "OutputFormats.h"
#include "PendingFile.h"
#include "mp4_engine.h"

namespace mp4engine {

namespace {

constexpr const char* kFallbackFormat = "mp4";

const AVOutputFormat* RepairFormatFor(const std::string& outFilePath)
{
    const AVOutputFormat* format = VideoFileFormatFor(outFilePath);
    return format != nullptr ? format : av_guess_format(kFallbackFormat, nullptr, nullptr);
}

// Keeps the orientation of phone recordings, which lives in stream side data.
void CopyDisplayMatrix(const AVStream& from, AVStream& to)
{
    size_t size = 0;
    const uint8_t* matrix = av_stream_get_side_data(&from, AV_PKT_DATA_DISPLAYMATRIX, &size);
    if (matrix == nullptr || size == 0)
        return;
    uint8_t* copy = av_stream_new_side_data(&to, AV_PKT_DATA_DISPLAYMATRIX, size);
    if (copy == nullptr)
        throw std::bad_alloc();
    std::copy(matrix, matrix + size, copy);
}

class StreamCopy {
public:
    StreamCopy(const std::string& damagedPath, const std::string& outFilePath)
        : damagedPath_(damagedPath), output_(outFilePath)
    {
    }

    RepairReport Run()
    {
        if (input_.Open(damagedPath_) != kMp4Ok)
            return Stop(kMp4InputUnreadable, "unreadable file");
        const AVOutputFormat* format = RepairFormatFor(output_.Target().string());
        if (format == nullptr)
            return Stop(kMp4OutputFailed, "output failed");
        if (const int32_t mapped = MapStreams(*format); mapped != kMp4Ok)
            return Stop(mapped, mapped == kMp4NoVideoStream ? "no video stream" : "output failed");
        if (!StartOutput())
            return Stop(kMp4OutputFailed, "output failed");
        const int32_t copied = CopyPackets();
        if (copied != kMp4Ok)
            return Stop(copied, "output failed");
        if (report_.videoFrames == 0)
            return Stop(kMp4NothingDecodable, "nothing decodable");
        if (!FinishOutput())
            return Stop(kMp4OutputFailed, "output failed");
        report_.result = kMp4Ok;
        EngineLog::Instance().Info("repaired " + damagedPath_ + " into " + output_.Target().string() + ": " +
                                   RepairReportJson(report_));
        return report_;
    }

private:
    RepairReport Stop(int32_t result, const char* reason)
    {
        report_.result = result;
        report_.complete = false;
        report_.stopReason = reason;
        report_.videoPackets = report_.audioPackets = report_.videoFrames = 0;  // nothing was written
        EngineLog::Instance().Error("repair of " + damagedPath_ + " failed: " + reason);
        return report_;
    }

    // Video and audio streams that the output format can hold get an output
    // stream each; the main video stream must have a decoder.
    int32_t MapStreams(const AVOutputFormat& format)
    {
        AVFormatContext* muxer = nullptr;
        const int status = avformat_alloc_output_context2(&muxer, &format, nullptr, output_.TempPath().c_str());
        if (status < 0) {
            EngineLog::Instance().Error("cannot start the output: " + ErrorText(status));
            return kMp4OutputFailed;
        }
        muxer_.reset(muxer);
        AVFormatContext* context = input_.Context();
        av_dict_copy(&muxer_->metadata, context->metadata, 0);
        outputIndex_.assign(context->nb_streams, -1);
        const AVStream* mainVideo = input_.VideoStream();
        for (unsigned i = 0; i < context->nb_streams; ++i) {
            const AVStream& in = *context->streams[i];
            const AVMediaType type = in.codecpar->codec_type;
            if ((type != AVMEDIA_TYPE_VIDEO && type != AVMEDIA_TYPE_AUDIO) ||
                (in.disposition & AV_DISPOSITION_ATTACHED_PIC) ||
                avformat_query_codec(&format, in.codecpar->codec_id, FF_COMPLIANCE_NORMAL) != 1)
                continue;
            AVStream* out = avformat_new_stream(muxer_.get(), nullptr);
            if (out == nullptr || avcodec_parameters_copy(out->codecpar, in.codecpar) < 0)
                throw std::bad_alloc();
            out->codecpar->codec_tag = 0;  // the output format picks its own tag
            out->time_base = in.time_base;
            out->disposition = in.disposition;
            av_dict_copy(&out->metadata, in.metadata, 0);
            CopyDisplayMatrix(in, *out);
            outputIndex_[i] = out->index;
            if (mainVideo != nullptr && in.index == mainVideo->index)
                videoIndex_ = in.index;
        }
        if (videoIndex_ < 0)
            return kMp4NoVideoStream;
        // Strict decoders find damage that a player would only conceal; a copied
        // stream without a decoder in FFmpeg is copied unchecked.
        decoders_.resize(context->nb_streams);
        for (unsigned i = 0; i < context->nb_streams; ++i)
            if (outputIndex_[i] >= 0)
                decoders_[i] = OpenDecoder(*context->streams[i], true);
        if (!decoders_[videoIndex_]) {
            EngineLog::Instance().Error("no decoder for the video of " + damagedPath_);
            return kMp4NoVideoStream;
        }
        return kMp4Ok;
    }

    bool StartOutput()
    {
        if (!(muxer_->oformat->flags & AVFMT_NOFILE)) {
            const int status = avio_open(&muxer_->pb, FileUrl(output_.TempPath().string()).c_str(), AVIO_FLAG_WRITE);
            if (status < 0) {
                EngineLog::Instance().Error("cannot create " + output_.TempPath().string() + ": " +
                                            ErrorText(status));
                return false;
            }
        }
        const int status = avformat_write_header(muxer_.get(), nullptr);
        if (status < 0) {
            EngineLog::Instance().Error("cannot write the output header: " + ErrorText(status));
            return false;
        }
        return true;
    }

    // Copies packets up to the end of the file or the first packet that cannot
    // be read, is marked corrupt or (for the video) is rejected by the decoder.
    int32_t CopyPackets()
    {
        AVFormatContext* context = input_.Context();
        PacketPtr packet = NewPacket();
        for (;;) {
            av_packet_unref(packet.get());
            const int status = av_read_frame(context, packet.get());
            if (status == AVERROR_EOF) {
                report_.complete = true;
                report_.stopReason = "end of file";
                break;
            }
            if (status < 0) {
                report_.stopReason = "unreadable packet";
                EngineLog::Instance().Info("copy stops at an unreadable packet: " + ErrorText(status));
                break;
            }
            if (packet->flags & AV_PKT_FLAG_CORRUPT) {
                report_.stopReason = "unreadable packet";
                EngineLog::Instance().Info("copy stops at a packet marked corrupt");
                break;
            }
            const int in = packet->stream_index;
            if (in < 0 || in >= static_cast<int>(outputIndex_.size()) || outputIndex_[in] < 0)
                continue;
            if (!Decode(in, packet.get())) {
                report_.stopReason = "undecodable packet";
                break;
            }
            const bool video = context->streams[in]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO;
            (video ? report_.videoPackets : report_.audioPackets) += 1;
            AVStream* out = muxer_->streams[outputIndex_[in]];
            av_packet_rescale_ts(packet.get(), context->streams[in]->time_base, out->time_base);
            packet->stream_index = out->index;
            packet->pos = -1;
            const int written = av_interleaved_write_frame(muxer_.get(), packet.get());
            if (written < 0) {
                EngineLog::Instance().Error("cannot write a packet: " + ErrorText(written));
                return kMp4OutputFailed;
            }
        }
        Decode(videoIndex_, nullptr);  // frames still held by the decoder count too
        return kMp4Ok;
    }

    // Sends a packet of a copied stream (null: the end) to its decoder and takes
    // the frames that come out, counting the main video's; false when the
    // decoder rejects the packet. Every frame is taken after each packet, so the
    // decoder judges each packet as it is sent.
    bool Decode(int index, const AVPacket* packet)
    {
        AVCodecContext* decoder = decoders_[index].get();
        if (decoder == nullptr)
            return true;
        int status = avcodec_send_packet(decoder, packet);
        if (status < 0 && status != AVERROR_EOF) {
            EngineLog::Instance().Info("copy stops at a packet that does not decode (stream " +
                                       std::to_string(index) + "): " + ErrorText(status));
            return false;
        }
        while ((status = avcodec_receive_frame(decoder, frame_.get())) == 0) {
            if (index == videoIndex_)
                ++report_.videoFrames;
            av_frame_unref(frame_.get());
        }
        return true;
    }

    bool FinishOutput()
    {
        int status = av_write_trailer(muxer_.get());
        if (status >= 0 && muxer_->pb != nullptr && !(muxer_->oformat->flags & AVFMT_NOFILE))
            status = avio_closep(&muxer_->pb);
        if (status < 0) {
            EngineLog::Instance().Error("cannot finish the output: " + ErrorText(status));
            return false;
        }
        return output_.Commit();
    }

    std::string damagedPath_;
    PendingFile output_;
    MediaInput input_;
    OutputContextPtr muxer_;
    std::vector<int> outputIndex_;  // output stream per input stream, -1 when not copied
    int videoIndex_ = -1;
    std::vector<CodecContextPtr> decoders_;  // per input stream, for the copied ones
    FramePtr frame_ = NewFrame();
    RepairReport report_;
};

}  // namespace

RepairReport RepairByStreamCopy(const std::string& damagedPath, const std::string& outFilePath)
{
    return StreamCopy(damagedPath, outFilePath).Run();
}

bool RepairSampleUsable(const std::string& samplePath)
{
    MediaInput sample;
    if (sample.Open(samplePath) != kMp4Ok)
        return false;
    VideoFrameReader reader(sample);
    return reader.Next() != nullptr;
}

std::string RepairReportJson(const RepairReport& report)
{
    Json::Value object(Json::objectValue);
    object["result"] = report.result;
    object["complete"] = report.complete;
    object["stop_reason"] = report.stopReason;
    object["video_packets"] = static_cast<Json::Int64>(report.videoPackets);
    object["audio_packets"] = static_cast<Json::Int64>(report.audioPackets);
    object["video_frames"] = static_cast<Json::Int64>(report.videoFrames);
    Json::StreamWriterBuilder writer;
    writer["indentation"] = "";
    return Json::writeString(writer, object);
}

}  // namespace mp4engine
