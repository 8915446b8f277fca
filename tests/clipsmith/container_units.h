// Test-side views of FLV tags and transport-stream packets, used to judge
// repaired files by their structure: which units of the original came through,
// in which order, and which were touched by the damage.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

// One FLV tag or TS packet: where it lies in its file and its bytes.
struct Unit {
    uint64_t offset = 0;
    std::string bytes;
    uint8_t kind = 0;  // FLV tag type; 0 for packets
};

// Tags of a well-formed FLV file, walked by DataSize from offset 13; stops at
// the first tag that does not fit.
inline std::vector<Unit> FlvTags(const std::vector<uint8_t>& file, uint64_t from = 13)
{
    std::vector<Unit> tags;
    uint64_t at = from;
    while (at + 15 <= file.size()) {
        const uint64_t size = (uint64_t{file[at + 1]} << 16) | (uint64_t{file[at + 2]} << 8) | file[at + 3];
        if (at + size + 15 > file.size())
            break;
        tags.push_back({at, std::string(file.begin() + at, file.begin() + at + size + 15), file[at]});
        at += size + 15;
    }
    return tags;
}

// Consecutive packets of packetSize from offset from; a short last one is kept.
inline std::vector<Unit> TsPackets(const std::vector<uint8_t>& file, size_t packetSize, uint64_t from = 0)
{
    std::vector<Unit> packets;
    for (uint64_t at = from; at < file.size(); at += packetSize) {
        const uint64_t end = std::min<uint64_t>(at + packetSize, file.size());
        packets.push_back({at, std::string(file.begin() + at, file.begin() + end), 0});
    }
    return packets;
}

// Units that lie wholly in [begin, end) of their file.
inline std::vector<Unit> UnitsWithin(const std::vector<Unit>& units, uint64_t begin, uint64_t end)
{
    std::vector<Unit> kept;
    for (const auto& unit : units)
        if (unit.offset >= begin && unit.offset + unit.bytes.size() <= end)
            kept.push_back(unit);
    return kept;
}

// Units that share no byte with [begin, end).
inline std::vector<Unit> UnitsOutside(const std::vector<Unit>& units, uint64_t begin, uint64_t end)
{
    std::vector<Unit> kept;
    for (const auto& unit : units)
        if (unit.offset + unit.bytes.size() <= begin || unit.offset >= end)
            kept.push_back(unit);
    return kept;
}

// Whether every unit of part appears in whole, in the same order.
inline bool IsInOrderSubsequence(const std::vector<Unit>& part, const std::vector<Unit>& whole)
{
    size_t at = 0;
    for (const auto& unit : part) {
        while (at < whole.size() && whole[at].bytes != unit.bytes)
            ++at;
        if (at == whole.size())
            return false;
        ++at;
    }
    return true;
}

inline int CountKind(const std::vector<Unit>& units, uint8_t kind)
{
    return static_cast<int>(std::count_if(units.begin(), units.end(), [kind](const Unit& u) { return u.kind == kind; }));
}

// A 188-byte stream with 16 parity bytes behind every packet, as DVB
// equipment records it; ffmpeg reads it as 204-byte packets.
inline std::vector<uint8_t> With204BytePackets(const std::vector<uint8_t>& ts188)
{
    std::vector<uint8_t> out;
    for (size_t at = 0; at + 188 <= ts188.size(); at += 188) {
        out.insert(out.end(), ts188.begin() + at, ts188.begin() + at + 188);
        out.insert(out.end(), 16, 0);
    }
    return out;
}

}  // namespace testsupport
