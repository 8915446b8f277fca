// A run of AAC sound ends where its units stop decoding, where video starts
// or where bytes were never written; runs that the scan hands over ahead are
// decoded on the pool's threads, the rest here.
#include "SoundScan.h"

#include <algorithm>
#include <thread>

#include "EngineLog.h"
#include "SoundRunPool.h"

namespace mp4engine {

namespace {

constexpr size_t kZeroRunBytes = 64;
// How far a run of sound is searched for its end, at least.
constexpr int64_t kMinSoundRun = 4096;
// The longest run of PCM looked at: a minute of 24-bit stereo at 96 kHz.
constexpr int64_t kMaxPcmRun = 64 << 20;
// Zeros this long in a run of PCM are a stretch that was never written, not silence.
constexpr int64_t kNeverWrittenBytes = 4096;

// Where the first kNeverWrittenBytes zero bytes in a row in [from, to) begin, or to.
int64_t FirstNeverWritten(ScanWindow& window, int64_t from, int64_t to)
{
    // Such a run holds a whole block of half its length that starts at a multiple of it.
    constexpr int64_t kBlock = kNeverWrittenBytes / 2;
    for (int64_t block = (from + kBlock - 1) / kBlock * kBlock; block + kBlock <= to; block += kBlock) {
        if (!ZeroRunAt(window, block, kBlock))
            continue;
        int64_t start = block;
        while (start > from && ZeroRunAt(window, start - 1, 1))
            --start;
        int64_t stop = block + kBlock;
        while (stop < to && stop - start < kNeverWrittenBytes && ZeroRunAt(window, stop, 1))
            ++stop;
        if (stop - start >= kNeverWrittenBytes)
            return start;
    }
    return to;
}
// Threads that decode runs of sound ahead, each with its own decoder: a few,
// as the machine has other work.
constexpr unsigned kMaxSoundWorkers = 3;

}  // namespace

bool ZeroRunAt(ScanWindow& window, int64_t offset, size_t count)
{
    size_t available = 0;
    const uint8_t* bytes = window.At(offset, count, available);
    if (bytes == nullptr || available < count)
        return false;
    for (size_t i = 0; i < count; ++i)
        if (bytes[i] != 0)
            return false;
    return true;
}

SoundScan::SoundScan(const SampleProfile& profile) : profile_(profile)
{
    if (profile.sound == SoundKind::Aac) {
        aac_ = std::make_unique<AacStretchDecoder>(profile);
        maxAacFrameBytes_ = aac_->MaxFrameBytes();
        const unsigned workers = std::min(kMaxSoundWorkers, std::max(2u, std::thread::hardware_concurrency()) - 1);
        if (!aac_->Ready())
            EngineLog::Instance().Error("no AAC decoder: the rebuild keeps the video alone");
        else
            pool_ = std::make_unique<SoundRunPool>(profile, static_cast<int>(workers));
        if (pool_ && !pool_->Working())
            pool_.reset();
    }
    if (profile.sound == SoundKind::Pcm) {
        std::vector<std::pair<int64_t, int>> sizes(profile.soundChunkBytes.begin(), profile.soundChunkBytes.end());
        std::stable_sort(sizes.begin(), sizes.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
        for (const auto& [size, count] : sizes)
            if (size % profile.pcmBlockAlign == 0)
                pcmChunkSizes_.push_back(size);
    }
}

SoundScan::~SoundScan() = default;

int64_t SoundScan::RunSearchEnd(int64_t offset, int64_t limit) const
{
    return std::min(limit, offset + std::max(kMinSoundRun, 2 * profile_.largestGapBetweenVideo));
}

bool SoundScan::TooShortToTell(int64_t offset, int64_t limit) const
{
    return limit - offset < (profile_.sound == SoundKind::Aac ? maxAacFrameBytes_ : 0);
}

size_t SoundScan::RunsAhead() const
{
    return pool_ ? pool_->Runs() : 0;
}

void SoundScan::DecodeAhead(int64_t offset, std::vector<uint8_t> bytes)
{
    if (pool_)
        pool_->Queue(offset, std::move(bytes));
}

void SoundScan::ForgetAhead()
{
    if (pool_)
        pool_->Clear();
}

std::vector<SoundFrame> SoundScan::Read(ScanWindow& window, int64_t offset, int64_t limit,
                                        VideoFinder& video)
{
    endsAtPicture_ = false;
    if (profile_.sound == SoundKind::Aac && aac_->Ready()) {
        std::vector<SoundFrame> frames = ReadAac(window, offset, limit, video);
        // An access unit ends with its END element's bits (ISO/IEC 14496-3
        // 4.4.2.1): a last byte of zero means bytes that were never written.
        for (size_t i = 0; i < frames.size(); ++i) {
            size_t available = 0;
            const uint8_t* last = window.At(frames[i].offset + frames[i].size - 1, 1, available);
            if (last == nullptr || *last == 0) {
                frames.resize(i);
                break;
            }
        }
        return frames;
    }
    if (profile_.sound == SoundKind::Pcm)
        return ReadPcm(window, offset, limit, video);
    return {};
}

bool SoundScan::Starts(ScanWindow& window, int64_t offset, int64_t limit, VideoFinder& video)
{
    if (profile_.sound == SoundKind::Aac && aac_->Ready()) {
        AacStretch stretch;
        stretch.offset = offset;
        stretch.size = std::min(limit - offset, 4 * maxAacFrameBytes_);
        if (stretch.size <= 0 || !DecodeStretchOnce(window, stretch))
            return false;
        if (stretch.starts.size() >= 2 || (stretch.consumedAll && offset + stretch.size == limit))
            return true;
        // One unit: it ends where a picture starts.
        const int64_t searchEnd = std::min(limit, offset + maxAacFrameBytes_ + 1);
        for (int64_t end = offset + 1; end < searchEnd;) {
            end = video.FirstConfirmedPictureWithin(end, searchEnd, 1);
            if (end < 0)
                return false;
            if (OneUnit(window, offset, end))
                return true;
            ++end;
        }
        return false;
    }
    if (profile_.sound == SoundKind::Pcm) {
        for (const int64_t size : pcmChunkSizes_)
            if (offset + size == limit || (offset + size < limit && video.PictureStartsAt(offset + size)))
                return true;
        const int64_t align = profile_.pcmBlockAlign;
        return limit - offset <= LongestPcmTail() ||
               video.FirstConfirmedPictureWithin(offset + align, std::min(limit, offset + kMaxPcmRun), align) > 0;
    }
    return false;
}

const uint8_t* SoundScan::StretchBytes(ScanWindow& window, AacStretch& stretch)
{
    size_t available = 0;
    const uint8_t* bytes = window.At(stretch.offset, static_cast<size_t>(stretch.size), available);
    stretch.size = std::min<int64_t>(stretch.size, static_cast<int64_t>(available));
    return bytes;
}

bool SoundScan::DecodeStretch(ScanWindow& window, AacStretch& stretch)
{
    const uint8_t* bytes = StretchBytes(window, stretch);
    if (bytes == nullptr)
        return false;
    if (pool_ && pool_->Take(stretch))
        return stretch.decoded;
    return aac_->Decode(bytes, stretch);
}

bool SoundScan::DecodeStretchOnce(ScanWindow& window, AacStretch& stretch)
{
    const uint8_t* bytes = StretchBytes(window, stretch);
    return bytes != nullptr && aac_->DecodeOnce(bytes, stretch);
}

std::vector<SoundFrame> SoundScan::ReadAac(ScanWindow& window, int64_t offset, int64_t limit,
                                           VideoFinder& video)
{
    // Where the next picture starts is found first, so that the decoder sees
    // the sound alone: picture bytes decoded as sound cost more than the
    // search. A picture found inside the sound cuts its last unit short,
    // which then does not decode: the run is read on past it.
    if (const int64_t next = video.FirstPictureWithin(offset + 1, RunSearchEnd(offset, limit)); next > 0) {
        std::vector<SoundFrame> frames;
        if (ReadAacRunTo(window, offset, next, frames)) {
            endsAtPicture_ = true;
            return frames;
        }
    }
    return ReadOpenAacRun(window, offset, limit, video);
}

bool SoundScan::ReadAacRunTo(ScanWindow& window, int64_t offset, int64_t end, std::vector<SoundFrame>& frames)
{
    frames.clear();
    AacStretch decoded;
    for (int64_t stretch = offset; stretch < end;) {
        const int64_t size = std::min(end - stretch, kAacStretchBytes);
        decoded.offset = stretch;
        decoded.size = size;
        if (!DecodeStretch(window, decoded) || !decoded.consumedAll)
            return false;
        const auto& starts = decoded.starts;
        for (size_t i = 0; i + 1 < starts.size(); ++i) {
            if (ZeroRunAt(window, starts[i].first, kZeroRunBytes))
                return false;
            frames.push_back({starts[i].first, starts[i + 1].first - starts[i].first, starts[i].second});
        }
        const auto [last, samples] = starts.back();
        if (stretch + size == end) {
            if (end - last > maxAacFrameBytes_ || ZeroRunAt(window, last, kZeroRunBytes))
                return false;
            frames.push_back({last, end - last, samples});
            return true;
        }
        if (last <= stretch)
            return false;
        stretch = last;  // decode the last unit again at the head of the next stretch
    }
    return false;
}

std::vector<SoundFrame> SoundScan::ReadOpenAacRun(ScanWindow& window, int64_t offset, int64_t limit,
                                                  VideoFinder& video)
{
    std::vector<SoundFrame> frames;
    int64_t stretch = offset;
    AacStretch decoded;
    while (stretch < limit) {
        const int64_t size = std::min(limit - stretch, kAacStretchBytes);
        decoded.offset = stretch;
        decoded.size = size;
        if (!DecodeStretch(window, decoded))
            return frames;
        const auto& starts = decoded.starts;
        // Each unit ends where the next begins; a unit that begins where a
        // confirmed picture or a never-written stretch does is not sound.
        size_t kept = 0;
        for (; kept < starts.size(); ++kept) {
            const int64_t start = starts[kept].first;
            endsAtPicture_ = start > offset && video.ConfirmedPictureAt(start);
            if (endsAtPicture_ || ZeroRunAt(window, start, kZeroRunBytes))
                break;
            if (kept + 1 < starts.size())
                frames.push_back({start, starts[kept + 1].first - start, starts[kept].second});
        }
        if (kept < starts.size())
            return frames;  // the run of sound ends at starts[kept]
        // The last unit's end is unknown: it ends at the stretch's end only when
        // the stretch reached the limit, else where the next picture starts.
        const auto [last, samples] = starts.back();
        if (decoded.consumedAll && stretch + size == limit) {
            frames.push_back({last, limit - last, samples});
            return frames;
        }
        if (decoded.consumedAll && size == kAacStretchBytes && last > stretch) {
            stretch = last;  // decode the last unit again at the head of the next stretch
            continue;
        }
        const int64_t searchEnd = std::min(limit, last + maxAacFrameBytes_ + 1);
        for (int64_t end = last + 1; end < searchEnd;) {
            end = video.FirstConfirmedPictureWithin(end, searchEnd, 1);
            if (end < 0)
                break;
            if (OneUnit(window, last, end)) {
                frames.push_back({last, end - last, samples});
                endsAtPicture_ = true;
                return frames;
            }
            ++end;
        }
        // Damage or the end of the recording follows: the unit is as long as
        // the shortest stretch that decodes into it.
        if (const int64_t length = AacUnitLength(window, last, std::min(limit, last + maxAacFrameBytes_) - last);
            length > 0)
            frames.push_back({last, length, samples});
        return frames;
    }
    return frames;
}

bool SoundScan::OneUnit(ScanWindow& window, int64_t offset, int64_t end)
{
    AacStretch stretch;
    stretch.offset = offset;
    stretch.size = end - offset;
    return DecodeStretchOnce(window, stretch) && stretch.consumedAll && stretch.starts.size() == 1 &&
           stretch.size == end - offset;
}

int64_t SoundScan::AacUnitLength(ScanWindow& window, int64_t offset, int64_t longest)
{
    AacStretch stretch;
    stretch.offset = offset;
    stretch.size = longest;
    if (longest <= 0 || !DecodeStretch(window, stretch))
        return 0;
    // Too short a stretch fails to decode; any longer one decodes the unit.
    int64_t low = 1;
    int64_t high = longest;
    while (low < high) {
        const int64_t middle = low + (high - low) / 2;
        stretch.size = middle;
        if (DecodeStretchOnce(window, stretch))
            high = middle;
        else
            low = middle + 1;
    }
    return low;
}

int64_t SoundScan::LongestPcmTail() const
{
    return std::max<int64_t>(profile_.largestSoundChunk * 2, 64 * profile_.pcmBlockAlign);
}

std::vector<SoundFrame> SoundScan::ReadPcm(ScanWindow& window, int64_t offset, int64_t limit,
                                           VideoFinder& video)
{
    const int64_t align = profile_.pcmBlockAlign;
    auto chunk = [&](int64_t end) {
        return std::vector<SoundFrame>{{offset, end - offset, (end - offset) / align}};
    };
    // PCM is whatever lies before the next picture: the sample's own chunk
    // sizes are tried first, then any whole number of sample periods.
    for (const int64_t size : pcmChunkSizes_) {
        if (offset + size == limit)
            return chunk(limit);
        if (offset + size < limit && video.ConfirmedPictureAt(offset + size)) {
            endsAtPicture_ = true;
            return chunk(offset + size);
        }
    }
    const int64_t searchEnd = std::min(limit, offset + kMaxPcmRun);
    int64_t end = video.FirstConfirmedPictureWithin(offset + align, searchEnd, align);
    const int64_t picture = end;
    // Else the recording ends inside its last chunk.
    if (end < 0 && limit - offset <= LongestPcmTail())
        end = limit;
    if (end < 0)
        return {};
    // Sound up to where bytes were never written.
    end = offset + (FirstNeverWritten(window, offset, end) - offset) / align * align;
    endsAtPicture_ = end == picture;
    return end > offset ? chunk(end) : std::vector<SoundFrame>{};
}

}  // namespace mp4engine
