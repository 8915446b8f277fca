// Files read at offsets and files written with the system's own copy, for
// the repairers that move long stretches of a damaged file into an output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <system_error>

namespace platform {

// Which file a name or an open handle stands for: two names (hard links
// included) are one file when device and inode agree.
struct FileIdentity {
    uint64_t device = 0;
    uint64_t inode = 0;
    bool operator==(const FileIdentity&) const = default;
};

// Identity of the file that path names, links followed; nothing when it cannot be looked at.
std::optional<FileIdentity> IdentityOf(const std::filesystem::path& path);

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
    FileIdentity Identity() const { return identity_; }

    // Up to count bytes at offset: fewer at the end of the file, 0 on a failure.
    size_t ReadAt(int64_t offset, void* out, size_t count);

private:
    friend class WriteOnlyFile;
    friend class ReadOnlyMapping;
    friend class FifoWriter;
    ReadOnlyFile(int descriptor, int64_t size, FileIdentity identity)
        : descriptor_(descriptor), size_(size), identity_(identity)
    {
    }

    int descriptor_;
    int64_t size_;
    FileIdentity identity_;
};

// Permissions that a newly created output gets.
enum class NewFileAccess {
    ReadOnly,   // no write permission (the read-only attribute of a repaired copy)
    ReadWrite,  // an ordinary file (0644 before the umask)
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

    // Opens path for writing without changing it: a missing file is created
    // with access, an existing regular file is opened as it is (see Identity,
    // OwnerMayWrite and Truncate, so that a caller decides on the file it
    // actually holds). Pipes, devices and folders are refused.
    static std::unique_ptr<WriteOnlyFile> OpenOrCreate(const std::filesystem::path& path, NewFileAccess access,
                                                       bool& created, std::error_code& error);
    FileIdentity Identity() const { return identity_; }
    // Whether the file's owner had write permission when it was opened.
    bool OwnerMayWrite() const { return ownerMayWrite_; }
    // Empties the file and writes from its start again.
    bool Truncate();
    // Writes at offset without moving the position of Write.
    bool WriteAt(int64_t offset, const void* bytes, size_t count);

    // Creates a new file readable and writable by the user alone (0600); an
    // existing file of that name is never replaced (the call fails).
    static std::unique_ptr<WriteOnlyFile> CreateNewPrivate(const std::filesystem::path& path, std::error_code& error);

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
    FileIdentity identity_;
    bool ownerMayWrite_ = true;
};

// The whole of a file mapped read-only, for scans that look at every byte
// without copying it. Reading a mapped byte raises a bus error when the file
// shrank or its medium failed: read it only inside RunGuardedAgainstBusErrors.
class ReadOnlyMapping {
public:
    // Null (with the reason) for an empty file or when the system refuses.
    static std::unique_ptr<ReadOnlyMapping> Map(const ReadOnlyFile& file, std::error_code& error);
    ~ReadOnlyMapping();
    ReadOnlyMapping(const ReadOnlyMapping&) = delete;
    ReadOnlyMapping& operator=(const ReadOnlyMapping&) = delete;

    const uint8_t* Data() const { return data_; }
    int64_t Size() const { return size_; }
    // Lets the system drop the pages of [offset, offset + length) from this
    // process (they stay in the page cache): a scan behind it keeps memory low.
    void Release(int64_t offset, int64_t length);

private:
    ReadOnlyMapping(const uint8_t* data, int64_t size) : data_(data), size_(size) {}

    const uint8_t* data_;
    int64_t size_;
};

// Runs scan(context) and answers true; when a bus error is raised on this
// thread while it runs (a mapped byte that cannot be read), the scan is left
// at once and the answer is false (as it is, without running the scan, when
// too many threads are inside guarded scans at once). The scan is left by a jump, so it must
// hold nothing that needs destroying or unlocking (plain loops over bytes).
bool RunGuardedAgainstBusErrors(void (*scan)(void*), void* context);

// Copies source into a new private file at target (see CreateNewPrivate). A
// partial target is removed on failure.
bool CopyToNewPrivateFile(const std::filesystem::path& source, const std::filesystem::path& target,
                          std::error_code& error);

}  // namespace platform
