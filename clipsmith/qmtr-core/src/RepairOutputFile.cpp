// Writing a repaired file.
#include "RepairOutputFile.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "ClipsmithHelpers.h"
#include "RandomAccessReader.h"

bool RepairOutputFile::Create(const std::string& path)
{
    if (path.empty() || file_)
        return false;
    std::error_code error;
    file_ = platform::WriteOnlyFile::CreateReadOnly(std::filesystem::path(path), created_, error);
    path_ = path;
    return file_ != nullptr;
}

bool RepairOutputFile::Write(const uint8_t* bytes, size_t count)
{
    return file_ && file_->Write(bytes, count);
}

bool RepairOutputFile::CopyFrom(RandomAccessReader& source, int64_t start, int64_t end,
                                const std::function<bool()>& betweenChunks)
{
    if (!file_ || source.File() == nullptr)
        return false;
    for (int64_t at = start; at < end;) {
        const int64_t wanted = std::min(end - at, kCopyChunk);
        const int64_t copied = file_->AppendFrom(*source.File(), at, wanted);
        if (copied < 0)
            return false;
        if (copied == 0)
            return true;
        at += copied;
        if (betweenChunks && betweenChunks())
            return true;
    }
    return true;
}

bool RepairOutputFile::Finish()
{
    if (!file_)
        return false;
    const bool closed = file_->Close();
    file_.reset();
    return closed;
}

void RepairOutputFile::Discard()
{
    file_.reset();
    if (created_)
        RemoveFileQuietly(path_);
    created_ = false;
}
