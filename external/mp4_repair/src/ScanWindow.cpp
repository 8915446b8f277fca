// The window keeps what lies ahead of the requested offset and tops the rest up
// from the file, a piece at a time, while the caller works on what is there.
#include "ScanWindow.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace mp4engine {

namespace {
constexpr int64_t kBytesKeptBehind = 1 << 20;
constexpr size_t kFillPiece = 1 << 20;
constexpr uint64_t kFillDone = uint64_t{1} << 63;
}  // namespace

ScanWindow::ScanWindow(platform::ReadOnlyFile& file, int64_t end, size_t capacity)
    : file_(file), end_(std::min(end, file.Size())), memory_(platform::LargeBuffer::Allocate(capacity)),
      capacity_(capacity)
{
    if (!memory_)
        throw std::bad_alloc();
    buffer_ = memory_->Data();
}

ScanWindow::~ScanWindow()
{
    if (filler_.joinable())
        filler_.join();
}

const uint8_t* ScanWindow::At(int64_t offset, size_t count, size_t& available, int64_t keepFrom)
{
    available = 0;
    if (offset < 0 || offset >= end_)
        return nullptr;
    const int64_t start = keepFrom >= 0 ? std::min(keepFrom, offset) : offset;
    count = std::min<size_t>({count, capacity_ - static_cast<size_t>(offset - start),
                              static_cast<size_t>(end_ - offset)});
    const int64_t bufferEnd = bufferOffset_ + static_cast<int64_t>(fillEnd_);
    if (offset < bufferOffset_ || offset + static_cast<int64_t>(count) > bufferEnd) {
        // What lies just behind the kept bytes stays in memory too: the scan
        // looks ahead for the next picture and then comes back to a little
        // before where it looked, which must not read the file again. A little
        // only: every refill moves what it keeps to the front.
        const bool inside = start >= bufferOffset_ && start < bufferEnd;
        const int64_t history = std::max({inside ? bufferOffset_ : int64_t{0}, start - kBytesKeptBehind,
                                          offset + static_cast<int64_t>(count) - static_cast<int64_t>(capacity_)});
        if (!Refill(std::min(start, history)))
            return nullptr;
    }
    WaitForFill(static_cast<size_t>(offset - bufferOffset_) + count);
    if (offset >= bufferOffset_ + static_cast<int64_t>(bufferBytes_))
        return nullptr;  // the file ended before
    available = bufferBytes_ - static_cast<size_t>(offset - bufferOffset_);
    return buffer_ + (offset - bufferOffset_);
}

const uint8_t* ScanWindow::Peek(int64_t offset, size_t count, uint8_t* scratch, size_t& available)
{
    available = 0;
    if (offset < 0 || offset >= end_)
        return nullptr;
    count = std::min<size_t>(count, static_cast<size_t>(end_ - offset));
    if (offset >= bufferOffset_ && offset + static_cast<int64_t>(count) <= bufferOffset_ + static_cast<int64_t>(fillEnd_)) {
        WaitForFill(static_cast<size_t>(offset - bufferOffset_) + count);
        if (offset + static_cast<int64_t>(count) <= bufferOffset_ + static_cast<int64_t>(bufferBytes_)) {
            available = bufferBytes_ - static_cast<size_t>(offset - bufferOffset_);
            return buffer_ + (offset - bufferOffset_);
        }
    }
    available = file_.ReadAt(offset, scratch, count);
    return available == 0 ? nullptr : scratch;
}

void ScanWindow::WaitForFill(size_t bytes)
{
    if (bytes <= bufferBytes_ || !filler_.joinable())
        return;
    uint64_t filled = filled_.load(std::memory_order_acquire);
    while ((filled & ~kFillDone) < bytes && !(filled & kFillDone)) {
        filled_.wait(filled, std::memory_order_acquire);
        filled = filled_.load(std::memory_order_acquire);
    }
    bufferBytes_ = static_cast<size_t>(filled & ~kFillDone);
    if (filled & kFillDone)
        FinishFill();
}

void ScanWindow::FinishFill()
{
    if (!filler_.joinable())
        return;
    filler_.join();
    bufferBytes_ = static_cast<size_t>(filled_.load(std::memory_order_acquire) & ~kFillDone);
    if (bufferBytes_ < fillEnd_) {
        fillEnd_ = bufferBytes_;
        end_ = bufferOffset_ + static_cast<int64_t>(bufferBytes_);  // the file shrank or cannot be read further
    }
}

void ScanWindow::Fill(int64_t from, size_t into, size_t count)
{
    size_t got = 0;
    while (got < count) {
        const size_t step = file_.ReadAt(from + static_cast<int64_t>(got), buffer_ + into + got,
                                         std::min(kFillPiece, count - got));
        got += step;
        const bool done = step == 0 || got == count;
        filled_.store((into + got) | (done ? kFillDone : 0), std::memory_order_release);
        filled_.notify_all();
        if (step == 0)
            break;
    }
}

bool ScanWindow::Refill(int64_t offset)
{
    FinishFill();
    size_t kept = 0;
    const int64_t bufferEnd = bufferOffset_ + static_cast<int64_t>(bufferBytes_);
    if (offset >= bufferOffset_ && offset < bufferEnd) {
        kept = static_cast<size_t>(bufferEnd - offset);
        std::memmove(buffer_, buffer_ + (offset - bufferOffset_), kept);
    }
    bufferOffset_ = offset;
    bufferBytes_ = kept;
    fillEnd_ = kept;
    const int64_t readFrom = offset + static_cast<int64_t>(kept);
    const size_t wanted = std::min<size_t>(capacity_ - kept, static_cast<size_t>(std::max<int64_t>(0, end_ - readFrom)));
    if (wanted > 0) {
        filled_.store(kept, std::memory_order_relaxed);
        filler_ = std::thread(&ScanWindow::Fill, this, readFrom, kept, wanted);
        fillEnd_ = kept + wanted;
    }
    return fillEnd_ > 0;
}

}  // namespace mp4engine
