// A read-only AVIOContext over a local file in which a few byte ranges read as
// patched bytes, so that libavformat can read a file through its own index
// when the start of the file is damaged. The file itself is never written.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "AvHandles.h"
#include "Mp4Layout.h"
#include "platform/file_io.h"

namespace mp4engine {

class PatchedFileIo {
public:
    // file must outlive this object.
    PatchedFileIo(platform::ReadOnlyFile& file, std::vector<BytePatch> patches);
    ~PatchedFileIo();
    PatchedFileIo(const PatchedFileIo&) = delete;
    PatchedFileIo& operator=(const PatchedFileIo&) = delete;

    // The context to put into AVFormatContext::pb (with AVFMT_FLAG_CUSTOM_IO).
    AVIOContext* Context() const { return context_; }

private:
    static int Read(void* opaque, uint8_t* buffer, int size);
    static int64_t Seek(void* opaque, int64_t offset, int whence);

    platform::ReadOnlyFile& file_;
    std::vector<BytePatch> patches_;
    int64_t position_ = 0;
    AVIOContext* context_ = nullptr;
};

}  // namespace mp4engine
