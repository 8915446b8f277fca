// Stream copy through libavformat. Decoding is checked only where it decides
// something: the first key frame kept must decode. Elsewhere a packet is left
// out only when no decoder could take it: it could not be read, it is empty or
// never written (all zeros), or its NAL unit lengths do not add up (which
// FFmpeg's H.264/H.265 decoders reject whole).
#include "StreamCopyRepair.h"

#include <algorithm>
#include <deque>
#include <string_view>
#include <vector>

#include "ByteOrder.h"
#include "EngineLog.h"
#include "MediaInput.h"
#include "PatchedFileIo.h"
#include "RepairOutput.h"
#include "mp4_engine.h"

namespace mp4engine {

namespace {

// Reads that fail one after the other before the copy gives up: an index
// that names many samples past the end of the file fails once per sample.
constexpr int kMaxConsecutiveReadErrors = 100000;
// Sound packets held until the first key frame that decodes is found.
constexpr size_t kMaxHeldSoundPackets = 1024;
constexpr int kQuietDecoderLogOffset = 40;
// Packets of a stream compared with the file before its payloads are copied from the file.
constexpr int kVerifiedPacketsPerStream = 8;
// FFmpeg's probe of a file without MP4 boxes must be at least this sure.
constexpr int kMinProbeScore = AVPROBE_SCORE_MAX / 4;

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

// The NAL length size of H.264/H.265 carried in avcC/hvcC form, else 0.
int NalLengthSizeOf(const AVCodecParameters& parameters)
{
    const uint8_t* record = parameters.extradata;
    if (record == nullptr || record[0] != 1)
        return 0;
    if (parameters.codec_id == AV_CODEC_ID_H264 && parameters.extradata_size >= 7)
        return (record[4] & 0x03) + 1;
    if (parameters.codec_id == AV_CODEC_ID_HEVC && parameters.extradata_size >= 23)
        return (record[21] & 0x03) + 1;
    return 0;
}

// Whether every NAL unit length of a sample fits the sample (a few trailing
// bytes shorter than a length prefix are ignored, as decoders do).
bool NalLengthsAddUp(const AVPacket& packet, int lengthSize)
{
    int64_t at = 0;
    const int64_t size = packet.size;
    int units = 0;
    while (size - at >= lengthSize) {
        const int64_t length = ReadBeN(packet.data + at, lengthSize);
        if (length == 0 || length > size - at - lengthSize)
            return false;
        at += lengthSize + length;
        ++units;
    }
    return units > 0;
}

bool AllZero(const AVPacket& packet)
{
    return std::all_of(packet.data, packet.data + packet.size, [](uint8_t b) { return b == 0; });
}

class StreamCopy {
public:
    StreamCopy(DamagedFile& damaged, const std::string& outFilePath) : damaged_(damaged), outFilePath_(outFilePath) {}

    RepairReport Run()
    {
        if (const int32_t opened = OpenInput(); opened != kMp4Ok)
            return FailedRepair(opened);
        if (const int32_t mapped = MapStreams(); mapped != kMp4Ok) {
            if (mapped == kMp4NoVideoStream && !damaged_.layout.moov.Found())
                return NoIndex();
            return FailedRepair(mapped);
        }
        if (!output_->Start())
            return FailedRepair(kMp4OutputFailed);
        if (!CopyPackets())
            return FailedRepair(kMp4OutputFailed);
        if (!started_) {
            if (!damaged_.layout.moov.Found())
                return NoIndex();
            EngineLog::Instance().Error("no key frame of " + damaged_.path + " decodes");
            return FailedRepair(kMp4NothingDecodable);
        }
        const int32_t finished = output_->Finish();
        if (finished != kMp4Ok)
            return FailedRepair(finished);
        report_.result = kMp4Ok;
        EngineLog::Instance().Info("repaired " + damaged_.path + " into " + outFilePath_ + ": " +
                                   RepairReportJson(report_));
        return report_;
    }

private:
    // The file's own index: read from the start when the boxes chain up to
    // it, else through a view whose damaged start leads to where it lies.
    int32_t OpenInput()
    {
        const Mp4Layout& layout = damaged_.layout;
        if (layout.moov.Found() && !layout.patches.empty()) {
            io_ = std::make_unique<PatchedFileIo>(*damaged_.file, layout.patches);
            return input_.OpenThrough(io_->Context(), "mov", damaged_.path);
        }
        // A video in another container FFmpeg is sure of is copied too; an
        // MP4 without its index, or bytes FFmpeg would only guess at, are not.
        if (!layout.moov.Found() &&
            (layout.sawMp4Box || input_.Open(damaged_.path) != kMp4Ok ||
             input_.Context()->probe_score < kMinProbeScore || input_.VideoStream() == nullptr))
            return NoIndex().result;
        return layout.moov.Found() ? input_.Open(damaged_.path) : kMp4Ok;
    }

    // A file with neither its index nor another container that plays: what
    // the client offers next is the advanced repair.
    RepairReport NoIndex()
    {
        EngineLog::Instance().Error(damaged_.path + " has no index (moov) that could be found: an advanced "
                                                    "repair with a sample recorded the same way can rebuild it");
        return FailedRepair(kMp4InputUnreadable);
    }

    // Video and audio streams that the output format can hold get an output
    // stream each; the main video stream must have a decoder.
    int32_t MapStreams()
    {
        AVFormatContext* context = input_.Context();
        const AVStream* mainVideo = input_.VideoStream();
        if (mainVideo == nullptr)
            return kMp4NoVideoStream;
        std::vector<AVCodecID> codecs;
        for (unsigned i = 0; i < context->nb_streams; ++i)
            if (Copyable(*context->streams[i]))
                codecs.push_back(context->streams[i]->codecpar->codec_id);
        output_ = std::make_unique<RepairOutput>(outFilePath_, codecs, damaged_.file.get());
        if (!output_->Ready())
            return kMp4OutputFailed;
        AVFormatContext* muxer = output_->Muxer();
        av_dict_copy(&muxer->metadata, context->metadata, 0);
        outputIndex_.assign(context->nb_streams, -1);
        lastDts_.assign(context->nb_streams, AV_NOPTS_VALUE);
        lengthSize_.assign(context->nb_streams, 0);
        sourceChecks_.assign(context->nb_streams, {});
        for (unsigned i = 0; i < context->nb_streams; ++i) {
            const AVStream& in = *context->streams[i];
            if (!Copyable(in) || avformat_query_codec(muxer->oformat, in.codecpar->codec_id, FF_COMPLIANCE_NORMAL) != 1)
                continue;
            AVStream& out = output_->AddStream(*in.codecpar, in.time_base);
            out.disposition = in.disposition;
            av_dict_copy(&out.metadata, in.metadata, 0);
            CopyDisplayMatrix(in, out);
            outputIndex_[i] = out.index;
            lengthSize_[i] = NalLengthSizeOf(*in.codecpar);
        }
        readsSamplesVerbatim_ = std::string_view(context->iformat->name).rfind("mov,", 0) == 0;
        videoIndex_ = mainVideo->index;
        if (outputIndex_[videoIndex_] < 0)
            return kMp4NoVideoStream;
        keyDecoder_ = OpenDecoder(*mainVideo);
        if (!keyDecoder_) {
            EngineLog::Instance().Error("no decoder for the video of " + damaged_.path);
            return kMp4NoVideoStream;
        }
        keyDecoder_->log_level_offset = kQuietDecoderLogOffset;
        return kMp4Ok;
    }

    static bool Copyable(const AVStream& stream)
    {
        const AVMediaType type = stream.codecpar->codec_type;
        return (type == AVMEDIA_TYPE_VIDEO || type == AVMEDIA_TYPE_AUDIO) &&
               !(stream.disposition & AV_DISPOSITION_ATTACHED_PIC);
    }

    // Copies every packet that can play up to the end of the file. False when writing failed.
    bool CopyPackets()
    {
        AVFormatContext* context = input_.Context();
        PacketPtr packet = NewPacket();
        int consecutiveErrors = 0;
        report_.stopReason = "end of file";
        report_.complete = true;
        for (;;) {
            av_packet_unref(packet.get());
            const int status = av_read_frame(context, packet.get());
            if (status == AVERROR_EOF)
                break;
            if (status < 0) {
                if (consecutiveErrors == 0)
                    EngineLog::Instance().Info("skipping a packet that cannot be read: " + ErrorText(status));
                ++report_.packetsSkipped;
                if (++consecutiveErrors >= kMaxConsecutiveReadErrors) {
                    EngineLog::Instance().Error("the copy stops after " + std::to_string(consecutiveErrors) +
                                                " packets in a row that cannot be read");
                    report_.complete = false;
                    report_.stopReason = "unreadable packet";
                    break;
                }
                continue;
            }
            consecutiveErrors = 0;
            const int in = packet->stream_index;
            if (in < 0 || in >= static_cast<int>(outputIndex_.size()) || outputIndex_[in] < 0)
                continue;
            if (!CanPlay(in, *packet)) {
                ++report_.packetsSkipped;
                continue;
            }
            if (!started_) {
                const Admission admission = Admit(in, packet);
                if (!packet)
                    packet = NewPacket();  // held
                if (admission == Admission::Failed)
                    return false;
                if (admission == Admission::Later)
                    continue;
            }
            if (!Write(in, *packet))
                return false;
        }
        return true;
    }

    bool CanPlay(int in, const AVPacket& packet) const
    {
        if (packet.size <= 0)
            return false;
        if (lengthSize_[in] > 0)
            return NalLengthsAddUp(packet, lengthSize_[in]);
        const AVCodecParameters& parameters = *input_.Context()->streams[in]->codecpar;
        // Sound cut short (the demuxer marks it) does not decode; a picture may still show in part.
        if (parameters.codec_type == AVMEDIA_TYPE_AUDIO && (packet.flags & AV_PKT_FLAG_CORRUPT))
            return false;
        const AVCodecID codec = parameters.codec_id;
        // Silence is all zeros in PCM; in any other sound coding zeros were never written.
        const AVCodecDescriptor* descriptor = avcodec_descriptor_get(codec);
        const bool pcm = descriptor != nullptr && std::string_view(descriptor->name).rfind("pcm_", 0) == 0;
        return pcm || !AllZero(packet);
    }

    enum class Admission { Now, Later, Failed };

    // Until the first key frame that decodes, video is left out and sound
    // held (packet is taken); a copy that had to leave video out at its start
    // begins at that key frame, with the sound that plays from there.
    Admission Admit(int in, PacketPtr& packet)
    {
        if (in != videoIndex_) {
            held_.push_back(std::move(packet));
            if (held_.size() > kMaxHeldSoundPackets) {
                held_.pop_front();
                ++report_.packetsSkipped;
            }
            return Admission::Later;
        }
        if (!(packet->flags & AV_PKT_FLAG_KEY) || !KeyFrameDecodes(*packet)) {
            ++report_.packetsSkipped;
            ++videoLeftOut_;
            return Admission::Later;
        }
        started_ = true;
        const AVRational videoBase = input_.Context()->streams[in]->time_base;
        if (videoLeftOut_ > 0) {
            startTime_ = av_rescale_q(packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts, videoBase,
                                      AV_TIME_BASE_Q);
            EngineLog::Instance().Info("the copy starts at the first key frame that decodes, " +
                                       std::to_string(startTime_ / 1000) + " ms into the recording, after " +
                                       std::to_string(videoLeftOut_) + " video packets that cannot play");
        }
        for (PacketPtr& sound : held_) {
            const AVRational base = input_.Context()->streams[sound->stream_index]->time_base;
            const int64_t end = av_rescale_q(sound->pts + sound->duration, base, AV_TIME_BASE_Q);
            if (videoLeftOut_ > 0 && end <= startTime_) {
                ++report_.packetsSkipped;
                continue;
            }
            if (!Write(sound->stream_index, *sound))
                return Admission::Failed;
        }
        held_.clear();
        return Admission::Now;
    }

    bool KeyFrameDecodes(const AVPacket& packet)
    {
        avcodec_flush_buffers(keyDecoder_.get());
        bool decoded = false;
        if (avcodec_send_packet(keyDecoder_.get(), &packet) == 0 && avcodec_send_packet(keyDecoder_.get(), nullptr) == 0) {
            while (avcodec_receive_frame(keyDecoder_.get(), frame_.get()) == 0) {
                decoded = true;
                av_frame_unref(frame_.get());
            }
        }
        avcodec_flush_buffers(keyDecoder_.get());
        return decoded;
    }

    bool Write(int in, AVPacket& packet)
    {
        AVFormatContext* context = input_.Context();
        const AVRational base = context->streams[in]->time_base;
        if (startTime_ != 0) {
            const int64_t shift = av_rescale_q(startTime_, AV_TIME_BASE_Q, base);
            if (packet.pts != AV_NOPTS_VALUE)
                packet.pts -= shift;
            if (packet.dts != AV_NOPTS_VALUE)
                packet.dts -= shift;
        }
        // The muxer takes rising decoding times only; a repeated one is a duplicate.
        if (packet.dts != AV_NOPTS_VALUE) {
            if (lastDts_[in] != AV_NOPTS_VALUE && packet.dts <= lastDts_[in]) {
                ++report_.packetsSkipped;
                return true;
            }
            lastDts_[in] = packet.dts;
        }
        const bool video = context->streams[in]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO;
        (video ? report_.videoPackets : report_.audioPackets) += 1;
        if (in == videoIndex_)
            ++report_.videoFrames;
        const int64_t sourceOffset = SourceOffsetOf(in, packet);
        AVStream* out = output_->Muxer()->streams[outputIndex_[in]];
        av_packet_rescale_ts(&packet, base, out->time_base);
        packet.stream_index = out->index;
        packet.pos = -1;
        return output_->Write(packet, true, sourceOffset);
    }

    // Where the packet's bytes lie unchanged in the damaged file, or -1. The
    // MP4 demuxer reads samples verbatim from their offset (other containers
    // wrap them in headers of their own), which the first packets of each
    // stream must show before its payloads are copied from there; bytes that
    // the read went through a patch for never are.
    int64_t SourceOffsetOf(int in, const AVPacket& packet)
    {
        SourceCheck& check = sourceChecks_[in];
        if (packet.pos < 0 || check.verified < 0 || packet.side_data_elems > 0 || !readsSamplesVerbatim_)
            return -1;
        for (const BytePatch& patch : damaged_.layout.patches)
            if (packet.pos < patch.offset + static_cast<int64_t>(patch.bytes.size()) && patch.offset < packet.pos + packet.size)
                return -1;
        if (check.verified < kVerifiedPacketsPerStream) {
            uint8_t head[16];
            const size_t length = std::min<size_t>(sizeof(head), static_cast<size_t>(packet.size));
            const bool same = damaged_.file->ReadAt(packet.pos, head, length) == length &&
                              std::equal(head, head + length, packet.data);
            check.verified = same ? check.verified + 1 : -1;
            if (!same)
                return -1;
        }
        return packet.pos;
    }

    DamagedFile& damaged_;
    std::string outFilePath_;
    std::unique_ptr<PatchedFileIo> io_;  // outlives the input that reads through it
    MediaInput input_;
    std::unique_ptr<RepairOutput> output_;
    std::vector<int> outputIndex_;  // output stream per input stream, -1 when not copied
    std::vector<int64_t> lastDts_;
    std::vector<int> lengthSize_;   // NAL length size of length-prefixed video, else 0
    int videoIndex_ = -1;
    CodecContextPtr keyDecoder_;
    FramePtr frame_ = NewFrame();
    bool started_ = false;
    int64_t videoLeftOut_ = 0;
    int64_t startTime_ = 0;  // AV_TIME_BASE units; the output starts here
    std::deque<PacketPtr> held_;
    struct SourceCheck {
        int verified = 0;  // packets found to be the file's bytes; -1: one was not
    };
    std::vector<SourceCheck> sourceChecks_;
    bool readsSamplesVerbatim_ = false;  // the input is read by the MP4 demuxer
    RepairReport report_;
};

}  // namespace

RepairReport RepairByStreamCopy(DamagedFile& damaged, const std::string& outFilePath)
{
    return StreamCopy(damaged, outFilePath).Run();
}

}  // namespace mp4engine
