// Walks the media data of an MP4 whose index is lost and hands out the video
// and sound samples it finds, in file order. Stretches that parse as neither
// are skipped: the scan resyncs at the next picture that is confirmed by what
// follows it, within a bound, and logs where; pictures are handed out again
// from the next key frame on.
#pragma once

#include <cstdint>
#include <deque>

#include "AccessUnitParser.h"
#include "SampleProfile.h"
#include "ScanWindow.h"
#include "SoundScan.h"

namespace mp4engine {

struct ScanItem {
    enum class Kind { Video, Sound } kind = Kind::Video;
    int64_t offset = 0;
    int64_t size = 0;
    AccessUnit unit;          // video
    bool restart = false;     // video: the first picture after the start or a resync
    int64_t droppedBefore = 0;  // video: pictures left out just before this one (no key frame yet)
    int64_t samples = 0;      // sound, per channel
};

struct ScanTotals {
    int64_t bytesSkipped = 0;    // bytes that were neither a kept sample nor sound
    int64_t resyncs = 0;
    int64_t framesDropped = 0;   // pictures that cannot be shown without what was lost before them
    bool complete = false;       // the scan reached the end of the data
};

class MediaDataScan : private VideoFinder {
public:
    // Scans [start, end) of the window's file. inSync: start is the first byte
    // of the media data (else the scan first looks for a key frame).
    MediaDataScan(ScanWindow& window, const SampleProfile& profile, int64_t start, int64_t end, bool inSync);

    // The next sample, or false at the end of the data.
    bool Next(ScanItem& item);
    const ScanTotals& Totals() const { return totals_; }

private:
    bool VideoAt(int64_t offset, AccessUnit& unit);
    bool ParseAt(int64_t offset, AccessUnit& unit);
    // Whether a picture continues the frame_num order of the last one.
    bool Continues(const AccessUnit& unit) const;
    int64_t SearchVideo(int64_t from, int64_t to);
    bool VideoStartsAt(int64_t offset) override;
    int64_t FirstVideoWithin(int64_t from, int64_t to) override;
    bool Resync();
    bool ConfirmedSampleAt(int64_t offset);
    bool FollowedBySample(const AccessUnit& unit);
    // The bytes a search of [offset, to) asks the window for at once: those
    // its candidates may look at, as far as a span goes.
    static size_t SpanTo(int64_t offset, int64_t to);
    // How many of the available bytes at offset a candidate test may start at, up to to.
    size_t UsableSpan(int64_t offset, size_t available, int64_t to) const;
    void Skip(int64_t to, const char* why);
    int64_t NextNonZero(int64_t offset, int64_t limit);
    void AcceptVideo(const AccessUnit& unit);
    void DecodeSoundAhead();

    ScanWindow& window_;
    const SampleProfile& profile_;
    AccessUnitParser parser_;
    SoundScan sound_;
    int64_t position_;
    int64_t end_;
    int64_t dataStart_;
    bool inSync_;
    bool needKey_ = true;
    bool restart_ = true;
    bool dropLeading_ = false;   // H.265: RASL pictures after a random access cannot be decoded
    bool hasPrevious_ = false;
    AccessUnit previous_;        // the last picture parsed in sync, for H.264 frame_num continuity
    int64_t droppedSinceLast_ = 0;
    std::deque<SoundFrame> pendingSound_;
    // The walk ahead of the scan that hands runs of sound over: where its next
    // run starts (-1: none), and its own picture for frame_num continuity.
    int64_t aheadAt_ = -1;
    bool aheadStalled_ = false;
    bool walking_ = false;
    bool aheadHasPrevious_ = false;
    AccessUnit aheadPrevious_;
    // What the walk found, for the scan to take when it comes there: parses
    // by offset, and the first video sample in a range for a frame_num state.
    struct Chain {
        bool chained = false;
        uint32_t frameNum = 0;
        int log2MaxFrameNum = 0;
        bool operator==(const Chain&) const = default;
    };
    Chain CurrentChain() const;
    struct ParsedAhead {
        int64_t offset = 0;
        bool parsed = false;
        AccessUnit unit;
    };
    struct FoundAhead {
        int64_t from = 0;
        int64_t to = 0;
        Chain chain;
        int64_t at = -1;
    };
    std::deque<ParsedAhead> parsedAhead_;
    ParsedAhead lastParse_{-1, false, {}};
    std::deque<FoundAhead> foundAhead_;
    ScanTotals totals_;
};

}  // namespace mp4engine
