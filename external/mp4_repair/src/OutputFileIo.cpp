// Writes land at the muxer's position: appends at the end of the file, and
// the few rewrites of a header (the media data box's size) in place. They
// are queued for the writing thread in the muxer's order.
#include "OutputFileIo.h"

#include <algorithm>
#include <new>

namespace mp4engine {

namespace {
constexpr int kBufferSize = 1 << 16;
// A run of payloads is handed to the writing thread once it is this long, so
// that the copy goes on while the scan does.
constexpr int64_t kCopyRunBytes = 32 << 20;
// Bytes of the muxer's own (box headers, the index) that may wait for the
// writing thread; the muxer waits beyond that.
constexpr int64_t kQueuedBytesLimit = 8 << 20;
}  // namespace

std::unique_ptr<OutputFileIo> OutputFileIo::Create(const std::filesystem::path& path, platform::ReadOnlyFile* source,
                                                   std::error_code& error)
{
    bool created = false;
    auto file = platform::WriteOnlyFile::OpenOrCreate(path, platform::NewFileAccess::ReadWrite, created, error);
    if (!file)
        return nullptr;
    return std::unique_ptr<OutputFileIo>(new OutputFileIo(std::move(file), source));
}

OutputFileIo::OutputFileIo(std::unique_ptr<platform::WriteOnlyFile> file, platform::ReadOnlyFile* source)
    : file_(std::move(file)), source_(source)
{
    auto* buffer = static_cast<uint8_t*>(av_malloc(kBufferSize));
    if (buffer == nullptr)
        throw std::bad_alloc();
    context_ = avio_alloc_context(buffer, kBufferSize, 1, this, nullptr, &OutputFileIo::Write, &OutputFileIo::Seek);
    if (context_ == nullptr) {
        av_free(buffer);
        throw std::bad_alloc();
    }
    // Each avio_write reaches Write with the caller's own buffer, so that a
    // sample's payload can be told from the muxer's other bytes.
    context_->direct = 1;
    writer_ = std::thread(&OutputFileIo::WriteInOrder, this);
}

OutputFileIo::~OutputFileIo()
{
    StopWriting();
    if (context_ != nullptr)
        av_freep(&context_->buffer);
    avio_context_free(&context_);
}

void OutputFileIo::ExpectPayload(const uint8_t* data, int size, int64_t sourceOffset)
{
    if (source_ == nullptr)
        return;
    if (sourceOffset < 0 || size <= 0) {
        expected_.erase(data);  // a buffer at the same address before held another payload
        return;
    }
    ExpectedPayload& payload = expected_[data];
    payload.size = size;
    payload.sourceOffset = sourceOffset;
    std::copy_n(data, std::min<size_t>(payload.head.size(), static_cast<size_t>(size)), payload.head.begin());
}

int OutputFileIo::Write(void* opaque, uint8_t* buffer, int size)
try {
    auto* self = static_cast<OutputFileIo*>(opaque);
    if (self->failed_ || size < 0)
        return AVERROR(EIO);
    const auto expected = self->expected_.find(buffer);
    const bool payload = expected != self->expected_.end() && expected->second.size == size &&
                         self->position_ == self->size_ &&
                         std::equal(buffer, buffer + std::min<size_t>(expected->second.head.size(), static_cast<size_t>(size)),
                                    expected->second.head.begin());
    if (payload) {
        const int64_t sourceOffset = expected->second.sourceOffset;
        self->expected_.erase(expected);
        if (self->pendingBytes_ == 0 || self->pendingOffset_ + self->pendingBytes_ != sourceOffset) {
            if (!self->CopyPending())
                return AVERROR(EIO);
            self->pendingOffset_ = sourceOffset;
        }
        self->pendingBytes_ += size;
        if (self->pendingBytes_ >= kCopyRunBytes && !self->CopyPending())
            return AVERROR(EIO);
    } else if (!self->CopyPending() || !self->WriteBytes(buffer, static_cast<size_t>(size))) {
        self->failed_ = true;
        return AVERROR(EIO);
    }
    self->position_ += size;
    self->size_ = std::max(self->size_, self->position_);
    return size;
} catch (const std::bad_alloc&) {
    return AVERROR(ENOMEM);  // never through the muxer's C frames
}

int64_t OutputFileIo::Seek(void* opaque, int64_t offset, int whence)
{
    auto* self = static_cast<OutputFileIo*>(opaque);
    switch (whence & ~AVSEEK_FORCE) {
    case AVSEEK_SIZE: return self->size_;
    case SEEK_SET: break;
    case SEEK_CUR: offset += self->position_; break;
    case SEEK_END: offset += self->size_; break;
    default: return AVERROR(EINVAL);
    }
    if (offset < 0 || offset > self->size_ || !self->CopyPending())
        return AVERROR(EINVAL);
    self->position_ = offset;
    return offset;
}

// Appends at the end, rewrites in place inside the file.
bool OutputFileIo::WriteBytes(const uint8_t* bytes, size_t count)
{
    const size_t inside = static_cast<size_t>(std::clamp<int64_t>(size_ - position_, 0, static_cast<int64_t>(count)));
    if (inside > 0)
        Queue({position_, std::vector<uint8_t>(bytes, bytes + inside), -1, 0});
    if (inside < count)
        Queue({-1, std::vector<uint8_t>(bytes + inside, bytes + count), -1, 0});
    return !failed_;
}

bool OutputFileIo::CopyPending()
{
    if (pendingBytes_ == 0)
        return !failed_;
    Queue({-1, {}, pendingOffset_, pendingBytes_});
    pendingBytes_ = 0;
    return !failed_;
}

void OutputFileIo::Queue(FileWrite write)
{
    std::unique_lock<std::mutex> hold(queueLock_);
    queueChanged_.wait(hold, [this] { return queuedBytes_ < kQueuedBytesLimit || failed_; });
    queuedBytes_ += static_cast<int64_t>(write.bytes.size());
    queue_.push_back(std::move(write));
    queueChanged_.notify_all();
}

void OutputFileIo::WriteInOrder()
{
    for (;;) {
        FileWrite write;
        {
            std::unique_lock<std::mutex> hold(queueLock_);
            queueChanged_.wait(hold, [this] { return !queue_.empty() || stopping_; });
            if (queue_.empty())
                return;
            write = std::move(queue_.front());
            queue_.pop_front();
        }
        bool written = failed_ ? false
                       : write.sourceOffset >= 0
                           // a source that shrank, or a full disk
                           ? file_->AppendFrom(*source_, write.sourceOffset, write.count) == write.count
                       : write.at >= 0 ? file_->WriteAt(write.at, write.bytes.data(), write.bytes.size())
                                       : file_->Write(write.bytes.data(), write.bytes.size());
        std::lock_guard<std::mutex> hold(queueLock_);
        if (!written)
            failed_ = true;
        queuedBytes_ -= static_cast<int64_t>(write.bytes.size());
        queueChanged_.notify_all();
    }
}

void OutputFileIo::StopWriting()
{
    {
        std::lock_guard<std::mutex> hold(queueLock_);
        stopping_ = true;
    }
    queueChanged_.notify_all();
    if (writer_.joinable())
        writer_.join();
}

bool OutputFileIo::Finish()
{
    avio_flush(context_);
    if (context_->error < 0)
        failed_ = true;
    CopyPending();
    StopWriting();
    const bool closed = file_->Close();
    return closed && !failed_;
}

}  // namespace mp4engine
