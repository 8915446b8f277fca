// An independent walk over a Matroska file's element tree for tests: every
// element must lie inside its parent, the children of the EBML header, the
// Segment, each Cluster and each BlockGroup must fill their parent exactly,
// every SeekHead entry must name the element that stands at its position, and
// every Cues entry must point at a Cluster. A CRC-32 among those children is
// counted as matching the bytes of its parent after it or as stale (a
// repaired file keeps the checksum of a Cluster whose data came damaged).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

struct EbmlStructure {
    std::string error;  // empty when the tree is consistent
    int clusters = 0;
    int simpleBlocks = 0;
    int blockGroups = 0;
    int segments = 0;
    int checksums = 0;       // CRC-32 elements that match
    int staleChecksums = 0;  // CRC-32 elements that do not
    int voids = 0;
    int seekEntries = 0;  // SeekHead entries, each naming the element at its position
    int cuePoints = 0;    // Cues entries, each pointing at a Cluster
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
                   kSimpleBlock = 0xA3, kCrc32 = 0xBF, kVoid = 0xEC, kSeekHead = 0x114D9B74, kSeek = 0x4DBB,
                   kSeekId = 0x53AB, kSeekPosition = 0x53AC, kCues = 0x1C53BB6B, kCuePoint = 0xBB,
                   kCueTrackPositions = 0xB7, kCueClusterPosition = 0xF1;

// What the Segment's own index elements claim, checked once the Segment is walked.
struct SegmentIndex {
    uint64_t dataStart = 0;
    std::map<uint64_t, uint64_t> elements;                  // position -> ID of each Segment child
    std::vector<std::pair<uint64_t, uint64_t>> seekEntries;  // (ID, position from dataStart)
    std::vector<uint64_t> cueClusters;                       // positions from dataStart
};

inline uint64_t ReadUnsigned(const std::vector<uint8_t>& bytes, uint64_t at, uint64_t size)
{
    uint64_t value = 0;
    for (uint64_t i = 0; i < size && i < 8; ++i)
        value = (value << 8) | bytes[at + i];
    return value;
}

// Calls visit(id, dataStart, size) for each child of [from, to); false when a header cannot be read.
template <typename Visit>
bool ForEachChild(const std::vector<uint8_t>& bytes, uint64_t from, uint64_t to, const Visit& visit)
{
    for (uint64_t at = from; at < to;) {
        uint64_t id = 0, size = 0;
        int idLength = 0, sizeLength = 0;
        if (!ReadVint(bytes, at, true, id, idLength) || !ReadVint(bytes, at + idLength, false, size, sizeLength))
            return false;
        const uint64_t dataStart = at + static_cast<uint64_t>(idLength + sizeLength);
        if (dataStart + size > to)
            return false;
        visit(id, dataStart, size);
        at = dataStart + size;
    }
    return true;
}

inline void ReadIndexElement(const std::vector<uint8_t>& bytes, uint64_t id, uint64_t dataStart, uint64_t size,
                             SegmentIndex& index)
{
    if (id == kSeekHead)
        ForEachChild(bytes, dataStart, dataStart + size, [&](uint64_t child, uint64_t start, uint64_t length) {
            if (child != kSeek)
                return;
            uint64_t sought = 0, position = 0;
            ForEachChild(bytes, start, start + length, [&](uint64_t field, uint64_t value, uint64_t valueSize) {
                if (field == kSeekId)
                    sought = ReadUnsigned(bytes, value, valueSize);
                else if (field == kSeekPosition)
                    position = ReadUnsigned(bytes, value, valueSize);
            });
            index.seekEntries.emplace_back(sought, position);
        });
    if (id == kCues)
        ForEachChild(bytes, dataStart, dataStart + size, [&](uint64_t point, uint64_t start, uint64_t length) {
            if (point != kCuePoint)
                return;
            ForEachChild(bytes, start, start + length, [&](uint64_t positions, uint64_t at, uint64_t atLength) {
                if (positions != kCueTrackPositions)
                    return;
                ForEachChild(bytes, at, at + atLength, [&](uint64_t field, uint64_t value, uint64_t valueSize) {
                    if (field == kCueClusterPosition)
                        index.cueClusters.push_back(ReadUnsigned(bytes, value, valueSize));
                });
            });
        });
}

inline bool CheckIndex(const SegmentIndex& index, EbmlStructure& result)
{
    for (const auto& [id, position] : index.seekEntries) {
        const auto found = index.elements.find(index.dataStart + position);
        if (found == index.elements.end() || found->second != id) {
            result.error = "SeekHead entry for " + std::to_string(id) + " points at " + std::to_string(position) +
                           ", where no such element stands";
            return false;
        }
        ++result.seekEntries;
    }
    for (const uint64_t position : index.cueClusters) {
        const auto found = index.elements.find(index.dataStart + position);
        if (found == index.elements.end() || found->second != kCluster) {
            result.error = "Cues entry points at " + std::to_string(position) + ", where no Cluster stands";
            return false;
        }
        ++result.cuePoints;
    }
    return true;
}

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

inline bool Walk(const std::vector<uint8_t>& bytes, uint64_t from, uint64_t to, int depth, EbmlStructure& result,
                 SegmentIndex* segment = nullptr)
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
            if (size != 4) {
                result.error = "CRC-32 at " + std::to_string(at) + " is not 4 bytes long";
                return false;
            }
            if (stored == Crc32(bytes.data() + end, to - end))
                ++result.checksums;
            else
                ++result.staleChecksums;
        }
        if (segment != nullptr) {
            segment->elements[at] = id;
            ReadIndexElement(bytes, id, dataStart, size, *segment);
        }
        if (id == kSegment) {
            SegmentIndex index;
            index.dataStart = dataStart;
            if (!Walk(bytes, dataStart, end, depth + 1, result, &index) || !CheckIndex(index, result))
                return false;
        } else if ((id == kEbml || id == kCluster || id == kBlockGroup) &&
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
