// Which container an output file gets, chosen by its name.
#pragma once

#include <filesystem>

extern "C" {
#include <libavformat/avformat.h>
}

namespace mp4engine {

// The video container that the file's name selects, or null when the name
// selects none of the single-file video containers the engine writes. Muxers
// that write further files of their own (pictures by pattern, playlists with
// segments) are never chosen: their files would bypass the temporary output.
const AVOutputFormat* VideoFileFormatFor(const std::filesystem::path& target);

}  // namespace mp4engine
