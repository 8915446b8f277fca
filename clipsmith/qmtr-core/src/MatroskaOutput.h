// The repaired Matroska file as the MKV repair writes it: stretches of an
// input copied with as few large copies as adjacency allows, new bytes (a
// rewritten size field) and short stretches gathered into large writes, and
// bytes already written patched in place once the whole file is known.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

class RandomAccessReader;
class RepairOutputFile;

class MatroskaOutput {
public:
    // stopRequested (may sleep while the repair is paused) is asked between
    // the steps of every copy; true ends the writing with a failure.
    MatroskaOutput(RepairOutputFile& file, std::function<bool()> stopRequested);
    MatroskaOutput(const MatroskaOutput&) = delete;
    MatroskaOutput& operator=(const MatroskaOutput&) = delete;

    // Appends bytes [start, end) of source. A stretch that continues the one
    // before it joins it, so an unchanged run of Clusters is one copy.
    bool Copy(RandomAccessReader& source, int64_t start, int64_t end);
    bool Write(const uint8_t* bytes, size_t count);
    // Writes out everything appended so far.
    bool Flush();
    // Overwrites bytes already appended (flushes first).
    bool Patch(int64_t offset, const uint8_t* bytes, size_t count);

    // Asks the stop predicate (which may hold while the repair is paused).
    bool StopRequested() const { return stopRequested_ && stopRequested_(); }
    // Output offset of the next byte appended.
    int64_t Position() const { return position_; }

private:
    bool FlushStretch();
    bool FlushBytes();

    RepairOutputFile& file_;
    std::function<bool()> stopRequested_;
    int64_t position_ = 0;
    std::vector<uint8_t> bytes_;  // gathered, not yet written; they come before the stretch
    RandomAccessReader* source_ = nullptr;
    int64_t start_ = 0;
    int64_t end_ = 0;
};
