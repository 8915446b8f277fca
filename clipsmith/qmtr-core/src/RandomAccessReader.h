// Read-only access to a damaged input at arbitrary offsets. Two cached blocks
// serve a scan that hops between a tag header and its trailer further on: a
// byte-by-byte scan fills a large block, a hop reads a small one, so a walk
// over big tags reads little more than their headers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/file_io.h"

class RandomAccessReader {
public:
    static constexpr size_t kScanBlockSize = 1 << 20;
    static constexpr size_t kHopBlockSize = 4 << 10;

    RandomAccessReader() = default;
    RandomAccessReader(const RandomAccessReader&) = delete;
    RandomAccessReader& operator=(const RandomAccessReader&) = delete;

    // Opens a regular file (not a pipe or device, which could block or never
    // end) and takes its size. False when that fails.
    bool Open(const std::string& path);
    void Close();
    bool IsOpen() const { return file_ != nullptr; }
    int64_t Size() const { return file_ ? file_->Size() : 0; }
    platform::ReadOnlyFile* File() const { return file_.get(); }

    // Cached bytes from offset on: a pointer and how many follow it (at most
    // kScanBlockSize). Null when offset is outside the file or the read fails.
    // Valid until the next call of Window or Peek.
    const uint8_t* Window(int64_t offset, size_t& available);

    // Copies up to count (at most kHopBlockSize) bytes at offset through the
    // cache; the number copied, short at the end of the file or on a failure.
    size_t Peek(int64_t offset, uint8_t* out, size_t count);

private:
    struct Block {
        std::vector<uint8_t> bytes;
        int64_t offset = -1;
        size_t length = 0;
        uint64_t lastUse = 0;
    };

    // The block that holds [offset, offset + count), loading loadSize bytes
    // from offset into the block used longest ago when neither does.
    Block* BlockHolding(int64_t offset, size_t count, size_t loadSize);

    std::unique_ptr<platform::ReadOnlyFile> file_;
    Block blocks_[2];
    uint64_t useCounter_ = 0;
};
