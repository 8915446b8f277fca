// Block-cached reads of an input file.
#include "RandomAccessReader.h"

#include <algorithm>
#include <cstring>
#include <filesystem>

RandomAccessReader::RandomAccessReader(size_t windowSize) : windowSize_(std::max(windowSize, kHopBlockSize)) {}

bool RandomAccessReader::Open(const std::string& utf8Path, std::error_code& error)
{
    Close();
    file_ = platform::ReadOnlyFile::Open(std::filesystem::path(utf8Path), error);
    return file_ != nullptr;
}

bool RandomAccessReader::Open(const std::string& utf8Path)
{
    std::error_code error;
    return Open(utf8Path, error);
}

std::unique_ptr<RandomAccessReader> RandomAccessReader::Twin(size_t windowSize) const
{
    auto twin = std::make_unique<RandomAccessReader>(windowSize);
    twin->file_ = file_;
    return twin;
}

void RandomAccessReader::Close()
{
    file_.reset();
    for (Block* block : {&window_, &hop_}) {
        block->bytes.clear();
        block->bytes.shrink_to_fit();
        block->offset = -1;
        block->length = 0;
    }
}

bool RandomAccessReader::Holds(const Block& block, int64_t offset, size_t count) const
{
    const int64_t wantedEnd = std::min(offset + static_cast<int64_t>(count), file_->Size());
    return block.offset >= 0 && offset >= block.offset && wantedEnd <= block.offset + static_cast<int64_t>(block.length);
}

bool RandomAccessReader::Load(Block& block, int64_t offset, size_t loadSize)
{
    // The block starts at offset: its callers say where a walk goes.
    const auto wanted = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(loadSize), file_->Size() - offset));
    if (block.bytes.size() < wanted)
        block.bytes.resize(std::max(wanted, kHopBlockSize));
    block.length = file_->ReadAt(offset, block.bytes.data(), wanted);
    block.offset = block.length > 0 ? offset : -1;
    return block.length > 0;
}

const uint8_t* RandomAccessReader::From(const Block& block, int64_t offset, size_t count, size_t& available) const
{
    const auto skip = static_cast<size_t>(offset - block.offset);
    available = std::min(count, block.length - skip);
    return block.bytes.data() + skip;
}

const uint8_t* RandomAccessReader::Window(int64_t offset, size_t& available, size_t minimum)
{
    available = 0;
    if (!file_ || offset < 0 || offset >= file_->Size())
        return nullptr;
    if (!Holds(window_, offset, std::clamp<size_t>(minimum, 1, windowSize_)) && !Load(window_, offset, windowSize_))
        return nullptr;
    return From(window_, offset, windowSize_, available);
}

const uint8_t* RandomAccessReader::Bytes(int64_t offset, size_t count, size_t& available)
{
    return Cached(offset, count, available, false);
}

const uint8_t* RandomAccessReader::Ahead(int64_t offset, size_t count, size_t& available)
{
    return Cached(offset, count, available, true);
}

const uint8_t* RandomAccessReader::Cached(int64_t offset, size_t count, size_t& available, bool windowMayMove)
{
    available = 0;
    if (!file_ || offset < 0 || offset >= file_->Size())
        return nullptr;
    count = std::min(count, windowSize_);
    if (Holds(window_, offset, count))
        return From(window_, offset, count, available);
    // Chunks closer together than this are cheaper to read whole with the
    // window than one small read each; farther apart, a hop skips them.
    const auto reach = static_cast<int64_t>(windowSize_ / 16);
    const int64_t windowEnd = window_.offset + static_cast<int64_t>(window_.length);
    if (windowMayMove && window_.offset >= 0 && offset >= window_.offset && offset < windowEnd + reach) {
        if (!Load(window_, offset, windowSize_))
            return nullptr;
        return From(window_, offset, count, available);
    }
    if (!Holds(hop_, offset, count)) {
        const size_t loadSize = std::max(count, kHopBlockSize);
        int64_t from = offset;
        // A walk back from the end of a file (to the last whole unit of a cut
        // recording) would miss a block that starts where it asks at every
        // step; just in front of the last block, the new one ends where the
        // bytes asked for end.
        const auto reachBack = static_cast<int64_t>(loadSize);
        if (hop_.offset >= 0 && offset < hop_.offset && offset >= hop_.offset - reachBack)
            from = std::max<int64_t>(0, offset + static_cast<int64_t>(count) - reachBack);
        if (!Load(hop_, from, loadSize))
            return nullptr;
    }
    return From(hop_, offset, count, available);
}

size_t RandomAccessReader::Peek(int64_t offset, uint8_t* out, size_t count)
{
    if (!file_ || offset < 0 || offset >= file_->Size() || count == 0)
        return 0;
    const auto wanted = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(count), file_->Size() - offset));
    size_t available = 0;
    if (Holds(window_, offset, wanted) || Holds(hop_, offset, wanted) || wanted < kHopBlockSize) {
        const uint8_t* bytes = Bytes(offset, wanted, available);
        if (bytes != nullptr)
            std::memcpy(out, bytes, available);
        return available;
    }
    // Nothing cached holds it and it is no small read: straight into the caller's buffer.
    return file_->ReadAt(offset, out, wanted);
}

size_t RandomAccessReader::PeekApart(int64_t offset, uint8_t* out, size_t count)
{
    if (!file_ || offset < 0 || offset >= file_->Size() || count == 0)
        return 0;
    const auto wanted = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(count), file_->Size() - offset));
    if (Holds(window_, offset, wanted) || Holds(hop_, offset, wanted))
        return Peek(offset, out, wanted);
    return file_->ReadAt(offset, out, wanted);
}

int64_t RandomAccessReader::AppendTo(platform::WriteOnlyFile& output, int64_t offset, int64_t count)
{
    if (!file_ || offset < 0 || count < 0)
        return -1;
    return output.AppendFrom(*file_, offset, count);
}
