// Opening a repair input with libavformat safely: regular files only (a pipe
// would block the open for ever), by absolute path, with the file protocol
// alone, so a name such as "concat:..." or a playlist inside the file reaches
// nothing else.
#pragma once

#include <memory>
#include <string>

struct AVFormatContext;

struct FfmpegInputCloser {
    void operator()(AVFormatContext* context) const;
};
using FfmpegInput = std::unique_ptr<AVFormatContext, FfmpegInputCloser>;

// The opened input (header read, no streams probed), or null with the reason in error.
FfmpegInput OpenFfmpegInput(const std::string& utf8Path, std::string& error);

// Whether libavformat can open the file as media; nothing more is read.
bool FfmpegCanOpen(const std::string& utf8Path, std::string& error);
