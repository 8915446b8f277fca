// The window's memory maps a stretch of the file one to one; what it holds of
// that stretch is a list of extents read. Reading fills gaps only, so bytes
// already handed out never change while the window stays where it is.
#include "ScanWindow.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace mp4engine {

namespace {
// How much before a requested start Cover tries to keep in memory when it moves the window.
constexpr int64_t kBytesKeptBehind = 1 << 20;
// The filler thread reads in pieces of this size and publishes its progress after each one.
constexpr size_t kFillPiece = 1 << 20;
// The top bit of filled_ marks the fill as over, whether complete or cut short; the lower bits
// count the bytes read.
constexpr uint64_t kFillDone = uint64_t{1} << 63;
// A read around the end of one video sample holds the sound after it and the
// next sample's headers; reads from this size on go to the filler thread.
constexpr size_t kMinLoad = 8 << 10;
constexpr size_t kThreadedLoad = 1 << 20;
}  // namespace

// end_ is clamped to the file's size; the memory is allocated once at capacity and never grows.
ScanWindow::ScanWindow(platform::ReadOnlyFile& file, int64_t end, size_t capacity)
    : file_(file), end_(std::min(end, file.Size())), memory_(platform::LargeBuffer::Allocate(capacity)),
      capacity_(capacity), loadBytes_(kMinLoad)
{
    if (!memory_)
        throw std::bad_alloc();
    buffer_ = memory_->Data();
}

// A fill still running writes into buffer_, so its thread is joined before the memory goes.
ScanWindow::~ScanWindow()
{
    if (filler_.joinable())
        filler_.join();
}

// Brings offset into the window together with everything from keepFrom, cutting count so both fit:
// with capacity 16 MiB and keepFrom 10 MiB behind offset, at most 6 MiB are asked for.
const uint8_t* ScanWindow::At(int64_t offset, size_t count, size_t& available, int64_t keepFrom)
{
    available = 0;
    if (offset < 0 || offset >= end_)
        return nullptr;
    // keepFrom -1 keeps nothing behind, and a keepFrom after offset has no effect because of the
    // min.
    const int64_t start = keepFrom >= 0 ? std::min(keepFrom, offset) : offset;
    count = std::min<size_t>({count, capacity_ - static_cast<size_t>(offset - start),
                              static_cast<size_t>(end_ - offset)});
    Cover(start, offset + static_cast<int64_t>(count));
    if (!Ensure(offset, count))
        return nullptr;
    // available is the whole held stretch from offset, which may be more or fewer bytes than
    // count.
    available = static_cast<size_t>(HeldEnd(offset) - offset);
    return buffer_ + (offset - bufferOffset_);
}

// Never moves the window: bytes wholly inside the current span come from memory, and anything else
// is read into the caller's scratch, which must hold count bytes.
const uint8_t* ScanWindow::Peek(int64_t offset, size_t count, uint8_t* scratch, size_t& available)
{
    available = 0;
    if (offset < 0 || offset >= end_)
        return nullptr;
    count = std::min<size_t>(count, static_cast<size_t>(end_ - offset));
    if (offset >= bufferOffset_ && offset + static_cast<int64_t>(count) <= SpanEnd() && Ensure(offset, count)) {
        available = static_cast<size_t>(HeldEnd(offset) - offset);
        if (available >= count)
            return buffer_ + (offset - bufferOffset_);
    }
    available = file_.ReadAt(offset, scratch, count);
    return available == 0 ? nullptr : scratch;
}

// Makes room for count bytes at offset but loads only the first headBytes before returning.
const uint8_t* ScanWindow::Place(int64_t offset, size_t count, size_t headBytes)
{
    if (offset < 0 || offset >= end_ || count > capacity_)
        return nullptr;
    Cover(offset, offset + static_cast<int64_t>(count));
    const size_t head = std::min(count, headBytes);
    if (!Ensure(offset, head) || HeldEnd(offset) - offset < static_cast<int64_t>(head))
        return nullptr;
    // The fill must not write into memory that the caller may copy.
    if (filling_.begin < offset + static_cast<int64_t>(count) && offset < filling_.end)
        FinishFill();
    return buffer_ + (offset - bufferOffset_);
}

// Nothing moves while the requested range already lies inside the window's span.
void ScanWindow::Cover(int64_t start, int64_t stop)
{
    if (start >= bufferOffset_ && stop <= SpanEnd())
        return;
    // What lies just behind the kept bytes stays in memory too: the scan
    // looks ahead for the next picture and then comes back to a little
    // before where it looked, which must not read the file again.
    int64_t base = std::min(start, std::max(start - kBytesKeptBehind, stop - static_cast<int64_t>(capacity_)));
    // A request at or after the current base never moves the window backwards.
    if (start >= bufferOffset_)
        base = std::max(base, bufferOffset_);
    Slide(std::max<int64_t>(base, 0));
}

// A running fill is finished first because its bytes may be moved. Moving forward shifts each held
// extent down so a byte stays at offset minus base; moving back drops everything held.
void ScanWindow::Slide(int64_t base)
{
    FinishFill();
    std::vector<Extent> kept;
    if (base > bufferOffset_) {
        for (Extent extent : held_) {
            extent.begin = std::max(extent.begin, base);
            if (extent.begin >= extent.end)
                continue;
            std::memmove(buffer_ + (extent.begin - base), buffer_ + (extent.begin - bufferOffset_),
                         static_cast<size_t>(extent.end - extent.begin));
            kept.push_back(extent);
        }
    }
    held_ = std::move(kept);
    bufferOffset_ = base;
}

// Loops until the range, cut at end_, is held, waiting on or finishing a fill or else loading.
// When loading stops short it still succeeds if any byte at offset is held, so callers check
// available.
bool ScanWindow::Ensure(int64_t offset, size_t count)
{
    for (;;) {
        if (offset >= end_)
            return false;
        const int64_t stop = offset + static_cast<int64_t>(std::min<int64_t>(count, end_ - offset));
        if (HeldEnd(offset) >= stop)
            return true;
        if (filling_.begin < filling_.end) {
            // Waiting helps only when the fill covers stop and begins inside or right after the
            // bytes held at offset; any other fill is completed so Load may read.
            if (stop <= filling_.end && LeadsIntoFill(offset))
                WaitForFill(stop);
            else
                FinishFill();
            continue;
        }
        if (!Load(offset, count))
            return HeldEnd(offset) > offset;
    }
}

// Reads grow while they follow on from the last one (8 KiB, 16 KiB, 32 KiB, up to capacity); a
// jump back, or ahead by a load's size or more, starts again at 8 KiB.
bool ScanWindow::Load(int64_t offset, size_t count)
{
    const int64_t from = HeldEnd(offset);
    const bool follows = from >= lastLoadEnd_ && from - lastLoadEnd_ < static_cast<int64_t>(loadBytes_);
    loadBytes_ = follows ? std::min(loadBytes_ * 2, capacity_) : kMinLoad;
    int64_t to = std::max(offset + static_cast<int64_t>(count), from + static_cast<int64_t>(loadBytes_));
    to = std::min({to, end_, SpanEnd()});
    // Up to the next bytes held, not over them.
    const auto next = std::upper_bound(held_.begin(), held_.end(), from,
                                       [](int64_t at, const Extent& extent) { return at < extent.begin; });
    if (next != held_.end())
        to = std::min(to, next->begin);
    if (to <= from)
        return false;
    lastLoadEnd_ = to;
    const size_t wanted = static_cast<size_t>(to - from);
    const size_t into = static_cast<size_t>(from - bufferOffset_);
    // A large read goes to the filler thread and returns at once, so Ensure waits only for the
    // bytes it needs; Load runs only when no fill is in progress, so at most one thread fills.
    if (wanted >= kThreadedLoad) {
        filling_ = {from, to};
        filledEnd_ = from;
        filled_.store(0, std::memory_order_relaxed);
        filler_ = std::thread(&ScanWindow::Fill, this, from, into, wanted);
        return true;
    }
    const size_t got = file_.ReadAt(from, buffer_ + into, wanted);
    if (got < wanted)
        end_ = from + static_cast<int64_t>(got);  // the file shrank or cannot be read further
    if (got == 0)
        return false;
    AddExtent(from, from + static_cast<int64_t>(got));
    return true;
}

// Held extents are sorted and disjoint; the one starting at or before offset gives the end if it
// covers offset, and a fill starting inside or right at that end extends it to the progress cached
// in filledEnd_.
int64_t ScanWindow::HeldEnd(int64_t offset) const
{
    int64_t end = offset;
    const auto extent = std::upper_bound(held_.begin(), held_.end(), offset,
                                         [](int64_t at, const Extent& e) { return at < e.begin; });
    if (extent != held_.begin() && std::prev(extent)->end > offset)
        end = std::prev(extent)->end;
    if (filling_.begin < filling_.end && filling_.begin <= end && end < filling_.end)
        end = std::max(end, filledEnd_);
    return end;
}

// True when offset lies in the fill or in an extent ending exactly where the fill begins, so
// waiting on the fill lengthens the bytes held from offset.
bool ScanWindow::LeadsIntoFill(int64_t offset) const
{
    if (offset >= filling_.begin && offset < filling_.end)
        return true;
    const auto extent = std::upper_bound(held_.begin(), held_.end(), offset,
                                         [](int64_t at, const Extent& e) { return at < e.begin; });
    return extent != held_.begin() && std::prev(extent)->end > offset && std::prev(extent)->end == filling_.begin;
}

// Keeps held_ sorted and merges overlapping or touching extents: with [0,100) and [200,300) held,
// adding [100,200) leaves the single extent [0,300).
void ScanWindow::AddExtent(int64_t begin, int64_t end)
{
    auto at = std::lower_bound(held_.begin(), held_.end(), begin,
                               [](const Extent& e, int64_t value) { return e.end < value; });
    Extent merged{begin, end};
    auto last = at;
    while (last != held_.end() && last->begin <= end) {
        merged.begin = std::min(merged.begin, last->begin);
        merged.end = std::max(merged.end, last->end);
        ++last;
    }
    at = held_.erase(at, last);
    held_.insert(at, merged);
}

// Blocks on the atomic until the thread has read past stop or reports it is over; filledEnd_
// caches the progress for HeldEnd.
void ScanWindow::WaitForFill(int64_t stop)
{
    if (stop <= filledEnd_)
        return;
    uint64_t filled = filled_.load(std::memory_order_acquire);
    while (filling_.begin + static_cast<int64_t>(filled & ~kFillDone) < stop && !(filled & kFillDone)) {
        filled_.wait(filled, std::memory_order_acquire);
        filled = filled_.load(std::memory_order_acquire);
    }
    filledEnd_ = filling_.begin + static_cast<int64_t>(filled & ~kFillDone);
    // A fill that is over is joined at once, turning its bytes into a held extent.
    if (filled & kFillDone)
        FinishFill();
}

// After the join, the bytes actually read become an extent, and a fill that stopped short lowers
// end_ to where it stopped.
void ScanWindow::FinishFill()
{
    if (!filler_.joinable())
        return;
    filler_.join();
    const int64_t stop = filling_.begin + static_cast<int64_t>(filled_.load(std::memory_order_acquire) & ~kFillDone);
    if (stop < filling_.end)
        end_ = stop;  // the file shrank or cannot be read further
    if (stop > filling_.begin)
        AddExtent(filling_.begin, stop);
    // An empty filling_ tells Ensure and HeldEnd that no fill is in progress.
    filling_ = {};
    filledEnd_ = 0;
}

// Runs on the filler thread and writes only buffer_ from into to into + count; each release store
// publishes the bytes written so far to readers that acquire filled_, and a zero read ends the
// fill early with the done bit set.
void ScanWindow::Fill(int64_t from, size_t into, size_t count)
{
    size_t got = 0;
    while (got < count) {
        const size_t step = file_.ReadAt(from + static_cast<int64_t>(got), buffer_ + into + got,
                                         std::min(kFillPiece, count - got));
        got += step;
        const bool done = step == 0 || got == count;
        filled_.store(got | (done ? kFillDone : 0), std::memory_order_release);
        filled_.notify_all();
        if (step == 0)
            break;
    }
}

}  // namespace mp4engine
