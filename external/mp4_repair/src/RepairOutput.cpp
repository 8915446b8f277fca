// Output containers and the final check of a repaired file.
#include "RepairOutput.h"

#include <algorithm>
#include <string_view>

#include "EngineLog.h"
#include "MediaInput.h"
#include "OutputFormats.h"
#include "mp4_engine.h"

namespace mp4engine {

namespace {

// Used when the target's name selects none of the video containers VideoFileFormatFor accepts.
constexpr const char* kFallbackFormat = "mp4";
constexpr const char* kQuickTimeFormat = "mov";

// These muxer names count as the ISO family for KeepsTag, ChooseFormat's MOV fallback and
// CopiesPayloads.
bool IsIsoFamily(const AVOutputFormat& format)
{
    const std::string_view name = format.name;
    return name == "mp4" || name == "mov" || name == "ipod" || name == "3gp" || name == "3g2";
}

// Video sample entry types that players tell apart (hvc1 for Apple devices):
// kept when the output is of the ISO family, else the muxer picks.
bool KeepsTag(const AVOutputFormat& format, uint32_t tag)
{
    // AddStream clears any other tag to 0, which leaves the choice of tag to the muxer.
    return IsIsoFamily(format) && (tag == MKTAG('a', 'v', 'c', '1') || tag == MKTAG('a', 'v', 'c', '3') ||
                                   tag == MKTAG('h', 'v', 'c', '1') || tag == MKTAG('h', 'e', 'v', '1'));
}

const AVOutputFormat* ChooseFormat(const std::string& target, const std::vector<AVCodecID>& codecs)
{
    const AVOutputFormat* format = VideoFileFormatFor(target);
    if (format == nullptr)
        format = av_guess_format(kFallbackFormat, nullptr, nullptr);
    if (format == nullptr)
        return nullptr;
    // A codec counts as held only when avformat_query_codec returns 1; both 0 and a negative
    // result count as not held. An empty codec list holds all.
    const bool holdsAll = std::all_of(codecs.begin(), codecs.end(), [format](AVCodecID codec) {
        return avformat_query_codec(format, codec, FF_COMPLIANCE_NORMAL) == 1;
    });
    // Only the ISO family falls back to MOV. Any other container is returned as chosen, even when
    // it cannot hold a codec.
    if (!holdsAll && IsIsoFamily(*format))
        return av_guess_format(kQuickTimeFormat, nullptr, nullptr);  // PCM sound, for one
    return format;
}

}  // namespace

// file_ is built before the format is chosen. Even when no muxer is made, Ready is false and the
// PendingFile destructor still removes any temporary file.
RepairOutput::RepairOutput(const std::string& target, const std::vector<AVCodecID>& codecs,
                           platform::ReadOnlyFile* source)
    : file_(target), source_(source)
{
    const AVOutputFormat* format = ChooseFormat(target, codecs);
    if (format == nullptr)
        return;
    AVFormatContext* muxer = nullptr;
    // The temporary path is the muxer's URL; no file is opened here, which waits for Start.
    const int status = avformat_alloc_output_context2(&muxer, format, nullptr, file_.TempPath().c_str());
    if (status < 0) {
        EngineLog::Instance().Error("cannot start the output: " + ErrorText(status));
        return;
    }
    muxer_.reset(muxer);
}

AVStream& RepairOutput::AddStream(const AVCodecParameters& parameters, AVRational timeBase)
{
    AVStream* stream = avformat_new_stream(muxer_.get(), nullptr);
    // A failure to create the stream or to copy the parameters is reported as out of memory.
    if (stream == nullptr || avcodec_parameters_copy(stream->codecpar, &parameters) < 0)
        throw std::bad_alloc();
    // Compares against the output format's name, not the codec. So an avc1 tag copied into a
    // Matroska output is cleared.
    if (!KeepsTag(*muxer_->oformat, parameters.codec_tag))
        stream->codecpar->codec_tag = 0;
    stream->time_base = timeBase;
    return *stream;
}

bool RepairOutput::Start()
{
    // A muxer flagged AVFMT_NOFILE writes no file through pb, so no OutputFileIo is made.
    // CopiesPayloads is then false.
    if (!(muxer_->oformat->flags & AVFMT_NOFILE)) {
        std::error_code error;
        io_ = OutputFileIo::Create(file_.TempPath(), source_, error);
        if (!io_) {
            EngineLog::Instance().Error("cannot create " + file_.TempPath().string() + ": " + error.message());
            return false;
        }
        // With AVFMT_FLAG_CUSTOM_IO set the context belongs to io_. io_ is declared before muxer_,
        // so it is destroyed after the muxer that writes through it.
        muxer_->pb = io_->Context();
        muxer_->flags |= AVFMT_FLAG_CUSTOM_IO;
    }
    const int status = avformat_write_header(muxer_.get(), nullptr);
    if (status < 0) {
        EngineLog::Instance().Error("cannot write the output header: " + ErrorText(status));
        return false;
    }
    return true;
}

bool RepairOutput::Write(AVPacket& packet, bool interleaved, int64_t sourceOffset)
{
    // io_ is told of the payload and its source offset before the muxer writes it, which lets a
    // payload at sourceOffset be copied from the source.
    if (io_)
        io_->ExpectPayload(packet.data, packet.size, sourceOffset);
    const int status =
        interleaved ? av_interleaved_write_frame(muxer_.get(), &packet) : av_write_frame(muxer_.get(), &packet);
    if (status < 0) {
        EngineLog::Instance().Error("cannot write a packet: " + ErrorText(status));
        return false;
    }
    return true;
}

bool RepairOutput::CopiesPayloads() const
{
    // The ISO family's muxer writes a sample's payload in one piece when it is
    // handed over (no fragments, no interleaving here); other muxers may
    // gather payloads into buffers of their own.
    return io_ && source_ != nullptr && IsIsoFamily(*muxer_->oformat) &&
           !(muxer_->oformat->flags & AVFMT_NOFILE);
}

bool RepairOutput::WriteCopied(AVPacket& packet, int64_t sourceOffset)
{
    // Copying needs a started ISO muxer with a source and a real offset. The packet is written
    // without interleaving so the muxer handles it at once.
    if (!CopiesPayloads() || sourceOffset < 0 || !Write(packet, false, sourceOffset))
        return false;
    // If io_ still expects this payload after the write, those bytes did not go out as handed
    // over. Only the head is in memory, so the sample cannot be completed.
    if (io_->Expects(packet.data)) {
        EngineLog::Instance().Error("the muxer did not write the payload at offset " + std::to_string(sourceOffset) +
                                    " as it is: it cannot be copied");
        return false;
    }
    return true;
}

int32_t RepairOutput::Finish()
{
    const int status = av_write_trailer(muxer_.get());
    // io_->Finish runs only after the trailer succeeds, because of the short-circuit. A failure of
    // either leaves the temporary file uncommitted.
    if (status < 0 || (io_ && !io_->Finish())) {
        EngineLog::Instance().Error("cannot finish the output" + (status < 0 ? ": " + ErrorText(status) : ""));
        return kMp4OutputFailed;
    }
    // A success is a file that plays.
    if (!FirstVideoFrameDecodes(file_.TempPath().string())) {
        EngineLog::Instance().Error("the repaired file's first video frame does not decode; nothing is kept");
        return kMp4NothingDecodable;
    }
    // A failed rename has already removed the temporary file inside Commit.
    return file_.Commit() ? kMp4Ok : kMp4OutputFailed;
}

bool FirstVideoFrameDecodes(const std::string& path)
{
    MediaInput input;
    // Any status other than kMp4Ok from opening counts as not decodable.
    if (input.Open(path) != kMp4Ok)
        return false;
    FirstFrameCheck check(input.VideoStream());
    return check.ReadOn(input);
}

}  // namespace mp4engine
