// libavformat and libavcodec, bound at first use and kept in the process for
// good (unloading them leaks what they allocated), and the questions the
// library asks of them.
#include "FfmpegInput.h"

#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <system_error>
#include <utility>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/mem.h>
}

#include "platform/dynamic_library.h"
#include "platform/file_io.h"

namespace fs = std::filesystem;

namespace {

// A damaged head can hide the first decodable frame behind frames that need
// their predecessors; this much of the file is read before the check gives up.
constexpr int64_t kHeadBytesChecked = int64_t{32} << 20;
constexpr int kPacketsChecked = 5000;
// Bounds one question however the file is made (a stall inside a demuxer).
constexpr auto kCheckTimeLimit = std::chrono::seconds(60);
// The stream probe reads at most this much of the media (in AV_TIME_BASE
// units); its default of 5 s of large frames costs more than the rest of a
// repair of a small file.
constexpr int64_t kAnalyzeDuration = AV_TIME_BASE / 2;
// Frames the probe would otherwise wait for (20) to guess a frame rate that
// the check never looks at; with none it stops once each stream's codec
// parameters are known.
constexpr int kFrameRateProbeFrames = 0;

// The entry points used here, typed by the headers the library was built
// against and looked up by name in the libraries of that same version.
struct FfmpegApi {
    decltype(&::avformat_alloc_context) avformat_alloc_context;
    decltype(&::avformat_open_input) avformat_open_input;
    decltype(&::avformat_close_input) avformat_close_input;
    decltype(&::avformat_find_stream_info) avformat_find_stream_info;
    decltype(&::av_find_best_stream) av_find_best_stream;
    decltype(&::av_read_frame) av_read_frame;
    decltype(&::avcodec_alloc_context3) avcodec_alloc_context3;
    decltype(&::avcodec_free_context) avcodec_free_context;
    decltype(&::avcodec_parameters_to_context) avcodec_parameters_to_context;
    decltype(&::avcodec_open2) avcodec_open2;
    decltype(&::avcodec_send_packet) avcodec_send_packet;
    decltype(&::avcodec_receive_frame) avcodec_receive_frame;
    decltype(&::avcodec_get_name) avcodec_get_name;
    decltype(&::av_parser_init) av_parser_init;
    decltype(&::av_parser_parse2) av_parser_parse2;
    decltype(&::av_parser_close) av_parser_close;
    decltype(&::avformat_get_riff_video_tags) avformat_get_riff_video_tags;
    decltype(&::av_codec_get_id) av_codec_get_id;
    decltype(&::av_packet_alloc) av_packet_alloc;
    decltype(&::av_packet_free) av_packet_free;
    decltype(&::av_packet_unref) av_packet_unref;
    decltype(&::av_frame_alloc) av_frame_alloc;
    decltype(&::av_frame_free) av_frame_free;
    decltype(&::av_dict_set) av_dict_set;
    decltype(&::av_dict_free) av_dict_free;
    decltype(&::av_strerror) av_strerror;
    decltype(&::av_mallocz) av_mallocz;
};

struct LoadedFfmpeg {
    std::unique_ptr<platform::DynamicLibrary> libraries[3];
    FfmpegApi api{};
    std::string error;  // why it could not be loaded; empty when it was
};

template <typename Function>
bool Bind(const platform::DynamicLibrary& library, const char* name, Function& function)
{
    function = library.FindFunction<Function>(name);
    return function != nullptr;
}

LoadedFfmpeg LoadFfmpeg()
{
    LoadedFfmpeg loaded;
    const char* names[3] = {VR_AVUTIL_LIBRARY, VR_AVCODEC_LIBRARY, VR_AVFORMAT_LIBRARY};
    for (int i = 0; i < 3; ++i) {
        std::string error;
        loaded.libraries[i] = platform::DynamicLibrary::Load(names[i], error, true);
        if (!loaded.libraries[i]) {
            loaded.error = "cannot load " + std::string(names[i]) + ": " + error;
            return loaded;
        }
    }
    const auto& util = *loaded.libraries[0];
    const auto& codec = *loaded.libraries[1];
    const auto& format = *loaded.libraries[2];
    FfmpegApi& api = loaded.api;
#define VR_BIND(library, function) Bind(library, #function, api.function)
    const bool bound =
        VR_BIND(format, avformat_alloc_context) && VR_BIND(format, avformat_open_input) &&
        VR_BIND(format, avformat_close_input) && VR_BIND(format, avformat_find_stream_info) &&
        VR_BIND(format, av_find_best_stream) && VR_BIND(format, av_read_frame) &&
        VR_BIND(codec, avcodec_alloc_context3) && VR_BIND(codec, avcodec_free_context) &&
        VR_BIND(codec, avcodec_parameters_to_context) && VR_BIND(codec, avcodec_open2) &&
        VR_BIND(codec, avcodec_send_packet) && VR_BIND(codec, avcodec_receive_frame) &&
        VR_BIND(codec, avcodec_get_name) && VR_BIND(codec, av_parser_init) && VR_BIND(codec, av_parser_parse2) &&
        VR_BIND(codec, av_parser_close) && VR_BIND(format, avformat_get_riff_video_tags) &&
        VR_BIND(format, av_codec_get_id) &&
        VR_BIND(codec, av_packet_alloc) && VR_BIND(codec, av_packet_free) && VR_BIND(codec, av_packet_unref) &&
        VR_BIND(util, av_frame_alloc) && VR_BIND(util, av_frame_free) && VR_BIND(util, av_dict_set) &&
        VR_BIND(util, av_dict_free) && VR_BIND(util, av_strerror) && VR_BIND(util, av_mallocz);
#undef VR_BIND
    if (!bound)
        loaded.error = "FFmpeg's libraries lack an expected entry point";
    return loaded;
}

// The libraries, loaded by the first caller; null with the reason when they cannot be.
const FfmpegApi* Ffmpeg(std::string& error)
{
    static const LoadedFfmpeg loaded = LoadFfmpeg();
    error = loaded.error;
    return loaded.error.empty() ? &loaded.api : nullptr;
}

std::string ErrorText(const FfmpegApi& ffmpeg, int code)
{
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    ffmpeg.av_strerror(code, text, sizeof text);
    return text;
}

// What the interrupt callback looks at: a stop from the caller, or the time limit.
struct Interruption {
    const std::function<bool()>* stopRequested = nullptr;
    std::chrono::steady_clock::time_point deadline;

    static int Check(void* opaque)
    {
        const auto* self = static_cast<const Interruption*>(opaque);
        const bool stop = self->stopRequested != nullptr && *self->stopRequested && (*self->stopRequested)();
        return stop || std::chrono::steady_clock::now() > self->deadline ? 1 : 0;
    }
};

class InputContext {
public:
    InputContext(const FfmpegApi& ffmpeg) : ffmpeg_(ffmpeg) {}
    ~InputContext()
    {
        if (context_ != nullptr)
            ffmpeg_.avformat_close_input(&context_);
    }
    InputContext(const InputContext&) = delete;
    InputContext& operator=(const InputContext&) = delete;

    // Opens a regular file (header read, no streams probed).
    bool Open(const std::string& utf8Path, Interruption* interruption, std::string& error)
    {
        std::error_code code;
        const fs::path absolute = fs::absolute(fs::path(utf8Path), code);
        if (code || utf8Path.empty()) {
            error = "no absolute path for the input";
            return false;
        }
        // Opened as a plain file first: only a regular file goes on to libavformat.
        if (!platform::ReadOnlyFile::Open(absolute, code)) {
            error = code.message();
            return false;
        }
        AVFormatContext* context = ffmpeg_.avformat_alloc_context();
        if (context == nullptr) {
            error = "no memory for a format context";
            return false;
        }
        if (interruption != nullptr)
            context->interrupt_callback = {&Interruption::Check, interruption};
        AVDictionary* options = nullptr;
        ffmpeg_.av_dict_set(&options, "protocol_whitelist", "file", 0);
        // On failure the context is freed by the call itself.
        const int result = ffmpeg_.avformat_open_input(&context, ("file:" + absolute.string()).c_str(), nullptr,
                                                       &options);
        ffmpeg_.av_dict_free(&options);
        if (result < 0) {
            error = ErrorText(ffmpeg_, result);
            return false;
        }
        context_ = context;
        return true;
    }

    AVFormatContext* get() const { return context_; }

private:
    const FfmpegApi& ffmpeg_;
    AVFormatContext* context_ = nullptr;
};

// The decoder of one stream, on the calling thread only (no decoder threads to start).
class Decoder {
public:
    explicit Decoder(const FfmpegApi& ffmpeg) : ffmpeg_(ffmpeg) {}
    ~Decoder()
    {
        ffmpeg_.av_frame_free(&frame_);
        ffmpeg_.av_packet_free(&packet_);
        ffmpeg_.avcodec_free_context(&codec_);
    }
    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;

    bool Open(const AVCodec* decoder, const AVCodecParameters* parameters, std::string& error)
    {
        codec_ = ffmpeg_.avcodec_alloc_context3(decoder);
        packet_ = ffmpeg_.av_packet_alloc();
        frame_ = ffmpeg_.av_frame_alloc();
        if (codec_ == nullptr || packet_ == nullptr || frame_ == nullptr) {
            error = "no memory for a decoder";
            return false;
        }
        int result = ffmpeg_.avcodec_parameters_to_context(codec_, parameters);
        if (result >= 0) {
            codec_->thread_count = 1;
            result = ffmpeg_.avcodec_open2(codec_, decoder, nullptr);
        }
        if (result < 0) {
            error = "the decoder does not open: " + ErrorText(ffmpeg_, result);
            return false;
        }
        return true;
    }

    AVPacket* Packet() const { return packet_; }

    // Feeds the packet in Packet() (null: the end of the input) and answers
    // whether a frame came out.
    bool Feed(bool endOfInput)
    {
        ffmpeg_.avcodec_send_packet(codec_, endOfInput ? nullptr : packet_);
        const bool frame = ffmpeg_.avcodec_receive_frame(codec_, frame_) == 0;
        ffmpeg_.av_packet_unref(packet_);
        return frame;
    }

private:
    const FfmpegApi& ffmpeg_;
    AVCodecContext* codec_ = nullptr;
    AVPacket* packet_ = nullptr;
    AVFrame* frame_ = nullptr;
};

}  // namespace

std::future<void> LoadFfmpegAhead()
{
    try {
        return std::async(std::launch::async, [] {
            std::string error;
            Ffmpeg(error);  // a failure is reported by the question that needs the libraries
        });
    } catch (...) {
        // No thread to spare: the first question loads them itself.
        return {};
    }
}

bool FfmpegCanOpen(const std::string& utf8Path, std::string& error)
{
    const FfmpegApi* ffmpeg = Ffmpeg(error);
    if (ffmpeg == nullptr)
        return false;
    InputContext input(*ffmpeg);
    return input.Open(utf8Path, nullptr, error);
}

namespace {

enum class Entry { AtFirstKeyPacket, AtFirstPacket };
enum class Outcome { FrameDecodes, NoFrame, NoKeyPacket };

// One look for a decodable frame of the file's best stream of the kind (video
// or audio), from the entry packet on, within the head bytes, packets and
// time of a check.
Outcome DecodeFirstFrame(const FfmpegApi& ffmpeg, const std::string& utf8Path, Interruption& interruption,
                         AVMediaType kind, Entry entry, std::string& error)
{
    const std::string kindName = kind == AVMEDIA_TYPE_VIDEO ? "video" : "audio";
    InputContext input(ffmpeg);
    if (!input.Open(utf8Path, &interruption, error))
        return Outcome::NoFrame;
    AVFormatContext* context = input.get();
    context->max_analyze_duration = kAnalyzeDuration;
    context->fps_probe_size = kFrameRateProbeFrames;
    const int probed = ffmpeg.avformat_find_stream_info(context, nullptr);
    if (probed < 0) {
        error = "the streams cannot be read: " + ErrorText(ffmpeg, probed);
        return Outcome::NoFrame;
    }
    const AVCodec* codec = nullptr;
    const int stream = ffmpeg.av_find_best_stream(context, kind, -1, -1, &codec, 0);
    if (stream < 0 || codec == nullptr) {
        error = "no decodable " + kindName + " stream";
        return Outcome::NoFrame;
    }
    Decoder decoder(ffmpeg);
    if (!decoder.Open(codec, context->streams[stream]->codecpar, error))
        return Outcome::NoFrame;
    bool entered = entry == Entry::AtFirstPacket;
    for (int packets = 0; packets < kPacketsChecked; ++packets) {
        if (Interruption::Check(&interruption) != 0) {
            error = "the check was stopped or ran out of time";
            return Outcome::NoFrame;
        }
        if (context->pb != nullptr && context->pb->pos > kHeadBytesChecked)
            break;
        const int read = ffmpeg.av_read_frame(context, decoder.Packet());
        if (read < 0)
            break;
        AVPacket* packet = decoder.Packet();
        entered = entered || (packet->stream_index == stream && (packet->flags & AV_PKT_FLAG_KEY) != 0);
        if (packet->stream_index != stream || !entered) {
            ffmpeg.av_packet_unref(packet);
            continue;
        }
        if (decoder.Feed(false))
            return Outcome::FrameDecodes;
    }
    // Frames a decoder holds back come out at the end of the input.
    if (entered && decoder.Feed(true))
        return Outcome::FrameDecodes;
    error = "no " + kindName + " frame decodes in the head of the file";
    return entered ? Outcome::NoFrame : Outcome::NoKeyPacket;
}

bool FirstFrameDecodes(const std::string& utf8Path, const std::function<bool()>& stopRequested, AVMediaType kind,
                       std::string& error)
{
    const FfmpegApi* ffmpeg = Ffmpeg(error);
    if (ffmpeg == nullptr)
        return false;
    Interruption interruption{&stopRequested, std::chrono::steady_clock::now() + kCheckTimeLimit};
    // Packets in front of the first key packet give no frame by themselves
    // (a damaged head): decoding them would only cost time.
    switch (DecodeFirstFrame(*ffmpeg, utf8Path, interruption, kind, Entry::AtFirstKeyPacket, error)) {
    case Outcome::FrameDecodes: return true;
    case Outcome::NoFrame: return false;
    case Outcome::NoKeyPacket: break;
    }
    // A demuxer that marks no packet as key: every packet is tried.
    return DecodeFirstFrame(*ffmpeg, utf8Path, interruption, kind, Entry::AtFirstPacket, error) ==
           Outcome::FrameDecodes;
}

}  // namespace

bool FirstVideoFrameDecodes(const std::string& utf8Path, const std::function<bool()>& stopRequested,
                            std::string& error)
{
    return FirstFrameDecodes(utf8Path, stopRequested, AVMEDIA_TYPE_VIDEO, error);
}

bool FirstAudioFrameDecodes(const std::string& utf8Path, const std::function<bool()>& stopRequested,
                            std::string& error)
{
    return FirstFrameDecodes(utf8Path, stopRequested, AVMEDIA_TYPE_AUDIO, error);
}

bool DescribeMediaStreams(const std::string& utf8Path, const std::function<bool()>& stopRequested,
                          std::vector<MediaStreamFacts>& streams, std::string& error)
{
    streams.clear();
    const FfmpegApi* ffmpeg = Ffmpeg(error);
    if (ffmpeg == nullptr)
        return false;
    Interruption interruption{&stopRequested, std::chrono::steady_clock::now() + kCheckTimeLimit};
    InputContext input(*ffmpeg);
    if (!input.Open(utf8Path, &interruption, error))
        return false;
    AVFormatContext* context = input.get();
    context->max_analyze_duration = kAnalyzeDuration;
    const int probed = ffmpeg->avformat_find_stream_info(context, nullptr);
    if (probed < 0) {
        error = "the streams cannot be read: " + ErrorText(*ffmpeg, probed);
        return false;
    }
    const auto rate = [](AVRational rational) { return rational.den > 0 ? av_q2d(rational) : 0.0; };
    for (unsigned i = 0; i < context->nb_streams; ++i) {
        const AVStream* stream = context->streams[i];
        const AVCodecParameters* parameters = stream->codecpar;
        MediaStreamFacts facts;
        facts.codecName = ffmpeg->avcodec_get_name(parameters->codec_id);
        if (parameters->codec_type == AVMEDIA_TYPE_VIDEO) {
            facts.kind = MediaStreamFacts::Kind::Video;
            facts.frameRate = rate(stream->avg_frame_rate) > 0 ? rate(stream->avg_frame_rate) : rate(stream->r_frame_rate);
        } else if (parameters->codec_type == AVMEDIA_TYPE_AUDIO) {
            facts.kind = MediaStreamFacts::Kind::Audio;
            facts.sampleRate = parameters->sample_rate;
            facts.channels = parameters->ch_layout.nb_channels;
        }
        streams.push_back(std::move(facts));
    }
    return true;
}

// The parser and the codec context it reports through; the context holds the
// codec data, which parsers read before the first picture.
struct VideoKeyFrames::State {
    const FfmpegApi* ffmpeg = nullptr;
    AVCodecContext* codec = nullptr;
    AVCodecParserContext* parser = nullptr;
    std::vector<uint8_t> padded;  // a picture's head with the zero padding parsers read past the end

    ~State()
    {
        if (parser != nullptr)
            ffmpeg->av_parser_close(parser);
        ffmpeg->avcodec_free_context(&codec);
    }
};

// Codec data beyond this is not a codec's setup; a header that claims more is damaged.
constexpr size_t kMaxCodecDataBytes = size_t{1} << 16;

std::unique_ptr<VideoKeyFrames> VideoKeyFrames::ForBitmapCompression(uint32_t compression,
                                                                     const std::vector<uint8_t>& codecData,
                                                                     std::string& error)
{
    const FfmpegApi* ffmpeg = Ffmpeg(error);
    if (ffmpeg == nullptr)
        return nullptr;
    const AVCodecTag* const tags[] = {ffmpeg->avformat_get_riff_video_tags(), nullptr};
    const AVCodecID id = ffmpeg->av_codec_get_id(tags, compression);
    if (id == AV_CODEC_ID_NONE) {
        error = "the stream format names no codec";
        return nullptr;
    }
    auto state = std::make_unique<State>();
    state->ffmpeg = ffmpeg;
    state->codec = ffmpeg->avcodec_alloc_context3(nullptr);
    if (state->codec == nullptr) {
        error = "no memory for a codec context";
        return nullptr;
    }
    state->codec->codec_type = AVMEDIA_TYPE_VIDEO;
    state->codec->codec_id = id;
    if (!codecData.empty() && codecData.size() <= kMaxCodecDataBytes) {
        // Freed with the context, by FFmpeg's own allocator.
        auto* extradata = static_cast<uint8_t*>(ffmpeg->av_mallocz(codecData.size() + AV_INPUT_BUFFER_PADDING_SIZE));
        if (extradata != nullptr) {
            std::memcpy(extradata, codecData.data(), codecData.size());
            state->codec->extradata = extradata;
            state->codec->extradata_size = static_cast<int>(codecData.size());
        }
    }
    state->parser = ffmpeg->av_parser_init(id);
    if (state->parser != nullptr)
        state->parser->flags |= PARSER_FLAG_COMPLETE_FRAMES;  // each call is one picture
    return std::unique_ptr<VideoKeyFrames>(new VideoKeyFrames(std::move(state)));
}

VideoKeyFrames::VideoKeyFrames(std::unique_ptr<State> state) : state_(std::move(state)) {}

VideoKeyFrames::~VideoKeyFrames() = default;

bool VideoKeyFrames::Tells() const
{
    return state_->parser != nullptr;
}

bool VideoKeyFrames::IsKeyFrame(const uint8_t* data, size_t size)
{
    AVCodecParserContext* parser = state_->parser;
    if (parser == nullptr)
        return true;
    if (size == 0)
        return false;  // an empty chunk stands for a dropped picture
    state_->padded.assign(data, data + size);
    state_->padded.resize(size + AV_INPUT_BUFFER_PADDING_SIZE, 0);
    uint8_t* picture = nullptr;
    int pictureSize = 0;
    state_->ffmpeg->av_parser_parse2(parser, state_->codec, &picture, &pictureSize, state_->padded.data(),
                                     static_cast<int>(size), AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
    // As libavformat flags a parsed packet: the parser's own verdict, else an
    // intra-coded picture. A picture the parser cannot read is no key frame.
    return parser->key_frame == 1 || (parser->key_frame == -1 && parser->pict_type == AV_PICTURE_TYPE_I);
}
