// Block-cached reads of an input file.
#include "RandomAccessReader.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace fs = std::filesystem;

bool RandomAccessReader::Open(const std::string& path)
{
    Close();
    std::error_code error;
    if (!fs::is_regular_file(fs::path(path), error))
        return false;
    const auto size = fs::file_size(fs::path(path), error);
    if (error)
        return false;
    // Unbuffered: the blocks below are the only cache, and chunk reads go
    // straight into the caller's buffer.
    file_.pubsetbuf(nullptr, 0);
    if (file_.open(path, std::ios::in | std::ios::binary) == nullptr)
        return false;
    size_ = static_cast<int64_t>(size);
    return true;
}

void RandomAccessReader::Close()
{
    if (file_.is_open())
        file_.close();
    size_ = 0;
    for (auto& block : blocks_) {
        block.bytes.clear();
        block.bytes.shrink_to_fit();
        block.offset = -1;
        block.length = 0;
    }
}

size_t RandomAccessReader::ReadDirect(int64_t offset, uint8_t* out, size_t count)
{
    if (!file_.is_open() || offset < 0 || offset >= size_ || count == 0)
        return 0;
    count = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(count), size_ - offset));
    if (file_.pubseekpos(offset, std::ios::in) != std::streampos(offset))
        return 0;
    const auto got = file_.sgetn(reinterpret_cast<char*>(out), static_cast<std::streamsize>(count));
    return got > 0 ? static_cast<size_t>(got) : 0;
}

RandomAccessReader::Block* RandomAccessReader::BlockHolding(int64_t offset, size_t count)
{
    if (offset < 0 || offset >= size_)
        return nullptr;
    for (auto& block : blocks_) {
        if (block.offset >= 0 && offset >= block.offset &&
            offset + static_cast<int64_t>(count) <= block.offset + static_cast<int64_t>(block.length)) {
            block.lastUse = ++useCounter_;
            return &block;
        }
    }
    // Refill the block used longest ago, starting at offset: reads move forward.
    Block& block = blocks_[0].lastUse <= blocks_[1].lastUse ? blocks_[0] : blocks_[1];
    block.bytes.resize(kBlockSize);
    block.length = ReadDirect(offset, block.bytes.data(), kBlockSize);
    block.offset = block.length > 0 ? offset : -1;
    block.lastUse = ++useCounter_;
    return block.length > 0 ? &block : nullptr;
}

const uint8_t* RandomAccessReader::Window(int64_t offset, size_t& available)
{
    available = 0;
    Block* block = BlockHolding(offset, 1);
    if (block == nullptr)
        return nullptr;
    const auto skip = static_cast<size_t>(offset - block->offset);
    available = block->length - skip;
    return block->bytes.data() + skip;
}

size_t RandomAccessReader::Peek(int64_t offset, uint8_t* out, size_t count)
{
    count = std::min(count, kBlockSize);
    if (offset < 0 || offset >= size_)
        return 0;
    count = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(count), size_ - offset));
    Block* block = BlockHolding(offset, count);
    if (block == nullptr)
        return 0;
    const auto skip = static_cast<size_t>(offset - block->offset);
    const size_t copied = std::min(count, block->length - skip);
    std::memcpy(out, block->bytes.data() + skip, copied);
    return copied;
}
