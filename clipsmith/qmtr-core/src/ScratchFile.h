// Intermediate files of the repairers that run ffmpeg: made new and private
// under a unique name in this process's scratch folder under the library's
// work folder (WorkFolders.h), never beside the user's files, and removed when
// the repair step that made them ends, also on failure.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/file_io.h"


class ScratchFile {
public:
    // A path in this process's scratch folder (made when missing): a fresh
    // UUID and suffix ("_video.m2v"). No file is made yet; ffmpeg may write
    // it, or Create does.
    explicit ScratchFile(const std::string& suffix);
    ~ScratchFile();
    ScratchFile(const ScratchFile&) = delete;
    ScratchFile& operator=(const ScratchFile&) = delete;

    // Empty when no work folder could be had.
    const std::string& Path() const { return path_; }

    // Creates the file for writing; false when it cannot be made.
    bool Create();
    // Appends bytes; small pieces are gathered into large writes. False once
    // a write has failed.
    bool Write(const void* bytes, size_t count);
    // Writes what is gathered and closes the file; false when any of its
    // bytes were lost.
    bool Finish();

    // Size of the file on disk, 0 when it is missing.
    int64_t Size() const;
    // Bytes handed to the file system so far (the rest is still gathered).
    int64_t BytesWritten() const { return written_; }

    // Bytes gathered before one write.
    static constexpr size_t kWriteSize = size_t{1} << 20;

private:
    bool Flush();

    std::string path_;
    std::unique_ptr<platform::WriteOnlyFile> file_;
    std::vector<uint8_t> gathered_;
    bool failed_ = false;
    int64_t written_ = 0;
};

// A fresh path in this process's scratch folder, named as ScratchFile names
// its files; empty when no work folder could be had.
std::string NewScratchPath(const std::string& suffix);
