// Buffered reading of a byte stream through a read callback.
#include "StreamBuffer.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace {

constexpr uint64_t kLargestCapacity = std::numeric_limits<int32_t>::max();

}  // namespace

StreamBuffer::StreamBuffer(uint64_t capacity, uint64_t start, StreamReader reader, uint64_t size)
    : capacity_(std::min(capacity, kLargestCapacity)),
      size_(size),
      buffer_(static_cast<size_t>(capacity_), 0),
      reader_(std::move(reader)),
      offset_(start),
      start_(start)
{
    MakeEmpty();
}

bool StreamBuffer::Ensure(uint64_t n)
{
    if (static_cast<uint64_t>(available_) >= n)
        return true;
    Load();
    return static_cast<uint64_t>(available_) >= n;
}

void StreamBuffer::Refill()
{
    Load();
}

uint64_t StreamBuffer::Remaining() const
{
    if (offset_ > size_)
        return 0;
    const uint64_t left = size_ - offset_;
    const auto loaded = static_cast<uint64_t>(available_);
    return left > loaded ? left - loaded : 0;
}

const uint8_t* StreamBuffer::Loaded(uint64_t offset, uint64_t length) const
{
    // Bytes in front of the read index count only while they are the stream's own.
    const uint64_t first = consumedBytesKept_ ? offset_ - static_cast<uint64_t>(readIndex_) : offset_;
    const uint64_t end = offset_ + static_cast<uint64_t>(available_);
    if (length == 0 || offset < first || offset > end || length > end - offset)
        return nullptr;
    return buffer_.data() + (offset - first) + (consumedBytesKept_ ? 0 : static_cast<uint64_t>(readIndex_));
}

// Moves the unread bytes to the front and reads into the room behind them.
void StreamBuffer::Load()
{
    if (readIndex_ <= 0)
        return;
    std::memmove(buffer_.data(), buffer_.data() + readIndex_, static_cast<size_t>(available_));
    const uint64_t want = std::min<uint64_t>(Remaining(), static_cast<uint64_t>(readIndex_));
    if (want == 0) {
        endReached_ = true;
    } else if (!endReached_) {
        int32_t got = reader_ ? reader_(offset_ + static_cast<uint64_t>(available_), buffer_.data() + available_, want)
                              : 0;
        if (got < 0 || static_cast<uint64_t>(got) != want)
            endReached_ = true;
        // A callback that claims more than it was asked for is not believed.
        got = std::clamp<int32_t>(got, 0, static_cast<int32_t>(want));
        available_ += got;
    }
    readIndex_ = 0;
    consumedBytesKept_ = true;
}

void StreamBuffer::Consume(uint64_t n)
{
    offset_ += n;
    if (n > capacity_ || static_cast<uint64_t>(readIndex_) + n > capacity_) {
        MakeEmpty();
        return;
    }
    readIndex_ += static_cast<int32_t>(n);
    if (n > static_cast<uint64_t>(available_)) {
        // The skipped bytes were never loaded: what lies in front of the read
        // index is no longer the stream right before the offset.
        available_ = 0;
        consumedBytesKept_ = false;
    } else {
        available_ -= static_cast<int32_t>(n);
    }
}

void StreamBuffer::Unread(uint64_t n)
{
    offset_ -= n;
    if (endReached_) {
        endReached_ = false;
        MakeEmpty();
        return;
    }
    if (n > capacity_ || n > static_cast<uint64_t>(readIndex_) || !consumedBytesKept_) {
        MakeEmpty();
        return;
    }
    readIndex_ -= static_cast<int32_t>(n);
    available_ += static_cast<int32_t>(n);
}

void StreamBuffer::Rewind()
{
    offset_ = start_;
    endReached_ = false;
    MakeEmpty();
}

void StreamBuffer::Seek(uint64_t offset)
{
    start_ = offset;
    offset_ = offset;
    endReached_ = false;
    MakeEmpty();
}

void StreamBuffer::MakeEmpty()
{
    readIndex_ = static_cast<int32_t>(capacity_);
    available_ = 0;
    consumedBytesKept_ = false;
}
