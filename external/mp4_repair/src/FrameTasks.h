// The engine's picture and frame functions: a scaled first frame, the first
// frames as a video or as pictures, and pictures back into a video.
#pragma once

#include <cstdint>
#include <string>

namespace mp4engine {

int32_t ExtractFirstFrame(const std::string& videoPath, const std::string& photoPath, int32_t scale);
int32_t ExtractVideoFrames(const std::string& videoPath, int32_t frameCount, const std::string& outFilePath);
int32_t VideoToPictures(const std::string& videoPath, int32_t frameCount, const std::string& outFolder);
int32_t PicturesToVideo(const std::string& picsFolder, const std::string& videoPath, const std::string& outFilePath);

}  // namespace mp4engine
