// The sample's streams turned into the merge's frame rate and sound options.
#include "MxfSampleDescription.h"

#include <cmath>
#include <regex>

namespace {

// A frame rate outside this range is a misreading, not a video.
constexpr double kHighestFrameRate = 1000;
// Raw PCM sample formats that ffmpeg reads with "-f", named as the PCM codecs are after "pcm_".
const std::regex kPcmFormat("pcm_((?:[suf](?:8|16|24|32|64)(?:le|be)?|alaw|mulaw))");

std::vector<std::string> SoundOptions(const MediaStreamFacts& stream)
{
    std::smatch format;
    if (!std::regex_match(stream.codecName, format, kPcmFormat))
        return {};
    std::vector<std::string> options = {"-f", format[1].str()};
    if (stream.sampleRate > 0)
        options.insert(options.end(), {"-ar", std::to_string(stream.sampleRate)});
    if (stream.channels > 0)
        options.insert(options.end(), {"-ac", std::to_string(stream.channels)});
    return options;
}

}  // namespace

void AddSampleStream(SampleDescription& description, const MediaStreamFacts& stream)
{
    if (stream.kind == MediaStreamFacts::Kind::Video) {
        const double rate = stream.frameRate;
        if (std::isfinite(rate) && rate > 0 && rate <= kHighestFrameRate) {
            description.frameRate = rate;
            description.frameRateFound = true;
        }
        return;
    }
    if (stream.kind != MediaStreamFacts::Kind::Audio)
        return;
    if (description.soundTrackCount++ == 0)
        description.audioInputOptions = SoundOptions(stream);
}
