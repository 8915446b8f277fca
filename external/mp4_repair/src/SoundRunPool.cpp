// Threads take batches in file order; a batch the scan has passed before a
// thread took it is not decoded at all.
#include "SoundRunPool.h"

#include <algorithm>
#include <new>
#include <system_error>

namespace mp4engine {

namespace {
// Queue hands the open batch to the threads once it holds this many runs; Take hands over a
// smaller one sooner when the scan reaches its first run.
constexpr size_t kRunsPerBatch = 16;
}  // namespace

// Walks the run in stretches of at most kAacStretchBytes, each starting at the last unit start of
// the one before. It stops after a stretch that fails, leaves bytes undecoded, reaches the limit
// or is short. A failed stretch stays in the result, as it is added before Decode runs.
std::vector<AacStretch> DecodeRun(AacStretchDecoder& decoder, const uint8_t* bytes, int64_t offset, int64_t size)
{
    std::vector<AacStretch> stretches;
    const int64_t limit = offset + size;
    int64_t at = offset;
    while (at < limit) {
        AacStretch& stretch = stretches.emplace_back();
        stretch.offset = at;
        stretch.size = std::min(limit - at, kAacStretchBytes);
        if (!decoder.Decode(bytes + (at - offset), stretch))
            break;
        // The last unit is decoded again at the head of the next stretch.
        const int64_t last = stretch.starts.back().first;
        // last <= at stops a walk that would not advance, such as a stretch whose only unit starts
        // at its own head.
        if (!stretch.consumedAll || at + stretch.size == limit || stretch.size != kAacStretchBytes || last <= at)
            break;
        at = last;
    }
    return stretches;
}

SoundRunPool::SoundRunPool(const SampleProfile& profile, int workers)
{
    // A thread that cannot start throws system_error; those already started keep working, and
    // Working tells whether any did.
    try {
        for (int i = 0; i < workers; ++i)
            workers_.emplace_back(&SoundRunPool::Work, this, std::cref(profile));
    } catch (const std::system_error&) {
        // Fewer threads, or none: the scan then decodes the sound itself.
    }
}

SoundRunPool::~SoundRunPool()
{
    {
        std::lock_guard<std::mutex> hold(lock_);
        stopping_ = true;
    }
    workAdded_.notify_all();
    for (std::thread& worker : workers_)
        worker.join();
}

void SoundRunPool::Queue(int64_t offset, std::vector<uint8_t> bytes)
{
    if (!open_)
        open_ = std::make_shared<Batch>();
    Run& run = open_->runs.emplace_back();
    run.offset = offset;
    run.end = offset + static_cast<int64_t>(bytes.size());
    run.bytes = std::move(bytes);
    ++runs_;
    if (open_->runs.size() >= kRunsPerBatch)
        Submit();
}

void SoundRunPool::Submit()
{
    if (!open_)
        return;
    {
        std::lock_guard<std::mutex> hold(lock_);
        todo_.push_back(open_);
    }
    batches_.push_back(std::move(open_));
    open_.reset();
    workAdded_.notify_one();
}

bool SoundRunPool::Take(AacStretch& stretch)
{
    if (open_ && !open_->runs.empty() && open_->runs.front().offset <= stretch.offset)
        Submit();  // the scan has caught up with the walk
    // Example: a batch whose last run ends at 5000 is dropped for a stretch at 6000. dropped is
    // set under the lock, so a worker that has not taken the batch yet skips it.
    while (!batches_.empty() && batches_.front()->runs.back().end <= stretch.offset) {
        runs_ -= batches_.front()->runs.size();
        std::lock_guard<std::mutex> hold(lock_);
        batches_.front()->dropped = true;
        batches_.pop_front();
    }
    // A stretch before the front batch's first run was never queued, so the scan decodes it
    // itself.
    if (batches_.empty() || batches_.front()->runs.front().offset > stretch.offset)
        return false;
    Batch& batch = *batches_.front();
    {
        std::unique_lock<std::mutex> hold(lock_);
        workDone_.wait(hold, [&batch] { return batch.done; });
    }
    for (const Run& run : batch.runs) {
        if (run.offset > stretch.offset || run.end <= stretch.offset)
            continue;
        for (const AacStretch& decoded : run.stretches) {
            // Only the same offset and size match: the scan must cut its stretch as DecodeRun did,
            // or it decodes the stretch itself.
            if (decoded.offset == stretch.offset && decoded.size == stretch.size) {
                stretch = decoded;
                return true;
            }
        }
    }
    return false;
}

void SoundRunPool::Clear()
{
    open_.reset();
    std::lock_guard<std::mutex> hold(lock_);
    for (const std::shared_ptr<Batch>& batch : batches_)
        batch->dropped = true;
    batches_.clear();
    runs_ = 0;
}

void SoundRunPool::Work(const SampleProfile& profile)
{
    AacStretchDecoder decoder(profile);
    for (;;) {
        std::shared_ptr<Batch> batch;
        {
            std::unique_lock<std::mutex> hold(lock_);
            workAdded_.wait(hold, [this] { return stopping_ || !todo_.empty(); });
            if (stopping_)
                return;
            batch = std::move(todo_.front());
            todo_.pop_front();
            // continue returns to the wait without decoding the dropped batch.
            if (batch->dropped)
                continue;
        }
        for (Run& run : batch->runs) {
            try {
                // With no Ready decoder the run's stretches stay empty, so Take finds nothing
                // there.
                if (decoder.Ready())
                    run.stretches = DecodeRun(decoder, run.bytes.data(), run.offset, static_cast<int64_t>(run.bytes.size()));
            } catch (const std::bad_alloc&) {
                run.stretches.clear();  // the scan decodes the run itself
            }
            run.bytes = {};
        }
        {
            std::lock_guard<std::mutex> hold(lock_);
            // Set under the lock so that Take's wait predicate sees it.
            batch->done = true;
        }
        workDone_.notify_all();
    }
}

}  // namespace mp4engine
