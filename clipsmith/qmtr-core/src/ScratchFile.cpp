// Private, uniquely named intermediate files below the work folder.
#include "ScratchFile.h"

#include <filesystem>
#include <system_error>

#include "ClipsmithHelpers.h"
#include "WorkFolders.h"

namespace fs = std::filesystem;

std::string NewScratchPath(const std::string& suffix)
{
    const fs::path folder = ProcessScratchFolder();
    const std::string uuid = MakeUuidString();
    // Either a missing scratch folder or a failed UUID gives an empty path, which Create refuses
    // and the destructor skips.
    if (folder.empty() || uuid.empty())
        return {};
    return (folder / (uuid + suffix)).string();
}

ScratchFile::ScratchFile(const std::string& suffix) : path_(NewScratchPath(suffix)) {}

ScratchFile::~ScratchFile()
{
    // The open handle is dropped first; then the file at the path is removed, whether Create made
    // it or ffmpeg wrote it.
    file_.reset();
    if (!path_.empty())
        RemoveFileQuietly(path_);
}

bool ScratchFile::Create()
{
    if (path_.empty())
        return false;
    std::error_code error;
    file_ = platform::WriteOnlyFile::CreateNewPrivate(path_, error);
    // Create clears failed_ and any gathered bytes, so a new Create starts clean even after a
    // failed write.
    failed_ = file_ == nullptr;
    gathered_.clear();
    return file_ != nullptr;
}

bool ScratchFile::Write(const void* bytes, size_t count)
{
    if (!file_ || failed_)
        return false;
    // With kWriteSize at 1 MiB, 900 KiB gathered plus a 200 KiB piece is too much, so the 900 KiB
    // are written first and the 200 KiB start a new gathering.
    if (gathered_.size() + count > kWriteSize && !Flush())
        return false;
    // A piece as large as a whole write goes straight through.
    if (count >= kWriteSize) {
        failed_ = !file_->Write(bytes, count);
        written_ += failed_ ? 0 : static_cast<int64_t>(count);
        return !failed_;
    }
    // Reserving the full write size once means gathering never reallocates; Finish gives that
    // memory back, so a later Create reserves it again.
    if (gathered_.capacity() < kWriteSize)
        gathered_.reserve(kWriteSize);
    const auto* first = static_cast<const uint8_t*>(bytes);
    gathered_.insert(gathered_.end(), first, first + count);
    return true;
}

bool ScratchFile::Flush()
{
    if (!gathered_.empty() && !failed_) {
        failed_ = !file_->Write(gathered_.data(), gathered_.size());
        written_ += failed_ ? 0 : static_cast<int64_t>(gathered_.size());
    }
    // Gathered bytes are dropped even when their write failed, so written_ counts only bytes the
    // file accepted.
    gathered_.clear();
    return !failed_;
}

bool ScratchFile::Finish()
{
    if (!file_)
        return false;
    const bool flushed = Flush();
    const bool closed = file_->Close();
    file_.reset();
    // Assigning an empty vector, unlike clear, also releases the reserved megabyte.
    gathered_ = {};
    return flushed && closed;
}

int64_t ScratchFile::Size() const
{
    std::error_code error;
    // A missing file makes file_size report an error, and that error turns into 0.
    const auto size = path_.empty() ? 0 : fs::file_size(path_, error);
    return error ? 0 : static_cast<int64_t>(size);
}
