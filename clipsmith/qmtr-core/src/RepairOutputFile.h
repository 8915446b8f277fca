// The repaired file that a repairer writes. Create is the library's one
// output guard: it never opens an input of the repair (the same file by device
// and inode, hard links included), an existing file without write permission,
// or anything but a regular file; an existing file that passes is truncated.
// Until Finish succeeds the file is the repair's to remove: Discard, or the
// destructor, removes it, so a failed or stopped run leaves nothing behind;
// Complete lets the caller judge the closed file before Finish keeps it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/file_io.h"

class RandomAccessReader;

// Permissions of a newly created output.
enum class OutputAccess {
    ReadOnly,  // the AVI, FLV, MKV and transport-stream outputs
    Ordinary,  // outputs that another program writes or rewrites
};

class RepairOutputFile {
public:
    RepairOutputFile() = default;
    ~RepairOutputFile();
    RepairOutputFile(const RepairOutputFile&) = delete;
    RepairOutputFile& operator=(const RepairOutputFile&) = delete;

    // Opens utf8Path for the output (see the guard above). False, with the
    // reason in refusal, when the path is refused or cannot be opened.
    bool Create(const std::string& utf8Path, const std::vector<platform::FileIdentity>& inputs, OutputAccess access,
                std::string& refusal);

    const std::string& Path() const { return path_; }
    // Bytes written so far through Write and CopyFrom: the offset of the next byte.
    int64_t Position() const { return position_; }

    bool Write(const void* bytes, size_t count);
    // Overwrites bytes already written (a size field known only at the end).
    bool WriteAt(int64_t offset, const void* bytes, size_t count);

    // Copies source bytes [start, end), inside the kernel where it can, in
    // steps of bytes::kCopyChunkBytes. After each step it calls stopRequested
    // (which may sleep while a repair is paused). True only when the whole
    // range was copied: false when a write failed, the source fell short of
    // end, or stopRequested answered true.
    bool CopyFrom(RandomAccessReader& source, int64_t start, int64_t end, const std::function<bool()>& stopRequested);

    // For an output that another program writes (it gets Path()): closes this
    // handle; the file stays this object's to remove until Finish.
    void CloseForOtherWriter();

    // Closes the file, which stays this object's to remove. False when the
    // last bytes could not be written, or when another writer left it empty;
    // the file is then removed.
    bool Complete();

    // Takes the write permission away from a completed file, so that it can
    // no longer change and a save may link it instead of copying it.
    bool MakeReadOnly();

    // Gives this completed file the new name utf8Path instead of its own and
    // hands it to target, which holds no file: completed, and target's to
    // remove until Finish. A name that exists is never replaced (nor is one
    // on another file system made); false then, with both as they were.
    bool MoveTo(const std::string& utf8Path, RepairOutputFile& target);

    // Completes the file (when Complete was not called) and keeps it.
    bool Finish();

    // Closes and removes the file unless Finish kept it.
    void Discard();

private:
    std::unique_ptr<platform::WriteOnlyFile> file_;
    std::string path_;
    int64_t position_ = 0;
    bool owned_ = false;  // the file is ours to remove
    bool otherWriter_ = false;
    bool completed_ = false;
};
