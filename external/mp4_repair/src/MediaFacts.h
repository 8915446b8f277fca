// What the engine reports about a video: size, duration, codecs, rates and the
// recording device named in the container's tags.
#pragma once

#include <cstdint>
#include <string>

namespace mp4engine {

struct MediaFacts {
    int32_t width = 0;
    int32_t height = 0;
    int64_t durationSeconds = 0;
    std::string make;   // valid UTF-8 without control characters, at most kTagTextLimit bytes
    std::string model;
    std::string videoCodec;  // FFmpeg's codec name, empty without the stream
    std::string audioCodec;
    double videoFrameRate = 0;
    double videoBitrate = 0;  // bits per second
};

// Longest tag text kept; device names are short, a longer tag is cut.
constexpr size_t kTagTextLimit = 256;

// Reads the facts of the file. kMp4Ok or kMp4InputUnreadable.
int32_t ReadMediaFacts(const std::string& path, MediaFacts& facts);

// Text made safe to pass on: malformed UTF-8 becomes '?', control characters
// are dropped, and it is cut to at most maxBytes at a character boundary.
std::string CleanText(const std::string& text, size_t maxBytes);

}  // namespace mp4engine
