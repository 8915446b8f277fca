// Block-cached reads of an input file.
#include "RandomAccessReader.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <system_error>

bool RandomAccessReader::Open(const std::string& path)
{
    Close();
    std::error_code error;
    file_ = platform::ReadOnlyFile::Open(std::filesystem::path(path), error);
    return file_ != nullptr;
}

void RandomAccessReader::Close()
{
    file_.reset();
    for (auto& block : blocks_) {
        block.bytes.clear();
        block.bytes.shrink_to_fit();
        block.offset = -1;
        block.length = 0;
    }
}

RandomAccessReader::Block* RandomAccessReader::BlockHolding(int64_t offset, size_t count, size_t loadSize)
{
    if (!file_ || offset < 0 || offset >= file_->Size())
        return nullptr;
    for (auto& block : blocks_) {
        if (block.offset >= 0 && offset >= block.offset &&
            offset + static_cast<int64_t>(count) <= block.offset + static_cast<int64_t>(block.length)) {
            block.lastUse = ++useCounter_;
            return &block;
        }
    }
    // Reads move forward, so the block starts at offset.
    Block& block = blocks_[0].lastUse <= blocks_[1].lastUse ? blocks_[0] : blocks_[1];
    const auto wanted = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(loadSize), file_->Size() - offset));
    if (block.bytes.size() < wanted)
        block.bytes.resize(std::max(wanted, kHopBlockSize));
    block.length = file_->ReadAt(offset, block.bytes.data(), wanted);
    block.offset = block.length > 0 ? offset : -1;
    block.lastUse = ++useCounter_;
    return block.length > 0 ? &block : nullptr;
}

const uint8_t* RandomAccessReader::Window(int64_t offset, size_t& available)
{
    available = 0;
    Block* block = BlockHolding(offset, 1, kScanBlockSize);
    if (block == nullptr)
        return nullptr;
    const auto skip = static_cast<size_t>(offset - block->offset);
    available = block->length - skip;
    return block->bytes.data() + skip;
}

size_t RandomAccessReader::Peek(int64_t offset, uint8_t* out, size_t count)
{
    if (!file_ || offset < 0 || offset >= file_->Size())
        return 0;
    count = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(std::min(count, kHopBlockSize)),
                                                  file_->Size() - offset));
    Block* block = BlockHolding(offset, count, kHopBlockSize);
    if (block == nullptr)
        return 0;
    const auto skip = static_cast<size_t>(offset - block->offset);
    const size_t copied = std::min(count, block->length - skip);
    std::memcpy(out, block->bytes.data() + skip, copied);
    return copied;
}
