// ISO/IEC 14496-12 box structure: a box is a 32-bit size (1: a 64-bit size
// follows the type; 0: the box runs to the end of the file) and a four-character
// type. The index box holds a movie header (mvhd) and its tracks (trak).
#include "Mp4Layout.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <utility>

#include "ByteOrder.h"
#include "EngineLog.h"
#include "platform/large_buffer.h"

namespace mp4engine {

namespace {

constexpr uint32_t kFtyp = FourCc("ftyp");
constexpr uint32_t kMoov = FourCc("moov");
constexpr uint32_t kMdat = FourCc("mdat");
constexpr uint32_t kMvhd = FourCc("mvhd");
constexpr uint32_t kTrak = FourCc("trak");
constexpr uint32_t kFree = FourCc("free");

// Boxes an index holds besides its movie header and tracks.
constexpr std::array<uint32_t, 9> kOtherIndexChildren = {FourCc("udta"), FourCc("meta"), FourCc("iods"),
                                                         FourCc("mvex"), FourCc("free"), FourCc("skip"),
                                                         FourCc("uuid"), FourCc("pssh"), FourCc("ipmc")};

constexpr int kMaxTopLevelBoxes = 100000;
constexpr int kMaxIndexChildren = 10000;
constexpr size_t kSearchChunk = 4 << 20;
constexpr size_t kSearchThreads = 3;
constexpr int64_t kHeadSearchBytes = 16 << 20;  // a "faststart" index lies near the start

// Types are four printable characters (ISO/IEC 14496-12 4.2; QuickTime adds '©').
bool PlausibleType(uint32_t type)
{
    for (int shift = 0; shift < 32; shift += 8) {
        const uint8_t c = static_cast<uint8_t>(type >> shift);
        if ((c < 0x20 || c > 0x7E) && c != 0xA9)
            return false;
    }
    return true;
}

struct BoxHeader {
    uint32_t type = 0;
    int64_t size = 0;  // 0: to the end of the file
    int64_t headerSize = 0;
};

// The header at offset, or nothing when it cannot be a box header.
bool ReadBoxHeader(platform::ReadOnlyFile& file, int64_t offset, int64_t limit, BoxHeader& header)
{
    uint8_t bytes[16];
    if (offset + 8 > limit || file.ReadAt(offset, bytes, 8) != 8)
        return false;
    header.type = ReadBe32(bytes + 4);
    const uint32_t size32 = ReadBe32(bytes);
    header.headerSize = 8;
    if (size32 == 1) {
        if (offset + 16 > limit || file.ReadAt(offset + 8, bytes + 8, 8) != 8)
            return false;
        const uint64_t large = ReadBe64(bytes + 8);
        if (large < 16 || large > static_cast<uint64_t>(INT64_MAX))
            return false;
        header.size = static_cast<int64_t>(large);
        header.headerSize = 16;
    } else if (size32 == 0) {
        header.size = 0;
    } else if (size32 < 8) {
        return false;
    } else {
        header.size = size32;
    }
    return PlausibleType(header.type);
}

// Whether [from, to) is exactly a chain of index children with a movie header and a track.
bool ChildrenFormAnIndex(platform::ReadOnlyFile& file, int64_t from, int64_t to, int64_t* chainEnd = nullptr)
{
    bool movieHeader = false;
    bool track = false;
    int64_t at = from;
    for (int count = 0; at < to && count < kMaxIndexChildren; ++count) {
        BoxHeader child;
        if (!ReadBoxHeader(file, at, to, child) || child.size == 0 || at + child.size > to)
            break;
        const bool known = child.type == kMvhd || child.type == kTrak ||
                           std::find(kOtherIndexChildren.begin(), kOtherIndexChildren.end(), child.type) !=
                               kOtherIndexChildren.end();
        if (!known)
            break;
        movieHeader |= child.type == kMvhd;
        track |= child.type == kTrak;
        at += child.size;
    }
    if (chainEnd != nullptr)
        *chainEnd = at;
    return movieHeader && track && (chainEnd != nullptr || at == to);
}

// An index box whose type sits at typeOffset, when it is whole and well formed.
BoxRange IndexAt(platform::ReadOnlyFile& file, int64_t typeOffset)
{
    BoxHeader header;
    const int64_t offset = typeOffset - 4;
    if (offset < 0 || !ReadBoxHeader(file, offset, file.Size(), header) || header.type != kMoov ||
        header.size == 0 || offset + header.size > file.Size())
        return {};
    if (!ChildrenFormAnIndex(file, offset + header.headerSize, offset + header.size))
        return {};
    return {offset, header.size, header.headerSize};
}

// An index whose own header is lost, found by its movie header at typeOffset:
// it spans the chain of index children that starts there.
BoxRange HeaderlessIndexAt(platform::ReadOnlyFile& file, int64_t typeOffset)
{
    const int64_t childrenStart = typeOffset - 4;
    BoxHeader header;
    if (childrenStart < 8 || !ReadBoxHeader(file, childrenStart, file.Size(), header) || header.type != kMvhd)
        return {};
    int64_t chainEnd = 0;
    if (!ChildrenFormAnIndex(file, childrenStart, file.Size(), &chainEnd))
        return {};
    const int64_t headerSize = chainEnd - childrenStart + 8 > UINT32_MAX ? 16 : 8;
    if (childrenStart < headerSize)
        return {};
    return {childrenStart - headerSize, chainEnd - childrenStart + headerSize, headerSize};
}

// Where an index box's type ("moov") and a movie header's ("mvhd") occur in
// bytes, which starts at base of the file: one pass for both, as they share
// their first letter.
void FindIndexCodes(const uint8_t* bytes, size_t length, int64_t base, std::vector<int64_t>& indexes,
                    std::vector<int64_t>& movieHeaders)
{
    const uint8_t* at = bytes;
    const uint8_t* const end = bytes + length;
    while (end - at >= 4) {
        const auto* m = static_cast<const uint8_t*>(std::memchr(at, 'm', static_cast<size_t>(end - at - 3)));
        if (m == nullptr)
            break;
        if (std::memcmp(m, "moov", 4) == 0)
            indexes.push_back(base + (m - bytes));
        else if (std::memcmp(m, "mvhd", 4) == 0)
            movieHeaders.push_back(base + (m - bytes));
        at = m + 1;
    }
}

// What searching one chunk found: a whole index, none, or the chunk could not be read.
enum class ChunkResult { NotSearched, Nothing, Found, Unreadable };

// Searches [from, to) in large reads, chunk by chunk forwards or backwards,
// for a whole index box ("moov") or, failing one in the chunk, an index whose
// header is lost (found by its "mvhd"). The chunks are read and searched on a
// few threads at once (a 1 GB file without an index is searched to its start);
// the answer is that of the first chunk, in search order, that holds one.
BoxRange Search(platform::ReadOnlyFile& file, int64_t from, int64_t to, bool backwards)
{
    constexpr int64_t kOverlap = 3;  // a code split across two chunks
    std::vector<std::pair<int64_t, int64_t>> chunks;  // in search order
    for (int64_t chunkStart = backwards ? std::max(from, to - static_cast<int64_t>(kSearchChunk)) : from;;) {
        const int64_t chunkEnd = std::min(to, chunkStart + static_cast<int64_t>(kSearchChunk));
        chunks.emplace_back(chunkStart, chunkEnd);
        if (backwards ? chunkStart <= from : chunkEnd >= to)
            break;
        chunkStart = backwards ? std::max(from, chunkStart + kOverlap - static_cast<int64_t>(kSearchChunk))
                               : chunkEnd - kOverlap;
    }
    std::vector<ChunkResult> results(chunks.size(), ChunkResult::NotSearched);
    std::vector<BoxRange> found(chunks.size());
    std::atomic<size_t> next = 0;
    std::atomic<size_t> decided = chunks.size();  // no chunk after this one in search order matters
    const auto searchChunks = [&](uint8_t* buffer) {
        std::vector<int64_t> indexes;
        std::vector<int64_t> movieHeaders;
        for (size_t chunk = next++; chunk < decided; chunk = next++) {
            const auto [chunkStart, chunkEnd] = chunks[chunk];
            const size_t length = file.ReadAt(chunkStart, buffer, static_cast<size_t>(chunkEnd - chunkStart));
            results[chunk] = ChunkResult::Nothing;
            if (length == 0) {
                results[chunk] = ChunkResult::Unreadable;
            } else {
                indexes.clear();
                movieHeaders.clear();
                FindIndexCodes(buffer, length, chunkStart, indexes, movieHeaders);
                for (auto [hits, accept] : {std::pair{&indexes, &IndexAt}, std::pair{&movieHeaders, &HeaderlessIndexAt}}) {
                    if (backwards)
                        std::reverse(hits->begin(), hits->end());
                    for (const int64_t hit : *hits) {
                        found[chunk] = accept(file, hit);
                        if (found[chunk].Found())
                            break;
                    }
                    if (found[chunk].Found()) {
                        results[chunk] = ChunkResult::Found;
                        break;
                    }
                }
            }
            if (results[chunk] != ChunkResult::Nothing) {
                size_t earliest = decided;
                while (chunk < earliest && !decided.compare_exchange_weak(earliest, chunk)) {
                }
            }
        }
    };
    std::mutex errorLock;
    std::exception_ptr error;  // out of memory on a thread, thrown again on the caller's
    const auto guardedSearch = [&](uint8_t* buffer) noexcept {
        try {
            searchChunks(buffer);
        } catch (...) {
            std::lock_guard<std::mutex> hold(errorLock);
            error = error ? error : std::current_exception();
            decided = 0;
        }
    };
    // The reads' memory is given back to the system once the search ends.
    std::vector<std::unique_ptr<platform::LargeBuffer>> buffers;
    while (buffers.size() < std::min<size_t>(chunks.size(), kSearchThreads)) {
        buffers.push_back(platform::LargeBuffer::Allocate(kSearchChunk));
        if (!buffers.back())
            throw std::bad_alloc();
    }
    std::vector<std::thread> helpers;
    try {
        for (size_t i = 1; i < buffers.size(); ++i)
            helpers.emplace_back(guardedSearch, buffers[i]->Data());
    } catch (const std::system_error&) {
        // No more threads: those that started, and this one, search every chunk.
    }
    guardedSearch(buffers[0]->Data());
    for (std::thread& helper : helpers)
        helper.join();
    if (error)
        std::rethrow_exception(error);
    for (size_t chunk = 0; chunk < chunks.size(); ++chunk) {
        if (results[chunk] == ChunkResult::Found)
            return found[chunk];
        if (results[chunk] != ChunkResult::Nothing)
            return {};  // unreadable from here on
    }
    return {};
}

// The index anywhere in the file: near the start first, then from the end
// backwards, where cameras write it.
BoxRange SearchIndex(platform::ReadOnlyFile& file)
{
    const int64_t size = file.Size();
    const int64_t head = std::min(size, kHeadSearchBytes);
    BoxRange found = Search(file, 0, head, false);
    if (!found.Found() && head < size)
        found = Search(file, std::max<int64_t>(0, head - 3), size, true);
    return found;
}

std::vector<uint8_t> BoxHeaderBytes(uint32_t type, int64_t size, int64_t headerSize)
{
    std::vector<uint8_t> bytes(static_cast<size_t>(headerSize));
    auto put32 = [&bytes](size_t at, uint32_t value) {
        for (int i = 0; i < 4; ++i)
            bytes[at + i] = static_cast<uint8_t>(value >> (24 - 8 * i));
    };
    put32(0, headerSize == 16 ? 1 : static_cast<uint32_t>(size));
    put32(4, type);
    if (headerSize == 16) {
        put32(8, static_cast<uint32_t>(static_cast<uint64_t>(size) >> 32));
        put32(12, static_cast<uint32_t>(size));
    }
    return bytes;
}

// A "faststart" index right after the file type box loses its own header
// and its movie header's with the first bytes of the file: found by its
// first track box near the start, the movie header's payload before it
// (ISO/IEC 14496-12 8.2.2: version 0 or 1, 96 or 108 bytes after the
// version and flags, a time scale and a next track ID that are not 0).
// The movie header's lost header is added to patches.
BoxRange IndexBeforeFirstTrack(platform::ReadOnlyFile& file, std::vector<BytePatch>& patches)
{
    constexpr size_t kLook = 4096;
    uint8_t head[kLook];
    const size_t length = file.ReadAt(0, head, kLook);
    static constexpr uint8_t kTrackType[] = {'t', 'r', 'a', 'k'};
    const uint8_t* track = std::search(head, head + length, std::begin(kTrackType), std::end(kTrackType));
    if (track == head + length)
        return {};
    const int64_t trackStart = (track - head) - 4;
    for (const int64_t payload : {100, 112}) {
        const int64_t movieHeader = trackStart - 8 - payload;
        const int64_t index = movieHeader - 8;
        if (index < 0)
            continue;
        const uint8_t* fields = head + movieHeader + 8;
        const bool version = ReadBe32(fields) == (payload == 100 ? 0u : 0x01000000u);
        const int64_t timeScaleAt = payload == 100 ? 12 : 20;
        if (!version || ReadBe32(fields + timeScaleAt) == 0 || ReadBe32(fields + payload - 4) == 0)
            continue;
        int64_t chainEnd = 0;
        ChildrenFormAnIndex(file, trackStart, file.Size(), &chainEnd);  // no movie header in the chain: false
        if (chainEnd == trackStart)
            return {};
        patches.push_back({movieHeader, BoxHeaderBytes(kMvhd, payload + 8, 8)});
        return {index, chainEnd - index, 8};
    }
    return {};
}

}  // namespace

Mp4Layout ReadMp4Layout(platform::ReadOnlyFile& file)
{
    Mp4Layout layout;
    layout.fileSize = file.Size();
    int64_t at = 0;
    bool broken = false;
    for (int count = 0; at < layout.fileSize && count < kMaxTopLevelBoxes; ++count) {
        BoxHeader header;
        if (!ReadBoxHeader(file, at, layout.fileSize, header)) {
            broken = true;
            break;
        }
        const int64_t size = header.size == 0 ? layout.fileSize - at : header.size;
        const bool cut = at + size > layout.fileSize;
        if (header.type == kFtyp || header.type == kMoov || header.type == kMdat)
            layout.sawMp4Box = true;
        if (header.type == kMdat && !layout.mdat.Found())
            layout.mdat = {at, std::min(size, layout.fileSize - at), header.headerSize};
        if (header.type == kMoov && !cut && !layout.moov.Found()) {
            if (ChildrenFormAnIndex(file, at + header.headerSize, at + size))
                layout.moov = {at, size, header.headerSize};
            else if (!layout.malformedMoov.Found())
                layout.malformedMoov = {at, size, header.headerSize};
        }
        if (cut)
            break;  // the recording stopped inside this box
        at += size;
    }
    if (layout.moov.Found() || !broken)
        return layout;

    layout.moov = SearchIndex(file);
    if (!layout.moov.Found())
        layout.moov = IndexBeforeFirstTrack(file, layout.patches);
    if (!layout.moov.Found())
        return layout;
    uint8_t type[4];
    const bool headerRebuilt = file.ReadAt(layout.moov.offset + 4, type, 4) != 4 || ReadBe32(type) != kMoov;
    layout.sawMp4Box = true;
    EngineLog::Instance().Info("the top-level boxes break at offset " + std::to_string(at) +
                               "; the index (moov) was found at offset " + std::to_string(layout.moov.offset) +
                               (headerRebuilt ? " by its movie header" : ""));
    if (headerRebuilt)
        layout.patches.push_back({layout.moov.offset, BoxHeaderBytes(kMoov, layout.moov.size, layout.moov.headerSize)});
    // A free box over the damage lets a reader walk straight to the index.
    const int64_t gap = layout.moov.offset - at;
    if (gap >= 8)
        layout.patches.push_back({at, BoxHeaderBytes(kFree, gap, gap > UINT32_MAX ? 16 : 8)});
    return layout;
}

}  // namespace mp4engine
