// ASF header objects, read field by field in little-endian order and checked
// against the object that holds them.
#include "WmvAsfInfoParser.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "ByteHelpers.h"
#include "StreamBuffer.h"

namespace wmv {

namespace {

// Every ASF object: GUID (16), size (8).
constexpr uint64_t kObjectSizeOffset = 16;

// File Properties Object (ASF 3.2): fixed size 104.
constexpr uint64_t kFilePropertiesSize = 104;
constexpr uint64_t kDataPacketsCountOffset = 56;
constexpr uint64_t kPlayDurationOffset = 64;
constexpr uint64_t kPrerollOffset = 80;

// Stream Properties Object (ASF 3.3).
constexpr uint64_t kStreamTypeOffset = 24;
constexpr uint64_t kTypeSpecificLengthOffset = 64;
constexpr uint64_t kStreamFlagsOffset = 72;
constexpr uint64_t kTypeSpecificDataOffset = 78;

// Data Object (ASF 5.1): total data packets at 40.
constexpr uint64_t kTotalDataPacketsOffset = 40;

// WAVEFORMATEX: 18 bytes with its extra size, then the extra data.
constexpr uint64_t kWaveFormatSize = 18;
// Video type-specific data: width (4), height (4), flags (1), format data
// size (2), then a BITMAPINFOHEADER of 40 bytes and its codec data.
constexpr uint64_t kBitmapHeaderOffset = 11;
constexpr uint64_t kBitmapHeaderSize = 40;

constexpr uint8_t kStreamNumberMask = 0x7F;

}  // namespace

int64_t WmvAsfInfoParser::FindGuid(const uint8_t* bytes, uint64_t count, const AsfGuid& guid)
{
    if (bytes == nullptr || count < guid.size())
        return -1;
    const uint8_t* end = bytes + count;
    const auto* hit = std::search(bytes, end, guid.begin(), guid.end());
    return hit == end ? -1 : static_cast<int64_t>(hit - bytes);
}

uint64_t WmvAsfInfoParser::ParseFileProperties(const StreamBuffer& reader)
{
    if (reader.Available() < static_cast<int32_t>(kFilePropertiesSize))
        return 0;
    const uint8_t* object = reader.Data();
    const uint64_t size = bytes::ReadLe64(object + kObjectSizeOffset);
    if (size < kFilePropertiesSize || size > static_cast<uint64_t>(reader.Available()))
        return 0;

    const uint64_t packets = bytes::ReadLe64(object + kDataPacketsCountOffset);
    const uint64_t durationSeconds = bytes::ReadLe64(object + kPlayDurationOffset) / 10'000'000;
    const uint64_t prerollSeconds = bytes::ReadLe64(object + kPrerollOffset) / 1'000;
    // A preroll at least as long as the play leaves no duration to divide by;
    // one beyond 32 bits would wrap to 0 when held in 32 bits.
    if (durationSeconds <= prerollSeconds || durationSeconds - prerollSeconds > std::numeric_limits<uint32_t>::max())
        return size;
    video_.duration = static_cast<uint32_t>(durationSeconds - prerollSeconds);
    video_.frameRate = static_cast<double>(packets / video_.duration);
    return size;
}

uint64_t WmvAsfInfoParser::ParseStreamProperties(const StreamBuffer& reader, uint64_t available)
{
    available = std::min<uint64_t>(available, static_cast<uint64_t>(std::max(reader.Available(), 0)));
    if (available < kTypeSpecificDataOffset)
        return 0;
    const uint8_t* object = reader.Data();
    const uint64_t size = bytes::ReadLe64(object + kObjectSizeOffset);
    const uint64_t typeLength = bytes::ReadLe32(object + kTypeSpecificLengthOffset);
    // The type-specific data must lie inside the object and inside what was loaded.
    if (size < kTypeSpecificDataOffset || size > available || typeLength > size - kTypeSpecificDataOffset ||
        typeLength > available - kTypeSpecificDataOffset)
        return 0;

    const uint8_t streamNumber = bytes::ReadLe16(object + kStreamFlagsOffset) & kStreamNumberMask;
    const uint8_t* typeData = object + kTypeSpecificDataOffset;
    const uint8_t* streamType = object + kStreamTypeOffset;
    bool read = false;
    if (std::memcmp(streamType, kAudioMediaGuid.data(), kAudioMediaGuid.size()) == 0)
        read = ReadAudio(typeData, typeLength, streamNumber);
    else if (std::memcmp(streamType, kVideoMediaGuid.data(), kVideoMediaGuid.size()) == 0)
        read = ReadVideo(typeData, typeLength, streamNumber);
    return read ? size : 0;
}

bool WmvAsfInfoParser::ReadAudio(const uint8_t* typeData, uint64_t typeLength, uint8_t streamNumber)
{
    if (typeLength < kWaveFormatSize)
        return false;
    const uint16_t extraSize = bytes::ReadLe16(typeData + 16);
    if (extraSize > typeLength - kWaveFormatSize)
        return false;
    audio_.streamNumber = streamNumber;
    audio_.formatTag = bytes::ReadLe16(typeData);
    audio_.channels = bytes::ReadLe16(typeData + 2);
    audio_.samplesPerSecond = bytes::ReadLe32(typeData + 4);
    audio_.averageBytesPerSecond = bytes::ReadLe32(typeData + 8);
    audio_.blockAlign = bytes::ReadLe16(typeData + 12);
    audio_.bitsPerSample = bytes::ReadLe16(typeData + 14);
    audio_.extraSize = extraSize;
    audio_.extraData.assign(typeData + kWaveFormatSize, typeData + kWaveFormatSize + extraSize);
    return true;
}

bool WmvAsfInfoParser::ReadVideo(const uint8_t* typeData, uint64_t typeLength, uint8_t streamNumber)
{
    if (typeLength < kBitmapHeaderOffset + kBitmapHeaderSize)
        return false;
    const uint8_t* bitmap = typeData + kBitmapHeaderOffset;
    const uint32_t biSize = bytes::ReadLe32(bitmap);
    if (biSize < kBitmapHeaderSize || biSize > typeLength - kBitmapHeaderOffset)
        return false;
    video_.streamNumber = streamNumber;
    // Held as 16-bit numbers: the low half of the 32-bit fields.
    video_.width = static_cast<uint16_t>(bytes::ReadLe32(typeData));
    video_.height = static_cast<uint16_t>(bytes::ReadLe32(typeData + 4));
    video_.bitCount = bytes::ReadLe16(bitmap + 14);
    video_.compression.assign(reinterpret_cast<const char*>(bitmap + 16), 4);
    video_.codecData.assign(bitmap + kBitmapHeaderSize, bitmap + biSize);
    return true;
}

uint64_t WmvAsfInfoParser::GetPacketSize(const StreamBuffer& reader)
{
    if (reader.Available() < static_cast<int32_t>(kDataObjectHeaderSize))
        return 0;
    const uint64_t size = bytes::ReadLe64(reader.Data() + kObjectSizeOffset);
    const uint64_t packets = bytes::ReadLe64(reader.Data() + kTotalDataPacketsOffset);
    if (packets == 0 || size < kDataObjectHeaderSize)
        return 0;
    return (size - kDataObjectHeaderSize) / packets;
}

}  // namespace wmv
