// The engine's output containers: the common single-file video formats.
#include "OutputFormats.h"

#include <algorithm>
#include <array>
#include <string_view>

namespace mp4engine {

namespace {

// The only muxer names VideoFileFormatFor accepts. A name that libavformat maps to any other muxer
// yields null, even when that muxer has a video codec.
constexpr std::array<std::string_view, 11> kVideoFileFormats = {
    "mp4", "mov", "3gp", "3g2", "ipod", "avi", "matroska", "webm", "flv", "mpegts", "asf"};

}  // namespace

const AVOutputFormat* VideoFileFormatFor(const std::filesystem::path& target)
{
    // Only the file name is passed, so libavformat chooses by its extension and the folder part
    // plays no role.
    const AVOutputFormat* format = av_guess_format(nullptr, target.filename().string().c_str(), nullptr);
    if (format == nullptr || format->video_codec == AV_CODEC_ID_NONE ||
        std::find(kVideoFileFormats.begin(), kVideoFileFormats.end(), format->name) == kVideoFileFormats.end())
        return nullptr;
    return format;
}

}  // namespace mp4engine
