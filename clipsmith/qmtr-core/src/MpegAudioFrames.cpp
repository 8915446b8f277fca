// MPEG audio frame lengths from their headers.
#include "MpegAudioFrames.h"

namespace mpeg_audio {

namespace {

// Bit rates in kbit/s by [table][index]; index 0 (free format) and 15 are not usable.
constexpr int32_t kBitRates[5][16] = {
    {0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448, 0},  // MPEG-1 Layer I
    {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, 0},     // MPEG-1 Layer II
    {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0},      // MPEG-1 Layer III
    {0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256, 0},     // MPEG-2/2.5 Layer I
    {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0},          // MPEG-2/2.5 Layer II, III
};
constexpr int32_t kSampleRates[3] = {44100, 48000, 32000};  // MPEG-1; halved for MPEG-2, quartered for 2.5

enum Version { kMpeg25 = 0, kReservedVersion = 1, kMpeg2 = 2, kMpeg1 = 3 };
enum Layer { kReservedLayer = 0, kLayer3 = 1, kLayer2 = 2, kLayer1 = 3 };

}  // namespace

int32_t FrameLength(const uint8_t* header)
{
    if (header[0] != 0xFF || (header[1] & 0xE0) != 0xE0)
        return 0;
    const int version = (header[1] >> 3) & 3;
    const int layer = (header[1] >> 1) & 3;
    const int bitRateIndex = header[2] >> 4;
    const int sampleRateIndex = (header[2] >> 2) & 3;
    const int padding = (header[2] >> 1) & 1;
    if (version == kReservedVersion || layer == kReservedLayer || sampleRateIndex == 3)
        return 0;
    int table;
    if (version == kMpeg1)
        table = layer == kLayer1 ? 0 : layer == kLayer2 ? 1 : 2;
    else
        table = layer == kLayer1 ? 3 : 4;
    const int32_t bitRate = kBitRates[table][bitRateIndex] * 1000;
    if (bitRate == 0)
        return 0;
    int32_t sampleRate = kSampleRates[sampleRateIndex];
    if (version == kMpeg2)
        sampleRate /= 2;
    else if (version == kMpeg25)
        sampleRate /= 4;
    if (layer == kLayer1)
        return (12 * bitRate / sampleRate + padding) * 4;
    // Layer III of MPEG-2 and 2.5 carries half as many samples per frame.
    const int32_t factor = (layer == kLayer3 && version != kMpeg1) ? 72 : 144;
    return factor * bitRate / sampleRate + padding;
}

bool SameStream(const uint8_t* first, const uint8_t* second)
{
    return first[0] == second[0] && (first[1] & 0xFE) == (second[1] & 0xFE) &&
           (first[2] & 0x0C) == (second[2] & 0x0C);
}

}  // namespace mpeg_audio
