// MXF essence elements as the MXF repairer finds them: SMPTE 336M key-length-
// value packets whose keys are SMPTE 379M generic-container essence element
// keys, with BER-coded lengths.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace mxf {

// SMPTE 379M essence element key: these 12 bytes, then the item type,
// element count, element type and element number.
constexpr std::array<uint8_t, 12> kEssenceKeyPrefix = {0x06, 0x0E, 0x2B, 0x34, 0x01, 0x02,
                                                       0x01, 0x01, 0x0D, 0x01, 0x03, 0x01};
constexpr size_t kKeySize = 16;

// Item types (key byte 12) that the repair copies; data items are not.
enum class ItemType : uint8_t {
    ContentPackagePicture = 0x05,
    ContentPackageSound = 0x06,
    GenericContainerPicture = 0x15,
    GenericContainerSound = 0x16,
    GenericContainerCompound = 0x18,
};

enum class EssenceKind : int32_t { Picture = 0, Sound = 1 };

// One listed essence element.
struct KlvElement {
    uint64_t found = 0;   // 1 for every listed element
    uint64_t length = 0;  // of the value, as the length field gives it
    uint64_t offset = 0;  // absolute offset of the value in the file
    EssenceKind kind = EssenceKind::Picture;
};

struct BerLength {
    uint64_t length = 0;     // 0: no usable length
    size_t fieldSize = 1;    // bytes of the length field
};

// SMPTE 336M BER length from count bytes. The indefinite form 0x80, a long
// form of more than 8 bytes or one that runs past count, and a value with its
// top bit set (no file holds that much) all give the length 0.
BerLength DecodeBerLength(const uint8_t* bytes, size_t count);

struct KlvHeader {
    bool found = false;
    uint64_t length = 0;      // of the value
    size_t headerSize = 0;    // key and length field
    EssenceKind kind = EssenceKind::Picture;
};

// The essence element whose key starts at bytes; found only when more than
// the key is readable, the key is a picture or sound essence key and the
// length is not 0.
KlvHeader ParseKlvPacket(const uint8_t* bytes, size_t count);

}  // namespace mxf
