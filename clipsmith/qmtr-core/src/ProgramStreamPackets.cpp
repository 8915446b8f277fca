// Reading program-stream packets from untrusted bytes: every length is checked
// against what is readable, every search stays inside one packet.
#include "ProgramStreamPackets.h"

#include "ByteHelpers.h"

namespace program_stream {

namespace {

constexpr size_t kStartCodeSize = 4;
// ISO/IEC 11172-1 2.4.3.3: at most 16 stuffing bytes in an MPEG-1 packet header.
constexpr size_t kMaxMpeg1Stuffing = 16;

bool IsStartCodePrefix(const uint8_t* bytes)
{
    return bytes[0] == 0 && bytes[1] == 0 && bytes[2] == 1;
}

// A packet of length bytes at bytes is confirmed when the file ends right
// behind it or the next system start code (pack, system header, a packet or
// the end code, all 0xB9 and above) begins there. At the end of a file the
// part of that start code that is there must fit.
bool EndsAtNextStartCode(const uint8_t* bytes, size_t count, bool fileEnd, int64_t length)
{
    if (length <= 0 || static_cast<uint64_t>(length) > count)
        return false;
    const size_t end = static_cast<size_t>(length);
    const size_t following = count - end;
    if (following < kStartCodeSize && !fileEnd)
        return false;
    static constexpr uint8_t kPrefix[3] = {0, 0, 1};
    for (size_t i = 0; i < following && i < 3; ++i)
        if (bytes[end + i] != kPrefix[i])
            return false;
    return following < kStartCodeSize || bytes[end + 3] >= kEndCode;
}

// Bytes between the length field's end and the payload; 0 when the header
// does not parse within count bytes.
size_t PesHeaderLength(const uint8_t* bytes, size_t count)
{
    if (count < 9)
        return 0;
    if ((bytes[6] & 0xC0) == 0x80)  // MPEG-2: '10' marker, PES_header_data_length in byte 8
        return 3 + size_t{bytes[8]};
    size_t pos = 6;  // MPEG-1: stuffing, optional STD buffer size, time stamps
    while (pos < count && bytes[pos] == 0xFF && pos - 6 < kMaxMpeg1Stuffing)
        ++pos;
    if (pos < count && (bytes[pos] & 0xC0) == 0x40)
        pos += 2;
    if (pos >= count)
        return 0;
    const uint8_t flags = bytes[pos];
    if ((flags & 0xF0) == 0x20)
        pos += 5;
    else if ((flags & 0xF0) == 0x30)
        pos += 10;
    else if (flags == 0x0F)
        pos += 1;
    else
        return 0;
    return pos - 6;
}

// The first picture that starts in payload[0, length): its type and entry.
void FindFirstPicture(const uint8_t* payload, size_t length, PesPacketRecord& record)
{
    int64_t entry = -1;
    for (size_t i = 0; i + kStartCodeSize <= length; ++i) {
        if (payload[i + 2] > 1) {  // no start code can cover this byte as its 00 00 or 01
            i += 2;
            continue;
        }
        if (!IsStartCodePrefix(payload + i))
            continue;
        const uint8_t code = payload[i + 3];
        if (code == kSequenceHeaderCode || code == kGroupStartCode) {
            if (entry < 0)
                entry = static_cast<int64_t>(i);
        } else if (code == kPictureStartCode) {
            if (i + 6 > length)
                return;  // the coding type lies in the next packet
            // ISO/IEC 13818-2 6.2.3: picture_coding_type is bits 5..3 of byte 5.
            const int type = (payload[i + 5] >> 3) & 7;
            record.pictureType = type >= 1 && type <= 3 ? static_cast<PictureType>(type) : PictureType::Other;
            record.pictureEntry = entry >= 0 ? entry : static_cast<int64_t>(i);
            return;
        }
        i += 3;
    }
}

}  // namespace

PesPacketRecord ParsePesPacket(const uint8_t* bytes, size_t count, bool fileEnd, int64_t offset, bool acceptAudio)
{
    PesPacketRecord record;
    if (bytes == nullptr || count < 9 || !IsStartCodePrefix(bytes))
        return record;
    const uint8_t streamId = bytes[3];
    if (streamId != kVideoStreamId && !(streamId == kAudioStreamId && acceptAudio))
        return record;
    const int64_t declared = ::bytes::ReadBe16(bytes + 4);
    const size_t headerLength = PesHeaderLength(bytes, count);
    if (headerLength == 0 || static_cast<int64_t>(headerLength) >= declared)
        return record;
    record.packetLength = declared + 6;
    const auto readable = static_cast<int64_t>(count);
    bool confirmed = true;
    if (fileEnd && record.packetLength > readable) {
        if (6 + static_cast<int64_t>(headerLength) >= readable)
            return record;
        record.packetLength = readable;
        record.cutByFileEnd = true;
    } else if (!EndsAtNextStartCode(bytes, count, fileEnd, record.packetLength)) {
        // Readable whole, but nothing confirms where it ends.
        if (record.packetLength + static_cast<int64_t>(kStartCodeSize) > readable)
            return record;
        confirmed = false;
    }

    record.stream = streamId == kVideoStreamId ? PesStream::Video : PesStream::Audio;
    record.payloadOffset = offset + 6 + static_cast<int64_t>(headerLength);
    record.payloadLength = record.packetLength - 6 - static_cast<int64_t>(headerLength);
    record.endUnconfirmed = !confirmed;
    if (!confirmed)
        return record;
    if (record.stream == PesStream::Video)
        FindFirstPicture(bytes + 6 + headerLength, static_cast<size_t>(record.payloadLength), record);
    record.valid = true;
    return record;
}

int64_t SystemStructureLength(const uint8_t* bytes, size_t count, bool fileEnd)
{
    if (bytes == nullptr || count < kStartCodeSize || !IsStartCodePrefix(bytes) || bytes[3] < kEndCode)
        return 0;
    int64_t length = 0;
    if (bytes[3] == kEndCode) {
        length = 4;
    } else if (bytes[3] == kPackStartCode) {
        if (count < 14)
            return 0;
        if ((bytes[4] & 0xC0) == 0x40)  // MPEG-2 pack header: 14 bytes and up to 7 stuffing bytes
            length = 14 + (bytes[13] & 0x07);
        else if ((bytes[4] & 0xF0) == 0x20)  // MPEG-1 pack header
            length = 12;
        else
            return 0;
    } else {
        if (count < 6)
            return 0;
        length = 6 + static_cast<int64_t>(::bytes::ReadBe16(bytes + 4));
    }
    return EndsAtNextStartCode(bytes, count, fileEnd, length) ? length : 0;
}

}  // namespace program_stream
