// The RIFF writer shared by the AVI repairer and the AVI and WAV writers.
#include "RiffWriter.h"

#include <algorithm>

#include "ByteHelpers.h"
#include "RandomAccessReader.h"
#include "RepairOutputFile.h"

namespace {

// Gathered bytes are written once they reach this much.
constexpr size_t kGatherBytes = static_cast<size_t>(bytes::kCopyChunkBytes);
// Input runs shorter than this are copied through the reader's window; a
// kernel copy per run costs more than the copy itself for small payloads.
constexpr int64_t kWindowCopyLimit = int64_t{64} << 10;

}  // namespace

RiffWriter::RiffWriter(RepairOutputFile& out) : out_(out), flushed_(out.Position())
{
    pending_.reserve(kGatherBytes);
}

RiffWriter& RiffWriter::BeginList(uint32_t id, uint32_t type)
{
    BeginChunk(id);
    return Le32(type);
}

RiffWriter& RiffWriter::BeginChunk(uint32_t id)
{
    Le32(id);
    open_.push_back(Position());
    return Le32(0);  // the size, written by End
}

RiffWriter& RiffWriter::End()
{
    if (open_.empty()) {
        good_ = false;
        return *this;
    }
    const int64_t sizeField = open_.back();
    open_.pop_back();
    const auto size = static_cast<uint64_t>(Position() - sizeField - 4);
    if (size > kMaxChunkSize) {
        good_ = false;
        return *this;
    }
    if ((size & 1) != 0)
        Zeros(1);  // RIFF chunks begin on even offsets; the pad is not counted
    return PatchLe32(sizeField, static_cast<uint32_t>(size));
}

RiffWriter& RiffWriter::Le16(uint32_t value)
{
    uint8_t field[2];
    bytes::WriteLe16(field, static_cast<uint16_t>(value));
    return Bytes(field, sizeof field);
}

RiffWriter& RiffWriter::Le32(uint32_t value)
{
    uint8_t field[4];
    bytes::WriteLe32(field, value);
    return Bytes(field, sizeof field);
}

RiffWriter& RiffWriter::Le64(uint64_t value)
{
    uint8_t field[8];
    bytes::WriteLe64(field, value);
    return Bytes(field, sizeof field);
}

RiffWriter& RiffWriter::Zeros(size_t count)
{
    MakeRoom(count);
    pending_.insert(pending_.end(), count, 0);
    if (pending_.size() >= kGatherBytes)
        Flush();
    return *this;
}

RiffWriter& RiffWriter::Bytes(const void* data, size_t count)
{
    const auto* first = static_cast<const uint8_t*>(data);
    MakeRoom(count);
    pending_.insert(pending_.end(), first, first + count);
    if (pending_.size() >= kGatherBytes)
        Flush();
    return *this;
}

bool RiffWriter::Copy(RandomAccessReader& source, int64_t start, int64_t end,
                      const std::function<bool()>& stopRequested)
{
    if (!good_ || start < 0 || end < start)
        return good_ = false;
    const int64_t length = end - start;
    if (length <= kWindowCopyLimit && static_cast<size_t>(length) <= source.WindowSize()) {
        size_t available = 0;
        const uint8_t* data = length == 0 ? nullptr : source.Window(start, available, static_cast<size_t>(length));
        if (length > 0 && (data == nullptr || available < static_cast<size_t>(length)))
            return good_ = false;
        Bytes(data, static_cast<size_t>(length));
    } else if (!Flush() || !out_.CopyFrom(source, start, end, stopRequested)) {
        return good_ = false;
    } else {
        flushed_ = out_.Position();
    }
    if (stopRequested && stopRequested())
        return good_ = false;
    return good_;
}

RiffWriter& RiffWriter::PatchLe32(int64_t offset, uint32_t value)
{
    uint8_t field[4];
    bytes::WriteLe32(field, value);
    return Patch(offset, field, sizeof field);
}

RiffWriter& RiffWriter::Patch(int64_t offset, const uint8_t* bytes, size_t count)
{
    if (offset < 0 || offset + static_cast<int64_t>(count) > Position()) {
        good_ = false;
        return *this;
    }
    // Split between bytes already in the output and bytes still gathered.
    const auto inOutput = static_cast<size_t>(std::clamp<int64_t>(flushed_ - offset, 0, static_cast<int64_t>(count)));
    if (inOutput > 0 && !out_.WriteAt(offset, bytes, inOutput))
        good_ = false;
    if (inOutput < count)
        std::copy(bytes + inOutput, bytes + count,
                  pending_.begin() + static_cast<std::ptrdiff_t>(offset + static_cast<int64_t>(inOutput) - flushed_));
    return *this;
}

bool RiffWriter::Resume()
{
    if (!pending_.empty())
        return good_ = false;
    flushed_ = out_.Position();
    return good_;
}

void RiffWriter::MakeRoom(size_t count)
{
    // Written out rather than grown: a larger buffer would copy what it holds into fresh memory.
    if (pending_.size() + count > pending_.capacity())
        Flush();
}

bool RiffWriter::Flush()
{
    if (good_ && !pending_.empty() && !out_.Write(pending_.data(), pending_.size()))
        good_ = false;
    flushed_ += static_cast<int64_t>(pending_.size());
    pending_.clear();
    return good_;
}
