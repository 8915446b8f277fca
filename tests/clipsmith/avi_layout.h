// Re-parses an AVI file's structure for tests: the RIFF size, where the movi
// list ends and idx1 begins, and whether every index entry points at its chunk.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "media_fixtures.h"

namespace testsupport {

// Another, shorter recording with the same settings: the "same device" sample.
inline ClipSpec AviSampleSpec()
{
    auto spec = AviMpeg4Pcm();
    spec.seconds = 1.0;
    return spec;
}

struct AviChunk {
    uint64_t position = 0;  // of the chunk header
    std::string id;
    uint32_t size = 0;
};

struct AviEntry {
    std::string id;
    uint32_t flags = 0;
    uint32_t offset = 0;  // from the "movi" fourcc
    uint32_t size = 0;
};

struct AviLayout {
    std::string fault;          // the first structural fault; empty when the file is sound
    uint64_t headerLength = 0;  // offset of "LIST movi"
    uint64_t idx1Position = 0;
    std::vector<AviChunk> chunks;  // of the movi list, in order
    std::vector<AviEntry> entries;
    uint32_t totalFrames = 0;  // avih dwTotalFrames

    static bool IsVideo(const std::string& id)
    {
        return id.size() == 4 && (id.substr(2) == "dc" || id.substr(2) == "db");
    }
    static bool IsAudio(const std::string& id) { return id.size() == 4 && id.substr(2) == "wb"; }
    int CountChunks(bool (*kind)(const std::string&)) const
    {
        int count = 0;
        for (const auto& chunk : chunks)
            count += kind(chunk.id) ? 1 : 0;
        return count;
    }
};

namespace avi_detail {

inline uint32_t Le32(const std::vector<uint8_t>& bytes, uint64_t at)
{
    return static_cast<uint32_t>(bytes[at]) | static_cast<uint32_t>(bytes[at + 1]) << 8 |
           static_cast<uint32_t>(bytes[at + 2]) << 16 | static_cast<uint32_t>(bytes[at + 3]) << 24;
}

inline std::string Word(const std::vector<uint8_t>& bytes, uint64_t at)
{
    return std::string(reinterpret_cast<const char*>(bytes.data() + at), 4);
}

}  // namespace avi_detail

// A sound output is: "RIFF" size = file size - 8, "AVI ", a header, one "LIST movi"
// whose chunks fill it exactly, then "idx1" up to the end of the file, each entry
// naming the chunk at its offset (entry size = chunk size, or rounded up to even).
inline AviLayout ReadAviLayout(const std::filesystem::path& file)
{
    using avi_detail::Le32;
    using avi_detail::Word;
    AviLayout layout;
    const auto bytes = ReadAll(file);
    const uint64_t size = bytes.size();
    auto fail = [&layout](std::string why) {
        if (layout.fault.empty())
            layout.fault = std::move(why);
        return layout;
    };
    if (size < 12 || Word(bytes, 0) != "RIFF" || Word(bytes, 8) != "AVI ")
        return fail("not a RIFF AVI file");
    if (Le32(bytes, 4) != size - 8)
        return fail("RIFF size " + std::to_string(Le32(bytes, 4)) + " for a file of " + std::to_string(size));
    if (size >= 52 && Word(bytes, 24) == "avih")
        layout.totalFrames = Le32(bytes, 48);

    uint64_t moviEnd = 0;
    bool moviSeen = false;
    for (uint64_t at = 12; at + 8 <= size;) {
        const std::string id = Word(bytes, at);
        const uint64_t chunkSize = Le32(bytes, at + 4);
        if (at + 8 + chunkSize > size)
            return fail("top-level " + id + " at " + std::to_string(at) + " runs past the end");
        if (id == "LIST" && at + 12 <= size && Word(bytes, at + 8) == "movi" && !moviSeen) {
            moviSeen = true;
            layout.headerLength = at;
            moviEnd = at + 8 + chunkSize;
        } else if (id == "idx1") {
            layout.idx1Position = at;
            if (at + 8 + chunkSize != size)
                return fail("idx1 does not end the file");
            if (chunkSize % 16 != 0)
                return fail("idx1 size is not a multiple of 16");
            for (uint64_t entry = at + 8; entry < size; entry += 16)
                layout.entries.push_back(
                    {Word(bytes, entry), Le32(bytes, entry + 4), Le32(bytes, entry + 8), Le32(bytes, entry + 12)});
        }
        at += 8 + chunkSize + (chunkSize & 1);
    }
    if (!moviSeen)
        return fail("no movi list");
    if (layout.idx1Position != moviEnd)
        return fail("movi list ends at " + std::to_string(moviEnd) + ", idx1 begins at " +
                    std::to_string(layout.idx1Position));

    for (uint64_t at = layout.headerLength + 12; at < moviEnd;) {
        if (at + 8 > moviEnd)
            return fail("stray bytes at the end of the movi list");
        const uint32_t chunkSize = Le32(bytes, at + 4);
        const uint64_t end = at + 8 + chunkSize + (chunkSize & 1);
        if (end > moviEnd)
            return fail("chunk at " + std::to_string(at) + " runs past the movi list");
        layout.chunks.push_back({at, Word(bytes, at), chunkSize});
        at = end;
    }

    const uint64_t moviFourcc = layout.headerLength + 8;
    size_t indexed = 0;
    for (const auto& chunk : layout.chunks) {
        if (chunk.id == "JUNK")
            continue;
        if (indexed >= layout.entries.size())
            return fail("chunk " + chunk.id + " at " + std::to_string(chunk.position) + " has no entry");
        const auto& entry = layout.entries[indexed++];
        const uint64_t target = moviFourcc + entry.offset;
        if (target != chunk.position || entry.id != chunk.id)
            return fail("entry " + std::to_string(indexed - 1) + " (" + entry.id + ") points at " +
                        std::to_string(target) + ", chunk " + chunk.id + " is at " + std::to_string(chunk.position));
        if (entry.size != chunk.size && entry.size != chunk.size + (chunk.size & 1))
            return fail("entry " + std::to_string(indexed - 1) + " size differs from its chunk");
    }
    if (indexed != layout.entries.size())
        return fail("more entries than chunks");
    return layout;
}

}  // namespace testsupport
