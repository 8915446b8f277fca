// Writing a repaired file.
#include "RepairOutputFile.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "ByteHelpers.h"
#include "ClipsmithHelpers.h"
#include "RandomAccessReader.h"

// Discarding here removes any output that Finish has not kept or MoveTo has not handed on.
RepairOutputFile::~RepairOutputFile()
{
    Discard();
}

bool RepairOutputFile::Create(const std::string& utf8Path, const std::vector<platform::FileIdentity>& inputs,
                              OutputAccess access, std::string& refusal)
{
    refusal.clear();
    // Also refused while this object already owns an output, so that one object never holds two
    // files.
    if (utf8Path.empty() || owned_) {
        refusal = "no output path";
        return false;
    }
    bool created = false;
    std::error_code error;
    const auto fileAccess =
        access == OutputAccess::ReadOnly ? platform::NewFileAccess::ReadOnly : platform::NewFileAccess::ReadWrite;
    // created comes back true only for a new file. Only an existing file goes through the checks
    // below, and access sets only a new file's permissions.
    auto file = platform::WriteOnlyFile::OpenOrCreate(std::filesystem::path(utf8Path), fileAccess, created, error);
    if (!file) {
        refusal = error.message();
        return false;
    }
    // Decided on the file actually opened, so a name swapped in between
    // cannot lead the write onto an input.
    if (!created) {
        // The identity is compared with every input, so a hard link or another name for an input
        // is caught as well.
        if (std::find(inputs.begin(), inputs.end(), file->Identity()) != inputs.end())
            refusal = "the output would overwrite an input of the repair";
        else if (!file->OwnerMayWrite())
            refusal = "the output exists and is read-only";
        else if (!file->Truncate())
            refusal = "the existing output cannot be emptied";
        // The checks run in order, so the first one that fails gives the refusal, and the file is
        // truncated only after it passed both others.
        if (!refusal.empty())
            return false;  // left exactly as it was
    }
    // The position starts at 0 because the file is either new or was just truncated.
    file_ = std::move(file);
    path_ = utf8Path;
    position_ = 0;
    owned_ = true;
    otherWriter_ = false;
    completed_ = false;
    return true;
}

bool RepairOutputFile::Write(const void* bytes, size_t count)
{
    if (!file_ || !file_->Write(bytes, count))
        return false;
    // Position moves only after a successful write, so it counts the bytes the file really holds.
    position_ += static_cast<int64_t>(count);
    return true;
}

bool RepairOutputFile::WriteAt(int64_t offset, const void* bytes, size_t count)
{
    // Only bytes already written may be overwritten, and position_ does not change. With position_
    // at 100, WriteAt(96, 4 bytes) is accepted and WriteAt(98, 4 bytes) is refused.
    return file_ && offset >= 0 && offset + static_cast<int64_t>(count) <= position_ &&
           file_->WriteAt(offset, bytes, count);
}

bool RepairOutputFile::CopyFrom(RandomAccessReader& source, int64_t start, int64_t end,
                                const std::function<bool()>& stopRequested)
{
    // When end is not above start, the loop does not run and the call succeeds with nothing
    // copied.
    if (!file_ || !source.IsOpen() || start < 0)
        return false;
    for (int64_t at = start; at < end;) {
        // Steps end on whole chunks of the output: the kernel then fills its
        // pages in large aligned pieces, which copies measurably faster.
        const int64_t wanted = std::min(end - at, bytes::kCopyChunkBytes - position_ % bytes::kCopyChunkBytes);
        const int64_t copied = source.AppendTo(*file_, at, wanted);
        // A partial copy still advances position_, which keeps it equal to what reached the file.
        // AppendTo's -1 adds nothing.
        if (copied > 0)
            position_ += copied;
        if (copied != wanted)
            return false;  // a failed write, or the source ended early
        at += copied;
        // The stop is asked only after a whole step, so a stop takes effect between steps.
        if (stopRequested && stopRequested())
            return false;
    }
    return true;
}

void RepairOutputFile::CloseForOtherWriter()
{
    if (file_)
        file_->Close();
    file_.reset();
    // otherWriter_ is set only for an owned file. That sends Complete to judge the file on disk by
    // its path.
    otherWriter_ = owned_;
}

bool RepairOutputFile::Complete()
{
    if (!owned_)
        return false;
    // A second Complete succeeds without closing anything again.
    if (completed_)
        return true;
    bool complete = true;
    if (file_) {
        complete = file_->Close();
        file_.reset();
    } else if (otherWriter_) {
        std::error_code error;
        // Another writer's result counts only as a non-empty regular file, and any file-system
        // error fails it.
        complete = std::filesystem::is_regular_file(path_, error) && std::filesystem::file_size(path_, error) > 0 &&
                   !error;
    } else {
        // Neither an open handle nor another writer: there is nothing to complete.
        complete = false;
    }
    if (!complete) {
        // A failed completion removes the file and leaves the object owning nothing.
        Discard();
        return false;
    }
    completed_ = true;
    return true;
}

bool RepairOutputFile::MakeReadOnly()
{
    if (!owned_ || !completed_)
        return false;
    std::error_code error;
    // Only the write bits of owner, group and others are removed; the read bits stay as they were.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_write | std::filesystem::perms::group_write |
                                            std::filesystem::perms::others_write,
                                 std::filesystem::perm_options::remove, error);
    return !error;
}

bool RepairOutputFile::MoveTo(const std::string& utf8Path, RepairOutputFile& target)
{
    if (!owned_ || !completed_ || target.owned_ || &target == this || utf8Path.empty())
        return false;
    // A link, not a rename: it never replaces a file, and the file system
    // does not write the data out first as it does before replacing one.
    std::error_code error;
    // create_hard_link fails when utf8Path already exists or lies on another file system, and
    // returns before either object changes.
    std::filesystem::create_hard_link(path_, utf8Path, error);
    if (error)
        return false;
    // Once the old name is removed, the data lives on under utf8Path alone. Target takes it
    // already closed and completed, with this object's position.
    RemoveFileQuietly(path_);
    target.file_.reset();
    target.path_ = utf8Path;
    target.position_ = position_;
    target.owned_ = true;
    target.otherWriter_ = false;
    target.completed_ = true;
    owned_ = false;
    completed_ = false;
    path_.clear();
    return true;
}

bool RepairOutputFile::Finish()
{
    if (!Complete())
        return false;
    // Clearing owned_ makes the destructor and Discard leave the kept file alone.
    owned_ = false;
    completed_ = false;
    return true;
}

void RepairOutputFile::Discard()
{
    // The handle is closed before the file is removed. The flags are cleared, so a second Discard
    // removes nothing.
    file_.reset();
    if (owned_)
        RemoveFileQuietly(path_);
    owned_ = false;
    otherWriter_ = false;
    completed_ = false;
}
