// Gathered writes and joined copies of a repaired file, done by a writer
// thread while the caller reads on.
#include "OrderedOutput.h"

#include "RandomAccessReader.h"
#include "RepairOutputFile.h"

namespace {

// A stretch shorter than this is read into the gathered bytes: a copy call
// of its own would cost more than the bytes it moves.
constexpr int64_t kShortStretch = int64_t{64} << 10;
// Gathered bytes are handed on once there are this many.
constexpr size_t kGatheredBytes = size_t{1} << 20;
// A stretch is handed on once it is this long, so the copy keeps pace with
// the walk that decides it and the pages it reads are still cached.
constexpr int64_t kLongestStretch = int64_t{16} << 20;
// How far the walk may run ahead of the writer: in gathered bytes held in
// memory, and in bytes still to copy (a stop then ends the writing soon).
constexpr int64_t kMostQueuedMemory = int64_t{4} << 20;
constexpr int64_t kMostQueuedCopies = int64_t{2} * kLongestStretch;

}  // namespace

OrderedOutput::OrderedOutput(RepairOutputFile& file, std::function<bool()> stopRequested, bool readShortStretches)
    : file_(file), stopRequested_(std::move(stopRequested)), readShortStretches_(readShortStretches)
{
    writer_ = std::thread([this] { WriterLoop(); });
}

OrderedOutput::~OrderedOutput()
{
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        closing_ = true;
        queue_.clear();
    }
    abandoned_ = true;
    changed_.notify_all();
    writer_.join();
}

bool OrderedOutput::Copy(RandomAccessReader& source, int64_t start, int64_t end)
{
    if (start < 0 || end < start || failed_)
        return false;
    if (start == end)
        return true;
    if (source_ == &source && end_ == start) {
        end_ = end;
    } else {
        if (!FlushStretch())
            return false;
        source_ = &source;
        start_ = start;
        end_ = end;
    }
    position_ += end - start;
    return end_ - start_ < kLongestStretch || FlushStretch();
}

bool OrderedOutput::Write(const uint8_t* bytes, size_t count)
{
    if (failed_ || !FlushStretch())
        return false;
    bytes_.insert(bytes_.end(), bytes, bytes + count);
    position_ += static_cast<int64_t>(count);
    return bytes_.size() < kGatheredBytes || FlushBytes();
}

bool OrderedOutput::Flush()
{
    if (!FlushStretch() || !FlushBytes())
        return false;
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return (queue_.empty() && !writing_) || failed_; });
    return !failed_;
}

bool OrderedOutput::Patch(int64_t offset, const uint8_t* bytes, size_t count)
{
    // The writer is idle once everything is written: the file is ours here.
    return Flush() && file_.WriteAt(offset, bytes, count);
}

bool OrderedOutput::StopRequested() const
{
    return failed_ || (stopRequested_ && stopRequested_());
}

bool OrderedOutput::FlushStretch()
{
    if (source_ == nullptr)
        return true;
    RandomAccessReader& source = *source_;
    source_ = nullptr;
    const int64_t length = end_ - start_;
    if (readShortStretches_ && length < kShortStretch) {
        // Read here: the reader's cached blocks are the walk's alone.
        const size_t before = bytes_.size();
        bytes_.resize(before + static_cast<size_t>(length));
        if (source.Peek(start_, bytes_.data() + before, static_cast<size_t>(length)) != static_cast<size_t>(length))
            return false;  // the input fell short of what its walk saw
        return bytes_.size() < kGatheredBytes || FlushBytes();
    }
    Job copy;
    copy.source = &source;
    copy.start = start_;
    copy.end = end_;
    return FlushBytes() && Hand(std::move(copy));
}

bool OrderedOutput::FlushBytes()
{
    if (bytes_.empty())
        return true;
    Job gathered;
    gathered.bytes.swap(bytes_);
    return Hand(std::move(gathered));
}

bool OrderedOutput::Hand(Job job)
{
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] {
        return failed_ || queue_.empty() ||
               (queuedMemory_ < kMostQueuedMemory && queuedCopies_ < kMostQueuedCopies);
    });
    if (failed_)
        return false;
    queuedMemory_ += static_cast<int64_t>(job.bytes.size());
    queuedCopies_ += job.end - job.start;
    queue_.push_back(std::move(job));
    lock.unlock();
    changed_.notify_all();
    return true;
}

void OrderedOutput::WriterLoop()
{
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        changed_.wait(lock, [this] { return closing_ || !queue_.empty(); });
        if (queue_.empty())
            return;  // closing, nothing left
        Job job = std::move(queue_.front());
        queue_.pop_front();
        queuedMemory_ -= static_cast<int64_t>(job.bytes.size());
        queuedCopies_ -= job.end - job.start;
        writing_ = true;
        lock.unlock();
        changed_.notify_all();
        const bool done = !failed_ && Perform(job);
        lock.lock();
        writing_ = false;
        if (!done) {
            // Nothing after a failed job may be written: the file would have a hole.
            failed_ = true;
            queue_.clear();
            queuedMemory_ = 0;
            queuedCopies_ = 0;
        }
        changed_.notify_all();
    }
}

bool OrderedOutput::Perform(const Job& job)
{
    try {
        if (job.source != nullptr)
            return file_.CopyFrom(*job.source, job.start, job.end, [this] { return WriterStopped(); });
        return file_.Write(job.bytes.data(), job.bytes.size()) && !WriterStopped();
    } catch (...) {
        return false;
    }
}

bool OrderedOutput::WriterStopped() const
{
    return abandoned_ || (stopRequested_ && stopRequested_());
}
