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
// a run of sound ends where a picture starts.
class VideoFinder {
public:
    // Whether a picture parses at offset, continuing the one before it.
    virtual bool PictureStartsAt(int64_t offset) = 0;
    // The first offset in [from, to) where a picture parses, or -1.
    virtual int64_t FirstPictureWithin(int64_t from, int64_t to) = 0;
    // The same, confirmed: what follows the picture is a sample too.
    virtual bool ConfirmedPictureAt(int64_t offset) = 0;
    // The first offset in [from, to), one of every step, where a confirmed picture starts, or -1.
    virtual int64_t FirstConfirmedPictureWithin(int64_t from, int64_t to, int64_t step) = 0;

protected:
    ~VideoFinder() = default;
};

class SoundScan {
public:
    explicit SoundScan(const SampleProfile& profile);
    ~SoundScan();

    // The sound frames from offset on, up to the first offset where a
    // confirmed picture starts, the first bytes that are not sound, or limit.
    // Empty when no sound starts at offset.
    std::vector<SoundFrame> Read(ScanWindow& window, int64_t offset, int64_t limit, VideoFinder& video);
    // Whether the run Read gave last ends where a picture starts (not at
    // damage, at the limit or where its last unit seemed to end).
    bool LastRunEndsAtPicture() const { return endsAtPicture_; }

    // Whether sound starts at offset: AAC units that decode (two, or one that
    // ends where a picture or the data does), PCM up to a picture. A cheap
    // check for a search's candidate picture, made while video's confirmed
    // pictures are those that parse.
    bool Starts(ScanWindow& window, int64_t offset, int64_t limit, VideoFinder& video);

    // Whether [offset, limit), the last bytes written, is too short to tell
    // what it holds: less than the longest unit of sound.
    bool TooShortToTell(int64_t offset, int64_t limit) const;

    // How far from offset a run of sound is first looked at for the picture
    // that ends it: the sample's interleaving, a hint only.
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
    // The units of [offset, end) when they fill it exactly, the last one ending at end.
    bool ReadAacRunTo(ScanWindow& window, int64_t offset, int64_t end, std::vector<SoundFrame>& frames);
    // The units from offset on while they decode, up to a confirmed picture.
    std::vector<SoundFrame> ReadOpenAacRun(ScanWindow& window, int64_t offset, int64_t limit, VideoFinder& video);
    // Whether [offset, end) decodes as exactly one unit.
    bool OneUnit(ScanWindow& window, int64_t offset, int64_t end);
    std::vector<SoundFrame> ReadPcm(ScanWindow& window, int64_t offset, int64_t limit,
                                    VideoFinder& video);
    // The most of a recording's last chunk of PCM that is taken without a picture after it.
    int64_t LongestPcmTail() const;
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
    bool endsAtPicture_ = false;
};

// Whether at least count bytes at offset are all zero (a stretch a camera never wrote).
bool ZeroRunAt(ScanWindow& window, int64_t offset, size_t count);

}  // namespace mp4engine
