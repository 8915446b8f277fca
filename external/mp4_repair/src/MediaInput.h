// A media file opened for reading through libavformat, and the decoders the
// engine's functions need from it.
#pragma once

#include <cstdint>
#include <string>

#include "AvHandles.h"

namespace mp4engine {

class MediaInput {
public:
    // Opens and probes the file. kMp4Ok, or kMp4InputUnreadable with a log line.
    int32_t Open(const std::string& path);
    // Opens what io reads (it must outlive this input) as the named format;
    // path only names it in the log.
    int32_t OpenThrough(AVIOContext* io, const char* formatName, const std::string& path);

    // Closes the file and frees what was read of it (its index, for one).
    void Close() { context_.reset(); }

    AVFormatContext* Context() const { return context_.get(); }
    // The main video stream (not a cover picture), or null.
    AVStream* VideoStream() const;
    // The main audio stream, or null.
    AVStream* AudioStream() const;

private:
    AVStream* BestStream(AVMediaType type) const;
    int32_t OpenContext(AVFormatContext* context, const char* url, const AVInputFormat* format,
                        const std::string& path);

    InputContextPtr context_;
};

// A decoder opened for the stream, or null when FFmpeg has none for its codec.
// A strict decoder reports damage as an error where it would otherwise conceal it.
CodecContextPtr OpenDecoder(const AVStream& stream, bool strict = false);
// The same for a stream that parameters describe, its packets timed in timeBase;
// flags2 are AV_CODEC_FLAG2_* options.
CodecContextPtr OpenDecoder(const AVCodecParameters& parameters, AVRational timeBase, bool strict = false,
                            int flags2 = 0);

// Frames per second of a video stream: its average rate, else its base rate, else fallback.
AVRational StreamFrameRate(const AVStream& stream, AVRational fallback);

// Feeds a video stream's packets to a decoder until a frame comes out. The
// first picture is tried on its own, drained at once: a decoder that reorders
// would take the pictures after it before it shows one. Should it show
// nothing by itself, a fresh decoder takes it and the packets after it.
class FirstFrameCheck {
public:
    explicit FirstFrameCheck(const AVStream* video);

    bool Done() const { return decoded_ || !decoder_; }
    bool Decoded() const { return decoded_; }

    // A packet of another stream is passed over; one the decoder rejects is
    // skipped, as the frames after it may still decode. Null: no more packets.
    void Feed(const AVPacket* packet);
    // Feeds the input's packets from where its reading stands until a frame
    // comes out or the file ends; whether one did.
    bool ReadOn(MediaInput& input);

private:
    bool Receive();

    const AVStream* video_;
    CodecContextPtr decoder_;
    FramePtr frame_ = NewFrame();
    bool decoded_ = false;
    bool triedAlone_ = false;
};

// Decodes the input's main video stream and hands out its frames one at a time in
// presentation order. Reading ends at the end of the file or at the first packet
// that cannot be read; packets that do not decode are skipped.
class VideoFrameReader {
public:
    explicit VideoFrameReader(MediaInput& input);

    // A decoder could be opened for the video stream.
    bool Ready() const { return decoder_ != nullptr; }
    // The next frame, valid until the following call, or null at the end.
    const AVFrame* Next();

private:
    bool FeedDecoder();

    MediaInput& input_;
    AVStream* stream_ = nullptr;
    CodecContextPtr decoder_;
    PacketPtr packet_ = NewPacket();
    FramePtr frame_ = NewFrame();
    bool drained_ = false;  // the decoder was told that no more packets come
    int64_t skippedPackets_ = 0;
};

}  // namespace mp4engine
