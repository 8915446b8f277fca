// Memory for a buffer of megabytes that a scan walks through: backed by large
// pages where the system offers them, so that walking it rarely misses the
// processor's cache of address translations.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace platform {

class LargeBuffer {
public:
    // Null when the system has no memory to give.
    static std::unique_ptr<LargeBuffer> Allocate(size_t size);
    ~LargeBuffer();
    LargeBuffer(const LargeBuffer&) = delete;
    LargeBuffer& operator=(const LargeBuffer&) = delete;

    // Fresh memory: it reads as zero until written.
    uint8_t* Data() const { return data_; }
    size_t Size() const { return size_; }

private:
    LargeBuffer(void* mapping, size_t mappingSize, uint8_t* data, size_t size)
        : mapping_(mapping), mappingSize_(mappingSize), data_(data), size_(size)
    {
    }

    void* mapping_;
    size_t mappingSize_;
    uint8_t* data_;
    size_t size_;
};

}  // namespace platform
