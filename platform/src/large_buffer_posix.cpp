// Anonymous memory aligned to the large page size and marked for large pages
// (transparent huge pages), which Linux gives on request only by default.
#include <sys/mman.h>

#include <cstdint>

#include "platform/large_buffer.h"

namespace platform {

namespace {
constexpr size_t kLargePage = size_t{2} << 20;
}  // namespace

std::unique_ptr<LargeBuffer> LargeBuffer::Allocate(size_t size)
{
    if (size == 0 || size > SIZE_MAX - 2 * kLargePage)
        return nullptr;
    const size_t rounded = (size + kLargePage - 1) / kLargePage * kLargePage;
    const size_t mappingSize = rounded + kLargePage;  // room to align the start
    void* mapping = mmap(nullptr, mappingSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapping == MAP_FAILED)
        return nullptr;
    const uintptr_t start = (reinterpret_cast<uintptr_t>(mapping) + kLargePage - 1) / kLargePage * kLargePage;
    auto* data = reinterpret_cast<uint8_t*>(start);
    madvise(data, rounded, MADV_HUGEPAGE);  // a hint: small pages serve as well, only slower
    return std::unique_ptr<LargeBuffer>(new LargeBuffer(mapping, mappingSize, data, size));
}

LargeBuffer::~LargeBuffer()
{
    munmap(mapping_, mappingSize_);
}

}  // namespace platform
