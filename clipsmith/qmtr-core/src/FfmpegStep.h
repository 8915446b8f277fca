// One run of the ffmpeg program as the repairers and the quick remux make it:
// absolute paths, the flags that every run shares, a time limit that grows
// with the bytes it reads, a stop and a pause that reach its process group,
// and a merge that keeps the video when the sound cannot be merged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ProcessRunner.h"

class Logger;

// Seconds that any ffmpeg run may take, and one more per this many bytes it reads.
inline constexpr int kFfmpegBaseSeconds = 30;
inline constexpr int64_t kFfmpegBytesPerSecond = 8 << 20;

struct FfmpegInput {
    std::string path;
    // Stand in front of the input's "-i" (a raw sound format, a rate).
    std::vector<std::string> options;
};

struct FfmpegStep {
    FfmpegInput input;  // the video, or the one input of a remux or an extraction
    // A sound input merged beside the video ("-map 0:v:0 -map 1:a:0"). When
    // the run with it fails, the step runs again with the video alone.
    std::optional<FfmpegInput> sound;
    std::vector<std::string> outputOptions;  // codecs, "-t", "-f"
    std::string output;
    // The input is a damaged file as the user gave it (a quick remux): a read
    // error ends it where it breaks. Otherwise (the repairers' own raw
    // streams) any error fails the step, also one that ffmpeg would let pass
    // with exit code 0, such as a last write that a full disk refused.
    bool damagedInput = false;
};

// kFfmpegBaseSeconds plus a second per kFfmpegBytesPerSecond of inputBytes.
int FfmpegTimeLimit(int64_t inputBytes);

// path made absolute, so that ffmpeg never takes a name such as "pipe:0" or
// "concat:a|b" for a protocol.
std::string AbsoluteMediaPath(const std::string& path);

// The arguments of the step's run (with its sound input when it has one).
std::vector<std::string> FfmpegArguments(const FfmpegStep& step);

// Runs GetFfmpegPath() on the step; its time limit grows with the sizes of
// the input files. ffmpeg writes into the work folder's scratch space (what a
// killed run leaves there is swept as stale scratch); the finished file then
// takes the output's name. 0 when ffmpeg wrote the output and exited with 0, else
// what RunCommand answered (kCommandStopped after a stop). capturedOutput, when
// given, receives the end of what ffmpeg printed.
int RunFfmpegStep(const FfmpegStep& step, const CommandControl& control, Logger* logger,
                  std::string* capturedOutput = nullptr);
