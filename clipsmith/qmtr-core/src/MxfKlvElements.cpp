// Essence element keys and BER lengths, read from untrusted bytes.
#include "MxfKlvElements.h"

#include <algorithm>

namespace mxf {

namespace {

// The longest BER long form that still fits a 64-bit length.
constexpr size_t kLongestBerForm = 8;

// Key byte 12 is the item type. The compound item counts as picture. Any other value, data items
// included, gives false and leaves kind as it was.
bool KindOfItem(uint8_t itemType, EssenceKind& kind)
{
    switch (static_cast<ItemType>(itemType)) {
    case ItemType::ContentPackagePicture:
    case ItemType::GenericContainerPicture:
    case ItemType::GenericContainerCompound:
        kind = EssenceKind::Picture;
        return true;
    case ItemType::ContentPackageSound:
    case ItemType::GenericContainerSound:
        kind = EssenceKind::Sound;
        return true;
    }
    return false;
}

}  // namespace

BerLength DecodeBerLength(const uint8_t* bytes, size_t count)
{
    BerLength result;
    if (bytes == nullptr || count == 0)
        return result;
    if (bytes[0] < 0x80) {  // short form
        result.length = bytes[0];
        return result;
    }
    // n is the count of length bytes after the first one. For example, 0x83 0x01 0x00 0x00 gives n
    // = 3, fieldSize 4 and length 65536.
    const size_t n = bytes[0] & 0x7F;
    result.fieldSize = n + 1;
    // fieldSize is set before these checks, but a rejected form keeps length 0, and callers treat
    // 0 as no usable length.
    if (n == 0 || n > kLongestBerForm || count < n + 1)
        return result;
    uint64_t length = 0;
    for (size_t i = 1; i <= n; ++i)
        length = (length << 8) | bytes[i];
    result.length = (length >> 63) != 0 ? 0 : length;
    return result;
}

KlvHeader ParseKlvPacket(const uint8_t* bytes, size_t count)
{
    KlvHeader header;
    // At least one length byte must follow the 16-byte key. This also makes reading key byte 12
    // below in range.
    if (bytes == nullptr || count <= kKeySize)
        return header;
    if (!std::equal(kEssenceKeyPrefix.begin(), kEssenceKeyPrefix.end(), bytes))
        return header;
    if (!KindOfItem(bytes[12], header.kind))
        return header;
    const BerLength length = DecodeBerLength(bytes + kKeySize, count - kKeySize);
    // A real zero-length element is dropped along with an unreadable length, because both show as
    // 0.
    if (length.length == 0)
        return header;
    header.found = true;
    header.length = length.length;
    // For example, a short-form length gives 16 + 1 = 17, and the 0x83 long form gives 16 + 4 =
    // 20.
    header.headerSize = kKeySize + length.fieldSize;
    return header;
}

}  // namespace mxf
