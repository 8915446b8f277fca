// What the MXF repairer learns from the stream description that ffmpeg
// prints for the sample ("ffmpeg -i sample"): its frame rate, its number of
// sound tracks and, for PCM sound, the options that read raw sound back.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct SampleDescription {
    // Options placed in front of the raw sound input of the merge, such as
    // "-f" "s16le" "-ar" "48000" "-ac" "2".
    std::vector<std::string> audioInputOptions;
    double frameRate = 30;
    bool frameRateFound = false;  // a stream line gave the rate; 30 is only a stand-in
    int32_t soundTrackCount = 0;
    bool soundLineHandled = false;
};

// Reads one line of the description. Only ffmpeg's own stream lines
// ("Stream #0:1: Audio: ...") count, so that a sample's metadata text cannot
// pose as one; the last video line with a usable frame rate sets it, every
// audio line is a sound track, and the first audio line gives the options
// when it is PCM. Values that reach the merge's command line are checked:
// a raw PCM format name and whole numbers only.
void ReadSampleDescriptionLine(SampleDescription& description, const std::string& line);

// The non-empty stretches of text between any of the delimiter characters.
std::vector<std::string> SplitText(const std::string& text, const std::string& delimiters);

// text without any blank (0x20).
std::string RemoveBlanks(std::string text);
