// Facts from the container's header and tags, read through libavformat.
#include "MediaFacts.h"

#include <array>
#include <cmath>

#include "MediaInput.h"
#include "mp4_engine.h"
#include "platform/text_encoding.h"

namespace mp4engine {

namespace {

// Tags that name the recording device, in order of preference: the plain
// QuickTime/MP4 user data, then Apple's and Android's metadata keys.
constexpr std::array<const char*, 4> kMakeTags = {"make", "manufacturer", "com.apple.quicktime.make",
                                                  "com.android.manufacturer"};
// The two lists are searched separately, so the make and the model may come from different naming
// schemes in one file.
constexpr std::array<const char*, 3> kModelTags = {"model", "com.apple.quicktime.model", "com.android.model"};

// Tries keys in the order given and returns the first tag whose cleaned text holds something
// besides spaces, with leading and trailing spaces removed; a tag that is only spaces is passed
// over for the next key, and the result is empty when no key qualifies.
template <size_t Count>
std::string FirstTag(const AVDictionary* tags, const std::array<const char*, Count>& keys)
{
    for (const char* key : keys) {
        const AVDictionaryEntry* entry = av_dict_get(tags, key, nullptr, 0);
        if (entry == nullptr || entry->value == nullptr)
            continue;
        std::string text = CleanText(entry->value, kTagTextLimit);
        const auto first = text.find_first_not_of(' ');
        if (first == std::string::npos)
            continue;
        text.erase(0, first);
        // Cannot underflow: the text is known to hold a non-space, so find_last_not_of never
        // returns npos here.
        text.erase(text.find_last_not_of(' ') + 1);
        return text;
    }
    return {};
}

// Prefers the container's duration, counted in AV_TIME_BASE units, over the video stream's own,
// counted in its time base; each is used only when positive, else 0. Rounded to the nearest
// second: 2,500,000 units is 2.5 s, which becomes 3.
int64_t DurationSeconds(const AVFormatContext& context, const AVStream* video)
{
    double seconds = 0;
    if (context.duration != AV_NOPTS_VALUE && context.duration > 0)
        seconds = static_cast<double>(context.duration) / AV_TIME_BASE;
    else if (video != nullptr && video->duration != AV_NOPTS_VALUE && video->duration > 0)
        seconds = static_cast<double>(video->duration) * av_q2d(video->time_base);
    return std::llround(seconds);
}

}  // namespace

std::string CleanText(const std::string& text, size_t maxBytes)
{
    // The round trip through UTF-16 replaces malformed sequences with '?'.
    const std::string valid = platform::Utf16ToUtf8(platform::Utf8ToUtf16(text));
    std::string clean;
    clean.reserve(std::min(valid.size(), maxBytes));
    // Only bytes below 0x20 and DEL are dropped; bytes of 0x80 and above stay, so multi-byte
    // characters survive the filter.
    for (const char c : valid) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F)
            continue;
        clean.push_back(c);
    }
    if (clean.size() > maxBytes) {
        size_t cut = maxBytes;
        // Steps back from index maxBytes while it points at a continuation byte (10xxxxxx), so the
        // cut lands on a lead byte. With maxBytes 4 and a 3-byte character at bytes 3..5, clean[4]
        // is a continuation byte, so the cut moves to 3 and "abc" is kept.
        while (cut > 0 && (static_cast<unsigned char>(clean[cut]) & 0xC0) == 0x80)
            --cut;  // never split a character
        clean.resize(cut);
    }
    return clean;
}

int32_t ReadMediaFacts(const std::string& path, MediaFacts& facts)
{
    MediaInput input;
    // On failure the open's own code is returned and facts is left as the caller gave it.
    if (const int32_t opened = input.Open(path); opened != kMp4Ok)
        return opened;
    const AVFormatContext& context = *input.Context();
    const AVStream* video = input.VideoStream();
    const AVStream* audio = input.AudioStream();

    // Only the container-level tags are consulted, not the streams' own.
    facts.make = FirstTag(context.metadata, kMakeTags);
    facts.model = FirstTag(context.metadata, kModelTags);
    facts.durationSeconds = DurationSeconds(context, video);
    if (video != nullptr) {
        facts.width = video->codecpar->width;
        facts.height = video->codecpar->height;
        facts.videoCodec = avcodec_get_name(video->codecpar->codec_id);
        // The {0, 1} fallback makes the rate 0 when the stream gives neither an average nor a base
        // rate.
        facts.videoFrameRate = av_q2d(StreamFrameRate(*video, AVRational{0, 1}));
        // A stream without a positive bit rate of its own takes the container's overall rate
        // instead.
        facts.videoBitrate = static_cast<double>(video->codecpar->bit_rate > 0 ? video->codecpar->bit_rate
                                                                              : context.bit_rate);
    }
    if (audio != nullptr)
        facts.audioCodec = avcodec_get_name(audio->codecpar->codec_id);
    return kMp4Ok;
}

}  // namespace mp4engine
