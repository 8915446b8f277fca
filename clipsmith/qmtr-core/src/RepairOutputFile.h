// The repaired file that the FLV and transport-stream repairers write: an
// existing file is truncated first, a new one is made read-only (as the
// repaired copies of this library are), and a failed write is never passed
// off as a finished output.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/file_io.h"

class RandomAccessReader;

class RepairOutputFile {
public:
    // Bytes copied between two looks at the pause and stop flags.
    static constexpr int64_t kCopyChunk = 1 << 20;

    RepairOutputFile() = default;
    RepairOutputFile(const RepairOutputFile&) = delete;
    RepairOutputFile& operator=(const RepairOutputFile&) = delete;

    // Creates or truncates path. False when it cannot be opened for writing.
    bool Create(const std::string& path);

    bool Write(const uint8_t* bytes, size_t count);

    // Copies source bytes [start, end) in chunks of kCopyChunk. After each
    // chunk it calls betweenChunks, which may sleep while the repair is paused
    // and answers true to end the copy early. A read that yields nothing also
    // ends the copy. False only when a write failed.
    bool CopyFrom(RandomAccessReader& source, int64_t start, int64_t end, const std::function<bool()>& betweenChunks);

    // Closes the file; false when the last bytes could not be written.
    bool Finish();

    // Closes the file and removes it when this object created it.
    void Discard();

private:
    std::unique_ptr<platform::WriteOnlyFile> file_;
    std::string path_;
    bool created_ = false;
};
