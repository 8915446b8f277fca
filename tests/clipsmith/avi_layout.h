// Re-parses an AVI file's structure for tests: the RIFF size, where the movi
// list ends and idx1 begins, and whether every index entry points at its chunk;
// for OpenDML files also every RIFF, super index and standard index.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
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

inline uint64_t Le64(const std::vector<uint8_t>& bytes, uint64_t at)
{
    return uint64_t{Le32(bytes, at)} | uint64_t{Le32(bytes, at + 4)} << 32;
}

inline std::string Word(const std::vector<uint8_t>& bytes, uint64_t at)
{
    return std::string(reinterpret_cast<const char*>(bytes.data() + at), 4);
}

// Stream number of a data chunk id ("01wb" -> 1), -1 for others.
inline int StreamOf(const std::string& id)
{
    if (id.size() != 4 || id[0] < '0' || id[0] > '9' || id[1] < '0' || id[1] > '9')
        return -1;
    return (id[0] - '0') * 10 + (id[1] - '0');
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

// An OpenDML file: RIFF "AVI " then RIFF "AVIX" lists, each with one movi
// list of chunks and a standard index ("ix##") per stream, the super index of
// each stream ("indx" in its strl) pointing at them, idx1 for the first RIFF.
struct OpenDmlLayout {
    std::string fault;                      // the first structural fault; empty when the file is sound
    std::vector<uint32_t> riffSizes;        // of every RIFF, the first one first
    std::vector<std::vector<AviChunk>> movi;  // chunks of each RIFF's movi list, indexes left out
    std::map<int, int> indexedChunks;       // per stream: chunks its standard indexes list
    std::map<int, std::vector<bool>> keyFrames;  // per stream, in file order: entries whose size lacks bit 31
    uint32_t totalFrames = 0;               // avih: frames of the first RIFF
    uint32_t extendedFrames = 0;            // dmlh: frames of the whole file

    int Count(bool (*kind)(const std::string&)) const
    {
        int count = 0;
        for (const auto& list : movi)
            for (const auto& chunk : list)
                count += kind(chunk.id) ? 1 : 0;
        return count;
    }
};

inline OpenDmlLayout ReadOpenDmlLayout(const std::filesystem::path& file)
{
    using avi_detail::Le32;
    using avi_detail::Le64;
    using avi_detail::StreamOf;
    using avi_detail::Word;
    OpenDmlLayout layout;
    const auto bytes = ReadAll(file);
    const uint64_t size = bytes.size();
    auto fail = [&layout](std::string why) {
        if (layout.fault.empty())
            layout.fault = std::move(why);
        return layout;
    };

    // RIFF lists one after another up to the end of the file.
    std::map<uint64_t, AviChunk> chunkAt;   // media chunks by position
    std::map<uint64_t, AviChunk> indexAt;   // standard indexes by position
    std::vector<uint64_t> superIndexes;     // positions of "indx" chunks
    uint64_t firstMovi = 0;
    uint64_t idx1 = 0;
    for (uint64_t riff = 0; riff < size;) {
        if (riff + 12 > size || Word(bytes, riff) != "RIFF")
            return fail("no RIFF at " + std::to_string(riff));
        const uint32_t riffSize = Le32(bytes, riff + 4);
        const uint64_t riffEnd = riff + 8 + riffSize;
        if (riffEnd > size)
            return fail("RIFF at " + std::to_string(riff) + " runs past the end");
        if (Word(bytes, riff + 8) != (layout.riffSizes.empty() ? "AVI " : "AVIX"))
            return fail("RIFF form at " + std::to_string(riff));
        layout.riffSizes.push_back(riffSize);
        bool moviSeen = false;
        for (uint64_t at = riff + 12; at + 8 <= riffEnd;) {
            const std::string id = Word(bytes, at);
            const uint32_t itemSize = Le32(bytes, at + 4);
            const uint64_t itemEnd = at + 8 + itemSize;
            if (itemEnd > riffEnd)
                return fail(id + " at " + std::to_string(at) + " runs past its RIFF");
            const std::string type = id == "LIST" ? Word(bytes, at + 8) : "";
            if (type == "hdrl" && layout.riffSizes.size() == 1) {
                for (uint64_t item = at + 12; item + 8 <= itemEnd;) {
                    const uint32_t length = Le32(bytes, item + 4);
                    if (Word(bytes, item) == "avih")
                        layout.totalFrames = Le32(bytes, item + 8 + 16);
                    if (Word(bytes, item) == "LIST")
                        for (uint64_t inner = item + 12; inner + 8 <= item + 8 + length;) {
                            if (Word(bytes, inner) == "indx")
                                superIndexes.push_back(inner);
                            if (Word(bytes, inner) == "dmlh")
                                layout.extendedFrames = Le32(bytes, inner + 8);
                            inner += 8 + Le32(bytes, inner + 4) + (Le32(bytes, inner + 4) & 1);
                        }
                    item += 8 + length + (length & 1);
                }
            } else if (type == "movi") {
                if (moviSeen)
                    return fail("two movi lists in the RIFF at " + std::to_string(riff));
                moviSeen = true;
                if (layout.riffSizes.size() == 1)
                    firstMovi = at + 8;
                layout.movi.emplace_back();
                uint64_t chunk = at + 12;
                while (chunk + 8 <= itemEnd) {
                    const std::string chunkId = Word(bytes, chunk);
                    const uint32_t chunkSize = Le32(bytes, chunk + 4);
                    if (chunkId.substr(0, 2) == "ix")
                        indexAt[chunk] = {chunk, chunkId, chunkSize};
                    else {
                        layout.movi.back().push_back({chunk, chunkId, chunkSize});
                        chunkAt[chunk] = {chunk, chunkId, chunkSize};
                    }
                    chunk += 8 + chunkSize + (chunkSize & 1);
                }
                if (chunk != itemEnd)
                    return fail("chunks do not fill the movi list at " + std::to_string(at));
            } else if (id == "idx1") {
                if (layout.riffSizes.size() != 1)
                    return fail("idx1 outside the first RIFF");
                idx1 = at;
            }
            at = itemEnd + (itemSize & 1);
        }
        if (!moviSeen)
            return fail("no movi list in the RIFF at " + std::to_string(riff));
        riff = riffEnd + (riffSize & 1);
    }

    // idx1 lists the first RIFF's media chunks, in order.
    if (idx1 == 0)
        return fail("no idx1");
    size_t entry = 0;
    const uint32_t idx1Size = Le32(bytes, idx1 + 4);
    for (const auto& chunk : layout.movi.front()) {
        if (chunk.id == "JUNK")
            continue;
        if (entry * 16 >= idx1Size)
            return fail("idx1 misses the chunk at " + std::to_string(chunk.position));
        const uint64_t at = idx1 + 8 + entry++ * 16;
        if (Word(bytes, at) != chunk.id || firstMovi + Le32(bytes, at + 8) != chunk.position)
            return fail("idx1 entry " + std::to_string(entry - 1) + " does not point at its chunk");
    }
    if (entry * 16 != idx1Size)
        return fail("idx1 lists more than the first RIFF");

    // Every super index entry points at a standard index, and every standard
    // index entry at a chunk of its stream.
    std::map<int, std::vector<uint64_t>> listed;
    for (const uint64_t indx : superIndexes) {
        if (bytes[indx + 8] != 4 || bytes[indx + 9] != 0 || bytes[indx + 11] != 0)
            return fail("indx at " + std::to_string(indx) + " is no super index");
        const uint32_t used = Le32(bytes, indx + 12);
        if (24 + 16 * uint64_t{used} > Le32(bytes, indx + 4))
            return fail("indx at " + std::to_string(indx) + " holds fewer entries than it uses");
        const int stream = StreamOf(Word(bytes, indx + 16));
        for (uint32_t i = 0; i < used; ++i) {
            const uint64_t ix = Le64(bytes, indx + 32 + 16 * i);
            const auto found = indexAt.find(ix);
            if (found == indexAt.end() || StreamOf(found->second.id.substr(2) + "xx") != stream)
                return fail("super index entry " + std::to_string(i) + " of stream " + std::to_string(stream) +
                            " points at no standard index of it");
            if (Le32(bytes, indx + 32 + 16 * i + 8) != 8 + found->second.size)
                return fail("super index entry " + std::to_string(i) + " gives another size");
            if (bytes[ix + 8] != 2 || bytes[ix + 9] != 0 || bytes[ix + 11] != 1)
                return fail("ix at " + std::to_string(ix) + " is no standard index");
            const uint32_t entries = Le32(bytes, ix + 12);
            const uint64_t base = Le64(bytes, ix + 20);
            if (24 + 8 * uint64_t{entries} > found->second.size)
                return fail("ix at " + std::to_string(ix) + " holds fewer entries than it uses");
            for (uint32_t e = 0; e < entries; ++e) {
                const uint64_t data = base + Le32(bytes, ix + 32 + 8 * e);
                const auto chunk = chunkAt.find(data - 8);
                if (chunk == chunkAt.end() || StreamOf(chunk->second.id) != stream ||
                    chunk->second.size != (Le32(bytes, ix + 36 + 8 * e) & 0x7FFFFFFFu))
                    return fail("ix entry " + std::to_string(e) + " at " + std::to_string(ix) +
                                " does not point at a chunk of its stream");
                listed[stream].push_back(data - 8);
                layout.keyFrames[stream].push_back((Le32(bytes, ix + 36 + 8 * e) & 0x80000000u) == 0);
            }
            indexAt.erase(found);
        }
    }
    if (!indexAt.empty())
        return fail("a standard index that no super index lists");
    // Each stream's chunks, all of them, in file order.
    for (auto& [stream, positions] : listed) {
        std::vector<uint64_t> expected;
        for (const auto& [position, chunk] : chunkAt)
            if (StreamOf(chunk.id) == stream)
                expected.push_back(position);
        if (positions != expected)
            return fail("the standard indexes of stream " + std::to_string(stream) + " miss chunks");
        layout.indexedChunks[stream] = static_cast<int>(positions.size());
    }
    return layout;
}

}  // namespace testsupport
