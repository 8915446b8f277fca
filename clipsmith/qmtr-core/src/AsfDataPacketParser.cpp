// ASF data packets (ASF 5.2): payload parsing information, then one payload
// or a counted list of them. Every field is read from loaded bytes only.
#include "AsfDataPacketParser.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "ByteHelpers.h"
#include "StreamBuffer.h"

namespace wmv {

namespace {

// Length type flags.
constexpr uint8_t kMultiplePayloadsBit = 0x01;
// Both the send time (4) and the duration (2) close the packet header.
constexpr uint64_t kSendTimeAndDurationSize = 6;
constexpr uint8_t kStreamNumberMask = 0x7F;
constexpr uint8_t kKeyFrameBit = 0x80;
constexpr uint8_t kPayloadCountMask = 0x3F;
// A replicated data length of 1 marks a compressed payload (ASF 5.2.3.2).
constexpr uint64_t kCompressedPayloadMarker = 1;

// Size of a field whose 2-bit length type is `type`: absent, byte, word, dword.
uint64_t FieldSize(uint8_t type)
{
    constexpr uint64_t kSizes[4] = {0, 1, 2, 4};
    return kSizes[type & 3];
}

uint64_t ReadField(const uint8_t* field, uint64_t size)
{
    switch (size) {
    case 1:
        return field[0];
    case 2:
        return bytes::ReadLe16(field);
    case 4:
        return bytes::ReadLe32(field);
    default:
        return 0;
    }
}

uint64_t Loaded(const StreamBuffer& reader)
{
    return static_cast<uint64_t>(std::max(reader.Available(), 0));
}

// Bytes the stream still has from the reader's offset, loaded or not.
uint64_t LeftInStream(const StreamBuffer& reader)
{
    return Loaded(reader) + reader.Remaining();
}

// The per-payload fields in front of the replicated data, and the media
// object's size from the replicated data's first field (ASF 5.2.3.1).
struct PayloadHeader {
    uint8_t streamByte = 0;
    uint64_t mediaObjectNumber = 0;
    uint64_t objectOffset = 0;
    uint64_t replicatedLength = 0;
    uint64_t objectSize = 0;
    uint64_t size = 0;  // bytes read up to the replicated data
};

// The replicated data of a whole payload starts with the media object's size
// and its presentation time.
constexpr uint64_t kObjectSizeFieldsLength = 8;

// False when the fields do not fit in the `loaded` bytes.
bool ReadPayloadHeader(const uint8_t* fields, uint64_t loaded, uint8_t replicatedType, uint8_t offsetType,
                       uint8_t objectType, PayloadHeader& header)
{
    const uint64_t objectSize = FieldSize(objectType);
    const uint64_t offsetSize = FieldSize(offsetType);
    const uint64_t replicatedSize = FieldSize(replicatedType);
    header.size = 1 + objectSize + offsetSize + replicatedSize;
    if (header.size > loaded)
        return false;
    header.streamByte = fields[0];
    header.mediaObjectNumber = ReadField(fields + 1, objectSize);
    header.objectOffset = ReadField(fields + 1 + objectSize, offsetSize);
    header.replicatedLength = ReadField(fields + 1 + objectSize + offsetSize, replicatedSize);
    if (header.replicatedLength >= kObjectSizeFieldsLength && header.size + 4 <= loaded)
        header.objectSize = bytes::ReadLe32(fields + header.size);
    return true;
}

AsfPayload MakePayload(const StreamBuffer& reader, const PayloadHeader& header, uint64_t length)
{
    AsfPayload payload;
    payload.valid = true;
    // A packet cut by the end of a truncated file keeps only what exists.
    payload.length = std::min(length, LeftInStream(reader));
    payload.offset = reader.Offset();
    payload.streamNumber = header.streamByte & kStreamNumberMask;
    payload.mediaObjectNumber = static_cast<int32_t>(header.mediaObjectNumber);
    payload.keyFrame = (header.streamByte & kKeyFrameBit) != 0;
    payload.objectOffset = static_cast<uint32_t>(header.objectOffset);
    payload.objectSize = static_cast<uint32_t>(header.objectSize);
    return payload;
}

}  // namespace

AsfDataPacketParser::AsfDataPacketParser(uint64_t packetSize, uint8_t videoStream, uint8_t audioStream,
                                         std::function<bool()> stopped)
    : packetSize_(packetSize), videoStream_(videoStream), audioStream_(audioStream), stopped_(std::move(stopped))
{
}

bool AsfDataPacketParser::Wanted(uint8_t streamNumber) const
{
    return streamNumber != 0 && (streamNumber == videoStream_ || streamNumber == audioStream_);
}

std::vector<AsfPayload> AsfDataPacketParser::ParseDataPacket(StreamBuffer& reader)
{
    reader.Ensure(std::min(packetSize_, LeftInStream(reader)));
    const uint64_t loaded = Loaded(reader);
    const uint8_t* packet = reader.Data();
    if (loaded < 5 || std::memcmp(packet, kPacketStart, sizeof kPacketStart) != 0)
        return {};

    const uint8_t lengthTypeFlags = packet[3];
    const uint8_t propertyFlags = packet[4];
    const uint64_t packetLengthSize = FieldSize(lengthTypeFlags >> 5);
    const uint64_t sequenceSize = FieldSize(lengthTypeFlags >> 1);
    const uint64_t paddingSize = FieldSize(lengthTypeFlags >> 3);
    const uint64_t headerSize = 5 + packetLengthSize + sequenceSize + paddingSize + kSendTimeAndDurationSize;
    // A header longer than the packet would make the bytes left in it wrap.
    if (headerSize > loaded || headerSize > packetSize_)
        return {};
    const uint64_t padding = ReadField(packet + 5 + packetLengthSize + sequenceSize, paddingSize);
    if (padding > packetSize_)
        return {};

    const uint8_t replicatedType = propertyFlags & 3;
    const uint8_t offsetType = (propertyFlags >> 2) & 3;
    const uint8_t objectType = (propertyFlags >> 4) & 3;
    reader.Consume(headerSize);
    uint64_t left = packetSize_ - headerSize;
    if (lengthTypeFlags & kMultiplePayloadsBit)
        return ParseMultiplePayloads(reader, replicatedType, offsetType, objectType, static_cast<uint32_t>(padding));

    PayloadHeader header;
    if (!ReadPayloadHeader(reader.Data(), Loaded(reader), replicatedType, offsetType, objectType, header) ||
        !Wanted(header.streamByte & kStreamNumberMask))
        return {};
    if (header.replicatedLength > packetSize_ || header.replicatedLength == kCompressedPayloadMarker)
        return {};
    const uint64_t payloadHeaderSize = header.size + header.replicatedLength;
    // The payload header and the padding must both fit in what is left.
    if (payloadHeaderSize > left || left - payloadHeaderSize < padding)
        return {};
    reader.Consume(payloadHeaderSize);
    left -= payloadHeaderSize;
    if (left == padding)
        return {};
    const AsfPayload payload = MakePayload(reader, header, left - padding);
    reader.Consume(left);
    if (payload.length == 0)
        return {};
    return {payload};
}

std::vector<AsfPayload> AsfDataPacketParser::ParseMultiplePayloads(StreamBuffer& reader, uint8_t replicatedType,
                                                                   uint8_t offsetType, uint8_t objectType,
                                                                   uint32_t padding)
{
    std::vector<AsfPayload> payloads;
    if (reader.Available() < 1)
        return payloads;
    const uint8_t payloadFlags = reader.Data()[0];
    const uint64_t count = payloadFlags & kPayloadCountMask;
    const uint64_t lengthSize = FieldSize(payloadFlags >> 6);
    reader.Consume(1);

    bool wholeList = true;
    for (uint64_t index = 0; index < count; ++index) {
        if (stopped_ && stopped_())
            break;
        const uint64_t loaded = Loaded(reader);
        const uint8_t* payloadStart = reader.Data();
        PayloadHeader header;
        if (loaded < 3 || !ReadPayloadHeader(payloadStart, loaded, replicatedType, offsetType, objectType, header) ||
            (header.streamByte & kStreamNumberMask) == 0 || header.replicatedLength > packetSize_) {
            wholeList = false;
            break;
        }
        uint64_t headerSize = header.size + header.replicatedLength;
        if (headerSize >= loaded || headerSize + lengthSize > loaded) {
            wholeList = false;
            break;
        }
        const uint64_t length = ReadField(payloadStart + headerSize, lengthSize);
        headerSize += lengthSize;
        if (length > packetSize_) {
            wholeList = false;
            break;
        }
        // A compressed payload is not taken apart; the next index reads the
        // same bytes again and so meets it again.
        if (header.replicatedLength == kCompressedPayloadMarker)
            continue;
        reader.Consume(headerSize);
        if (length == 0)
            continue;
        // A payload of another stream (a second audio track, script commands)
        // is stepped over: the wanted payloads behind it in the packet are kept.
        const AsfPayload payload = MakePayload(reader, header, length);
        if (payload.length != 0 && Wanted(payload.streamNumber))
            payloads.push_back(payload);
        reader.Consume(length);
    }
    if (wholeList && padding != 0)
        reader.Consume(padding);
    return payloads;
}

WholeMediaObjects::WholeMediaObjects(bool fromKeyFrame, ObjectSink sink)
    : entered_(!fromKeyFrame), sink_(std::move(sink))
{
}

bool WholeMediaObjects::Add(const AsfPayload& payload)
{
    ++seen_;
    // One media object: the payloads of one number that go on from where the
    // one before ended; a payload at offset 0 begins the next object.
    if (!object_.empty() && (payload.mediaObjectNumber != object_.front().mediaObjectNumber || payload.objectOffset == 0))
        Decide();
    if (object_.empty()) {
        whole_ = payload.objectOffset == 0;
        covered_ = 0;
    }
    whole_ = whole_ && payload.objectOffset == covered_ && object_.size() < kMostPayloadsPerObject;
    covered_ += payload.length;
    // A torn object is only followed to its end; its payloads are not kept.
    if (whole_ || object_.empty())
        object_.push_back(payload);
    return !failed_;
}

bool WholeMediaObjects::Finish()
{
    Decide();
    return !failed_;
}

bool WholeMediaObjects::Decide()
{
    if (object_.empty())
        return !failed_;
    const AsfPayload& head = object_.front();
    // Without a size in the replicated data the payloads' run is all there is to go by.
    const bool whole = whole_ && (head.objectSize == 0 || covered_ == head.objectSize);
    entered_ = entered_ || (whole && head.keyFrame);
    if (whole && entered_ && !failed_)
        failed_ = !sink_(object_.data(), object_.size());
    object_.clear();
    return !failed_;
}

}  // namespace wmv
