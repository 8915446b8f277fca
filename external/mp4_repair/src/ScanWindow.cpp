// The window keeps what lies ahead of the requested offset and tops the rest up
// with one read of the file.
#include "ScanWindow.h"

#include <algorithm>
#include <cstring>

namespace mp4engine {

namespace {
constexpr int64_t kBytesKeptBehind = 1 << 20;
}  // namespace

ScanWindow::ScanWindow(platform::ReadOnlyFile& file, int64_t end, size_t capacity)
    : file_(file), end_(std::min(end, file.Size())), buffer_(new uint8_t[capacity]), capacity_(capacity)
{
}

const uint8_t* ScanWindow::At(int64_t offset, size_t count, size_t& available, int64_t keepFrom)
{
    available = 0;
    if (offset < 0 || offset >= end_)
        return nullptr;
    const int64_t start = keepFrom >= 0 ? std::min(keepFrom, offset) : offset;
    count = std::min<size_t>({count, capacity_ - static_cast<size_t>(offset - start),
                              static_cast<size_t>(end_ - offset)});
    const int64_t bufferEnd = bufferOffset_ + static_cast<int64_t>(bufferBytes_);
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
    available = bufferBytes_ - static_cast<size_t>(offset - bufferOffset_);
    if (available < count)
        return available == 0 ? nullptr : buffer_.get() + (offset - bufferOffset_);
    return buffer_.get() + (offset - bufferOffset_);
}

bool ScanWindow::Refill(int64_t offset)
{
    size_t kept = 0;
    const int64_t bufferEnd = bufferOffset_ + static_cast<int64_t>(bufferBytes_);
    if (offset >= bufferOffset_ && offset < bufferEnd) {
        kept = static_cast<size_t>(bufferEnd - offset);
        std::memmove(buffer_.get(), buffer_.get() + (offset - bufferOffset_), kept);
    }
    bufferOffset_ = offset;
    bufferBytes_ = kept;
    const int64_t readFrom = offset + static_cast<int64_t>(kept);
    const size_t wanted = std::min<size_t>(capacity_ - kept, static_cast<size_t>(end_ - readFrom));
    size_t got = 0;
    while (got < wanted) {
        const size_t step = file_.ReadAt(readFrom + static_cast<int64_t>(got), buffer_.get() + kept + got, wanted - got);
        if (step == 0)
            break;
        got += step;
    }
    if (got < wanted)
        end_ = readFrom + static_cast<int64_t>(got);  // the file shrank or cannot be read further
    bufferBytes_ += got;
    bytesRead_ += static_cast<int64_t>(got);
    return bufferBytes_ > 0;
}

}  // namespace mp4engine
