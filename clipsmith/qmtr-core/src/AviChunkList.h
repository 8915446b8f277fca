// The chunks that the AVI repairer's walk keeps, in file order. They stay in
// memory up to a budget and then go to an anonymous temporary file, so a
// recording with millions of chunks needs no more memory than a short one.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <type_traits>
#include <vector>

class AviChunkList {
public:
    // One chunk of the damaged file as the output will hold it.
    struct Chunk {
        int64_t position = 0;      // of the chunk header in the damaged file
        uint32_t id = 0;           // fourcc as a little-endian word
        uint32_t size = 0;         // the chunk's size field
        bool padInSource = false;  // an odd chunk's padding byte exists in the damaged file
        bool keyFrame = false;     // a picture that decoding can start at, or a sound chunk
        bool sizeFromIndex = false;  // the header's size field is damaged; size is the old idx1's
    };

    static constexpr size_t kDefaultMemoryBudget = size_t{1} << 12;  // chunks, 64 KiB

    explicit AviChunkList(size_t memoryBudget = kDefaultMemoryBudget);
    AviChunkList(const AviChunkList&) = delete;
    AviChunkList& operator=(const AviChunkList&) = delete;

    void Clear();
    // False when the temporary file cannot take more chunks; the list keeps what it has.
    bool Append(const Chunk& chunk);
    uint64_t Count() const { return spilled_ + memory_.size(); }
    // Calls visit for every chunk in order; visit may walk the list again. False
    // when visit returns false or the temporary file cannot be read back.
    bool ForEach(const std::function<bool(const Chunk&)>& visit);

private:
    // A chunk as the list holds it, 16 bytes: the flags ride in the top bits
    // of the position, which no file offset reaches.
    struct Record {
        uint64_t positionAndFlags = 0;
        uint32_t id = 0;
        uint32_t size = 0;
    };
    // Records only ever travel between this process and its own temporary file.
    static_assert(std::is_trivially_copyable_v<Record> && sizeof(Record) == 16);
    struct CloseFile {
        void operator()(std::FILE* file) const { std::fclose(file); }
    };

    bool Spill();
    static Record Pack(const Chunk& chunk);
    static Chunk Unpack(const Record& record);

    size_t memoryBudget_;
    std::vector<Record> memory_;  // its full budget from the first chunk on
    std::unique_ptr<std::FILE, CloseFile> spill_;
    uint64_t spilled_ = 0;
};
