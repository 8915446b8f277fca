// The scan reads forward once. In sync, the next sample starts where the last
// one ended: a video access unit that what follows it confirms, else a run of
// sound, else a short stretch of something else (an unknown track) before the
// next confirmed picture. When none of these holds, the bytes are damage: the
// scan looks for the next confirmed picture, never further than a bound.
#include "MediaDataScan.h"

#include <algorithm>
#include <cstring>

#include "EngineLog.h"

namespace mp4engine {

namespace {

constexpr int64_t kMaxResyncBytes = 256ll << 20;
constexpr size_t kZeroRunBytes = 64;
constexpr size_t kSpanBytes = 1 << 20;
constexpr size_t kSpanTail = 64;  // bytes a candidate test may look at past its offset
constexpr int64_t kMinGapBytes = 4096;
constexpr int kMaxSkipLogLines = 50;
// How far ahead of the scan runs of sound are handed over to be decoded.
constexpr size_t kMaxRunsAhead = 128;
constexpr int64_t kMaxBytesAhead = 4 << 20;
constexpr int kMaxPicturesPerWalk = 256;
// A picture is at most this many times the largest one the sample and the
// recording have shown, and never held to less than the floor.
constexpr int64_t kPictureGrowth = 4;
constexpr int64_t kMinPictureBound = 64 << 10;

// How far apart in order count two pictures that follow each other in
// decoding order may lie: a group of B pictures each way.
uint32_t PocWindow(int reorderDepth)
{
    return static_cast<uint32_t>(std::max(16, 4 * (reorderDepth + 2)));
}

}  // namespace

MediaDataScan::MediaDataScan(ScanWindow& window, const SampleProfile& profile, int64_t start, int64_t end,
                             bool inSync)
    : window_(window),
      profile_(profile),
      parser_(*profile.parameterSets, 0),
      sound_(profile),
      position_(start),
      end_(std::min(end, window.End())),
      dataStart_(start),
      largestPicture_(profile.largestVideoSample),
      maxSampleBytes_(static_cast<int64_t>(window.Capacity() / 2)),
      inSync_(inSync),
      reachedByConfirmedEnd_(inSync)
{
    // Without a picture seen in the sample, only the window bounds one.
    if (largestPicture_ <= 0)
        largestPicture_ = maxSampleBytes_;
    parser_.SetMaxSampleBytes(std::clamp(kPictureGrowth * largestPicture_, kMinPictureBound, maxSampleBytes_));
}

void MediaDataScan::Seen(const AccessUnit& unit)
{
    if (unit.size <= largestPicture_)
        return;
    largestPicture_ = unit.size;
    parser_.SetMaxSampleBytes(std::clamp(kPictureGrowth * largestPicture_, kMinPictureBound, maxSampleBytes_));
}

bool MediaDataScan::PictureAt(int64_t offset, AccessUnit& unit)
{
    return ParseAt(offset, unit) && Continues(unit);
}

bool MediaDataScan::ParseAt(int64_t offset, AccessUnit& unit)
{
    const int64_t bound = parser_.MaxSampleBytes();
    if (!walking_) {
        while (!parsedAhead_.empty() && parsedAhead_.front().offset < offset)
            parsedAhead_.pop_front();
        if (!parsedAhead_.empty() && parsedAhead_.front().offset == offset) {
            const ParsedAhead ahead = parsedAhead_.front();
            parsedAhead_.pop_front();
            if (ahead.bound == bound) {
                unit = ahead.unit;
                return ahead.parsed;
            }
        }
    }
    // The picture a search has just found is asked for again at once: parsed once.
    if (lastParse_.offset == offset && lastParse_.bound == bound) {
        unit = lastParse_.unit;
        return lastParse_.parsed;
    }
    const bool parsed = parser_.Parse(window_, offset, end_, unit);
    lastParse_ = {offset, bound, parsed, unit};
    return parsed;
}

bool MediaDataScan::Continues(const AccessUnit& unit) const
{
    if (!chain_.known || unit.key)
        return true;
    if (parser_.Codec() == VideoCodec::H264)
        return unit.frameNum == chain_.frameNum;
    if (!unit.hasPocLsb)
        return true;
    // The distance of the two order counts modulo MaxPicOrderCntLsb (H.265 8.3.1).
    const uint32_t modulus = 1u << unit.log2MaxPocLsb;
    const uint32_t ahead = (unit.pocLsb - chain_.pocLsb) & (modulus - 1);
    return std::min(ahead, modulus - ahead) <= PocWindow(profile_.reorderDepth);
}

void MediaDataScan::Extend(Chain& chain, const AccessUnit& unit) const
{
    chain.known = true;
    chain.log2MaxFrameNum = unit.log2MaxFrameNum;
    // The picture after a reference picture takes the next frame_num; after a
    // non-reference picture, the same one (H.264 7.4.3).
    const uint32_t mask = (1u << unit.log2MaxFrameNum) - 1;
    chain.frameNum = unit.reference || unit.key ? (unit.frameNum + 1) & mask : unit.frameNum;
    chain.pocLsb = unit.hasPocLsb ? unit.pocLsb : 0;
}

void MediaDataScan::AcceptVideo(const AccessUnit& unit)
{
    Extend(chain_, unit);
}

bool MediaDataScan::PictureStartsAt(int64_t offset)
{
    AccessUnit unit;
    return PictureAt(offset, unit);
}

bool MediaDataScan::ConfirmedPictureAt(int64_t offset)
{
    AccessUnit unit;
    return PictureAt(offset, unit) && QuickFollows(unit);
}

int64_t MediaDataScan::FirstConfirmedPictureWithin(int64_t from, int64_t to, int64_t step)
{
    return SearchVideo(from, to, step, true);
}

bool MediaDataScan::TakeConfirmedPicture(AccessUnit& unit)
{
    const int64_t at = position_;
    if (!PictureAt(at, unit))
        return false;
    const Chain before = chain_;
    const bool reachedByConfirmedEnd = reachedByConfirmedEnd_;
    AcceptVideo(unit);
    // The whole unit first; then without what trails its first slice, which
    // may be the start of something else that happens to parse.
    const int64_t sizes[] = {unit.size, unit.leadSize};
    for (int i = 0; i < (unit.leadSize < unit.size ? 2 : 1); ++i) {
        AccessUnit taken = unit;
        taken.size = sizes[i];
        position_ = at + taken.size;
        if (FollowedInSync(taken)) {
            unit = taken;
            Seen(unit);
            return true;
        }
    }
    // A picture where the sample before it was found to end is confirmed by
    // that, though damage follows it.
    if (reachedByConfirmedEnd) {
        unit.size = unit.leadSize;
        position_ = at + unit.size;
        Seen(unit);
        reachedByConfirmedEnd_ = false;
        return true;
    }
    reachedByConfirmedEnd_ = reachedByConfirmedEnd;
    chain_ = before;
    position_ = at;
    return false;
}

bool MediaDataScan::FollowedInSync(const AccessUnit& unit)
{
    const int64_t after = unit.offset + unit.size;
    reachedByConfirmedEnd_ = false;
    if (after >= end_ || sound_.TooShortToTell(after, end_))
        return true;
    AccessUnit next;
    if (PictureAt(after, next)) {
        reachedByConfirmedEnd_ = true;
        return true;
    }
    if (parser_.BeginsCutAt(window_, after, end_) || ZeroRunAt(window_, after, kZeroRunBytes))
        return true;
    if ((profile_.sound == SoundKind::Aac || profile_.sound == SoundKind::Pcm) && TakeSoundRun(after))
        return true;
    // A track the rebuild does not keep may lie between two pictures.
    if (profile_.sound == SoundKind::Other || profile_.otherTracks) {
        const int64_t gap = std::max(kMinGapBytes, 2 * profile_.largestGapBetweenVideo);
        return SearchVideo(after + 1, std::min(end_, after + gap), 1, true) > 0;
    }
    return false;
}

bool MediaDataScan::QuickFollows(const AccessUnit& unit)
{
    if (confirming_ > 0)
        return true;  // a picture confirms another one by parsing
    struct Confirming {
        MediaDataScan& scan;
        Chain chain;
        explicit Confirming(MediaDataScan& s) : scan(s), chain(s.chain_) { ++scan.confirming_; }
        ~Confirming()
        {
            --scan.confirming_;
            scan.chain_ = chain;
        }
    } confirming(*this);
    AcceptVideo(unit);
    const int64_t sizes[] = {unit.size, unit.leadSize};
    for (int i = 0; i < (unit.leadSize < unit.size ? 2 : 1); ++i) {
        const int64_t after = unit.offset + sizes[i];
        if (after >= end_ || sound_.TooShortToTell(after, end_))
            return true;
        AccessUnit next;
        if (PictureAt(after, next) || parser_.BeginsCutAt(window_, after, end_) ||
            ZeroRunAt(window_, after, kZeroRunBytes) || sound_.Starts(window_, after, end_, *this))
            return true;
        const int64_t gap = std::max(kMinGapBytes, 2 * profile_.largestGapBetweenVideo);
        if ((profile_.sound == SoundKind::Other || profile_.otherTracks) &&
            SearchVideo(after + 1, std::min(end_, after + gap), 1, false) > 0)
            return true;
    }
    return false;
}

bool MediaDataScan::DecodableAfterLoss(const AccessUnit& unit) const
{
    if (unit.key)
        return true;
    // H.264: no reference picture was lost when the first picture after the
    // loss continues the frame_num of the last one kept (gaps in frame_num
    // are not allowed in camera streams).
    return parser_.Codec() == VideoCodec::H264 && held_.known && unit.frameNum == held_.frameNum;
}

bool MediaDataScan::KeepPicture(const AccessUnit& unit, ScanItem& item)
{
    if (unit.damaged) {
        // A picture that lost bytes is a loss like any other stretch.
        needKey_ = true;
        restart_ = true;
    }
    if (unit.damaged || (needKey_ && !DecodableAfterLoss(unit)) || (dropLeading_ && unit.skippedLeading)) {
        // Only the first picture after a loss continues what was kept; the
        // frame_num of those after it may match again by wrapping round.
        held_.known = false;
        ++totals_.framesDropped;
        totals_.bytesDropped += unit.size;
        droppedSinceLast_ += needKey_ ? 1 : 0;
        return false;
    }
    if (unit.key)
        dropLeading_ = restart_ && parser_.Codec() == VideoCodec::H265;
    Extend(held_, unit);
    item = ScanItem{};
    item.kind = ScanItem::Kind::Video;
    item.offset = unit.offset;
    item.size = unit.size;
    item.unit = unit;
    item.restart = restart_;
    item.droppedBefore = droppedSinceLast_;
    droppedSinceLast_ = 0;
    restart_ = false;
    needKey_ = false;
    return true;
}

bool MediaDataScan::Next(ScanItem& item)
{
    const bool hasSound = profile_.sound == SoundKind::Aac || profile_.sound == SoundKind::Pcm;
    for (;;) {
        if (!pendingSound_.empty()) {
            const SoundFrame frame = pendingSound_.front();
            pendingSound_.pop_front();
            item = ScanItem{};
            item.kind = ScanItem::Kind::Sound;
            item.offset = frame.offset;
            item.size = frame.size;
            item.samples = frame.samples;
            return true;
        }
        if (position_ >= end_) {
            totals_.complete = true;
            return false;
        }
        if (!inSync_ && !Resync())
            return false;

        AccessUnit unit;
        const bool soundFirst = position_ == dataStart_ && profile_.soundFirst && hasSound;
        if (!soundFirst && TakeConfirmedPicture(unit)) {
            if (KeepPicture(unit, item))
                return true;
            continue;
        }
        if (hasSound && TakeSoundRun(position_))
            continue;
        if (soundFirst && TakeConfirmedPicture(unit)) {
            if (KeepPicture(unit, item))
                return true;
            continue;
        }
        // A track the rebuild does not keep (timecode, camera data, sound of
        // another coding), or a damaged stretch of sound, between two video
        // samples: the next video sample is near.
        const int64_t gap = std::max(kMinGapBytes, 2 * profile_.largestGapBetweenVideo);
        if (const int64_t found = SearchVideo(position_ + 1, std::min(end_, position_ + gap), 1, true); found > 0) {
            Skip(found, profile_.sound == SoundKind::Other ? nullptr : "bytes that are neither video nor sound");
            reachedByConfirmedEnd_ = true;  // the search confirmed the picture there
            continue;
        }
        inSync_ = false;  // the resync that follows says how far it went
    }
}

bool MediaDataScan::TakeSoundRun(int64_t offset)
{
    DecodeSoundAhead();
    const std::vector<SoundFrame> frames = sound_.Read(window_, offset, end_, *this);
    if (frames.empty())
        return false;
    pendingSound_.assign(frames.begin(), frames.end());
    position_ = frames.back().offset + frames.back().size;
    reachedByConfirmedEnd_ = sound_.LastRunEndsAtPicture();
    return true;
}

void MediaDataScan::DecodeSoundAhead()
{
    if (!sound_.DecodesAhead())
        return;
    if (aheadAt_ <= position_) {
        // The walk starts again from where the scan is, with what it knows.
        sound_.ForgetAhead();
        parsedAhead_.clear();
        foundAhead_.clear();
        aheadAt_ = position_;
        aheadStalled_ = false;
        aheadChain_ = chain_;
    }
    // The walk checks continuity against its own last picture.
    struct Swap {
        MediaDataScan& scan;
        explicit Swap(MediaDataScan& s) : scan(s) { Exchange(); }
        ~Swap() { Exchange(); }
        void Exchange()
        {
            std::swap(scan.chain_, scan.aheadChain_);
            scan.walking_ = !scan.walking_;
        }
    } swap(*this);
    while (!aheadStalled_ && sound_.RunsAhead() < kMaxRunsAhead && aheadAt_ - position_ < kMaxBytesAhead) {
        // A run of sound at aheadAt_ ends where the scan will find the next
        // video sample; only bytes the window spans are looked at.
        const int64_t from = aheadAt_;
        const int64_t searchEnd = sound_.RunSearchEnd(from, end_);
        if (std::min(end_, searchEnd + static_cast<int64_t>(kSpanBytes)) > window_.SpanEnd())
            return;
        const int64_t video = SearchVideo(from + 1, searchEnd, 1, false);
        foundAhead_.push_back({from + 1, searchEnd, chain_, parser_.MaxSampleBytes(), video});
        size_t available = 0;
        const uint8_t* bytes = video > 0 ? window_.At(from, static_cast<size_t>(video - from), available) : nullptr;
        if (bytes == nullptr || available < static_cast<size_t>(video - from)) {
            aheadStalled_ = true;  // the scan itself finds what follows
            return;
        }
        sound_.DecodeAhead(from, std::vector<uint8_t>(bytes, bytes + (video - from)));
        // The pictures after it lead to the next run; the scan takes what
        // was parsed here when it comes there.
        int64_t at = video;
        for (int count = 0; count < kMaxPicturesPerWalk && at < end_; ++count) {
            AccessUnit unit;
            const bool parsed = ParseAt(at, unit);
            parsedAhead_.push_back({at, parser_.MaxSampleBytes(), parsed, unit});
            if (!parsed || !Continues(unit))
                break;
            AcceptVideo(unit);
            at = unit.offset + unit.size;
        }
        aheadAt_ = at;
        aheadStalled_ = at >= end_ || at == video;
    }
}

void MediaDataScan::Skip(int64_t to, const char* why)
{
    const int64_t from = position_;
    to = std::min(to, end_);
    totals_.bytesSkipped += to - from;
    position_ = to;
    if (why != nullptr && totals_.resyncs < kMaxSkipLogLines)
        EngineLog::Instance().Info("scan: skipped " + std::to_string(to - from) + " bytes at offset " +
                                   std::to_string(from) + ": " + why);
}

int64_t MediaDataScan::NextNonZero(int64_t offset, int64_t limit)
{
    while (offset < limit) {
        size_t available = 0;
        const uint8_t* bytes = window_.At(offset, static_cast<size_t>(std::min<int64_t>(kSpanBytes, limit - offset)), available);
        if (bytes == nullptr)
            return limit;
        available = std::min<size_t>(available, static_cast<size_t>(limit - offset));
        size_t i = 0;
        for (; i + 8 <= available; i += 8) {
            uint64_t word;
            std::memcpy(&word, bytes + i, 8);
            if (word != 0)
                break;
        }
        for (; i < available; ++i)
            if (bytes[i] != 0)
                return offset + static_cast<int64_t>(i);
        offset += static_cast<int64_t>(available);
    }
    return limit;
}

size_t MediaDataScan::SpanTo(int64_t offset, int64_t to)
{
    return static_cast<size_t>(std::min<int64_t>(kSpanBytes, std::max<int64_t>(0, to - offset) + kSpanTail));
}

size_t MediaDataScan::UsableSpan(int64_t offset, size_t available, int64_t to) const
{
    const bool last = offset + static_cast<int64_t>(available) >= std::min(end_, window_.End());
    const size_t usable = last || available <= kSpanTail ? available : available - kSpanTail;
    return std::min<size_t>(usable, static_cast<size_t>(std::max<int64_t>(0, to - offset)));
}

int64_t MediaDataScan::FirstPictureWithin(int64_t from, int64_t to)
{
    if (!walking_) {
        while (!foundAhead_.empty() && foundAhead_.front().from < from)
            foundAhead_.pop_front();
        if (!foundAhead_.empty() && foundAhead_.front().from == from && foundAhead_.front().to == to &&
            foundAhead_.front().chain == chain_ && foundAhead_.front().bound == parser_.MaxSampleBytes()) {
            const int64_t at = foundAhead_.front().at;
            foundAhead_.pop_front();
            return at;
        }
    }
    return SearchVideo(from, to, 1, false);
}

int64_t MediaDataScan::SearchVideo(int64_t from, int64_t to, int64_t step, bool confirmed)
{
    for (int64_t offset = from; offset < to;) {
        size_t available = 0;
        const uint8_t* bytes = window_.At(offset, SpanTo(offset, to), available);
        if (bytes == nullptr)
            return -1;
        const size_t usable = UsableSpan(offset, available, to);
        const size_t i = parser_.FirstMayStart(bytes, usable, available);
        if (i == usable) {
            offset += static_cast<int64_t>(std::max<size_t>(usable, 1));
            continue;
        }
        const int64_t at = offset + static_cast<int64_t>(i);
        if ((at - from) % step == 0 && (confirmed ? ConfirmedPictureAt(at) : PictureStartsAt(at)))
            return at;
        offset = at + 1;  // the full parse may have moved the window: fetch the span again
    }
    return -1;
}

bool MediaDataScan::Resync()
{
    const int64_t from = position_;
    const int64_t limit = std::min(end_, from + kMaxResyncBytes);
    const int lengthSize = profile_.parameterSets->NalLengthSize();
    chain_ = Chain{};  // what came before the lost stretch does not bind the search
    int64_t offset = from;
    while (offset < limit) {
        size_t available = 0;
        const uint8_t* bytes = window_.At(offset, kSpanBytes, available);
        if (bytes == nullptr)
            break;
        const size_t usable = UsableSpan(offset, available, limit);
        size_t i = 0;
        bool moved = false;
        for (; i < usable; ++i) {
            const int64_t at = offset + static_cast<int64_t>(i);
            if (bytes[i] == 0 && available - i >= kZeroRunBytes &&
                std::all_of(bytes + i, bytes + i + kZeroRunBytes, [](uint8_t b) { return b == 0; })) {
                // A length prefix may begin with zeros: resume a few bytes before the next non-zero one.
                offset = std::max(at + 1, NextNonZero(at, limit) - (lengthSize - 1));
                moved = true;
                break;
            }
            if (parser_.MayStartAt(bytes + i, available - i)) {
                if (ConfirmedPictureAt(at)) {
                    totals_.bytesSkipped += at - from;
                    ++totals_.resyncs;
                    if (totals_.resyncs <= kMaxSkipLogLines)
                        EngineLog::Instance().Info("scan: resynced at offset " + std::to_string(at) +
                                                   " (a picture) after skipping " + std::to_string(at - from) +
                                                   " bytes from offset " + std::to_string(from));
                    position_ = at;
                    inSync_ = true;
                    needKey_ = true;
                    restart_ = true;
                    reachedByConfirmedEnd_ = true;  // the search confirmed the picture there
                    return true;
                }
                offset = at + 1;  // the window may have moved
                moved = true;
                break;
            }
        }
        if (!moved)
            offset += static_cast<int64_t>(std::max<size_t>(usable, 1));
    }
    totals_.bytesSkipped += limit - from;
    position_ = end_;
    if (limit < end_) {
        EngineLog::Instance().Error("scan: no picture within " + std::to_string(kMaxResyncBytes) +
                                    " bytes after offset " + std::to_string(from) + "; the scan stops there");
        return false;
    }
    EngineLog::Instance().Info("scan: no picture after offset " + std::to_string(from) + " up to the end");
    totals_.complete = true;
    return false;
}

}  // namespace mp4engine
