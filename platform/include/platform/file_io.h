// Files read at offsets and files written with the system's own copy, for
// the repairers that move long stretches of a damaged file into an output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <system_error>

namespace platform {

class ReadOnlyFile {
public:
    // Opens a regular file for reading. Pipes, devices and folders are
    // refused: they could block the caller or never end.
    static std::unique_ptr<ReadOnlyFile> Open(const std::filesystem::path& path, std::error_code& error);
    ~ReadOnlyFile();
    ReadOnlyFile(const ReadOnlyFile&) = delete;
    ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;

    // Size when the file was opened.
    int64_t Size() const { return size_; }

    // Up to count bytes at offset: fewer at the end of the file, 0 on a failure.
    size_t ReadAt(int64_t offset, void* out, size_t count);

private:
    friend class WriteOnlyFile;
    ReadOnlyFile(int descriptor, int64_t size) : descriptor_(descriptor), size_(size) {}

    int descriptor_;
    int64_t size_;
};

class WriteOnlyFile {
public:
    // Creates path, or truncates it when it is there. A file created here has
    // no write permission (the read-only attribute of a repaired file); this
    // handle writes all the same. created tells whether the file is new.
    static std::unique_ptr<WriteOnlyFile> CreateReadOnly(const std::filesystem::path& path, bool& created,
                                                         std::error_code& error);
    ~WriteOnlyFile();
    WriteOnlyFile(const WriteOnlyFile&) = delete;
    WriteOnlyFile& operator=(const WriteOnlyFile&) = delete;

    bool Write(const void* bytes, size_t count);

    // Appends count bytes of source from offset, copied inside the system
    // where it can. The number appended (short when the source cannot be read
    // further), or -1 when writing failed.
    int64_t AppendFrom(ReadOnlyFile& source, int64_t offset, int64_t count);

    // False when the file could not be completed.
    bool Close();

private:
    explicit WriteOnlyFile(int descriptor) : descriptor_(descriptor) {}
    int64_t AppendByReading(ReadOnlyFile& source, int64_t offset, int64_t count);

    int descriptor_;
    bool kernelCopy_ = true;
};

}  // namespace platform
