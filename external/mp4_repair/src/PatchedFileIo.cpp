// Reads go to the file; patched ranges are laid over what was read.
#include "PatchedFileIo.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace mp4engine {

namespace {
// Large reads: the demuxer walks the media data from start to end.
constexpr int kBufferSize = 1 << 20;
}  // namespace

// The context's opaque pointer is this object, so the static Read and Seek reach file_, patches_
// and position_ through it. Write flag 0 and no write callback make the context read-only.
PatchedFileIo::PatchedFileIo(platform::ReadOnlyFile& file, std::vector<BytePatch> patches)
    : file_(file), patches_(std::move(patches))
{
    auto* buffer = static_cast<uint8_t*>(av_malloc(kBufferSize));
    if (buffer == nullptr)
        throw std::bad_alloc();
    context_ = avio_alloc_context(buffer, kBufferSize, 0, this, &PatchedFileIo::Read, nullptr, &PatchedFileIo::Seek);
    if (context_ == nullptr) {
        // Until avio_alloc_context succeeds the buffer belongs to no context, so it is freed here
        // before the throw.
        av_free(buffer);
        throw std::bad_alloc();
    }
}

PatchedFileIo::~PatchedFileIo()
{
    // The buffer the context holds now is the one freed, which need not be the one allocated in
    // the constructor; then the context itself is freed.
    if (context_ != nullptr)
        av_freep(&context_->buffer);
    avio_context_free(&context_);
}

int PatchedFileIo::Read(void* opaque, uint8_t* buffer, int size)
{
    auto* self = static_cast<PatchedFileIo*>(opaque);
    if (size <= 0)
        return 0;
    // Reads at this object's own position_, which Seek sets and Read advances by the bytes
    // actually got.
    const size_t got = self->file_.ReadAt(self->position_, buffer, static_cast<size_t>(size));
    if (got == 0)
        return AVERROR_EOF;
    const int64_t from = self->position_;
    const int64_t to = from + static_cast<int64_t>(got);
    // Each patch is laid over only the part of [from, to) it overlaps. E.g. a read of 0..100 with
    // a 20-byte patch at 90 copies the patch's first 10 bytes to buffer[90]. Where patches overlap
    // each other, the later one in the list wins.
    for (const BytePatch& patch : self->patches_) {
        const int64_t patchEnd = patch.offset + static_cast<int64_t>(patch.bytes.size());
        const int64_t overlapStart = std::max(from, patch.offset);
        const int64_t overlapEnd = std::min(to, patchEnd);
        if (overlapStart < overlapEnd)
            std::memcpy(buffer + (overlapStart - from), patch.bytes.data() + (overlapStart - patch.offset),
                        static_cast<size_t>(overlapEnd - overlapStart));
    }
    self->position_ = to;
    return static_cast<int>(got);
}

int64_t PatchedFileIo::Seek(void* opaque, int64_t offset, int whence)
{
    auto* self = static_cast<PatchedFileIo*>(opaque);
    const int64_t size = self->file_.Size();
    // AVSEEK_FORCE is masked off, so a forced seek is handled like any other. AVSEEK_SIZE reports
    // the file size without moving.
    switch (whence & ~AVSEEK_FORCE) {
    case AVSEEK_SIZE: return size;
    case SEEK_SET: break;
    case SEEK_CUR: offset += self->position_; break;
    case SEEK_END: offset += size; break;
    default: return AVERROR(EINVAL);
    }
    // Only negative positions are refused; a position beyond the file size is accepted as it is.
    if (offset < 0)
        return AVERROR(EINVAL);
    self->position_ = offset;
    return offset;
}

}  // namespace mp4engine
