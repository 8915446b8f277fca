// Writing a repaired file.
#include "RepairOutputFile.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "ClipsmithHelpers.h"
#include "RandomAccessReader.h"

namespace fs = std::filesystem;

RepairOutputFile::~RepairOutputFile()
{
    if (file_.is_open())
        file_.close();
}

bool RepairOutputFile::Create(const std::string& path)
{
    if (path.empty() || file_.is_open())
        return false;
    std::error_code error;
    const bool existed = fs::exists(fs::path(path), error);
    file_.pubsetbuf(nullptr, 0);
    if (file_.open(path, std::ios::out | std::ios::trunc | std::ios::binary) == nullptr)
        return false;
    path_ = path;
    created_ = !existed;
    // A new output carries no write permission; the open handle still writes.
    if (created_)
        fs::permissions(fs::path(path), fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                        fs::perm_options::remove, error);
    return true;
}

bool RepairOutputFile::Write(const uint8_t* bytes, size_t count)
{
    if (!file_.is_open())
        return false;
    return file_.sputn(reinterpret_cast<const char*>(bytes), static_cast<std::streamsize>(count)) ==
           static_cast<std::streamsize>(count);
}

bool RepairOutputFile::CopyFrom(RandomAccessReader& source, int64_t start, int64_t end,
                                const std::function<bool()>& betweenChunks)
{
    chunk_.resize(kCopyChunk);
    for (int64_t at = start; at < end;) {
        const auto wanted = static_cast<size_t>(std::min<int64_t>(end - at, static_cast<int64_t>(kCopyChunk)));
        const size_t got = source.ReadDirect(at, chunk_.data(), wanted);
        if (got == 0)
            return true;
        if (!Write(chunk_.data(), got))
            return false;
        at += static_cast<int64_t>(got);
        if (betweenChunks && betweenChunks())
            return true;
    }
    return true;
}

bool RepairOutputFile::Finish()
{
    if (!file_.is_open())
        return false;
    return file_.close() != nullptr;
}

void RepairOutputFile::Discard()
{
    if (file_.is_open())
        file_.close();
    if (created_)
        RemoveFileQuietly(path_);
    created_ = false;
}
