// A moving window of a file in memory through which a scan walks forward:
// memory stays the window's size whatever the file's. The window reads only
// the stretches the scan asks for: where the scan steps over long video
// payloads (they go to the output by the system's copy), those are never read;
// where it asks for byte after byte (small samples, a damaged stretch), its
// reads grow, up to megabytes filled on a thread of their own while the scan
// looks at what came first.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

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
    // window moves, which only a call of At or Place may do. When the window
    // must move, it keeps the bytes from keepFrom (at most offset) on, so that
    // a sample being parsed stays whole; offset + count - keepFrom must not
    // exceed the capacity.
    const uint8_t* At(int64_t offset, size_t count, size_t& available, int64_t keepFrom = -1);
    // The same bytes without moving the window: those that lie outside it are
    // read into scratch (count bytes long). For a parser that looks at a few
    // bytes far ahead.
    const uint8_t* Peek(int64_t offset, size_t count, uint8_t* scratch, size_t& available);
    // Where the count bytes at offset lie in the window (moving it when they
    // do not fit), of which only the first headBytes are read from the file:
    // the others hold whatever the memory held. For a payload that the output
    // copies from the file itself. Null past the end or when the head cannot be read.
    const uint8_t* Place(int64_t offset, size_t count, size_t headBytes);

    int64_t End() const { return end_; }
    // Where the window's memory ends: asking for no bytes past it never moves it.
    int64_t SpanEnd() const { return bufferOffset_ + static_cast<int64_t>(capacity_); }
    size_t Capacity() const { return capacity_; }

private:
    struct Extent {
        int64_t begin = 0;
        int64_t end = 0;
    };
    // Moves the window, when it must, so that it spans [start, stop).
    void Cover(int64_t start, int64_t stop);
    void Slide(int64_t base);
    // Reads what is missing of [offset, offset + count); false when nothing
    // at offset can be read.
    bool Ensure(int64_t offset, size_t count);
    // Reads from the first byte missing at or after offset, count bytes at least.
    bool Load(int64_t offset, size_t count);
    // Where the bytes held without a gap from offset end (the fill under way
    // counted as far as it has come); offset when it is not held.
    int64_t HeldEnd(int64_t offset) const;
    // Whether the bytes from offset on lead without a gap into the fill under way.
    bool LeadsIntoFill(int64_t offset) const;
    void AddExtent(int64_t begin, int64_t end);
    // Waits until the fill under way holds bytes up to stop, or ended short.
    void WaitForFill(int64_t stop);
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
    std::vector<Extent> held_;  // read and done, in file order, none touching another
    Extent filling_;            // under way on the filler thread (empty: none)
    int64_t filledEnd_ = 0;     // where the bytes known to be filled end
    // Bytes of the fill done so far, kFillDone added when the fill ended.
    std::atomic<uint64_t> filled_ = 0;
    std::thread filler_;
    // How much the next read takes: it doubles while reads follow each other
    // closely and falls back when the scan steps over more than it would read.
    size_t loadBytes_;
    int64_t lastLoadEnd_ = -1;
};

}  // namespace mp4engine
