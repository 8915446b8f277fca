// Repair files opened with libavformat safely: regular files only (a pipe
// would block the open for ever), by absolute path, with the file protocol
// alone, so a name such as "concat:..." or a playlist inside the file reaches
// nothing else. FFmpeg's libraries are loaded the first time one of these
// questions is asked, not with the library: they bring some 140 shared
// objects, whose loading a quick repair or an Init never needs to pay.
#pragma once

#include <functional>
#include <string>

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
