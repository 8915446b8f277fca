// Repair files opened with libavformat safely: regular files only (a pipe
// would block the open for ever), by absolute path, with the file protocol
// alone, so a name such as "concat:..." or a playlist inside the file reaches
// nothing else. FFmpeg's libraries are loaded the first time one of these
// questions is asked, not with the library: they bring some 140 shared
// objects, whose loading a quick repair or an Init never needs to pay.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

// Starts loading the libraries on another thread, so that a question asked
// later finds them loaded instead of paying some hundreds of milliseconds for
// it then. The future waits for that thread when it is destroyed; an empty
// one when no thread could be started (the first question loads them).
std::future<void> LoadFfmpegAhead();

// Whether libavformat can open the file as media; nothing more is read.
bool FfmpegCanOpen(const std::string& utf8Path, std::string& error);

// Whether the file opens as media and the first frame of its video stream
// decodes. Only the head of the file is read; stopRequested, asked between
// reads, ends the check early with false. The reason in error when false.
bool FirstVideoFrameDecodes(const std::string& utf8Path, const std::function<bool()>& stopRequested,
                            std::string& error);

// The same for the first frame of its sound.
bool FirstAudioFrameDecodes(const std::string& utf8Path, const std::function<bool()>& stopRequested,
                            std::string& error);

// One stream of a media file as libavformat describes it.
struct MediaStreamFacts {
    enum class Kind { Video, Audio, Other };
    Kind kind = Kind::Other;
    std::string codecName;  // ffmpeg's name: "mpeg2video", "pcm_s16le"
    double frameRate = 0;   // video: the average rate, else the stream's base rate; 0 when unknown
    int sampleRate = 0;     // audio
    int channels = 0;       // audio
};

// The streams of a media file after the short probe of the output check,
// in file order. False, with the reason, when the file does not open as media.
bool DescribeMediaStreams(const std::string& utf8Path, const std::function<bool()>& stopRequested,
                          std::vector<MediaStreamFacts>& streams, std::string& error);

// Tells the key frames of a video stream from the pictures' own bytes,
// through FFmpeg's parser of the stream's codec, by the rule libavformat
// flags packets with: for a repairer that writes the index players seek by.
// One stream's pictures in file order; the parser keeps what earlier ones
// told it (sequence and parameter sets).
class VideoKeyFrames {
public:
    // The codec of an AVI stream format (BITMAPINFOHEADER biCompression) and
    // the codec data behind that header. Null, with the reason, when
    // FFmpeg's libraries cannot be loaded or the code names no codec.
    static std::unique_ptr<VideoKeyFrames> ForBitmapCompression(uint32_t compression,
                                                                const std::vector<uint8_t>& codecData,
                                                                std::string& error);
    ~VideoKeyFrames();
    VideoKeyFrames(const VideoKeyFrames&) = delete;
    VideoKeyFrames& operator=(const VideoKeyFrames&) = delete;

    // Whether the codec has a parser that tells; without one every picture counts as key.
    bool Tells() const;
    // Whether the picture that begins with these bytes (its head is enough:
    // the parser reads headers) is a key frame.
    bool IsKeyFrame(const uint8_t* data, size_t size);

private:
    struct State;
    explicit VideoKeyFrames(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};
