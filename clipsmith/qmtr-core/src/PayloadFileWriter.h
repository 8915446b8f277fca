// A new file written through a buffer from header bytes and payload bytes
// copied out of the damaged file; shared by the WMV repairer's writers.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/file_io.h"

class PayloadFileWriter {
public:
    static constexpr size_t kBufferSize = 1 << 20;

    PayloadFileWriter() = default;
    PayloadFileWriter(const PayloadFileWriter&) = delete;
    PayloadFileWriter& operator=(const PayloadFileWriter&) = delete;
    // Removes the output unless Finish succeeded.
    ~PayloadFileWriter();

    // Opens the damaged file for reading and creates a new private output; an
    // existing file is never replaced. False when either fails.
    bool Open(const std::string& inputPath, const std::string& outputPath);

    // Size of the damaged file when it was opened.
    uint64_t InputSize() const;
    // How many of length bytes at offset the damaged file has.
    uint64_t Existing(uint64_t offset, uint64_t length) const;

    bool Write(const void* bytes, size_t count);
    void WriteLe16(uint32_t value);
    void WriteLe32(uint32_t value);
    void WriteTag(const char (&tag)[5]);
    // Copies length bytes at offset of the damaged file. False when they
    // cannot all be read or written.
    bool AppendPayload(uint64_t offset, uint64_t length);

    // Writes what is buffered and closes; false when any write failed.
    bool Finish();
    bool Failed() const { return failed_; }

private:
    bool Flush();

    std::unique_ptr<platform::ReadOnlyFile> input_;
    std::unique_ptr<platform::WriteOnlyFile> output_;
    std::string outputPath_;
    std::vector<uint8_t> buffer_;
    bool failed_ = false;
    bool finished_ = false;
};
