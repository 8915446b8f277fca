// FIFOs in the file system: a child program opens one by its path and reads
// what this process writes, as it would read a file.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <system_error>

#include "platform/file_io.h"

namespace platform {

// Makes a new FIFO at path, readable and writable by the user alone; an
// existing entry of that name is never replaced (the call fails).
bool MakeFifo(const std::filesystem::path& path, std::error_code& error);

class FifoWriter {
public:
    // Opens the FIFO at path for writing once a reader has opened it. While
    // none has, giveUp is asked every few milliseconds; null when it answered
    // true or the FIFO cannot be opened.
    static std::unique_ptr<FifoWriter> Open(const std::filesystem::path& path, const std::function<bool()>& giveUp,
                                            std::error_code& error);
    // Closes the writing end: the reader sees the end of its input.
    ~FifoWriter();
    FifoWriter(const FifoWriter&) = delete;
    FifoWriter& operator=(const FifoWriter&) = delete;

    // Writes every byte, waiting while the reader is behind. False when the
    // reader has gone (no signal is raised for it) or the write failed.
    bool Write(const void* bytes, size_t count);
    // Appends up to count bytes of source from offset, moved inside the
    // system where it can. The number appended (0 at the end of the source),
    // or -1 when the reader has gone or the write failed.
    int64_t AppendFrom(ReadOnlyFile& source, int64_t offset, size_t count);

private:
    explicit FifoWriter(int descriptor) : descriptor_(descriptor) {}
    int descriptor_;
    bool spliceRefused_ = false;
};

}  // namespace platform
