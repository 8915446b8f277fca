// What the MXF repairer learns from the sample's streams as libavformat
// describes them: its frame rate, its number of sound tracks and, for PCM
// sound, the options that read raw sound back and what its silence is.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "FfmpegInput.h"

struct SampleDescription {
    // Options placed in front of the raw sound input of the merge, such as
    // "-f" "s16le" "-ar" "48000" "-ac" "2".
    std::vector<std::string> audioInputOptions;
    double frameRate = 30;
    bool frameRateFound = false;  // a video stream gave the rate; 30 is only a stand-in
    int32_t soundTrackCount = 0;
    // PCM sound with a known rate and channel count: the bytes of one sample
    // of every channel, the samples per second and one channel's sample of
    // silence, so that sound that damage took can be silence instead. 0 and
    // empty otherwise.
    int32_t soundFrameBytes = 0;
    int32_t soundRate = 0;
    std::vector<uint8_t> silentSample;
};

// Adds one stream of the sample, in file order: the last video stream with
// a usable frame rate sets it, every audio stream is a sound track, and the
// first audio stream gives the options when it is PCM. Values that reach the
// merge's command line are checked: a raw PCM format name and positive
// numbers only.
void AddSampleStream(SampleDescription& description, const MediaStreamFacts& stream);
