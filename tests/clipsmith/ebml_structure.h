// An independent walk over a Matroska file's element tree for tests: every
// element must lie inside its parent, the children of the EBML header, the
// Segment, each Cluster and each BlockGroup must fill their parent exactly, and
// a CRC-32 among those children must match the bytes of its parent after it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

struct EbmlStructure {
    std::string error;  // empty when the tree is consistent
    int clusters = 0;
    int simpleBlocks = 0;
    int blockGroups = 0;
    int segments = 0;
    int checksums = 0;  // CRC-32 elements that match
    int voids = 0;
};

namespace ebmldetail {

inline bool ReadVint(const std::vector<uint8_t>& bytes, uint64_t at, bool keepMarker, uint64_t& value, int& length)
{
    if (at >= bytes.size() || bytes[at] == 0)
        return false;
    length = 1;
    while (!(bytes[at] & (0x80 >> (length - 1))))
        ++length;
    if (at + static_cast<uint64_t>(length) > bytes.size())
        return false;
    value = keepMarker ? bytes[at] : (bytes[at] & (0xFF >> length));
    for (int i = 1; i < length; ++i)
        value = (value << 8) | bytes[at + static_cast<uint64_t>(i)];
    return true;
}

constexpr uint64_t kEbml = 0x1A45DFA3, kSegment = 0x18538067, kCluster = 0x1F43B675, kBlockGroup = 0xA0,
                   kSimpleBlock = 0xA3, kCrc32 = 0xBF, kVoid = 0xEC;

// CRC-32 as EBML uses it (ISO 3309, reflected, stored little-endian), bit by bit.
inline uint32_t Crc32(const uint8_t* bytes, uint64_t length)
{
    uint32_t crc = 0xFFFFFFFFu;
    for (uint64_t i = 0; i < length; ++i) {
        crc ^= bytes[i];
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return crc ^ 0xFFFFFFFFu;
}

inline bool Walk(const std::vector<uint8_t>& bytes, uint64_t from, uint64_t to, int depth, EbmlStructure& result)
{
    if (depth > 8) {
        result.error = "nesting too deep";
        return false;
    }
    for (uint64_t at = from; at < to;) {
        uint64_t id = 0, size = 0;
        int idLength = 0, sizeLength = 0;
        if (!ReadVint(bytes, at, true, id, idLength) || !ReadVint(bytes, at + idLength, false, size, sizeLength)) {
            result.error = "no element header at " + std::to_string(at);
            return false;
        }
        const uint64_t dataStart = at + static_cast<uint64_t>(idLength + sizeLength);
        // An unknown-size Segment runs to the end of what holds it.
        if (id == kSegment && size == (uint64_t{1} << (7 * sizeLength)) - 1)
            size = to - dataStart;
        const uint64_t end = dataStart + size;
        if (end > to || end < dataStart) {
            result.error = "element " + std::to_string(id) + " at " + std::to_string(at) + " ends at " +
                           std::to_string(end) + ", past its parent's end " + std::to_string(to);
            return false;
        }
        result.clusters += id == kCluster;
        result.simpleBlocks += id == kSimpleBlock;
        result.blockGroups += id == kBlockGroup;
        result.segments += id == kSegment;
        result.voids += id == kVoid;
        if (id == kCrc32 && depth > 0) {
            const uint32_t stored = size == 4 ? bytes[dataStart] | (bytes[dataStart + 1] << 8) |
                                                    (bytes[dataStart + 2] << 16) |
                                                    (static_cast<uint32_t>(bytes[dataStart + 3]) << 24)
                                              : 0;
            if (size != 4 || stored != Crc32(bytes.data() + end, to - end)) {
                result.error = "CRC-32 at " + std::to_string(at) + " does not match its parent's bytes";
                return false;
            }
            ++result.checksums;
        }
        if ((id == kEbml || id == kSegment || id == kCluster || id == kBlockGroup) &&
            !Walk(bytes, dataStart, end, depth + 1, result))
            return false;
        at = end;
    }
    return true;
}

}  // namespace ebmldetail

inline EbmlStructure WalkEbmlStructure(const std::vector<uint8_t>& bytes)
{
    EbmlStructure result;
    ebmldetail::Walk(bytes, 0, bytes.size(), 0, result);
    return result;
}

}  // namespace testsupport
