// The file a muxer writes, as an AVIOContext: box headers and the index are
// written as the muxer hands them over, while sample payloads that lie
// unchanged in the damaged file are copied from there inside the system (as
// cp copies), runs of them at once. The muxer still lays out every byte.
// The writing itself happens in order on a thread of its own, so that the
// system's copy runs while the caller goes on scanning.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "AvHandles.h"
#include "platform/file_io.h"

namespace mp4engine {

class OutputFileIo {
public:
    // Creates path (a new temporary output); source (may be null) is the file
    // that payloads are copied from.
    static std::unique_ptr<OutputFileIo> Create(const std::filesystem::path& path, platform::ReadOnlyFile* source,
                                                std::error_code& error);
    ~OutputFileIo();
    OutputFileIo(const OutputFileIo&) = delete;
    OutputFileIo& operator=(const OutputFileIo&) = delete;

    // The context to put into AVFormatContext::pb (with AVFMT_FLAG_CUSTOM_IO).
    AVIOContext* Context() const { return context_; }

    // The first bytes of a payload that tell it from a later buffer at the same address.
    static constexpr size_t kPayloadHeadBytes = 16;

    // A payload the muxer will write from data (now or, interleaving, later)
    // holds the size bytes at sourceOffset of the source (a negative offset:
    // it does not). Writes of other bytes are written as they are.
    void ExpectPayload(const uint8_t* data, int size, int64_t sourceOffset);
    // Whether the payload at data is still expected: the muxer has not written it as it is.
    bool Expects(const uint8_t* data) const { return expected_.count(data) != 0; }

    // Writes what is pending and closes the file; false when anything failed.
    bool Finish();

private:
    OutputFileIo(std::unique_ptr<platform::WriteOnlyFile> file, platform::ReadOnlyFile* source);
    static int Write(void* opaque, uint8_t* buffer, int size);
    static int64_t Seek(void* opaque, int64_t offset, int whence);
    bool WriteBytes(const uint8_t* bytes, size_t count);
    bool CopyPending();

    // One write for the writing thread: bytes at an offset inside the file,
    // bytes appended (at < 0), or count bytes of the source appended.
    struct FileWrite {
        int64_t at = -1;
        std::vector<uint8_t> bytes;
        int64_t sourceOffset = -1;
        int64_t count = 0;
    };
    void Queue(FileWrite write);
    void WriteInOrder();
    void StopWriting();

    std::unique_ptr<platform::WriteOnlyFile> file_;
    platform::ReadOnlyFile* source_;
    AVIOContext* context_ = nullptr;
    int64_t position_ = 0;  // where the muxer writes next
    int64_t size_ = 0;      // bytes in the file, pending copies included
    std::atomic<bool> failed_ = false;
    std::mutex queueLock_;
    std::condition_variable queueChanged_;
    std::deque<FileWrite> queue_;
    int64_t queuedBytes_ = 0;  // bytes held by queued writes, bounded
    bool stopping_ = false;
    std::thread writer_;
    // A payload the muxer is expected to write, found by its data pointer. Its
    // first bytes tell it from a later buffer at an address freed meanwhile.
    struct ExpectedPayload {
        int size = 0;
        int64_t sourceOffset = 0;
        std::array<uint8_t, kPayloadHeadBytes> head{};
    };
    std::unordered_map<const uint8_t*, ExpectedPayload> expected_;
    // A run of payloads that follow each other in the source, not yet copied.
    int64_t pendingOffset_ = 0;
    int64_t pendingBytes_ = 0;
};

}  // namespace mp4engine
