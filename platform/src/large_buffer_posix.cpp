// Anonymous memory aligned to the large page size and marked for large pages
// (transparent huge pages), which Linux gives on request only by default.
#include <sys/mman.h>

#include <cstdint>

#include "platform/large_buffer.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace platform {

namespace {

constexpr size_t kLargePage = size_t{2} << 20;

// The address sanitizer sees no bounds in mapped memory: the slack around the
// buffer is marked unreadable for it, so that reads past either end are caught.
void GuardSlack(void* mapping, size_t mappingSize, uint8_t* data, size_t size, bool guard)
{
#if defined(__SANITIZE_ADDRESS__)
    auto* start = static_cast<uint8_t*>(mapping);
    const size_t head = static_cast<size_t>(data - start);
    const size_t tail = mappingSize - head - size;
    if (guard) {
        ASAN_POISON_MEMORY_REGION(start, head);
        ASAN_POISON_MEMORY_REGION(data + size, tail);
    } else {
        ASAN_UNPOISON_MEMORY_REGION(start, mappingSize);
    }
#else
    (void)mapping, (void)mappingSize, (void)data, (void)size, (void)guard;
#endif
}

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
    GuardSlack(mapping, mappingSize, data, size, true);
    return std::unique_ptr<LargeBuffer>(new LargeBuffer(mapping, mappingSize, data, size));
}

LargeBuffer::~LargeBuffer()
{
    GuardSlack(mapping_, mappingSize_, data_, size_, false);
    munmap(mapping_, mappingSize_);
}

}  // namespace platform
