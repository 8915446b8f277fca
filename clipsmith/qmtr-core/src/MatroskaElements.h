// EBML element headers (RFC 8794) and the Matroska element IDs that the MKV
// repair looks at.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace matroska {

// IDs as stored, marker bits included.
constexpr std::array<uint8_t, 4> kEbmlId = {0x1A, 0x45, 0xDF, 0xA3};
constexpr std::array<uint8_t, 4> kSegmentId = {0x18, 0x53, 0x80, 0x67};
constexpr std::array<uint8_t, 4> kSeekHeadId = {0x11, 0x4D, 0x9B, 0x74};
constexpr std::array<uint8_t, 4> kInfoId = {0x15, 0x49, 0xA9, 0x66};
constexpr std::array<uint8_t, 4> kClusterId = {0x1F, 0x43, 0xB6, 0x75};
constexpr std::array<uint8_t, 4> kCuesId = {0x1C, 0x53, 0xBB, 0x6B};
constexpr std::array<uint8_t, 4> kTracksId = {0x16, 0x54, 0xAE, 0x6B};
constexpr std::array<uint8_t, 4> kTagsId = {0x12, 0x54, 0xC3, 0x67};
constexpr std::array<uint8_t, 4> kChaptersId = {0x10, 0x43, 0xA7, 0x70};
constexpr std::array<uint8_t, 4> kAttachmentsId = {0x19, 0x41, 0xA4, 0x69};
// A SeekHead's entries: each Seek names an element by its ID and gives its
// position, counted from the start of the Segment's data.
constexpr std::array<uint8_t, 2> kSeekId = {0x4D, 0xBB};
constexpr std::array<uint8_t, 2> kSeekIdId = {0x53, 0xAB};
constexpr std::array<uint8_t, 2> kSeekPositionId = {0x53, 0xAC};
// Children of Info: the length of a tick in nanoseconds, and the Segment's
// duration in ticks (a 4- or 8-byte float).
constexpr std::array<uint8_t, 3> kTimestampScaleId = {0x2A, 0xD7, 0xB1};
constexpr std::array<uint8_t, 2> kDurationId = {0x44, 0x89};
constexpr uint64_t kDefaultTimestampScale = 1000000;
constexpr uint8_t kTimestampId = 0xE7;
constexpr uint8_t kPrevSizeId = 0xAB;
constexpr uint8_t kSimpleBlockId = 0xA3;
constexpr uint8_t kBlockGroupId = 0xA0;
constexpr uint8_t kBlockId = 0xA1;
// EBML global elements: a CRC-32 is its parent's first child when present; a
// Void may stand anywhere and its data means nothing.
constexpr uint8_t kCrc32Id = 0xBF;
constexpr uint8_t kVoidId = 0xEC;

// The kinds that change what the repair does; every other ID is Other.
// Cluster .. EncryptedBlock (300..329) are the elements that may follow one
// another at cluster level.
enum class ElementKind : int32_t {
    Other = 0,
    Cluster = 300,
    ClusterTimestamp = 301,
    SilentTracks = 302,
    SilentTrackNumber = 303,
    Position = 304,
    PrevSize = 305,
    SimpleBlock = 306,
    BlockGroup = 307,
    Block = 308,
    BlockVirtual = 309,
    BlockAdditions = 310,
    BlockMore = 311,
    BlockAddId = 312,
    BlockAdditional = 313,
    BlockDuration = 314,
    ReferencePriority = 315,
    ReferenceBlock = 316,
    ReferenceVirtual = 317,
    CodecState = 318,
    Slices = 319,
    ClusterLevelEb = 320,
    LaceNumber = 321,
    FrameNumber = 322,
    BlockAdditionId = 323,
    Delay = 324,
    SliceDuration = 325,
    ReferenceFrame = 326,
    ReferenceOffset = 327,
    ReferenceTimestamp = 328,
    EncryptedBlock = 329,
    Cues = 330,
};

bool IsClusterLevel(ElementKind kind);

// IDs and size fields are at most 8 bytes long.
constexpr int32_t kLongestVint = 8;
// The longest ID a header may carry.
constexpr int32_t kLongestIdAccepted = 10;

// One element header as read.
struct EbmlElementHeader {
    int32_t idLength = 0;    // 1..8
    int32_t sizeLength = 0;  // 1..8
    // The size field's value; the all-ones "unknown" size is taken as a number.
    uint64_t dataSize = 0;
    std::array<uint8_t, kLongestVint> id{};

    int64_t HeaderLength() const { return int64_t{idLength} + sizeLength; }
    // Header plus data; saturates instead of wrapping on absurd sizes.
    int64_t TotalLength() const;
    ElementKind Kind() const;
    template <std::size_t N>
    bool IdIs(const std::array<uint8_t, N>& wanted) const
    {
        for (std::size_t i = 0; i < N; ++i)
            if (id[i] != wanted[i])
                return false;
        return idLength == static_cast<int32_t>(N);
    }
};

// Length of a variable-length integer from its first byte (leading zero bits
// plus one): 1..8, or 0 for the byte 0x00.
int32_t VintLength(uint8_t first);

// Kind of a raw ID (IDs longer than 4 bytes are Other).
ElementKind ElementKindOf(const uint8_t* id, int32_t length);

// Parses the header at bytes. available: bytes readable there; range: bytes
// that belong to the part being examined. Fails on a 0x00 first byte, an ID or
// size field longer than the range or than what is available, and when not
// even one byte of the range follows the header.
bool ParseElementHeader(const uint8_t* bytes, int64_t available, int64_t range, EbmlElementHeader* header);

// The shortest size-field length, not shorter than oldLength, whose value bits
// hold value without being all ones; 0 when even 8 bytes cannot hold it.
int32_t SizeFieldLength(uint64_t value, int32_t oldLength);

// value with its length marker, as length big-endian bytes (length 1..8;
// value must fit). Returns the bytes written.
int32_t WriteSizeField(uint64_t value, int32_t length, uint8_t* out);

// The all-ones ("unknown") value of a size field of this length.
uint64_t UnknownSizeValue(int32_t length);

// A Void header exactly as long as the given header, so that the element's
// bytes become meaningless filler without moving anything behind them.
// Writes header.HeaderLength() bytes to out and returns that length.
int32_t WriteVoidHeader(const EbmlElementHeader& header, uint8_t* out);

// A whole Void element of exactly totalBytes (at least 2): padding that every
// reader passes over, at any level.
std::vector<uint8_t> VoidElement(int64_t totalBytes);

// Whether the block header at data (the start of a SimpleBlock's or Block's
// data, available bytes of it) looks like one: a one-byte track number,
// a 16-bit timestamp, and flags without the reserved bits 0x70.
bool LooksLikeBlockHeader(const uint8_t* data, int64_t available);
// The track number (1..126) and the timestamp relative to the Cluster of the
// block header at data; only after LooksLikeBlockHeader.
int32_t BlockTrack(const uint8_t* data);
int16_t BlockTimestamp(const uint8_t* data);

// The Segment-level elements that may follow the Clusters: Cues, Tags,
// Chapters, Attachments, a second SeekHead, and Voids.
bool IsTrailingElement(const EbmlElementHeader& header);

// Calls visit(offset, header) for each child of the master element whose
// bytes (ID, size field, data) are element[0, length), in order. True when the
// children fill the element exactly; false when one cannot be read or runs
// past its end, or visit answers false.
bool ForEachChild(const uint8_t* element, int64_t length,
                  const std::function<bool(int64_t offset, const EbmlElementHeader& header)>& visit);

// Whether a Tracks element is well formed: its children fill it, and so do
// those of each TrackEntry and of their Video and Audio elements.
bool IsSoundTracks(const uint8_t* element, int64_t length);

// What an Info element says about time, from the bytes of the whole element.
struct InfoValues {
    uint64_t timestampScale = kDefaultTimestampScale;  // nanoseconds per tick
    double duration = 0;                                // in ticks; 0 when not given
    int64_t durationValue = -1;                         // offset of the Duration's value; -1 when none
    int64_t durationLength = 0;                         // 4 or 8
    int64_t checksum = -1;                              // offset of its CRC-32 element; -1 when none
};
// False when the bytes are no whole Info element.
bool ReadInfo(const uint8_t* element, int64_t length, InfoValues* values);

// One entry of a SeekHead: where the element with the given ID lies.
struct SeekEntry {
    int64_t offset = 0;  // of the Seek element, from the SeekHead's ID
    EbmlElementHeader header;  // the Seek element's own
    std::array<uint8_t, kLongestVint> id{};
    int32_t idLength = 0;
    uint64_t position = 0;  // from the start of the Segment's data
};
struct SeekHeadValues {
    std::vector<SeekEntry> entries;
    int64_t checksum = -1;  // offset of its CRC-32 element; -1 when none
};
// False when the bytes are no whole SeekHead element.
bool ReadSeekHead(const uint8_t* element, int64_t length, SeekHeadValues* values);

// Big-endian unsigned and float element values (EBML: 0-8 and 4 or 8 bytes).
uint64_t ReadUnsigned(const uint8_t* data, int64_t length);
// False for a length other than 4 or 8, or a value that is no finite number.
bool ReadFloat(const uint8_t* data, int64_t length, double* value);
// Writes value as a float of length 4 or 8; false for other lengths.
bool WriteFloat(double value, int64_t length, uint8_t* out);

}  // namespace matroska
