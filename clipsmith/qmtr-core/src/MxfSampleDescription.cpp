// Parsing ffmpeg's stream description lines.
#include "MxfSampleDescription.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <regex>

namespace {

// A frame rate outside this range is a misreading, not a video.
constexpr double kHighestFrameRate = 1000;
// Raw PCM sample formats that ffmpeg reads with "-f".
const std::regex kPcmFormat("(?:[suf](?:8|16|24|32|64)(?:le|be)?|alaw|mulaw)");

bool IsStreamLine(const std::string& line)
{
    const auto first = line.find_first_not_of(" \t");
    return first != std::string::npos && line.compare(first, 8, "Stream #") == 0;
}

bool IsWholeNumber(const std::string& text)
{
    return !text.empty() && text.size() <= 9 && std::all_of(text.begin(), text.end(), [](char c) {
        return c >= '0' && c <= '9';
    });
}

// "..., 29.97 fps, ..." -> 29.97; the text between the last comma before
// "fps" and "fps" must read as a number.
void ReadFrameRate(const std::string& line, SampleDescription& description)
{
    const auto fps = line.find("fps");
    if (fps == std::string::npos)
        return;
    const auto comma = line.rfind(',', fps);
    if (comma == std::string::npos)
        return;
    auto begin = line.data() + comma + 1;
    const auto end = line.data() + fps;
    while (begin < end && *begin == ' ')
        ++begin;
    double value = 0;
    const auto [stop, error] = std::from_chars(begin, end, value);
    if (error == std::errc() && stop != begin && std::isfinite(value) && value > 0 && value <= kHighestFrameRate) {
        description.frameRate = value;
        description.frameRateFound = true;
    }
}

void ReadSoundOptions(const std::string& soundPart, std::vector<std::string>& options)
{
    const auto pcm = soundPart.find("pcm_");
    if (pcm == std::string::npos)
        return;
    const auto pieces = SplitText(soundPart.substr(pcm + 4), ",");
    if (pieces.empty())
        return;
    const std::string format = RemoveBlanks(pieces[0]);
    if (!std::regex_match(format, kPcmFormat))
        return;
    options = {"-f", format};
    for (size_t i = 1; i < pieces.size(); ++i) {
        const auto& piece = pieces[i];
        if (const auto hz = piece.find("Hz"); hz != std::string::npos) {
            const auto rate = RemoveBlanks(piece.substr(0, hz));
            if (IsWholeNumber(rate))
                options.insert(options.end(), {"-ar", rate});
        } else if (const auto channels = piece.find("channels"); channels != std::string::npos) {
            const auto count = RemoveBlanks(piece.substr(0, channels));
            if (IsWholeNumber(count))
                options.insert(options.end(), {"-ac", count});
        } else if (piece.find("stereo") != std::string::npos) {
            options.insert(options.end(), {"-ac", "2"});
        } else if (piece.find("mono") != std::string::npos) {
            options.insert(options.end(), {"-ac", "1"});
        }
    }
}

}  // namespace

void ReadSampleDescriptionLine(SampleDescription& description, const std::string& line)
{
    if (!IsStreamLine(line))
        return;
    const auto audio = line.find("Audio:");
    if (line.find("Video:") != std::string::npos)
        ReadFrameRate(line, description);
    if (audio == std::string::npos)
        return;
    ++description.soundTrackCount;
    if (description.soundLineHandled)
        return;
    description.soundLineHandled = true;
    ReadSoundOptions(line.substr(audio), description.audioInputOptions);
}

std::vector<std::string> SplitText(const std::string& text, const std::string& delimiters)
{
    std::vector<std::string> pieces;
    size_t start = 0;
    while (start < text.size()) {
        const auto cut = text.find_first_of(delimiters, start);
        const auto end = cut == std::string::npos ? text.size() : cut;
        if (end > start)
            pieces.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return pieces;
}

std::string RemoveBlanks(std::string text)
{
    text.erase(std::remove(text.begin(), text.end(), ' '), text.end());
    return text;
}
