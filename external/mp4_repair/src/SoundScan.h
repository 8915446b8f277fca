// Sound between the video samples of an MP4's media data: raw AAC access units
// found and checked by decoding them with libavcodec, or PCM chunks sized from
// the sample's chunk layout.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "AacStretchDecoder.h"
#include "SampleProfile.h"
#include "ScanWindow.h"

namespace mp4engine {

class SoundRunPool;

struct SoundFrame {
    int64_t offset = 0;
    int64_t size = 0;
    int64_t samples = 0;  // per channel
};

// Where the video samples are, as the scan that reads the sound knows them:
// a run of sound ends where a video sample starts.
class VideoFinder {
public:
    virtual bool VideoStartsAt(int64_t offset) = 0;
    // The first offset in [from, to) where a video sample starts, or -1.
    virtual int64_t FirstVideoWithin(int64_t from, int64_t to) = 0;

protected:
    ~VideoFinder() = default;
};

class SoundScan {
public:
    explicit SoundScan(const SampleProfile& profile);
    ~SoundScan();

    // The sound frames from offset on, up to the first offset where a video
    // sample starts, the first bytes that are not sound, or limit. Empty when
    // no sound starts at offset.
    std::vector<SoundFrame> Read(ScanWindow& window, int64_t offset, int64_t limit, VideoFinder& video);

    // Whether sound (or, without a sound track, the next video sample) could
    // follow at offset: a cheap confirmation of what precedes it.
    bool Starts(ScanWindow& window, int64_t offset, int64_t limit, VideoFinder& video);

    // How far from offset Read looks for the video sample that ends a run of sound.
    int64_t RunSearchEnd(int64_t offset, int64_t limit) const;

    // Whether runs of sound may be handed over ahead of Read, and how many are waiting.
    bool DecodesAhead() const { return pool_ != nullptr; }
    size_t RunsAhead() const;
    // Hands over the run of sound [offset, offset + bytes.size()) that Read
    // will meet, ended by a video sample, to be decoded meanwhile; in file order.
    void DecodeAhead(int64_t offset, std::vector<uint8_t> bytes);
    // Forgets the runs handed over.
    void ForgetAhead();

private:
    std::vector<SoundFrame> ReadAac(ScanWindow& window, int64_t offset, int64_t limit,
                                    VideoFinder& video);
    std::vector<SoundFrame> ReadPcm(ScanWindow& window, int64_t offset, int64_t limit,
                                    VideoFinder& video);
    // The length of the AAC access unit at offset when nothing after it tells
    // where it ends; 0 when no stretch up to longest decodes.
    int64_t AacUnitLength(ScanWindow& window, int64_t offset, int64_t longest);
    // Decodes the stretch at stretch.offset, at most stretch.size bytes (as
    // far as the file goes); from what was decoded ahead when that holds it.
    bool DecodeStretch(ScanWindow& window, AacStretch& stretch);
    bool DecodeStretchOnce(ScanWindow& window, AacStretch& stretch);
    const uint8_t* StretchBytes(ScanWindow& window, AacStretch& stretch);

    const SampleProfile& profile_;
    std::unique_ptr<AacStretchDecoder> aac_;
    std::unique_ptr<SoundRunPool> pool_;
    std::vector<int64_t> pcmChunkSizes_;  // the sample's chunk sizes, commonest first
    int64_t maxAacFrameBytes_ = 0;
};

// Whether at least count bytes at offset are all zero (a stretch a camera never wrote).
bool ZeroRunAt(ScanWindow& window, int64_t offset, size_t count);

}  // namespace mp4engine
