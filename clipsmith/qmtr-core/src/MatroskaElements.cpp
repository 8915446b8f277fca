// EBML header parsing and size fields.
#include "MatroskaElements.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "BitReader.h"

namespace matroska {

namespace {

// One row of the kind table: the ID bytes as stored and how many of them count. ElementKindOf
// compares only the first length bytes, so the unused tail of id is never looked at.
struct KindEntry {
    std::array<uint8_t, 4> id;
    int32_t length;
    ElementKind kind;
};

// Matroska element IDs that steer the repair (the published Matroska element table).
constexpr KindEntry kKinds[] = {
    {{0x1F, 0x43, 0xB6, 0x75}, 4, ElementKind::Cluster},
    {{0xE7}, 1, ElementKind::ClusterTimestamp},
    {{0x58, 0x54}, 2, ElementKind::SilentTracks},
    {{0x58, 0xD7}, 2, ElementKind::SilentTrackNumber},
    {{0xA7}, 1, ElementKind::Position},
    {{0xAB}, 1, ElementKind::PrevSize},
    {{0xA3}, 1, ElementKind::SimpleBlock},
    {{0xA0}, 1, ElementKind::BlockGroup},
    {{0xA1}, 1, ElementKind::Block},
    {{0xA2}, 1, ElementKind::BlockVirtual},
    {{0x75, 0xA1}, 2, ElementKind::BlockAdditions},
    {{0xA6}, 1, ElementKind::BlockMore},
    {{0xEE}, 1, ElementKind::BlockAddId},
    {{0xA5}, 1, ElementKind::BlockAdditional},
    {{0x9B}, 1, ElementKind::BlockDuration},
    {{0xFA}, 1, ElementKind::ReferencePriority},
    {{0xFB}, 1, ElementKind::ReferenceBlock},
    {{0xFD}, 1, ElementKind::ReferenceVirtual},
    {{0xA4}, 1, ElementKind::CodecState},
    {{0x8E}, 1, ElementKind::Slices},
    {{0xEB}, 1, ElementKind::ClusterLevelEb},
    {{0xCC}, 1, ElementKind::LaceNumber},
    {{0xCD}, 1, ElementKind::FrameNumber},
    {{0xCB}, 1, ElementKind::BlockAdditionId},
    {{0xCE}, 1, ElementKind::Delay},
    {{0xCF}, 1, ElementKind::SliceDuration},
    {{0xC8}, 1, ElementKind::ReferenceFrame},
    {{0xC9}, 1, ElementKind::ReferenceOffset},
    {{0xCA}, 1, ElementKind::ReferenceTimestamp},
    {{0xAF}, 1, ElementKind::EncryptedBlock},
    {{0x1C, 0x53, 0xBB, 0x6B}, 4, ElementKind::Cues},
};

}  // namespace

// This test depends on the enum numbering Cluster..EncryptedBlock as one unbroken run (300..329).
// Cues (330) and Other (0) fall outside it, so adding a kind inside that numeric span makes it
// cluster-level.
bool IsClusterLevel(ElementKind kind)
{
    const auto value = static_cast<int32_t>(kind);
    return value >= static_cast<int32_t>(ElementKind::Cluster) &&
           value <= static_cast<int32_t>(ElementKind::EncryptedBlock);
}

// Example: a 4-byte ID with an 8-byte size field holding 1000 gives 12 + 1000 = 1012. A dataSize
// above INT64_MAX minus the header length returns INT64_MAX instead of wrapping, so checks such as
// TotalLength() > length - at stay correct.
int64_t EbmlElementHeader::TotalLength() const
{
    constexpr auto kMost = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    const auto header = static_cast<uint64_t>(HeaderLength());
    return dataSize > kMost - header ? std::numeric_limits<int64_t>::max()
                                     : static_cast<int64_t>(header + dataSize);
}

ElementKind EbmlElementHeader::Kind() const
{
    return ElementKindOf(id.data(), idLength);
}

// The length is the position of the first set bit, counting from the top. Example: 0x1A is 0001
// 1010, whose first set bit is 0x10, giving length 4. 0x81 gives 1, and 0x00 has no bit among the
// eight, giving 0.
int32_t VintLength(uint8_t first)
{
    for (int32_t length = 1; length <= kLongestVint; ++length)
        if (first & (0x80 >> (length - 1)))
            return length;
    return 0;
}

// A linear search over kKinds where both the byte count and the bytes must match. The byte 0xE7
// passed with length 2 is therefore Other, not ClusterTimestamp.
ElementKind ElementKindOf(const uint8_t* id, int32_t length)
{
    if (id == nullptr)
        return ElementKind::Other;
    for (const auto& entry : kKinds)
        if (entry.length == length && std::equal(id, id + length, entry.id.begin()))
            return entry.kind;
    return ElementKind::Other;
}

// Checks run from cheapest to strictest: the ID must leave at least one readable byte for the size
// field, then the whole size field must be readable, then the range must extend past the header.
// On any failure *header is left untouched.
bool ParseElementHeader(const uint8_t* bytes, int64_t available, int64_t range, EbmlElementHeader* header)
{
    if (bytes == nullptr || header == nullptr)
        return false;
    const int64_t readable = std::min(available, range);
    if (readable < 1)
        return false;
    const int32_t idLength = VintLength(bytes[0]);
    if (idLength == 0 || idLength > kLongestIdAccepted || idLength >= readable)
        return false;
    const int32_t sizeLength = VintLength(bytes[idLength]);
    if (sizeLength == 0 || idLength + sizeLength > readable)
        return false;
    // Not even one byte of the range after the header: no element here.
    if (idLength + sizeLength >= range)
        return false;

    // The size: skip the length marker (leading zeros and the marker bit), keep the rest.
    util::BitReader bits(bytes + idLength, sizeLength);
    uint64_t value = 0;
    // Example: size bytes 0x42 0x10 give sizeLength 2. Skipping two bits (the 0 and the marker 1)
    // leaves the 14 bits 00 0010 0001 0000, which is 528.
    if (!bits.SkipBits(sizeLength) || !bits.ReadBits(7 * sizeLength, &value))
        return false;

    // The header is filled only after every check has passed, so callers see either a complete
    // parse or their old values.
    header->idLength = idLength;
    header->sizeLength = sizeLength;
    header->dataSize = value;
    // Zeroing first keeps bytes from an earlier, longer ID from lingering past idLength.
    header->id.fill(0);
    std::copy(bytes, bytes + idLength, header->id.begin());
    return true;
}

// The value bits of a length-byte field, all set. Length 1 gives 127 (0x7F), length 2 gives 16383,
// and length 8 gives 2^56 - 1.
uint64_t UnknownSizeValue(int32_t length)
{
    return (uint64_t{1} << (7 * length)) - 1;
}

// The result grows from oldLength and never shrinks below it. Example: value 127 with oldLength 1
// is not below 127, so the answer is 2. Value 200 with oldLength 4 stays 4. Callers compare the
// result with oldLength to learn whether the old field still fits.
int32_t SizeFieldLength(uint64_t value, int32_t oldLength)
{
    for (int32_t length = std::max(oldLength, 1); length <= kLongestVint; ++length)
        if (value < UnknownSizeValue(length))
            return length;
    return 0;
}

// The marker bit sits just above the 7*length value bits, and the bytes are emitted big-endian.
// Example: 528 with length 2 gives 0x4000 | 0x210 = 0x4210, written as 0x42 0x10, which
// ParseElementHeader reads back as 528.
int32_t WriteSizeField(uint64_t value, int32_t length, uint8_t* out)
{
    const uint64_t marked = value | (uint64_t{1} << (7 * length));
    for (int32_t i = 0; i < length; ++i)
        out[i] = static_cast<uint8_t>(marked >> (8 * (length - 1 - i)));
    return length;
}

int32_t WriteVoidHeader(const EbmlElementHeader& header, uint8_t* out)
{
    const int32_t length = static_cast<int32_t>(header.HeaderLength());
    // One ID byte, then the longest size field that fits (at most 8 bytes);
    // header bytes beyond that join the Void's data.
    const int32_t sizeLength = std::min(length - 1, kLongestVint);
    // Header bytes beyond the one ID byte and the new size field become part of the Void's data.
    // The element's total length is therefore unchanged. Example: a 4-byte ID with a 1-byte size
    // of 5 gives length 5 and sizeLength 4, written as EC 10 00 00 05, and 10 bytes in all as
    // before.
    const uint64_t dataSize = header.dataSize + static_cast<uint64_t>(length - 1 - sizeLength);
    out[0] = kVoidId;
    // The value is clamped one below the all-ones pattern, so the Void is never read as having
    // unknown size.
    WriteSizeField(std::min(dataSize, UnknownSizeValue(sizeLength) - 1), sizeLength, out + 1);
    std::fill(out + 1 + sizeLength, out + length, uint8_t{0});
    return length;
}

// The smallest size field is chosen whose capacity holds the bytes left after the ID and the field
// itself. Example: 130 bytes leaves 128 data bytes with a 1-byte field, and 128 is not below 127,
// so a 2-byte field is used with 127 data bytes: EC 40 7F followed by zeros. The minimum of 2
// yields EC 80.
std::vector<uint8_t> VoidElement(int64_t totalBytes)
{
    std::vector<uint8_t> element(static_cast<size_t>(std::max<int64_t>(totalBytes, 2)), 0);
    const auto total = static_cast<uint64_t>(element.size());
    int32_t sizeLength = 1;
    while (sizeLength < kLongestVint && total - 1 - static_cast<uint64_t>(sizeLength) >= UnknownSizeValue(sizeLength))
        ++sizeLength;
    element[0] = kVoidId;
    WriteSizeField(total - 1 - static_cast<uint64_t>(sizeLength), sizeLength, element.data() + 1);
    return element;
}

// A first byte of 0x81..0xFE is a one-byte vint track number from 1 to 126. 0x80 (track 0) and
// 0xFF (all ones) are rejected. data[3] is the flags byte.
bool LooksLikeBlockHeader(const uint8_t* data, int64_t available)
{
    // Track numbers are written in one byte by every muxer for up to 126 tracks.
    return data != nullptr && available >= 4 && data[0] > 0x80 && data[0] != 0xFF && (data[3] & 0x70) == 0;
}

int32_t BlockTrack(const uint8_t* data)
{
    return data[0] & 0x7F;
}

// The two bytes are read big-endian as a signed value. Example: FF FE gives -2, a block slightly
// before its Cluster's timestamp.
int16_t BlockTimestamp(const uint8_t* data)
{
    return static_cast<int16_t>(static_cast<uint16_t>(data[1] << 8 | data[2]));
}

bool IsTrailingElement(const EbmlElementHeader& header)
{
    // Void is tested on its single raw byte because kVoidId is a byte, not an ID array.
    return header.IdIs(kCuesId) || header.IdIs(kTagsId) || header.IdIs(kChaptersId) ||
           header.IdIs(kAttachmentsId) || header.IdIs(kSeekHeadId) ||
           (header.idLength == 1 && header.id[0] == kVoidId);
}

// The master must describe exactly length bytes; a master that is shorter or longer fails before
// any child is visited.
bool ForEachChild(const uint8_t* element, int64_t length,
                  const std::function<bool(int64_t offset, const EbmlElementHeader& header)>& visit)
{
    EbmlElementHeader master;
    // range + 1: an empty element may end exactly where its parent ends.
    if (!ParseElementHeader(element, length, length + 1, &master) || master.TotalLength() != length)
        return false;
    for (int64_t at = master.HeaderLength(); at < length;) {
        EbmlElementHeader child;
        // The range is length - at + 1 so that a child with zero data at the very end still passes
        // ParseElementHeader's rule that one range byte must follow the header. The TotalLength
        // check then stops any child from running past the master.
        if (!ParseElementHeader(element + at, length - at, length - at + 1, &child) ||
            child.TotalLength() > length - at || !visit(at, child))
            return false;
        // Every parsed header is at least 2 bytes, so at strictly advances and the loop ends.
        at += child.TotalLength();
    }
    return true;
}

// Three levels are checked: the Tracks children, each TrackEntry's children, and the children of
// any Video or Audio inside. Entries of any other ID are accepted unexamined. A false at any depth
// makes the whole answer false.
bool IsSoundTracks(const uint8_t* element, int64_t length)
{
    // Track entry, Video and Audio (the published Matroska element table).
    constexpr uint8_t kTrackEntryId = 0xAE, kVideoId = 0xE0, kAudioId = 0xE1;
    auto isOneByte = [](const EbmlElementHeader& header, uint8_t id) {
        return header.idLength == 1 && header.id[0] == id;
    };
    return ForEachChild(element, length, [&](int64_t at, const EbmlElementHeader& entry) {
        if (!isOneByte(entry, kTrackEntryId))
            return true;
        const uint8_t* bytes = element + at;
        return ForEachChild(bytes, entry.TotalLength(), [&](int64_t inner, const EbmlElementHeader& child) {
            return !(isOneByte(child, kVideoId) || isOneByte(child, kAudioId)) ||
                   ForEachChild(bytes + inner, child.TotalLength(),
                                [](int64_t, const EbmlElementHeader&) { return true; });
        });
    });
}

bool ReadInfo(const uint8_t* element, int64_t length, InfoValues* values)
{
    InfoValues read;
    // Offsets stored are relative to the element's first byte, ready to add to the element's own
    // position. When an ID repeats, its last occurrence wins.
    const bool whole = ForEachChild(element, length, [&](int64_t at, const EbmlElementHeader& child) {
        const uint8_t* value = element + at + child.HeaderLength();
        const auto size = static_cast<int64_t>(child.dataSize);
        if (child.idLength == 1 && child.id[0] == kCrc32Id)
            read.checksum = at;
        else if (child.IdIs(kTimestampScaleId) && size >= 1 && size <= 8 && ReadUnsigned(value, size) > 0)
            read.timestampScale = ReadUnsigned(value, size);
        else if (child.IdIs(kDurationId) && (size == 4 || size == 8)) {
            // The Duration's place is recorded even when its value is not finite or not positive.
            // This lets PatchDuration rewrite a broken one.
            read.durationValue = at + child.HeaderLength();
            read.durationLength = size;
            double duration = 0;
            if (ReadFloat(value, size, &duration) && duration > 0)
                read.duration = duration;
        }
        return true;
    });
    // *values changes only when the children fill the element exactly.
    if (!whole)
        return false;
    *values = read;
    return true;
}

bool ReadSeekHead(const uint8_t* element, int64_t length, SeekHeadValues* values)
{
    SeekHeadValues read;
    const bool whole = ForEachChild(element, length, [&](int64_t at, const EbmlElementHeader& child) {
        if (child.idLength == 1 && child.id[0] == kCrc32Id) {
            read.checksum = at;
            return true;
        }
        if (!child.IdIs(kSeekId))
            return true;  // a Void, say
        SeekEntry entry;
        entry.offset = at;
        entry.header = child;
        bool hasId = false, hasPosition = false;
        // A Seek whose own children do not fill it fails the whole SeekHead. A well-formed Seek
        // lacking an ID or a position is silently dropped.
        const bool sound = ForEachChild(element + at, child.TotalLength(), [&](int64_t p, const EbmlElementHeader& field) {
            const uint8_t* value = element + at + p + field.HeaderLength();
            const auto size = static_cast<int64_t>(field.dataSize);
            // SeekID values longer than 8 bytes are ignored because they cannot fit entry.id.
            if (field.IdIs(kSeekIdId) && size >= 1 && size <= kLongestVint) {
                std::copy(value, value + size, entry.id.begin());
                entry.idLength = static_cast<int32_t>(size);
                hasId = true;
            } else if (field.IdIs(kSeekPositionId) && size >= 1 && size <= 8) {
                entry.position = ReadUnsigned(value, size);
                hasPosition = true;
            }
            return true;
        });
        if (sound && hasId && hasPosition)
            read.entries.push_back(entry);
        return sound;
    });
    if (!whole)
        return false;
    *values = std::move(read);
    return true;
}

// Reads at most 8 bytes big-endian; length 0 gives 0. Example: 0F 42 40 gives 1000000.
uint64_t ReadUnsigned(const uint8_t* data, int64_t length)
{
    uint64_t value = 0;
    for (int64_t i = 0; i < std::min<int64_t>(length, 8); ++i)
        value = (value << 8) | data[i];
    return value;
}

bool ReadFloat(const uint8_t* data, int64_t length, double* value)
{
    // A 4-byte value is reinterpreted as a float, then widened to double.
    if (length == 4)
        *value = std::bit_cast<float>(static_cast<uint32_t>(ReadUnsigned(data, 4)));
    else if (length == 8)
        *value = std::bit_cast<double>(ReadUnsigned(data, 8));
    else
        return false;
    // *value is written even when the result is NaN or infinite; only the return value tells the
    // caller it is unusable.
    return std::isfinite(*value);
}

bool WriteFloat(double value, int64_t length, uint8_t* out)
{
    uint64_t bits = 0;
    // At length 4 the double is narrowed to float first, so precision beyond float is rounded
    // away.
    if (length == 4)
        bits = std::bit_cast<uint32_t>(static_cast<float>(value));
    else if (length == 8)
        bits = std::bit_cast<uint64_t>(value);
    else
        return false;
    for (int64_t i = 0; i < length; ++i)
        out[i] = static_cast<uint8_t>(bits >> (8 * (length - 1 - i)));
    return true;
}

}  // namespace matroska
