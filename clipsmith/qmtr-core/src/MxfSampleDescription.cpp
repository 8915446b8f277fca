// The sample's streams turned into the merge's frame rate and sound options.
#include "MxfSampleDescription.h"

#include <cmath>
#include <regex>

namespace {

// A frame rate outside this range is a misreading, not a video.
constexpr double kHighestFrameRate = 1000;
// Raw PCM sample formats that ffmpeg reads with "-f", named as the PCM codecs are after "pcm_".
const std::regex kPcmFormat("pcm_(([suf])(8|16|24|32|64)(le|be)?|alaw|mulaw)");

// One sample of silence in a raw PCM format matched by kPcmFormat: zero for
// signed and float samples, the middle of the range for unsigned ones, and
// the codes of zero in the logarithmic telephone formats.
std::vector<uint8_t> SilentSample(const std::smatch& format)
{
    if (format[1] == "alaw")
        return {0xD5};
    if (format[1] == "mulaw")
        return {0xFF};
    std::vector<uint8_t> sample(static_cast<size_t>(std::stoi(format[3].str()) / 8), 0);
    if (format[2] == "u") {
        // The top bit of the most significant byte.
        if (format[4] == "le")
            sample.back() = 0x80;
        else
            sample.front() = 0x80;
    }
    return sample;
}

void DescribeSound(SampleDescription& description, const MediaStreamFacts& stream)
{
    std::smatch format;
    if (!std::regex_match(stream.codecName, format, kPcmFormat))
        return;
    std::vector<std::string> options = {"-f", format[1].str()};
    if (stream.sampleRate > 0)
        options.insert(options.end(), {"-ar", std::to_string(stream.sampleRate)});
    if (stream.channels > 0)
        options.insert(options.end(), {"-ac", std::to_string(stream.channels)});
    description.audioInputOptions = options;
    if (stream.sampleRate > 0 && stream.channels > 0) {
        description.silentSample = SilentSample(format);
        description.soundFrameBytes = static_cast<int32_t>(description.silentSample.size()) * stream.channels;
        description.soundRate = stream.sampleRate;
    }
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
        DescribeSound(description, stream);
}
