// The merge beside the scan: feeders that copy growing files into FIFOs, and
// one ffmpeg run on its own thread.
#include "PipedMerge.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <limits>
#include <system_error>

#include "ClipsmithHelpers.h"
#include "Logger.h"
#include "ScratchFile.h"
#include "platform/fifo.h"
#include "platform/file_io.h"

namespace {

// This is the most one AppendFrom call is asked to move, so a feeder looks again at bounds and
// stop flags between pieces.
constexpr size_t kFeedPiece = size_t{1} << 20;
// How long a feeder that caught up with the scan sleeps before it looks again
// (a write of the scan wakes it sooner).
constexpr auto kFeedWait = std::chrono::milliseconds(50);

}  // namespace

PipedMerge::PipedMerge(CommandControl control, Logger* logger) : control_(std::move(control)), logger_(logger) {}

PipedMerge::~PipedMerge()
{
    // Finish(false) joins every feeder and the ffmpeg thread before the FIFOs are removed, so no
    // thread still uses a removed path.
    Finish(false);
    for (const auto& fifo : fifos_) {
        std::error_code ignored;
        std::filesystem::remove(fifo, ignored);
    }
}

// Each input gets a FIFO, and ffmpeg's input path is switched to it while its feeder keeps the
// real file. When bounded, a feeder sends nothing until Published raises its bound. Otherwise it
// may send the whole file. On failure, the FIFOs already made stay in fifos_ for the destructor to
// remove.
bool PipedMerge::Start(const FfmpegStep& step, int64_t inputBytes, bool bounded)
{
    FfmpegStep piped = step;
    std::vector<FfmpegInput*> inputs = {&piped.input};
    if (piped.sound)
        inputs.push_back(&*piped.sound);
    std::vector<std::string> files;
    for (auto* input : inputs) {
        const std::string fifo = NewScratchPath("_feed");
        std::error_code error;
        if (fifo.empty() || !platform::MakeFifo(fifo, error))
            return false;
        fifos_.push_back(fifo);
        files.push_back(input->path);
        ready_.push_back(
            std::make_unique<std::atomic<int64_t>>(bounded ? 0 : std::numeric_limits<int64_t>::max()));
        input->path = fifo;
    }
    CommandOptions options;
    // After Abandon the stop predicate holds, so a running ffmpeg is ended as well.
    options.control = {[this] { return abandoned_.load() || (control_.stopRequested && control_.stopRequested()); },
                       control_.pauseRequested};
    options.timeLimitSeconds = FfmpegTimeLimit(inputBytes);
    output_ = piped.output;
    try {
        for (size_t i = 0; i < files.size(); ++i)
            feeders_.emplace_back(&PipedMerge::Feed, this, files[i], fifos_[i], std::cref(*ready_[i]));
        merge_ = std::thread(&PipedMerge::Run, this, FfmpegArguments(piped), std::move(options));
    } catch (const std::system_error&) {
        // Feeders already started see abandoned_ and return. Finish joins them later.
        Abandon();
        return false;
    }
    return true;
}

void PipedMerge::Run(std::vector<std::string> args, CommandOptions options)
{
    int result = RunCommand(WideToMultiByte(GetFfmpegPath()), args, options, logger_);
    std::error_code error;
    // An exit status of 0 with an existing but empty output is still a failure.
    if (result == 0 && std::filesystem::file_size(output_, error) == 0) {
        ZK_LOG(logger_, LOG_ERROR, "[ENCD] ffmpeg wrote no output:", output_);
        result = kCommandFailed;
    }
    // result_ is stored before mergeEnded_, which Finish checks before it trusts result_.
    result_ = result;
    mergeEnded_ = true;
    std::lock_guard lock(mutex_);
    published_.notify_all();
}

void PipedMerge::Feed(const std::string& file, const std::string& fifo, const std::atomic<int64_t>& ready)
{
    // The FIFO open gives up through this, so a feeder is not stuck when ffmpeg never opens its
    // end.
    const auto giveUp = [this] { return abandoned_.load() || mergeEnded_.load(); };
    std::error_code error;
    auto source = platform::ReadOnlyFile::Open(file, error);
    auto sink = source ? platform::FifoWriter::Open(fifo, giveUp, error) : nullptr;
    if (!sink) {
        // ffmpeg would wait for this input for ever: the merge is given up.
        if (!mergeEnded_)
            Abandon();
        return;
    }
    int64_t offset = 0;
    while (!abandoned_) {
        bool ended = false;
        {
            std::lock_guard lock(mutex_);
            // This is read before the bound. Finish(true) lifts bounds before it sets scanEnded_,
            // so seeing ended means the bound below is already unlimited.
            ended = scanEnded_;
        }
        // What the scan has written so far (and let go of); after its end, the rest.
        const int64_t piece = std::min<int64_t>(static_cast<int64_t>(kFeedPiece), ready.load() - offset);
        const int64_t got = piece > 0 ? sink->AppendFrom(*source, offset, static_cast<size_t>(piece)) : 0;
        if (got < 0)
            return;  // ffmpeg has gone (ended, failed or stopped)
        if (got > 0) {
            offset += got;
            continue;
        }
        // A feeder with nothing left to send after the scan's end, or after ffmpeg's end, closes
        // its FIFO.
        if (ended || mergeEnded_)
            return;  // closing the FIFO ends ffmpeg's input
        std::unique_lock lock(mutex_);
        // The timeout covers the bare Published() call, which notifies without taking the mutex
        // and so can be missed.
        published_.wait_for(lock, kFeedWait);
    }
}

void PipedMerge::Published()
{
    // This wakes feeders without changing any bound, for unbounded feeders whose file has grown.
    published_.notify_all();
}

void PipedMerge::Published(size_t input, int64_t bytes)
{
    // Bounds only rise, and an unknown input index is ignored.
    if (input >= ready_.size() || ready_[input]->load() >= bytes)
        return;
    ready_[input]->store(bytes);
    published_.notify_all();
}

void PipedMerge::LiftBounds()
{
    for (auto& ready : ready_)
        ready->store(std::numeric_limits<int64_t>::max());
}

void PipedMerge::Abandon()
{
    abandoned_ = true;
    {
        std::lock_guard lock(mutex_);
        // scanEnded_ is set under the mutex so that a feeder about to wait sees it.
        scanEnded_ = true;
    }
    published_.notify_all();
}

int PipedMerge::Finish(bool completed)
{
    if (completed) {
        // Bounds are lifted before scanEnded_ is set, so a feeder that sees the end also copies
        // the rest of its file.
        LiftBounds();
        std::lock_guard lock(mutex_);
        scanEnded_ = true;
    } else {
        Abandon();
    }
    published_.notify_all();
    for (auto& feeder : feeders_)
        if (feeder.joinable())
            feeder.join();
    if (merge_.joinable())
        merge_.join();
    // Emptying the list lets a later Finish, such as the destructor's, run without joining again.
    feeders_.clear();
    // A merge that never ran to its end counts as failed.
    return mergeEnded_ ? result_ : kCommandFailed;
}
