// Walks the media data of an MP4 whose index is lost and hands out the video
// and sound samples it finds, in file order. A picture is believed only when
// what follows it is a sample too; stretches that hold neither are skipped:
// the scan resyncs at the next picture so confirmed, within a bound, and
// logs where; pictures are handed out again from the next one that can be
// decoded from what was kept.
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
    int64_t bytesDropped = 0;    // bytes of the pictures left out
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
    // What the next picture must continue: H.264's frame_num (7.4.3: one more
    // than the last reference picture's) and, for H.265, an order count near
    // the last picture's. Pictures found inside sound rarely do.
    struct Chain {
        bool known = false;
        uint32_t frameNum = 0;
        int log2MaxFrameNum = 0;
        uint32_t pocLsb = 0;
        bool operator==(const Chain&) const = default;
    };

    // A picture that parses at offset and continues the chain.
    bool PictureAt(int64_t offset, AccessUnit& unit);
    bool ParseAt(int64_t offset, AccessUnit& unit);
    bool Continues(const AccessUnit& unit) const;
    void Extend(Chain& chain, const AccessUnit& unit) const;
    // The picture at the scan's position when what follows it confirms it:
    // the scan then stands after it, and the sound that follows it waits.
    bool TakeConfirmedPicture(AccessUnit& unit);
    bool FollowedInSync(const AccessUnit& unit);
    // Whether a sample follows the picture: the quick check of a search.
    bool QuickFollows(const AccessUnit& unit);
    // Whether the picture may be kept after a stretch that was lost.
    bool DecodableAfterLoss(const AccessUnit& unit) const;
    bool KeepPicture(const AccessUnit& unit, ScanItem& item);
    // The first offset in [from, to), one of every step, where a picture
    // starts; confirmed: what follows it is a sample too.
    int64_t SearchVideo(int64_t from, int64_t to, int64_t step, bool confirmed);
    // VideoFinder.
    bool PictureStartsAt(int64_t offset) override;
    int64_t FirstPictureWithin(int64_t from, int64_t to) override;
    bool ConfirmedPictureAt(int64_t offset) override;
    int64_t FirstConfirmedPictureWithin(int64_t from, int64_t to, int64_t step) override;
    bool Resync();
    // The bytes a search of [offset, to) asks the window for at once: those
    // its candidates may look at, as far as a span goes.
    static size_t SpanTo(int64_t offset, int64_t to);
    // How many of the available bytes at offset a candidate test may start at, up to to.
    size_t UsableSpan(int64_t offset, size_t available, int64_t to) const;
    void Skip(int64_t to, const char* why);
    int64_t NextNonZero(int64_t offset, int64_t limit);
    void AcceptVideo(const AccessUnit& unit);
    // A picture longer than a few times the largest one seen is bytes of something else.
    void Seen(const AccessUnit& unit);
    // The run of sound at offset, when one starts there: its frames wait to
    // be handed out and the scan stands after it.
    bool TakeSoundRun(int64_t offset);
    void DecodeSoundAhead();

    ScanWindow& window_;
    const SampleProfile& profile_;
    AccessUnitParser parser_;
    SoundScan sound_;
    int64_t position_;
    int64_t end_;
    int64_t dataStart_;
    int64_t largestPicture_;
    int64_t maxSampleBytes_;  // what the window can hold
    bool inSync_;
    // The sample before the scan's position was found to end there (where
    // the media data begins, a picture follows, a run of sound ends at a
    // picture): a picture there is confirmed by that.
    bool reachedByConfirmedEnd_;
    bool needKey_ = true;
    bool restart_ = true;
    bool dropLeading_ = false;   // H.265: RASL pictures after a random access cannot be decoded
    int confirming_ = 0;         // inside a quick check: pictures are taken as they parse
    Chain chain_;                // of the last picture parsed in sync
    Chain held_;                 // of the last picture kept
    int64_t droppedSinceLast_ = 0;
    std::deque<SoundFrame> pendingSound_;
    // The walk ahead of the scan that hands runs of sound over: where its next
    // run starts (-1: none), and its own chain.
    int64_t aheadAt_ = -1;
    bool aheadStalled_ = false;
    bool walking_ = false;
    Chain aheadChain_;
    // What the walk found, for the scan to take when it comes there: parses
    // by offset, and the first video sample in a range for a chain.
    struct ParsedAhead {
        int64_t offset = 0;
        int64_t bound = 0;
        bool parsed = false;
        AccessUnit unit;
    };
    struct FoundAhead {
        int64_t from = 0;
        int64_t to = 0;
        Chain chain;
        int64_t bound = 0;
        int64_t at = -1;
    };
    std::deque<ParsedAhead> parsedAhead_;
    ParsedAhead lastParse_{-1, 0, false, {}};
    std::deque<FoundAhead> foundAhead_;
    ScanTotals totals_;
};

}  // namespace mp4engine
