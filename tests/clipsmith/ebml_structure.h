// An independent walk over a Matroska file's element tree for tests: every
// element must lie inside its parent, and the children of the EBML header, the
// Segment, each Cluster and each BlockGroup must fill their parent exactly.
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
                   kSimpleBlock = 0xA3;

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
