// Read-only access to a damaged input at arbitrary offsets. Scans that hop
// between a tag header and its trailer further on are served from two cached
// blocks, so they cost one pass over the file; big chunks are read directly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

class RandomAccessReader {
public:
    static constexpr size_t kBlockSize = 1 << 20;

    RandomAccessReader() = default;
    RandomAccessReader(const RandomAccessReader&) = delete;
    RandomAccessReader& operator=(const RandomAccessReader&) = delete;

    // Opens a regular file (not a pipe or device, which could block or never
    // end) and takes its size. False when that fails.
    bool Open(const std::string& path);
    void Close();
    bool IsOpen() const { return file_.is_open(); }
    int64_t Size() const { return size_; }

    // Cached bytes from offset on: a pointer and how many follow it (at most
    // kBlockSize). Null when offset is outside the file or the read fails.
    // Valid until the next call of Window or Peek.
    const uint8_t* Window(int64_t offset, size_t& available);

    // Copies up to count (at most kBlockSize) bytes at offset through the
    // cache; the number copied, short at the end of the file or on a failure.
    size_t Peek(int64_t offset, uint8_t* out, size_t count);

    // Reads up to count bytes at offset past the cache; the number read.
    size_t ReadDirect(int64_t offset, uint8_t* out, size_t count);

private:
    struct Block {
        std::vector<uint8_t> bytes;
        int64_t offset = -1;
        size_t length = 0;
        uint64_t lastUse = 0;
    };

    Block* BlockHolding(int64_t offset, size_t count);

    std::filebuf file_;
    int64_t size_ = 0;
    Block blocks_[2];
    uint64_t useCounter_ = 0;
};
