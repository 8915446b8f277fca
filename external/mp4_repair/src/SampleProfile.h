// What the index rebuild learns from a healthy sample recorded with the same
// settings: the video codec and its configuration, the sample timing, the
// sound codec and how the sample interleaves video and sound in its media data.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "AvHandles.h"
#include "VideoParameterSets.h"

namespace mp4engine {

enum class SoundKind { None, Aac, Pcm, Other };

struct SampleProfile {
    // Video: codec parameters as the sample's index describes them (avcC/hvcC extradata, size, tag).
    std::unique_ptr<AVCodecParameters, void (*)(AVCodecParameters*)> video{nullptr, nullptr};
    std::unique_ptr<VideoParameterSets> parameterSets;
    AVRational videoTimeBase{1, 90000};
    int64_t frameDuration = 0;  // in videoTimeBase, the commonest sample duration
    int reorderDepth = 0;       // pictures decoded ahead of the one shown (B-frames)
    uint8_t displayMatrix[36] = {};
    bool hasDisplayMatrix = false;

    // Sound.
    SoundKind sound = SoundKind::None;
    std::unique_ptr<AVCodecParameters, void (*)(AVCodecParameters*)> audio{nullptr, nullptr};
    int sampleRate = 0;
    int64_t samplesPerFrame = 1024;   // AAC: per access unit
    int pcmBlockAlign = 0;            // PCM: bytes per sample period over all channels

    // Interleaving in the media data.
    bool soundFirst = false;                    // the media data opens with a sound chunk
    std::map<int64_t, int> soundChunkBytes;     // sizes of the runs of sound bytes between video samples, with counts
    int64_t largestSoundChunk = 0;
    int64_t largestGapBetweenVideo = 0;         // bytes of sound and other tracks between two video samples
    int64_t largestVideoSample = 0;             // the sample's largest picture, which bounds the scan's
    bool otherTracks = false;                   // samples of other tracks lie in the media data too
    std::string containerName;                  // for messages
};

// How many of the sample's first packets, of any track, show its interleaving.
constexpr int kPacketsStudied = 600;

// The interleaving of video and sound in the media data, from the sample's
// first packets in the order they lie: the runs of sound bytes between video
// samples and the largest gap between two video samples.
class InterleaveStudy {
public:
    // A video sample or a packet of the studied sound; pos -1 when unknown.
    void Add(bool isVideo, int64_t pos, int64_t size);
    // A sample of another track (timecode, camera data, a second sound).
    void AddOther(int64_t pos, int64_t size);
    void Finish(SampleProfile& profile);

private:
    std::map<int64_t, int> soundChunkBytes_;
    std::vector<std::pair<int64_t, int64_t>> videoSpans_;  // where the video samples lie
    int64_t largestSoundChunk_ = 0;
    int64_t largestVideoSample_ = 0;
    int64_t runBytes_ = 0;  // bytes of the current run of sound packets
    int64_t runEnd_ = -1;
    bool first_ = true;
    bool soundFirst_ = false;
    bool otherTracks_ = false;
};

// What one reading of the sample tells: whether its video decodes at all (a
// sample any advanced repair accepts), and whether it can guide a rebuild.
struct SampleReading {
    std::string path;
    bool videoDecodes = false;
    int32_t learned = 0;   // kMp4Ok, or kMp4SampleUnusable for the reason in why
    std::string why;       // not an MP4/MOV, no H.264/H.265 video in length-prefixed form, no timing
    SampleProfile profile;
};

// Opens and reads the sample once; whether its video decodes.
bool ReadSample(const std::string& samplePath, SampleReading& reading);

}  // namespace mp4engine
