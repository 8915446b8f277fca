// An ffmpeg merge that runs while the scan that finds its inputs goes on.
// The scan writes each raw stream to its scratch file as before; a thread per
// input copies that growing file into a FIFO that ffmpeg reads. The scan never
// waits on ffmpeg, so whichever input ffmpeg reads next, its bytes come as the
// scan finds them, and no layout of the streams can hold both sides up. The
// files stay whole, so a merge that fails can be run again from them.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "FfmpegStep.h"

class Logger;

class PipedMerge {
public:
    PipedMerge(CommandControl control, Logger* logger);
    // Ends a merge still running (its child is ended) and removes the FIFOs.
    ~PipedMerge();
    PipedMerge(const PipedMerge&) = delete;
    PipedMerge& operator=(const PipedMerge&) = delete;

    // Starts ffmpeg on step, whose inputs name the scan's raw files (created,
    // maybe empty); each is fed through a FIFO in their place. inputBytes
    // bounds what the inputs will hold (the time limit grows with it). With
    // bounded, an input is fed only as far as Published(input, bytes) said
    // (a file whose last bytes are still rewritten); else as far as it goes.
    // False when the FIFOs or threads cannot be had: nothing then runs.
    bool Start(const FfmpegStep& step, int64_t inputBytes, bool bounded = false);
    // The scan wrote more bytes into the raw files.
    void Published();
    // The first bytes of input (0: the video, 1: the sound) stay as they are.
    void Published(size_t input, int64_t bytes);
    // The scan has ended. completed: the raw files are whole and closed; else
    // the merge is ended at once. 0 when ffmpeg wrote the output and exited
    // with 0, else what RunCommand answered.
    int Finish(bool completed);

private:
    void Feed(const std::string& file, const std::string& fifo, const std::atomic<int64_t>& ready);
    void LiftBounds();
    void Run(std::vector<std::string> args, CommandOptions options);
    void Abandon();

    CommandControl control_;
    Logger* logger_;
    std::vector<std::string> fifos_;
    std::vector<std::thread> feeders_;
    // Per input, how far it may be fed; the end of the scan lifts the bounds.
    std::vector<std::unique_ptr<std::atomic<int64_t>>> ready_;
    std::thread merge_;
    std::string output_;
    std::mutex mutex_;
    std::condition_variable published_;
    bool scanEnded_ = false;       // under mutex_
    std::atomic<bool> abandoned_{false};
    std::atomic<bool> mergeEnded_{false};
    int result_ = kCommandFailed;  // set by the merge thread before mergeEnded_
};
