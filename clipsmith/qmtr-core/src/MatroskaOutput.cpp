// Gathered writes and joined copies of a repaired Matroska file.
#include "MatroskaOutput.h"

#include "RandomAccessReader.h"
#include "RepairOutputFile.h"

namespace {

// A stretch shorter than this is read into the gathered bytes: a copy call
// of its own would cost more than the bytes it moves.
constexpr int64_t kShortStretch = int64_t{64} << 10;
// Gathered bytes are written once there are this many.
constexpr size_t kGatheredBytes = size_t{1} << 20;
// A stretch is copied once it is this long, so the copy keeps pace with the
// walk that decides it and the pages it reads are still cached.
constexpr int64_t kLongestStretch = int64_t{16} << 20;

}  // namespace

MatroskaOutput::MatroskaOutput(RepairOutputFile& file, std::function<bool()> stopRequested)
    : file_(file), stopRequested_(std::move(stopRequested))
{
}

bool MatroskaOutput::Copy(RandomAccessReader& source, int64_t start, int64_t end)
{
    if (start < 0 || end < start)
        return false;
    if (start == end)
        return true;
    if (source_ == &source && end_ == start) {
        end_ = end;
    } else {
        if (!FlushStretch())
            return false;
        source_ = &source;
        start_ = start;
        end_ = end;
    }
    position_ += end - start;
    return end_ - start_ < kLongestStretch || FlushStretch();
}

bool MatroskaOutput::Write(const uint8_t* bytes, size_t count)
{
    if (!FlushStretch())
        return false;
    bytes_.insert(bytes_.end(), bytes, bytes + count);
    position_ += static_cast<int64_t>(count);
    return bytes_.size() < kGatheredBytes || FlushBytes();
}

bool MatroskaOutput::Flush()
{
    return FlushStretch() && FlushBytes();
}

bool MatroskaOutput::Patch(int64_t offset, const uint8_t* bytes, size_t count)
{
    return Flush() && file_.WriteAt(offset, bytes, count);
}

bool MatroskaOutput::FlushStretch()
{
    if (source_ == nullptr)
        return true;
    RandomAccessReader& source = *source_;
    source_ = nullptr;
    const int64_t length = end_ - start_;
    if (length < kShortStretch) {
        const size_t before = bytes_.size();
        bytes_.resize(before + static_cast<size_t>(length));
        if (source.Peek(start_, bytes_.data() + before, static_cast<size_t>(length)) != static_cast<size_t>(length))
            return false;  // the input fell short of what its walk saw
        return bytes_.size() < kGatheredBytes || FlushBytes();
    }
    return FlushBytes() && file_.CopyFrom(source, start_, end_, stopRequested_);
}

bool MatroskaOutput::FlushBytes()
{
    if (bytes_.empty())
        return true;
    const bool written = file_.Write(bytes_.data(), bytes_.size());
    bytes_.clear();
    return written && !(stopRequested_ && stopRequested_());
}
