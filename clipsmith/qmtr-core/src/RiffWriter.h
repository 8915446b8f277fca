// Writes RIFF files (AVI, WAVE) into a repair output: chunks and lists whose
// sizes are filled in when they end, fields little-endian one at a time, small
// writes gathered into large ones and long runs of input copied in the kernel.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

class RandomAccessReader;
class RepairOutputFile;

class RiffWriter {
public:
    // What one RIFF size field can hold.
    static constexpr uint64_t kMaxChunkSize = 0xFFFFFFFFu;
    // The most that one RIFF of an AVI holds; longer AVIs go on in "RIFF AVIX"
    // lists (OpenDML). 1 GiB, as OpenDML writers keep them, so that readers
    // that take sizes as signed, or read only the first RIFF, still play it.
    static constexpr uint64_t kAviRiffSizeLimit = uint64_t{1} << 30;

    explicit RiffWriter(RepairOutputFile& out);
    RiffWriter(const RiffWriter&) = delete;
    RiffWriter& operator=(const RiffWriter&) = delete;

    // Opens a list ("RIFF" or "LIST" with its type) or a chunk; its size is
    // written when End closes it.
    RiffWriter& BeginList(uint32_t id, uint32_t type);
    RiffWriter& BeginChunk(uint32_t id);
    // Closes the innermost open list or chunk: a padding byte behind odd data,
    // then its size. Fails the writer when the size does not fit 32 bits.
    RiffWriter& End();

    RiffWriter& Le16(uint32_t value);
    RiffWriter& Le32(uint32_t value);
    RiffWriter& Le64(uint64_t value);
    RiffWriter& Zeros(size_t count);
    RiffWriter& Bytes(const void* data, size_t count);

    // Appends input bytes [start, end): short runs through the reader's window
    // into the gathered writes, long ones inside the kernel. stopRequested is
    // asked after each step. False on a stop, a short input or a failed write.
    bool Copy(RandomAccessReader& source, int64_t start, int64_t end, const std::function<bool()>& stopRequested);

    // Overwrites bytes written earlier (a count or an offset known only later).
    RiffWriter& Patch(int64_t offset, const uint8_t* bytes, size_t count);
    RiffWriter& PatchLe32(int64_t offset, uint32_t value);

    // Goes on behind bytes that reached the output another way since the last
    // Flush (copies on another thread); false when bytes are still gathered.
    bool Resume();

    // Offset in the output of the next byte.
    int64_t Position() const { return flushed_ + static_cast<int64_t>(pending_.size()); }
    // Lists and chunks still open.
    size_t OpenDepth() const { return open_.size(); }
    // Writes what is gathered. False once any step of the writer has failed.
    bool Flush();
    bool Good() const { return good_; }

private:
    // Flushes when count more bytes would not fit in what pending_ holds.
    void MakeRoom(size_t count);

    RepairOutputFile& out_;
    std::vector<uint8_t> pending_;  // bytes gathered behind what the output holds
    int64_t flushed_ = 0;           // output position where pending_ begins
    std::vector<int64_t> open_;     // offsets of the size fields of open chunks
    bool good_ = true;
};
