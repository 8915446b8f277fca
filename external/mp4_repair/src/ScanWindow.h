// A moving window of a file in memory, filled with large reads, through which a
// scan walks forward: every byte is read from the file about once, and memory
// stays the window's size whatever the file's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/file_io.h"

namespace mp4engine {

class ScanWindow {
public:
    // Reads [0, end) of file; capacity bounds the longest span a caller may ask for.
    ScanWindow(platform::ReadOnlyFile& file, int64_t end, size_t capacity);

    // Bytes from offset on, at least count of them unless the end comes
    // first: available tells how many there are. Null when offset is at or
    // past the end or the file cannot be read. A pointer stays valid until the
    // next call. When the window must move, it keeps the bytes from keepFrom
    // (at most offset) on, so that a sample being parsed stays whole;
    // offset + count - keepFrom must not exceed the capacity.
    const uint8_t* At(int64_t offset, size_t count, size_t& available, int64_t keepFrom = -1);

    int64_t End() const { return end_; }
    size_t Capacity() const { return capacity_; }
    // Bytes read from the file so far.
    int64_t BytesRead() const { return bytesRead_; }

private:
    bool Refill(int64_t offset);

    platform::ReadOnlyFile& file_;
    int64_t end_;
    std::unique_ptr<uint8_t[]> buffer_;  // not zeroed: only bytes read from the file are looked at
    size_t capacity_;
    int64_t bufferOffset_ = 0;  // file offset of buffer_[0]
    size_t bufferBytes_ = 0;
    int64_t bytesRead_ = 0;
};

}  // namespace mp4engine
