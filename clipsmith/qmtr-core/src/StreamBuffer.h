// A window of a byte stream kept in memory: a parser looks at the next bytes,
// steps over them, steps back and jumps, while a read callback supplies them.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

class StreamBuffer {
public:
    // Places up to `length` bytes of the stream at `offset` into `destination`;
    // returns how many it placed (0..length). Never asked for bytes at or past the size.
    using StreamReader = std::function<int32_t(uint64_t offset, uint8_t* destination, uint64_t length)>;

    // capacity must be below 2^31 (indices are 32-bit); larger values are cut to 2^31 - 1.
    StreamBuffer(uint64_t capacity, uint64_t start, StreamReader reader, uint64_t size);
    StreamBuffer(const StreamBuffer&) = delete;
    StreamBuffer& operator=(const StreamBuffer&) = delete;

    // Makes at least n bytes available when the stream has them.
    bool Ensure(uint64_t n);
    // Compacts the unread bytes to the front and loads as much as fits.
    void Refill();

    const uint8_t* Data() const { return buffer_.data() + readIndex_; }
    const uint8_t* DataEnd() const { return Data() + available_; }
    int32_t Available() const { return available_; }
    int32_t ReadIndex() const { return readIndex_; }
    uint64_t Offset() const { return offset_; }
    // Stream bytes not yet loaded.
    uint64_t Remaining() const;
    // The bytes [offset, offset + length) where the buffer holds them all,
    // read already or not; null otherwise. Valid until the next load.
    const uint8_t* Loaded(uint64_t offset, uint64_t length) const;

    // Steps forward; bytes past the loaded ones are skipped without reading them.
    void Consume(uint64_t n);
    // Steps back; bytes that are no longer in the buffer are loaded again by the next Ensure.
    void Unread(uint64_t n);
    // Back to the start offset.
    void Rewind();
    // A new start offset.
    void Seek(uint64_t offset);

private:
    void Load();
    void MakeEmpty();

    uint64_t capacity_;
    uint64_t size_;
    std::vector<uint8_t> buffer_;
    StreamReader reader_;
    int32_t available_ = 0;
    int32_t readIndex_ = 0;
    uint64_t offset_;
    uint64_t start_;
    bool endReached_ = false;
    // True while the bytes in front of the read index are the stream bytes
    // right before the offset, so that stepping back over them is sound.
    bool consumedBytesKept_ = false;
};
