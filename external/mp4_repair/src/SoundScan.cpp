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
    const std::vector<SoundFrame> frames = Read(window, offset, limit, video);
    if (frames.empty())
        return false;
    // A single unit counts when a video sample (or the end) follows it.
    const int64_t end = frames.back().offset + frames.back().size;
    return frames.size() >= 2 || end == limit || video.VideoStartsAt(end);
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
    // Where the next video sample starts is found first, so that the decoder
    // sees the sound alone: picture bytes decoded as sound cost more than the
    // search (the decoder sets its channels up again after each error).
    if (const int64_t next = video.FirstVideoWithin(offset + 1, RunSearchEnd(offset, limit)); next > 0)
        limit = next;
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
        const bool consumedAll = decoded.consumedAll;
        // Each unit ends where the next begins; a unit that begins where video
        // or a never-written stretch does is not sound.
        size_t kept = 0;
        for (; kept < starts.size(); ++kept) {
            const int64_t start = starts[kept].first;
            if ((start > offset && video.VideoStartsAt(start)) || ZeroRunAt(window, start, kZeroRunBytes))
                break;
            if (kept + 1 < starts.size())
                frames.push_back({start, starts[kept + 1].first - start, starts[kept].second});
        }
        if (kept < starts.size())
            return frames;  // the run of sound ends at starts[kept]
        // The last unit's end is unknown: it ends at the stretch's end only when
        // the stretch reached the limit, else where the next video sample starts.
        const auto [last, samples] = starts.back();
        if (consumedAll && stretch + size == limit) {
            frames.push_back({last, limit - last, samples});
            return frames;
        }
        if (consumedAll && size == kAacStretchBytes && last > stretch) {
            stretch = last;  // decode the last unit again at the head of the next stretch
            continue;
        }
        const int64_t searchEnd = std::min(limit, last + maxAacFrameBytes_);
        for (int64_t end = last + 1; end <= searchEnd; ++end) {
            if (end < limit && video.VideoStartsAt(end)) {
                frames.push_back({last, end - last, samples});
                return frames;
            }
        }
        // Damage or the end of the recording follows: the unit is as long as
        // the shortest stretch that decodes into it.
        if (const int64_t length = AacUnitLength(window, last, searchEnd - last); length > 0)
            frames.push_back({last, length, samples});
        return frames;
    }
    return frames;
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

std::vector<SoundFrame> SoundScan::ReadPcm(ScanWindow& window, int64_t offset, int64_t limit,
                                           VideoFinder& video)
{
    (void)window;
    const int64_t align = profile_.pcmBlockAlign;
    auto chunk = [&](int64_t end) {
        return std::vector<SoundFrame>{{offset, end - offset, (end - offset) / align}};
    };
    // The sample's own chunk sizes first, then any size up to twice its largest.
    for (const int64_t size : pcmChunkSizes_) {
        if (offset + size == limit || (offset + size < limit && video.VideoStartsAt(offset + size)))
            return chunk(offset + size);
    }
    const int64_t longest = std::max<int64_t>(profile_.largestSoundChunk * 2, 64 * align);
    for (int64_t end = offset + align; end <= std::min(limit, offset + longest); end += align) {
        if (end == limit || video.VideoStartsAt(end))
            return chunk(end);
    }
    return {};
}

}  // namespace mp4engine
