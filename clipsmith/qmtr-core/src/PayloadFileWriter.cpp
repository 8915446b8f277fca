// Buffered output of headers and payload bytes.
#include "PayloadFileWriter.h"

#include <algorithm>
#include <filesystem>

PayloadFileWriter::~PayloadFileWriter()
{
    // The output is closed before its path is removed, so an unfinished file does not stay behind.
    if (output_ && !finished_) {
        output_->Close();
        std::error_code ignored;
        std::filesystem::remove(outputPath_, ignored);
    }
}

bool PayloadFileWriter::Open(const std::string& inputPath, const std::string& outputPath)
{
    std::error_code error;
    input_ = platform::ReadOnlyFile::Open(inputPath, error);
    if (!input_)
        return false;
    // The input is opened first, so a missing input creates no output file.
    output_ = platform::WriteOnlyFile::CreateNewPrivate(outputPath, error);
    if (!output_)
        return false;
    outputPath_ = outputPath;
    buffer_.reserve(kBufferSize);
    return true;
}

uint64_t PayloadFileWriter::InputSize() const
{
    return input_ ? static_cast<uint64_t>(input_->Size()) : 0;
}

uint64_t PayloadFileWriter::Existing(uint64_t offset, uint64_t length) const
{
    const uint64_t size = InputSize();
    // For example, with an input of 100 bytes, offset 90 and length 20 give 10, and offset 100
    // gives 0.
    return offset >= size ? 0 : std::min(length, size - offset);
}

bool PayloadFileWriter::Write(const void* bytes, size_t count)
{
    if (failed_ || !output_)
        return false;
    const auto* data = static_cast<const uint8_t*>(bytes);
    // Buffered bytes go out before the new ones, so output order matches call order.
    if (buffer_.size() + count > kBufferSize && !Flush())
        return false;
    // A write at least as large as the buffer goes straight to the file and is not copied into the
    // buffer.
    if (count >= kBufferSize) {
        failed_ = !output_->Write(data, count);
        return !failed_;
    }
    buffer_.insert(buffer_.end(), data, data + count);
    return true;
}

void PayloadFileWriter::WriteLe16(uint32_t value)
{
    const uint8_t bytes[2] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8)};
    // The result is dropped here. A failed write still makes Finish return false.
    Write(bytes, sizeof bytes);
}

void PayloadFileWriter::WriteLe32(uint32_t value)
{
    const uint8_t bytes[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                              static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
    Write(bytes, sizeof bytes);
}

void PayloadFileWriter::WriteTag(const char (&tag)[5])
{
    // Only the four characters are written, never the terminating NUL.
    Write(tag, 4);
}

bool PayloadFileWriter::AppendPayload(uint64_t offset, uint64_t length)
{
    if (failed_ || !output_ || !input_)
        return false;
    while (length > 0) {
        if (buffer_.size() == kBufferSize && !Flush())
            return false;
        // Each step reads straight into the free end of the buffer. For example, with 100 bytes
        // free and length 300, the first step is 100, then the buffer is flushed and the next step
        // is 200.
        const size_t step = static_cast<size_t>(std::min<uint64_t>(length, kBufferSize - buffer_.size()));
        const size_t at = buffer_.size();
        buffer_.resize(at + step);
        const size_t got = input_->ReadAt(static_cast<int64_t>(offset), buffer_.data() + at, step);
        if (got != step) {
            // Bytes that cannot be read are never written in their place.
            buffer_.resize(at);
            failed_ = true;
            return false;
        }
        offset += step;
        length -= step;
    }
    return true;
}

bool PayloadFileWriter::Flush()
{
    // Once a write has failed, nothing more is written. The buffer is emptied either way, so later
    // calls do not resend it.
    if (!buffer_.empty() && !failed_)
        failed_ = !output_->Write(buffer_.data(), buffer_.size());
    buffer_.clear();
    return !failed_;
}

bool PayloadFileWriter::Finish()
{
    if (!output_)
        return false;
    const bool flushed = Flush();
    // Close runs even after a failed flush. finished_ stays false unless both succeed, so the
    // destructor still removes the file.
    const bool closed = output_->Close();
    finished_ = flushed && closed;
    return finished_;
}
