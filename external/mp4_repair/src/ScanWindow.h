// A moving window of a file in memory, filled with large reads, through which a
// scan walks forward: every byte is read from the file about once, and memory
// stays the window's size whatever the file's. The window is filled on a thread
// of its own, so that reading goes on while the scan looks at what came first.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>

#include "platform/file_io.h"
#include "platform/large_buffer.h"

namespace mp4engine {

class ScanWindow {
public:
    // Reads [0, end) of file; capacity bounds the longest span a caller may ask for.
    ScanWindow(platform::ReadOnlyFile& file, int64_t end, size_t capacity);
    ~ScanWindow();
    ScanWindow(const ScanWindow&) = delete;
    ScanWindow& operator=(const ScanWindow&) = delete;

    // Bytes from offset on, at least count of them unless the end comes
    // first: available tells how many there are. Null when offset is at or
    // past the end or the file cannot be read. A pointer stays valid until the
    // next call. When the window must move, it keeps the bytes from keepFrom
    // (at most offset) on, so that a sample being parsed stays whole;
    // offset + count - keepFrom must not exceed the capacity.
    const uint8_t* At(int64_t offset, size_t count, size_t& available, int64_t keepFrom = -1);
    // The same bytes without moving the window: those that lie outside it are
    // read into scratch (count bytes long). For a parser that looks at a few
    // bytes far ahead, which a window refill would copy megabytes for.
    const uint8_t* Peek(int64_t offset, size_t count, uint8_t* scratch, size_t& available);

    int64_t End() const { return end_; }
    // Where the bytes the window holds, or is reading, end: asking for no
    // more than these never moves it.
    int64_t HeldEnd() const { return bufferOffset_ + static_cast<int64_t>(fillEnd_); }
    size_t Capacity() const { return capacity_; }

private:
    bool Refill(int64_t offset);
    // Waits until the first bytes of the buffer hold what the file has there,
    // or the fill ended short.
    void WaitForFill(size_t bytes);
    void FinishFill();
    void Fill(int64_t from, size_t into, size_t count);

    platform::ReadOnlyFile& file_;
    int64_t end_;
    // In large pages: the scan and the parsers' look-ahead jump through
    // it, a translation miss per small page otherwise.
    std::unique_ptr<platform::LargeBuffer> memory_;
    uint8_t* buffer_ = nullptr;  // only bytes read from the file are looked at
    size_t capacity_;
    int64_t bufferOffset_ = 0;  // file offset of buffer_[0]
    size_t bufferBytes_ = 0;    // bytes of the buffer known to be filled
    size_t fillEnd_ = 0;        // bytes the buffer holds once the fill is done
    // Bytes of the buffer filled so far, kFillDone added when the fill ended.
    std::atomic<uint64_t> filled_ = 0;
    std::thread filler_;
};

}  // namespace mp4engine
