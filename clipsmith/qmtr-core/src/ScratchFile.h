// Intermediate files of the repairers that run ffmpeg: made new and private
// under a unique name in the library's work folder, never beside the user's
// files, and removed when the repair step that made them ends, also on failure.
// Each name begins with the id of the process that made it, so that what a
// killed process left behind can be told from what a live one still uses.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/file_io.h"

class RandomAccessReader;

class ScratchFile {
public:
    // A path in the work folder's "Scratch" folder (created private when
    // missing): this process's id, "-", a fresh UUID and suffix
    // ("_video.m2v"). No file is made yet; ffmpeg may write it, or Create does.
    explicit ScratchFile(const std::string& suffix);
    ~ScratchFile();
    ScratchFile(const ScratchFile&) = delete;
    ScratchFile& operator=(const ScratchFile&) = delete;

    // Empty when no work folder could be had.
    const std::string& Path() const { return path_; }

    // Creates the file for writing; false when it cannot be made.
    bool Create();
    // Appends count bytes of source from offset; false when fewer could be
    // read or writing failed.
    bool AppendFrom(RandomAccessReader& source, int64_t offset, int64_t count);
    bool Write(const void* bytes, size_t count);
    // Closes the file after writing; false when its last bytes were lost.
    bool Finish();

    // Size of the file on disk, 0 when it is missing.
    int64_t Size() const;

private:
    std::string path_;
    std::unique_ptr<platform::WriteOnlyFile> file_;
};

// Removes the entries of the work folder's "Scratch" folder whose process is
// no longer alive (a service killed in the middle of a repair); the number removed.
int RemoveStaleScratch();
