// Reading program-stream packets from untrusted bytes: every length is checked
// against what is readable, every search stays inside one packet.
#include "ProgramStreamPackets.h"

#include <algorithm>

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

// A 33-bit time stamp in its five bytes, or -1 when a marker bit is clear
// (damage, not a time stamp).
int64_t ReadTimeStamp(const uint8_t* field)
{
    if ((field[0] & 1) == 0 || (field[2] & 1) == 0 || (field[4] & 1) == 0)
        return -1;
    return (int64_t{field[0] >> 1 & 0x07} << 30) | (int64_t{field[1]} << 22) | (int64_t{field[2] >> 1} << 15) |
           (int64_t{field[3]} << 7) | int64_t{field[4] >> 1};
}

// The PTS, and the DTS when there is one, at fields; both or neither.
PesTimes ReadTimes(const uint8_t* fields, bool withDts)
{
    PesTimes times;
    times.pts = ReadTimeStamp(fields);
    times.dts = withDts ? ReadTimeStamp(fields + 5) : -1;
    if (times.pts < 0 || (withDts && times.dts < 0))
        return {};
    if (times.dts == times.pts)
        times.dts = -1;
    return times;
}

// Bytes between the length field's end and the payload; 0 when the header
// does not parse within count bytes. times: what the header carries.
size_t PesHeaderLength(const uint8_t* bytes, size_t count, PesTimes& times)
{
    times = {};
    if (count < 9)
        return 0;
    if ((bytes[6] & 0xC0) == 0x80) {  // MPEG-2: '10' marker, PES_header_data_length in byte 8
        const size_t length = 3 + size_t{bytes[8]};
        const int flags = bytes[7] >> 6;  // PTS_DTS_flags
        const size_t fields = flags == 3 ? 10 : flags == 2 ? 5 : 0;
        if (fields > 0 && fields <= bytes[8] && 9 + fields <= count)
            times = ReadTimes(bytes + 9, flags == 3);
        return length;
    }
    size_t pos = 6;  // MPEG-1: stuffing, optional STD buffer size, time stamps
    while (pos < count && bytes[pos] == 0xFF && pos - 6 < kMaxMpeg1Stuffing)
        ++pos;
    if (pos < count && (bytes[pos] & 0xC0) == 0x40)
        pos += 2;
    if (pos >= count)
        return 0;
    const uint8_t flags = bytes[pos];
    size_t fields = 0;
    if ((flags & 0xF0) == 0x20)
        fields = 5;
    else if ((flags & 0xF0) == 0x30)
        fields = 10;
    else if (flags == 0x0F)
        fields = 1;
    else
        return 0;
    if (fields > 1 && pos + fields <= count)
        times = ReadTimes(bytes + pos, fields == 10);
    pos += fields;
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
    PesTimes times;
    const size_t headerLength = PesHeaderLength(bytes, count, times);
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
    record.times = times;
    if (!confirmed)
        return record;
    if (record.stream == PesStream::Video)
        FindFirstPicture(bytes + 6 + headerLength, static_cast<size_t>(record.payloadLength), record);
    record.valid = true;
    return record;
}

namespace {

// A time stamp's five bytes: the 4-bit prefix, then 33 bits in three parts,
// each closed by a marker bit.
void PutTimeStamp(uint8_t* field, uint8_t prefix, int64_t value)
{
    const auto stamp = static_cast<uint64_t>(value) & ((uint64_t{1} << 33) - 1);
    field[0] = static_cast<uint8_t>(prefix << 4 | (stamp >> 29 & 0x0E) | 1);
    field[1] = static_cast<uint8_t>(stamp >> 22);
    field[2] = static_cast<uint8_t>((stamp >> 14 & 0xFE) | 1);
    field[3] = static_cast<uint8_t>(stamp >> 7);
    field[4] = static_cast<uint8_t>((stamp << 1 & 0xFE) | 1);
}

}  // namespace

bool WritePesPackets(uint8_t streamId, const uint8_t* bytes, size_t count, const PesTimes& times,
                     const ByteSink& sink)
{
    constexpr size_t kLongestHeader = 9 + 10;
    constexpr size_t kMostPayload = 0xFFFF - (kLongestHeader - 6);
    uint8_t header[kLongestHeader] = {0x00, 0x00, 0x01, streamId, 0, 0, 0x80, 0x00, 0};
    for (size_t at = 0, packet = 0; at < count || packet == 0; ++packet) {
        size_t fields = 0;
        header[7] = 0x00;  // PTS_DTS_flags: none
        if (packet == 0 && times.Any()) {
            header[7] = times.dts >= 0 ? 0xC0 : 0x80;
            PutTimeStamp(header + 9, times.dts >= 0 ? 0x3 : 0x2, times.pts);
            fields = 5;
            if (times.dts >= 0) {
                PutTimeStamp(header + 14, 0x1, times.dts);
                fields = 10;
            }
        }
        header[8] = static_cast<uint8_t>(fields);
        const size_t payload = std::min(count - at, kMostPayload);
        const size_t length = 3 + fields + payload;  // behind the length field
        header[4] = static_cast<uint8_t>(length >> 8);
        header[5] = static_cast<uint8_t>(length);
        if (!sink(header, 9 + fields) || (payload > 0 && !sink(bytes + at, payload)))
            return false;
        at += payload;
    }
    return true;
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
