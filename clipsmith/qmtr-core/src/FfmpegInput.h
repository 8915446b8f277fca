// Repair files opened with libavformat safely: regular files only (a pipe
// would block the open for ever), by absolute path, with the file protocol
// alone, so a name such as "concat:..." or a playlist inside the file reaches
// nothing else. FFmpeg's libraries are loaded the first time one of these
// questions is asked, not with the library: they bring some 140 shared
// objects, whose loading a quick repair or an Init never needs to pay.
#pragma once

#include <functional>
#include <future>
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
