// Writing the output on its own thread while the scan goes on.
#include "EarlyOutput.h"

#include <exception>
#include <system_error>

#include "RandomAccessReader.h"
#include "ScratchFile.h"

EarlyOutput::EarlyOutput(RandomAccessReader& source, std::function<bool()> stopRequested)
    : source_(source),
      stopRequested_([this, stopRequested = std::move(stopRequested)] {
          return abandoned_.load(std::memory_order_relaxed) || (stopRequested && stopRequested());
      })
{
}

EarlyOutput::~EarlyOutput()
{
    EndThread();
    file_.Discard();
}

bool EarlyOutput::Start(const std::vector<platform::FileIdentity>& inputs, OutputAccess access)
{
    const std::string path = NewScratchPath("_output");
    std::string refusal;
    if (path.empty() || !file_.Create(path, inputs, access, refusal))
        return false;
    try {
        thread_ = std::thread([this] { WriteInOrder(); });
    } catch (const std::system_error&) {
        file_.Discard();
        return false;
    }
    return true;
}

void EarlyOutput::Write(std::vector<uint8_t> bytes)
{
    if (!bytes.empty())
        Hand({std::move(bytes), 0, 0});
}

void EarlyOutput::Copy(int64_t start, int64_t end)
{
    if (end > start)
        Hand({{}, start, end});
}

void EarlyOutput::Hand(Piece piece)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (failed_ || !thread_.joinable())
            return;
        // A stretch that goes on where the last one waiting ends joins it.
        if (piece.bytes.empty() && !pieces_.empty() && pieces_.back().bytes.empty() &&
            pieces_.back().end == piece.start) {
            pieces_.back().end = piece.end;
            return;
        }
        pieces_.push_back(std::move(piece));
    }
    changed_.notify_all();
}

void EarlyOutput::WriteInOrder()
{
    std::unique_lock<std::mutex> lock(mutex_);
    while (true) {
        changed_.wait(lock, [this] { return closing_ || !pieces_.empty(); });
        if (pieces_.empty())
            return;  // closing, and nothing left
        Piece piece = std::move(pieces_.front());
        pieces_.pop_front();
        busy_ = true;
        lock.unlock();
        bool written = false;
        try {
            written = piece.bytes.empty() ? file_.CopyFrom(source_, piece.start, piece.end, stopRequested_)
                                          : file_.Write(piece.bytes.data(), piece.bytes.size());
        } catch (const std::exception&) {
            written = false;  // an allocation of the plain copy; the piece is lost
        }
        lock.lock();
        busy_ = false;
        if (!written) {
            failed_ = true;
            pieces_.clear();
        }
        changed_.notify_all();
    }
}

bool EarlyOutput::Drain()
{
    std::unique_lock<std::mutex> lock(mutex_);
    if (!thread_.joinable())
        return false;
    changed_.wait(lock, [this] { return failed_ || (pieces_.empty() && !busy_); });
    return !failed_;
}

bool EarlyOutput::Complete()
{
    const bool drained = Drain();
    EndThread();
    return drained && file_.Complete();
}

void EarlyOutput::EndThread()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        closing_ = true;
        if (thread_.joinable() && (!pieces_.empty() || busy_)) {
            pieces_.clear();  // what is still to write is not wanted any more
            abandoned_ = true;
            failed_ = true;
        }
    }
    changed_.notify_all();
    if (thread_.joinable())
        thread_.join();
}
