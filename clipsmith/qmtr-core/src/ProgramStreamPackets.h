// MPEG program-stream packets (ISO/IEC 11172-1 and 13818-1) as the MPEG
// repairer reads them: PES packets of the first video and audio streams, and
// the other system start codes it steps over.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

namespace program_stream {

constexpr uint8_t kVideoStreamId = 0xE0;
constexpr uint8_t kAudioStreamId = 0xC0;
constexpr uint8_t kPackStartCode = 0xBA;
constexpr uint8_t kEndCode = 0xB9;
// Video elementary-stream start codes (ISO/IEC 13818-2 6.2).
constexpr uint8_t kPictureStartCode = 0x00;
constexpr uint8_t kSequenceHeaderCode = 0xB3;
constexpr uint8_t kGroupStartCode = 0xB8;
constexpr uint8_t kUserDataStartCode = 0xB2;
constexpr uint8_t kExtensionStartCode = 0xB5;
constexpr uint8_t kSequenceEndCode = 0xB7;
constexpr uint8_t kFirstSliceCode = 0x01;
constexpr uint8_t kLastSliceCode = 0xAF;

// A PES packet's whole header is at most 6 + 3 + 255 bytes (MPEG-2) or
// 6 + 16 stuffing + 2 + 10 bytes (MPEG-1); a packet at most 6 + 65535 bytes.
constexpr size_t kLongestPesHeader = 264;
constexpr int64_t kLongestPesPacket = 6 + 65535;

// Where the cut elementary streams go; false when a write failed.
using ByteSink = std::function<bool(const uint8_t* bytes, size_t count)>;

// A packet's time stamps (ISO/IEC 13818-1 2.4.3.7), in 90 kHz ticks; -1
// where the packet carries none. The PTS belongs to the first access unit
// (picture with its headers, or sound frame) that begins in the packet.
struct PesTimes {
    int64_t pts = -1;
    int64_t dts = -1;  // -1 also where it equals the PTS

    bool Any() const { return pts >= 0; }
    // The time the units are decoded at, which rises from one to the next.
    int64_t Decoding() const { return dts >= 0 ? dts : pts; }
};

// Where the cut streams go as units that a decoder takes whole (pictures with
// their headers, sound frames), each with the times of its packet when it was
// the unit those times belong to; false when a write failed.
using UnitSink = std::function<bool(const uint8_t* bytes, size_t count, const PesTimes& times)>;

enum class PesStream : int32_t { Audio = 0, Video = 1, Other = 2 };
enum class PictureType : int32_t { I = 1, P = 2, B = 3, Other = 4 };

// One recognised packet.
struct PesPacketRecord {
    bool valid = false;
    int64_t payloadOffset = 0;  // absolute offset of the payload in the file
    int64_t payloadLength = 0;
    int64_t packetLength = 0;  // PES_packet_length + 6: how far the walk moves on
    PesStream stream = PesStream::Other;
    PictureType pictureType = PictureType::Other;  // of the first picture that starts in the payload
    // Payload bytes before the first picture (with its sequence and GOP
    // headers) that starts in this packet; -1 when none starts here. A video
    // stream is entered at an I picture's entry, and cut at a picture's entry
    // where the packets after it were lost.
    int64_t pictureEntry = -1;
    // The file ends inside the packet: the payload is the part that exists.
    bool cutByFileEnd = false;
    PesTimes times;
    // Not valid: the header parses and the packet is readable whole, but no
    // start code follows it. Damage may have hit its end, or its length field;
    // only what is found behind it can tell (the fields above are filled).
    bool endUnconfirmed = false;
};

// What lies at bytes: a PES packet of stream E0 or C0 (audio only when
// acceptAudio) whose header parses and whose payload is not empty. Its
// payload start comes from its own header (MPEG-1 stuffing, buffer size and
// time stamps, or the MPEG-2 PES_header_data_length), so packets with headers
// of different lengths are all read right. count is how many bytes are
// readable from bytes on, fileEnd tells whether the file ends there. A packet
// counts only when it ends at the end of the file or where the next start
// code begins, so a damaged length field or a start code in noise is refused;
// a packet that the end of a truncated file cuts counts with the payload that
// exists (cutByFileEnd). The picture search looks only inside the packet's
// own bytes.
PesPacketRecord ParsePesPacket(const uint8_t* bytes, size_t count, bool fileEnd, int64_t offset, bool acceptAudio);

// Writes one unit of stream streamId as MPEG-2 PES packets into sink: as many
// as its length needs, the first carrying times (ISO/IEC 13818-1 2.4.3.6).
// False when sink refused a write.
bool WritePesPackets(uint8_t streamId, const uint8_t* bytes, size_t count, const PesTimes& times,
                     const ByteSink& sink);

// Length of the system structure (pack header, system header, padding or any
// stream's packet) that starts at bytes, so that a walk can step over it
// whole; 0 when none starts there or, as for ParsePesPacket, it does not end
// where the next start code or the file begins.
int64_t SystemStructureLength(const uint8_t* bytes, size_t count, bool fileEnd);

}  // namespace program_stream
