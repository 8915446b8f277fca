// Reading at offsets and in-kernel copies on POSIX systems.
#include "platform/file_io.h"
#include "write_all.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace platform {

namespace {

// Reads errno at once, so it must be called straight after the failing call, before anything else
// can change errno.
std::error_code LastError()
{
    return {errno, std::generic_category()};
}

// Bytes per system call of a copy, so a long stretch is moved in bounded steps.
constexpr size_t kCopyStep = 8u << 20;

// Device and inode together identify the file itself, so two names of one file give equal
// identities.
FileIdentity IdentityFrom(const struct stat& status)
{
    return {static_cast<uint64_t>(status.st_dev), static_cast<uint64_t>(status.st_ino)};
}

}  // namespace

// stat follows symbolic links, so a link yields its target's identity; any stat failure, a missing
// file included, gives nullopt.
std::optional<FileIdentity> IdentityOf(const std::filesystem::path& path)
{
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0)
        return std::nullopt;
    return IdentityFrom(status);
}

// Only regular files are accepted. The size handed to the object is the one fstat reported at
// open, so bytes added to the file later are not counted in it.
std::unique_ptr<ReadOnlyFile> ReadOnlyFile::Open(const std::filesystem::path& path, std::error_code& error)
{
    error.clear();
    // Non-blocking, so that opening a named pipe returns at once and is refused below.
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (descriptor < 0) {
        error = LastError();
        return nullptr;
    }
    struct stat status {};
    if (::fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode)) {
        // When fstat itself fails, status stays zero-filled, so S_ISDIR is false and the result is
        // invalid_argument rather than fstat's errno.
        error = S_ISDIR(status.st_mode) ? std::make_error_code(std::errc::is_a_directory)
                                        : std::make_error_code(std::errc::invalid_argument);
        ::close(descriptor);
        return nullptr;
    }
    ::fcntl(descriptor, F_SETFL, ::fcntl(descriptor, F_GETFL) & ~O_NONBLOCK);
    return std::unique_ptr<ReadOnlyFile>(
        new ReadOnlyFile(descriptor, static_cast<int64_t>(status.st_size), IdentityFrom(status)));
}

ReadOnlyFile::~ReadOnlyFile()
{
    ::close(descriptor_);
}

// Loops pread until count bytes have arrived, the file ends, or a call fails; the two stops are
// not told apart. Example: on a 10-byte file, ReadAt(8, out, 5) returns 2.
size_t ReadOnlyFile::ReadAt(int64_t offset, void* out, size_t count)
{
    size_t done = 0;
    auto* bytes = static_cast<char*>(out);
    while (done < count) {
        const ssize_t got = ::pread(descriptor_, bytes + done, count - done, static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        done += static_cast<size_t>(got);
    }
    return done;
}

// A new file gets mode 0444, yet the creating descriptor may still write, since permissions only
// govern later opens; created reports whether this call made the file.
std::unique_ptr<WriteOnlyFile> WriteOnlyFile::CreateReadOnly(const std::filesystem::path& path, bool& created,
                                                             std::error_code& error)
{
    error.clear();
    created = false;
    int descriptor = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0444);
    if (descriptor >= 0) {
        created = true;
    } else if (errno == EEXIST) {
        // An existing file is emptied on open; its own permissions decide whether this open
        // succeeds.
        descriptor = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    }
    if (descriptor < 0) {
        error = LastError();
        return nullptr;
    }
    return std::unique_ptr<WriteOnlyFile>(new WriteOnlyFile(descriptor));
}

// Unlike CreateReadOnly, an existing file keeps its contents; the mode applies only to a file this
// call creates.
std::unique_ptr<WriteOnlyFile> WriteOnlyFile::OpenOrCreate(const std::filesystem::path& path, NewFileAccess access,
                                                           bool& created, std::error_code& error)
{
    error.clear();
    created = false;
    const mode_t mode = access == NewFileAccess::ReadOnly ? 0444 : 0644;
    int descriptor = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, mode);
    if (descriptor >= 0) {
        created = true;
    } else if (errno == EEXIST) {
        // Non-blocking, so that a named pipe without a reader fails at once.
        descriptor = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    }
    if (descriptor < 0) {
        error = LastError();
        return nullptr;
    }
    struct stat status {};
    if (::fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode)) {
        error = std::make_error_code(std::errc::invalid_argument);
        ::close(descriptor);
        return nullptr;
    }
    ::fcntl(descriptor, F_SETFL, ::fcntl(descriptor, F_GETFL) & ~O_NONBLOCK);
    std::unique_ptr<WriteOnlyFile> file(new WriteOnlyFile(descriptor));
    file->identity_ = IdentityFrom(status);
    // A file this call made counts as writable by its owner even with mode 0444.
    file->ownerMayWrite_ = created || (status.st_mode & S_IWUSR) != 0;
    return file;
}

// Empties the file and rewinds, so the next Write starts at offset 0; false once Close has run.
bool WriteOnlyFile::Truncate()
{
    return descriptor_ >= 0 && ::ftruncate(descriptor_, 0) == 0 && ::lseek(descriptor_, 0, SEEK_SET) == 0;
}

// pwrite leaves the file offset alone, so this does not disturb Write; a write of zero bytes is
// taken as failure, else the loop would never end.
bool WriteOnlyFile::WriteAt(int64_t offset, const void* bytes, size_t count)
{
    const auto* data = static_cast<const char*>(bytes);
    while (count > 0) {
        const ssize_t wrote = ::pwrite(descriptor_, data, count, static_cast<off_t>(offset));
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote <= 0)
            return false;
        data += wrote;
        offset += wrote;
        count -= static_cast<size_t>(wrote);
    }
    return true;
}

WriteOnlyFile::~WriteOnlyFile()
{
    if (descriptor_ >= 0)
        ::close(descriptor_);
}

bool WriteOnlyFile::Write(const void* bytes, size_t count)
{
    return detail::WriteAll(descriptor_, bytes, count);
}

// Appends at the file's current offset, since no output offset is given. Returns the bytes
// appended, fewer than count when the source ends early, or -1 when a write fails.
int64_t WriteOnlyFile::AppendFrom(ReadOnlyFile& source, int64_t offset, int64_t count)
{
    int64_t done = 0;
    while (kernelCopy_ && done < count) {
        loff_t from = offset + done;
        // Steps are at most kCopyStep: a 20 MiB count goes as 8, 8 and 4 MiB.
        const auto step = static_cast<size_t>(std::min<int64_t>(count - done, kCopyStep));
        const ssize_t copied = ::copy_file_range(source.descriptor_, &from, descriptor_, nullptr, step, 0);
        if (copied < 0 && errno == EINTR)
            continue;
        if (copied <= 0) {
            // Not supported here, or a failure that the plain copy below
            // tells apart: a read error ends the stretch, a write error fails.
            kernelCopy_ = copied < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS ||
                                         errno == EOPNOTSUPP || errno == EBADF)
                              ? false
                              : kernelCopy_;
            break;
        }
        done += copied;
    }
    if (done == count)
        return done;
    // The plain copy resumes exactly where the in-kernel copy stopped.
    const int64_t rest = AppendByReading(source, offset + done, count - done);
    return rest < 0 ? -1 : done + rest;
}

int64_t WriteOnlyFile::AppendByReading(ReadOnlyFile& source, int64_t offset, int64_t count)
{
    // The buffer is at most 1 MiB, and no larger than count.
    std::vector<char> chunk(static_cast<size_t>(std::min<int64_t>(count, 1 << 20)));
    int64_t done = 0;
    while (done < count) {
        const auto wanted = static_cast<size_t>(std::min<int64_t>(count - done, static_cast<int64_t>(chunk.size())));
        const size_t got = source.ReadAt(offset + done, chunk.data(), wanted);
        // A short but non-zero read keeps going; only a read of nothing ends the stretch.
        if (got == 0)
            break;
        if (!Write(chunk.data(), got))
            return -1;
        done += static_cast<int64_t>(got);
    }
    return done;
}

// Unlike the destructor, reports close's result; the descriptor is set to -1 so the destructor
// does not close it again and a second Close returns false.
bool WriteOnlyFile::Close()
{
    if (descriptor_ < 0)
        return false;
    const int result = ::close(descriptor_);
    descriptor_ = -1;
    return result == 0;
}

// O_EXCL makes this fail when anything, a symbolic link included, already has the name, so the
// file is always new and private to the owner.
std::unique_ptr<WriteOnlyFile> WriteOnlyFile::CreateNewPrivate(const std::filesystem::path& path,
                                                               std::error_code& error)
{
    error.clear();
    const int descriptor = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0600);
    if (descriptor < 0) {
        error = LastError();
        return nullptr;
    }
    return std::unique_ptr<WriteOnlyFile>(new WriteOnlyFile(descriptor));
}

// The target must not exist yet; once it has been made, any failure removes it again.
bool CopyToNewPrivateFile(const std::filesystem::path& source, const std::filesystem::path& target,
                          std::error_code& error)
{
    auto input = ReadOnlyFile::Open(source, error);
    if (!input)
        return false;
    auto output = WriteOnlyFile::CreateNewPrivate(target, error);
    if (!output)
        return false;
    // Only the size seen at open is copied, so bytes appended to the source afterwards are left
    // out.
    const int64_t copied = output->AppendFrom(*input, 0, input->Size());
    const bool closed = output->Close();
    if (copied == input->Size() && closed)
        return true;
    // A failed write or close gives io_error; a source that ran out before its size at open gives
    // no_message_available.
    error = copied < 0 || !closed ? std::make_error_code(std::errc::io_error)
                                  : std::make_error_code(std::errc::no_message_available);
    std::error_code ignored;
    std::filesystem::remove(target, ignored);
    return false;
}

}  // namespace platform
