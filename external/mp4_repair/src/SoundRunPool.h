// Runs of AAC sound decoded ahead of the scan on a few threads of their own,
// each with its own decoder: the runs between video samples do not depend on
// each other, and finding where their units end is most of a rebuild's work.
// The scan queues a run once it knows where the video after it starts, and
// takes each stretch's result when it comes to it. Runs go to the threads in
// batches, as a run is often only a unit or two long.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "AacStretchDecoder.h"
#include "SampleProfile.h"

namespace mp4engine {

class SoundRunPool {
public:
    SoundRunPool(const SampleProfile& profile, int workers);
    ~SoundRunPool();
    SoundRunPool(const SoundRunPool&) = delete;
    SoundRunPool& operator=(const SoundRunPool&) = delete;

    // Whether any thread runs: without one, nothing may be queued.
    bool Working() const { return !workers_.empty(); }

    // Queues the run of sound that starts at offset and holds bytes, up to
    // where a video sample starts. Runs are queued in file order.
    void Queue(int64_t offset, std::vector<uint8_t> bytes);
    // Runs queued and not yet passed.
    size_t Runs() const { return runs_; }

    // The stretch at stretch.offset of stretch.size bytes as decoding its run
    // from the start found it, waiting for it; false when no queued run
    // decoded that stretch. Runs that end at or before the stretch are forgotten.
    bool Take(AacStretch& stretch);
    // Forgets every queued run.
    void Clear();

private:
    struct Run {
        int64_t offset = 0;
        std::vector<uint8_t> bytes;  // freed once decoded
        int64_t end = 0;
        std::vector<AacStretch> stretches;
    };
    struct Batch {
        std::vector<Run> runs;
        bool done = false;     // under lock_
        bool dropped = false;  // under lock_: passed before a thread took it
    };

    void Submit();
    void Work(const SampleProfile& profile);

    // Used by the scan's thread alone.
    std::shared_ptr<Batch> open_;               // runs not yet handed to the threads
    std::deque<std::shared_ptr<Batch>> batches_;  // handed over, in file order
    size_t runs_ = 0;

    std::mutex lock_;
    std::condition_variable workAdded_;
    std::condition_variable workDone_;
    std::deque<std::shared_ptr<Batch>> todo_;  // not yet taken by a thread
    bool stopping_ = false;
    std::vector<std::thread> workers_;
};

// The stretches a run of sound [offset, offset + size) is decoded in, as the
// sound scan reads it when nothing but the video after it ends it.
std::vector<AacStretch> DecodeRun(AacStretchDecoder& decoder, const uint8_t* bytes, int64_t offset, int64_t size);

}  // namespace mp4engine
