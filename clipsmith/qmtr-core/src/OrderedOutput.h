// A repaired file written in order while the scan or walk that decides its
// bytes reads on: stretches of an input copied with as few large copies as
// adjacency allows, new bytes (a rewritten size field) and short stretches
// gathered into large writes, and bytes already written patched in place
// once the whole file is known. The copies and writes run on a writer thread
// of their own, in the order they were asked for; the caller waits only when
// the writer falls far behind.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

class RandomAccessReader;
class RepairOutputFile;

class OrderedOutput {
public:
    // stopRequested (may sleep while the repair is paused) is asked between
    // the steps of every copy, on the writer thread too; true ends the
    // writing with a failure. With readShortStretches a stretch under 64 KiB
    // is read here, through source's cached blocks, and goes out with the
    // gathered bytes; a caller that holds pointers into those blocks while it
    // hands stretches on says false, and every stretch is copied.
    OrderedOutput(RepairOutputFile& file, std::function<bool()> stopRequested, bool readShortStretches = true);
    // Drops what the writer has not done yet and waits for it.
    ~OrderedOutput();
    OrderedOutput(const OrderedOutput&) = delete;
    OrderedOutput& operator=(const OrderedOutput&) = delete;

    // Appends bytes [start, end) of source. A stretch that continues the one
    // before it joins it, so an unchanged run of Clusters is one copy. The
    // writer copies it through source's file alone, never its cached blocks,
    // so the caller goes on reading through source meanwhile.
    bool Copy(RandomAccessReader& source, int64_t start, int64_t end);
    bool Write(const uint8_t* bytes, size_t count);
    // Writes out everything appended so far and waits until it is written.
    bool Flush();
    // Overwrites bytes already appended (flushes first).
    bool Patch(int64_t offset, const uint8_t* bytes, size_t count);

    // Asks the stop predicate (which may hold while the repair is paused);
    // true as well once the writer has failed, so the walk ends at once.
    bool StopRequested() const;
    // Output offset of the next byte appended.
    int64_t Position() const { return position_; }

private:
    // A copy (source set) or gathered bytes, for the writer.
    struct Job {
        std::vector<uint8_t> bytes;
        RandomAccessReader* source = nullptr;
        int64_t start = 0;
        int64_t end = 0;
    };

    bool FlushStretch();
    bool FlushBytes();
    // Queues a job, first waiting while the writer is too far behind.
    bool Hand(Job job);
    void WriterLoop();
    bool Perform(const Job& job);
    bool WriterStopped() const;

    RepairOutputFile& file_;
    std::function<bool()> stopRequested_;
    bool readShortStretches_;
    int64_t position_ = 0;
    std::vector<uint8_t> bytes_;  // gathered, not yet handed on; they come before the stretch
    RandomAccessReader* source_ = nullptr;
    int64_t start_ = 0;
    int64_t end_ = 0;

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Job> queue_;
    int64_t queuedMemory_ = 0;  // bytes the queued jobs hold
    int64_t queuedCopies_ = 0;  // bytes the queued copies will move
    bool writing_ = false;      // the writer is doing a job
    bool closing_ = false;
    std::atomic<bool> failed_{false};
    std::atomic<bool> abandoned_{false};
    std::thread writer_;
};
