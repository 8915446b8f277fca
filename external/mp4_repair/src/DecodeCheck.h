// The good-or-bad verdict: does every packet of the file read and decode?
#pragma once

#include <cstdint>
#include <string>

namespace mp4engine {

// kMp4Ok when the file has a video stream and all of its video and audio packets
// read and decode without an error, else kMp4VideoBad (with a log line naming the
// first fault). The file must exist as a regular file.
int32_t CheckWholeFileDecodes(const std::string& path);

}  // namespace mp4engine
