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
#include "LengthPrefixedNal.h"
#include "MediaInput.h"
#include "PatchedFileIo.h"
#include "RepairOutput.h"
#include "mp4_engine.h"

namespace mp4engine {

namespace {

// Reads that fail one after the other before the copy gives up: an index
// that names many samples past the end of the file fails once per sample.
constexpr int kMaxConsecutiveReadErrors = 100000;
// Samples the index places past the end of the file (a recording cut off
// after its index was written) before the copy takes the file as read.
constexpr int64_t kMaxSamplesPastTheEnd = int64_t{1} << 26;
// Sound packets held until the first key frame that decodes is found.
constexpr size_t kMaxHeldSoundPackets = 4096;
constexpr int64_t kMaxHeldSoundBytes = 8 << 20;
// Held sound packets of a stream decoded on their own to find where its sound starts.
constexpr int kSoundPacketsChecked = 16;
// The pictures held after a key frame that does not decode, to see whether they do.
constexpr int64_t kMaxTrialBytes = 32 << 20;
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
            if (mapped == kMp4NoVideoStream && !damaged_.layout.moov.Found() &&
                !damaged_.layout.malformedMoov.Found())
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
        // The input's index is freed before the output's is read back to check it.
        input_.Close();
        io_.reset();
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
        // An index whose boxes do not chain is still libavformat's to read
        // (it reads what it can of a box that runs past its parent).
        if (!layout.moov.Found() && layout.malformedMoov.Found()) {
            EngineLog::Instance().Info("the index (moov) at offset " + std::to_string(layout.malformedMoov.offset) +
                                       " does not chain up as boxes: libavformat is asked to read it");
            return input_.Open(damaged_.path) == kMp4Ok ? kMp4Ok : NoIndex().result;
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
        soundChecked_.assign(context->nb_streams, false);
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
        PacketPtr packet = NewPacket();
        int consecutiveErrors = 0;
        int64_t pastTheEnd = 0;
        report_.stopReason = "end of file";
        report_.complete = true;
        for (;;) {
            av_packet_unref(packet.get());
            bool beyondTheFile = false;
            const int status = ReadPacket(*packet, beyondTheFile);
            if (status == AVERROR_EOF)
                break;
            if (beyondTheFile) {
                // Each costs a seek and no read; the index holds a bounded number.
                if (pastTheEnd++ == 0)
                    EngineLog::Instance().Info("skipping the samples that the index places past the end of the file");
                ++report_.packetsSkipped;
                if (pastTheEnd >= kMaxSamplesPastTheEnd)
                    break;
                continue;
            }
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
            const Playability playability = MakePlayable(in, packet);
            if (playability == Playability::No) {
                ++report_.packetsSkipped;
                continue;
            }
            const bool mended = playability == Playability::Mended;
            if (!started_) {
                const Admission admission = Admit(in, packet, mended);
                if (!packet)
                    packet = NewPacket();  // held
                if (admission == Admission::Failed)
                    return false;
                if (admission == Admission::Later)
                    continue;
            }
            if (!Write(in, *packet, mended))
                return false;
        }
        return true;
    }

    // The next packet, AVERROR_EOF at the end of the file. The MP4 demuxer
    // answers a sample that the index places past the end of the file as it
    // answers the end, but only the former reads: such a sample (a cut
    // recording's, or a chunk offset damage made huge) is an unreadable
    // packet, and the samples after it are read on.
    int ReadPacket(AVPacket& packet, bool& pastTheEnd)
    {
        AVIOContext* io = input_.Context()->pb;
        if (readsSamplesVerbatim_ && io != nullptr && avio_feof(io))
            avio_seek(io, avio_tell(io), SEEK_SET);  // forgets the end met by an earlier read
        const int status = av_read_frame(input_.Context(), &packet);
        pastTheEnd = status == AVERROR_EOF && readsSamplesVerbatim_ && io != nullptr && avio_feof(io);
        return pastTheEnd ? AVERROR(EIO) : status;
    }

    enum class Playability { No, AsItIs, Mended };

    // Whether a decoder can take the packet: it holds bytes that were
    // written, and a video sample's NAL units chain up, after mending the
    // length prefixes that damage zeroed (a lost head takes the first
    // sample's; its key flag then comes from what it holds).
    Playability MakePlayable(int in, PacketPtr& packet)
    {
        if (packet->size <= 0)
            return Playability::No;
        const AVCodecParameters& parameters = *input_.Context()->streams[in]->codecpar;
        if (lengthSize_[in] > 0) {
            if (NalLengthsAddUp(packet->data, static_cast<size_t>(packet->size), lengthSize_[in]))
                return Playability::AsItIs;
            const MendedSample mended =
                MendZeroedLengthPrefixes(packet->data, static_cast<size_t>(packet->size), lengthSize_[in],
                                         parameters.codec_id == AV_CODEC_ID_HEVC ? NalCodec::H265 : NalCodec::H264);
            if (!mended.mended)
                return Playability::No;
            PacketPtr copy = NewPacket();
            if (av_new_packet(copy.get(), static_cast<int>(mended.bytes.size())) < 0 ||
                av_packet_copy_props(copy.get(), packet.get()) < 0)
                throw std::bad_alloc();
            std::copy(mended.bytes.begin(), mended.bytes.end(), copy->data);
            if (mended.keyPicture)
                copy->flags |= AV_PKT_FLAG_KEY;
            if (mendedPackets_++ == 0)
                EngineLog::Instance().Info("mended the zeroed NAL length prefixes of the video sample at offset " +
                                           std::to_string(packet->pos));
            packet = std::move(copy);
            return Playability::Mended;
        }
        // Sound cut short (the demuxer marks it) does not decode; a picture may still show in part.
        if (parameters.codec_type == AVMEDIA_TYPE_AUDIO && (packet->flags & AV_PKT_FLAG_CORRUPT))
            return Playability::No;
        // Silence is all zeros in PCM; in any other sound coding zeros were never written.
        const AVCodecDescriptor* descriptor = avcodec_descriptor_get(parameters.codec_id);
        const bool pcm = descriptor != nullptr && std::string_view(descriptor->name).rfind("pcm_", 0) == 0;
        return pcm || !AllZero(*packet) ? Playability::AsItIs : Playability::No;
    }

    enum class Admission { Now, Later, Failed };

    // Until the first key frame that decodes, video is left out and sound
    // held (packet is taken). A copy that had to leave video out at its start
    // begins with the earliest sound that survives, its pictures from that
    // key frame on, in step with it; sound held beyond a bound starts the
    // copy before the pictures do. A key frame that does not decode itself
    // is kept when the pictures after it do (they are held meanwhile).
    Admission Admit(int in, PacketPtr& packet, bool mended)
    {
        if (in != videoIndex_) {
            if (startTime_ != AV_NOPTS_VALUE)
                return Admission::Now;
            heldBytes_ += packet->size;
            held_.push_back(std::move(packet));
            if (held_.size() <= kMaxHeldSoundPackets && heldBytes_ <= kMaxHeldSoundBytes)
                return Admission::Later;
            StartAt(*held_.front());
            return WriteHeld() ? Admission::Later : Admission::Failed;
        }
        const bool key = packet->flags & AV_PKT_FLAG_KEY;
        if (key && KeyFrameDecodes(*packet)) {
            LeaveOutTrial();
            return Start(*packet, mended) ? Admission::Now : Admission::Failed;
        }
        if (key)
            LeaveOutTrial();
        if (key || !trial_.empty()) {
            if (!TryPicture(std::move(packet), mended))
                return Admission::Later;
            const AVPacket& damagedKey = *trial_.front().packet;
            EngineLog::Instance().Info("the key frame " + std::to_string(TimeOf(damagedKey) / 1000) +
                                       " ms into the recording does not decode, the pictures after it do: it is kept");
            if (!Start(damagedKey, false))
                return Admission::Failed;
            for (HeldPicture& picture : trial_)
                if (!Write(videoIndex_, *picture.packet, picture.mended))
                    return Admission::Failed;
            trial_.clear();
            return Admission::Later;
        }
        ++report_.packetsSkipped;
        ++videoLeftOut_;
        return Admission::Later;
    }

    // The pictures start with key, after the held sound.
    bool Start(const AVPacket& key, bool mended)
    {
        started_ = true;
        if (startTime_ == AV_NOPTS_VALUE) {
            const bool soundFirst = videoLeftOut_ > 0 && !held_.empty() && TimeOf(*held_.front()) < TimeOf(key);
            StartAt(soundFirst ? *held_.front() : key);
        }
        if (videoLeftOut_ > 0)
            EngineLog::Instance().Info("the pictures start at the first key frame that decodes, " +
                                       std::to_string(TimeOf(key) / 1000) + " ms into the recording, after " +
                                       std::to_string(videoLeftOut_) + " video packets that cannot play" +
                                       (mended ? " (its NAL length prefixes mended)" : ""));
        return WriteHeld();
    }

    // Holds a picture of the group of a key frame that did not decode (the
    // first one held) and gives it to the key frame decoder: whether a
    // picture has come out. A group larger than the bound is left out.
    bool TryPicture(PacketPtr packet, bool mended)
    {
        if (trial_.empty())
            avcodec_flush_buffers(keyDecoder_.get());
        trialBytes_ += packet->size;
        packet->flags &= ~AV_PKT_FLAG_DISCARD;
        const bool sent = avcodec_send_packet(keyDecoder_.get(), packet.get()) == 0;
        trial_.push_back({std::move(packet), mended});
        bool decoded = false;
        while (sent && avcodec_receive_frame(keyDecoder_.get(), frame_.get()) == 0) {
            decoded = true;
            av_frame_unref(frame_.get());
        }
        if (!decoded && trialBytes_ > kMaxTrialBytes)
            LeaveOutTrial();
        return decoded;
    }

    void LeaveOutTrial()
    {
        report_.packetsSkipped += static_cast<int64_t>(trial_.size());
        videoLeftOut_ += static_cast<int64_t>(trial_.size());
        trial_.clear();
        trialBytes_ = 0;
    }

    // When a packet starts, in AV_TIME_BASE units.
    int64_t TimeOf(const AVPacket& packet) const
    {
        const AVRational base = input_.Context()->streams[packet.stream_index]->time_base;
        return av_rescale_q(packet.pts != AV_NOPTS_VALUE ? packet.pts : packet.dts, base, AV_TIME_BASE_Q);
    }

    // The output begins with this packet; a copy that left nothing out keeps the recording's times.
    void StartAt(const AVPacket& first)
    {
        startTime_ = videoLeftOut_ > 0 ? TimeOf(first) : 0;
        if (startTime_ != 0)
            EngineLog::Instance().Info("the copy starts " + std::to_string(startTime_ / 1000) +
                                       " ms into the recording");
    }

    // Writes the held sound. Its first packets may have lost their start to
    // damage that zeroed the head: of each stream, those before the first
    // of its first few that decodes on its own are left out (when none of
    // them does, decoding alone says nothing of that sound: all are kept).
    bool WriteHeld()
    {
        std::vector<size_t> firstDecoding(soundChecked_.size(), 0);
        std::vector<int> tried(soundChecked_.size(), 0);
        for (size_t i = 0; i < held_.size(); ++i) {
            const int in = held_[i]->stream_index;
            if (soundChecked_[in] || tried[in] >= kSoundPacketsChecked)
                continue;
            ++tried[in];
            if (SoundDecodes(*held_[i])) {
                soundChecked_[in] = true;
                firstDecoding[in] = i;
            }
        }
        for (size_t i = 0; i < held_.size(); ++i) {
            const int in = held_[i]->stream_index;
            if (i < firstDecoding[in]) {
                ++report_.packetsSkipped;
                continue;
            }
            if (!Write(in, *held_[i], false))
                return false;
        }
        std::fill(soundChecked_.begin(), soundChecked_.end(), true);
        held_.clear();
        heldBytes_ = 0;
        return true;
    }

    // Whether a sound packet decodes on its own without an error (its
    // samples may all be priming that is skipped); true when there is no
    // decoder to ask.
    bool SoundDecodes(const AVPacket& packet)
    {
        const AVStream& stream = *input_.Context()->streams[packet.stream_index];
        CodecContextPtr decoder = OpenDecoder(stream);
        if (!decoder)
            return true;
        decoder->log_level_offset = kQuietDecoderLogOffset;
        if (avcodec_send_packet(decoder.get(), &packet) < 0 || avcodec_send_packet(decoder.get(), nullptr) < 0)
            return false;
        int status = 0;
        while ((status = avcodec_receive_frame(decoder.get(), frame_.get())) == 0)
            av_frame_unref(frame_.get());
        return status == AVERROR_EOF;
    }

    // Whether the key frame decodes to a picture. It is decoded as a picture
    // to show even when the demuxer marked it to be discarded (a damaged
    // composition offset puts it outside the edit list): the copy keeps it.
    bool KeyFrameDecodes(const AVPacket& keyFrame)
    {
        avcodec_flush_buffers(keyDecoder_.get());
        PacketPtr packet = NewPacket();
        if (av_packet_ref(packet.get(), &keyFrame) < 0)
            throw std::bad_alloc();
        packet->flags &= ~AV_PKT_FLAG_DISCARD;
        bool decoded = false;
        if (avcodec_send_packet(keyDecoder_.get(), packet.get()) == 0 &&
            avcodec_send_packet(keyDecoder_.get(), nullptr) == 0) {
            while (avcodec_receive_frame(keyDecoder_.get(), frame_.get()) == 0) {
                decoded = true;
                av_frame_unref(frame_.get());
            }
        }
        avcodec_flush_buffers(keyDecoder_.get());
        return decoded;
    }

    bool Write(int in, AVPacket& packet, bool mended)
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
        // A mended sample's bytes are not the file's.
        const int64_t sourceOffset = mended ? -1 : SourceOffsetOf(in, packet);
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
    int64_t startTime_ = AV_NOPTS_VALUE;  // AV_TIME_BASE units; the output starts here
    std::deque<PacketPtr> held_;
    int64_t heldBytes_ = 0;
    std::vector<bool> soundChecked_;  // per stream: the start of its held sound was checked
    struct HeldPicture {
        PacketPtr packet;
        bool mended = false;
    };
    std::deque<HeldPicture> trial_;  // a key frame that does not decode and the pictures after it
    int64_t trialBytes_ = 0;
    int64_t mendedPackets_ = 0;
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
