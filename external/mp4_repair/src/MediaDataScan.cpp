// The scan reads forward once. In sync, the next sample starts where the last
// one ended: a video access unit, else a run of sound, else a short stretch of
// something else (an unknown sound track) before the next video sample. When
// none of these holds, the bytes are damage: the scan looks for the next key
// frame whose following bytes parse as well, never further than a bound.
#include "MediaDataScan.h"

#include <algorithm>
#include <cstring>

#include "EngineLog.h"

namespace mp4engine {

namespace {

constexpr int64_t kMaxSampleBytes = 8 << 20;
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

}  // namespace

MediaDataScan::MediaDataScan(ScanWindow& window, const SampleProfile& profile, int64_t start, int64_t end,
                             bool inSync)
    : window_(window),
      profile_(profile),
      parser_(*profile.parameterSets, std::min<int64_t>(kMaxSampleBytes, static_cast<int64_t>(window.Capacity() / 2))),
      sound_(profile),
      position_(start),
      end_(std::min(end, window.End())),
      dataStart_(start),
      inSync_(inSync)
{
}

bool MediaDataScan::VideoAt(int64_t offset, AccessUnit& unit)
{
    return ParseAt(offset, unit) && Continues(unit);
}

bool MediaDataScan::ParseAt(int64_t offset, AccessUnit& unit)
{
    if (!walking_) {
        while (!parsedAhead_.empty() && parsedAhead_.front().offset < offset)
            parsedAhead_.pop_front();
        if (!parsedAhead_.empty() && parsedAhead_.front().offset == offset) {
            unit = parsedAhead_.front().unit;
            const bool parsed = parsedAhead_.front().parsed;
            parsedAhead_.pop_front();
            return parsed;
        }
    }
    // The picture a search has just found is asked for again at once: parsed once.
    if (lastParse_.offset == offset) {
        unit = lastParse_.unit;
        return lastParse_.parsed;
    }
    const bool parsed = parser_.Parse(window_, offset, end_, unit);
    lastParse_ = {offset, parsed, unit};
    return parsed;
}

bool MediaDataScan::Continues(const AccessUnit& unit) const
{
    // H.264 7.4.3: a picture's frame_num is one more than the last reference
    // picture's; a bogus access unit inside sound bytes rarely matches it.
    if (parser_.Codec() == VideoCodec::H264 && hasPrevious_ && inSync_ && !unit.key) {
        const uint32_t expected = (previous_.frameNum + 1) & ((1u << previous_.log2MaxFrameNum) - 1);
        if (unit.frameNum != expected)
            return false;
    }
    return true;
}

MediaDataScan::Chain MediaDataScan::CurrentChain() const
{
    const bool chained = hasPrevious_ && inSync_;
    return {chained, chained ? previous_.frameNum : 0, chained ? previous_.log2MaxFrameNum : 0};
}

bool MediaDataScan::VideoStartsAt(int64_t offset)
{
    AccessUnit unit;
    return VideoAt(offset, unit);
}

void MediaDataScan::AcceptVideo(const AccessUnit& unit)
{
    if (unit.reference || unit.key) {
        previous_ = unit;
        hasPrevious_ = true;
    }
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
        bool isVideo = !soundFirst && VideoAt(position_, unit);
        if (!isVideo) {
            DecodeSoundAhead();
            const std::vector<SoundFrame> frames = sound_.Read(window_, position_, end_, *this);
            if (!frames.empty()) {
                pendingSound_.assign(frames.begin(), frames.end());
                position_ = frames.back().offset + frames.back().size;
                continue;
            }
            isVideo = soundFirst && VideoAt(position_, unit);
        }
        if (isVideo) {
            position_ = unit.offset + unit.size;
            AcceptVideo(unit);
            if ((needKey_ && !unit.key) || (dropLeading_ && unit.skippedLeading)) {
                ++totals_.framesDropped;
                droppedSinceLast_ += needKey_ ? 1 : 0;
                continue;
            }
            if (unit.key)
                dropLeading_ = restart_ && parser_.Codec() == VideoCodec::H265;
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
        // A track the rebuild does not keep (timecode, camera data, sound of
        // another coding), or a damaged stretch of sound, between two video
        // samples: the next video sample is near.
        const int64_t gap = std::max(kMinGapBytes, 2 * profile_.largestGapBetweenVideo);
        if (const int64_t found = FirstVideoWithin(position_ + 1, std::min(end_, position_ + gap)); found > 0) {
            Skip(found, profile_.sound == SoundKind::Other ? nullptr : "bytes that are neither video nor sound");
            continue;
        }
        inSync_ = false;  // the resync that follows says how far it went
    }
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
        aheadPrevious_ = previous_;
        aheadHasPrevious_ = hasPrevious_;
    }
    // The walk checks frame_num against its own last picture.
    struct Swap {
        MediaDataScan& scan;
        explicit Swap(MediaDataScan& s) : scan(s) { Exchange(); }
        ~Swap() { Exchange(); }
        void Exchange()
        {
            std::swap(scan.previous_, scan.aheadPrevious_);
            std::swap(scan.hasPrevious_, scan.aheadHasPrevious_);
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
        const int64_t video = SearchVideo(from + 1, searchEnd);
        foundAhead_.push_back({from + 1, searchEnd, CurrentChain(), video});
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
            parsedAhead_.push_back({at, parsed, unit});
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

bool MediaDataScan::FollowedBySample(const AccessUnit& unit)
{
    const int64_t after = unit.offset + unit.size;
    if (after >= end_)
        return true;
    AccessUnit next;
    if (parser_.Parse(window_, after, end_, next))
        return true;
    return sound_.Starts(window_, after, end_, *this);
}

bool MediaDataScan::ConfirmedSampleAt(int64_t offset)
{
    AccessUnit unit;
    return parser_.Parse(window_, offset, end_, unit) && FollowedBySample(unit);
}

int64_t MediaDataScan::FirstVideoWithin(int64_t from, int64_t to)
{
    if (!walking_) {
        while (!foundAhead_.empty() && foundAhead_.front().from < from)
            foundAhead_.pop_front();
        if (!foundAhead_.empty() && foundAhead_.front().from == from && foundAhead_.front().to == to &&
            foundAhead_.front().chain == CurrentChain()) {
            const int64_t at = foundAhead_.front().at;
            foundAhead_.pop_front();
            return at;
        }
    }
    return SearchVideo(from, to);
}

int64_t MediaDataScan::SearchVideo(int64_t from, int64_t to)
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
        if (VideoStartsAt(at))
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
    hasPrevious_ = false;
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
                if (ConfirmedSampleAt(at)) {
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
