// Program-stream packets on hand-built bytes: payload starts from each
// packet's own header, confirmation by the next start code, picture types,
// and stepping over system structures.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "PesTimeline.h"
#include "ProgramStreamPackets.h"

namespace {

using namespace program_stream;
using Bytes = std::vector<uint8_t>;

// Placed behind a packet in most cases below, so that the parser finds a following start code that
// confirms where the packet ends; SystemStructureLength counts it as a 12-byte structure.
const Bytes kPackHeaderMpeg1 = {0x00, 0x00, 0x01, 0xBA, 0x21, 0x00, 0x01, 0x00, 0x01, 0x80, 0x1B, 0x91};

// A PES packet of stream id with the given header bytes (after the length field) and payload.
Bytes Packet(uint8_t streamId, const Bytes& header, const Bytes& payload)
{
    // The length field counts everything after itself. A 1-byte header and the 10 slice bytes give
    // 11, so the whole packet is 6 + 11 = 17 bytes, the length the second-video-stream case
    // expects.
    const size_t length = header.size() + payload.size();
    // Start code prefix, stream id, then the length with its high byte first.
    Bytes packet = {0x00, 0x00, 0x01, streamId, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
    packet.insert(packet.end(), header.begin(), header.end());
    packet.insert(packet.end(), payload.begin(), payload.end());
    return packet;
}

// Joins the parts in order; used to put a confirming start code, noise or a torn prefix behind a
// packet.
Bytes Concat(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const auto& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

// Picture header start: 00 00 01 00, temporal reference, coding type in bits 5..3 of byte 5.
Bytes Picture(int codingType)
{
    // Only the coding type varies. The picture-type test expects 1, 2 and 3 back as I, P and B,
    // and 4 as Other.
    return {0x00, 0x00, 0x01, 0x00, 0x00, static_cast<uint8_t>(codingType << 3), 0xFF, 0xF8};
}

// None of these bytes is zero, so no 00 00 01 run can appear inside a payload by accident.
const Bytes kSliceData = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA};
// Leads the payload in the first picture-type case without moving the expected entry away from 0.
const Bytes kSequenceHeader = {0x00, 0x00, 0x01, 0xB3, 0x0A, 0x00, 0x78, 0x23};
const Bytes kGroupHeader = {0x00, 0x00, 0x01, 0xB8, 0x00, 0x08, 0x00, 0x40};

// Parses with fileEnd false, so the appended pack header is what confirms the packet; the default
// offset of 1000 is the base of every expected payloadOffset.
PesPacketRecord ParseFollowedByPack(const Bytes& packet, bool acceptAudio = true, int64_t offset = 1000)
{
    const auto bytes = Concat({packet, kPackHeaderMpeg1});
    return ParsePesPacket(bytes.data(), bytes.size(), false, offset, acceptAudio);
}

// Each header is tried under both the video and the audio stream id. The payload must begin right
// after the 6 fixed bytes plus the header: the 8-byte MPEG-2 PTS header puts it at 1000 + 6 + 8 =
// 1014, and it must still be the 10 slice bytes long.
TEST(ParsePesPacket, PayloadStartsWhereEachHeaderEnds)
{
    struct Case {
        const char* name;
        Bytes header;
        // Expected PTS and DTS; an empty brace stands for no times, which is also what the
        // cleared-marker case must yield.
        PesTimes times;
    } cases[] = {
        {"MPEG-1 no time stamp", {0x0F}, {}},
        {"MPEG-1 PTS", {0x21, 0x00, 0x01, 0x00, 0x01}, {0, -1}},
        {"MPEG-1 PTS and DTS", {0x31, 0x00, 0x03, 0x7B, 0xB1, 0x11, 0x00, 0x03, 0x5F, 0x91}, {48600, 45000}},
        {"MPEG-1 stuffing and buffer size", {0xFF, 0xFF, 0xFF, 0x60, 0xE6, 0x0F}, {}},
        {"MPEG-2 no fields", {0x81, 0x00, 0x00}, {}},
        {"MPEG-2 PTS", {0x81, 0x80, 0x05, 0x21, 0x00, 0x03, 0x7B, 0xB1}, {48600, -1}},
        {"MPEG-2 PTS and stuffing", {0x81, 0x80, 0x08, 0x21, 0x00, 0x01, 0x00, 0x01, 0xFF, 0xFF, 0xFF}, {0, -1}},
        {"MPEG-2 PTS and DTS", {0x81, 0xC0, 0x0A, 0x31, 0x00, 0x03, 0x7B, 0xB1, 0x11, 0x00, 0x03, 0x5F, 0x91},
         {48600, 45000}},
        {"MPEG-2 PTS with a marker bit cleared", {0x81, 0x80, 0x05, 0x21, 0x00, 0x02, 0x00, 0x01}, {}},
    };
    for (const auto& c : cases) {
        for (const uint8_t stream : {kVideoStreamId, kAudioStreamId}) {
            const auto record = ParseFollowedByPack(Packet(stream, c.header, kSliceData));
            ASSERT_TRUE(record.valid) << c.name;
            EXPECT_EQ(record.payloadOffset, 1000 + 6 + static_cast<int64_t>(c.header.size())) << c.name;
            EXPECT_EQ(record.payloadLength, static_cast<int64_t>(kSliceData.size())) << c.name;
            EXPECT_EQ(record.packetLength, 6 + static_cast<int64_t>(c.header.size() + kSliceData.size())) << c.name;
            EXPECT_EQ(record.stream, stream == kVideoStreamId ? PesStream::Video : PesStream::Audio) << c.name;
            // kSliceData holds no picture start code, so the type stays Other for every header.
            EXPECT_EQ(record.pictureType, PictureType::Other) << c.name;
            EXPECT_EQ(record.times.pts, c.times.pts) << c.name;
            EXPECT_EQ(record.times.dts, c.times.dts) << c.name;
        }
    }
}

// Each case breaks one condition: a stream id not taken, header flags not known, no payload, a
// header or length field that disagrees with the bytes, or four following bytes the parser must
// not take as confirmation.
TEST(ParsePesPacket, RefusesWhatIsNotAWholeConfirmedPacket)
{
    const Bytes good = Packet(kVideoStreamId, {0x0F}, kSliceData);
    // Rewrites only the length field. good states 11 and is 17 bytes long, so good.size() - 7 = 10
    // is one short and good.size() - 5 = 12 is one long.
    auto withLength = [&](uint16_t length) {
        Bytes packet = good;
        packet[4] = static_cast<uint8_t>(length >> 8);
        packet[5] = static_cast<uint8_t>(length);
        return packet;
    };
    struct Case {
        const char* name;
        Bytes bytes;
        // Only the last case marks the bytes as the file's end; in the others a packet with no
        // readable next start code must wait, not pass.
        bool fileEnd;
    } cases[] = {
        {"other stream id", Concat({Packet(0xE1, {0x0F}, kSliceData), kPackHeaderMpeg1}), false},
        {"padding stream", Concat({Packet(0xBE, {0x0F}, kSliceData), kPackHeaderMpeg1}), false},
        {"unknown header flags", Concat({Packet(kVideoStreamId, {0x1F}, kSliceData), kPackHeaderMpeg1}), false},
        {"header only, empty payload", Concat({Packet(kVideoStreamId, {0x0F}, {}), kPackHeaderMpeg1}), false},
        {"MPEG-2 header longer than the packet",
         Concat({Packet(kVideoStreamId, {0x81, 0x80, 0x20}, {1, 2, 3}), kPackHeaderMpeg1}), false},
        {"length one byte short", Concat({withLength(good.size() - 7), kPackHeaderMpeg1}), false},
        {"length one byte long", Concat({withLength(good.size() - 5), kPackHeaderMpeg1}), false},
        {"followed by noise", Concat({good, {0x12, 0x34, 0x56, 0x78}}), false},
        {"followed by a slice start code", Concat({good, {0x00, 0x00, 0x01, 0x05}}), false},
        {"next start code not yet readable", good, false},
        {"truncated in its header", Bytes(good.begin(), good.begin() + 7), true},
    };
    for (const auto& c : cases) {
        const auto record = ParsePesPacket(c.bytes.data(), c.bytes.size(), c.fileEnd, 0, true);
        EXPECT_FALSE(record.valid) << c.name;
    }
    // Whole packets at the end of a file, also with a torn start code behind them.
    EXPECT_TRUE(ParsePesPacket(good.data(), good.size(), true, 0, true).valid);
    // Two zero bytes may be the start of a start code cut off by the file's end; with fileEnd true
    // they do not stop the packet from counting.
    const auto torn = Concat({good, {0x00, 0x00}});
    EXPECT_TRUE(ParsePesPacket(torn.data(), torn.size(), true, 0, true).valid);
    // Audio only when asked for.
    EXPECT_FALSE(ParseFollowedByPack(Packet(kAudioStreamId, {0x0F}, kSliceData), false).valid);
}

// A packet that the end of a truncated file cuts keeps the payload that
// exists, marked as cut, so that the last whole pictures and frames in it survive.
TEST(ParsePesPacket, PacketCutByTheEndOfTheFileKeepsThePayloadThatExists)
{
    // Dropping the last 4 payload bytes leaves 13 bytes: the payload starts at 500 + 6 + 1 = 507
    // and 6 of its bytes remain, and packetLength is the 13 bytes present.
    const Bytes packet = Packet(kVideoStreamId, {0x0F}, kSliceData);
    const Bytes cut(packet.begin(), packet.end() - 4);
    const auto record = ParsePesPacket(cut.data(), cut.size(), true, 500, true);
    ASSERT_TRUE(record.valid);
    EXPECT_TRUE(record.cutByFileEnd);
    EXPECT_EQ(record.payloadOffset, 500 + 7);
    EXPECT_EQ(record.payloadLength, static_cast<int64_t>(kSliceData.size()) - 4);
    EXPECT_EQ(record.packetLength, static_cast<int64_t>(cut.size()));
    // Only at the end of the file; inside a file the next start code must confirm it.
    EXPECT_FALSE(ParsePesPacket(cut.data(), cut.size(), false, 500, true).valid);
    // A packet confirmed by the following pack header is whole, so it is not marked as cut.
    EXPECT_FALSE(ParseFollowedByPack(packet).cutByFileEnd);
    // Six fixed bytes and one header byte with no payload at all are refused even at the file's
    // end.
    const Bytes headerOnly(packet.begin(), packet.begin() + 7);
    EXPECT_FALSE(ParsePesPacket(headerOnly.data(), headerOnly.size(), true, 0, true).valid);
}

// pictureEntry is where, in the payload, the headers leading to the first picture begin, a group
// or sequence header included: 0 when they open the payload, 7 behind the 7-byte tail, and -1 when
// no complete picture header is found.
TEST(ParsePesPacket, PictureTypeAndEntryOfTheFirstPictureInThePacket)
{
    // Its own 00 00 01 05 start code must not be taken as the entry.
    const Bytes head = {0xAB, 0xCD, 0x00, 0x00, 0x01, 0x05, 0x66};  // the end of an earlier picture's slice
    struct Case {
        const char* name;
        Bytes payload;
        PictureType type;
        int64_t entry;
    } cases[] = {
        {"I picture after sequence and GOP headers", Concat({kSequenceHeader, kGroupHeader, Picture(1), kSliceData}),
         PictureType::I, 0},
        {"I picture behind the tail of the last one", Concat({head, kGroupHeader, Picture(1)}), PictureType::I, 7},
        {"P picture", Concat({head, Picture(2), kSliceData}), PictureType::P, 7},
        {"B picture then I picture", Concat({Picture(3), kSliceData, Picture(1)}), PictureType::B, 0},
        {"D picture", Concat({Picture(4), kSliceData}), PictureType::Other, 0},
        {"slices only", kSliceData, PictureType::Other, -1},
        {"coding type in the next packet", Concat({kSliceData, Bytes{0x00, 0x00, 0x01, 0x00, 0x00}}),
         PictureType::Other, -1},
    };
    for (const auto& c : cases) {
        const auto record = ParseFollowedByPack(Packet(kVideoStreamId, {0x0F}, c.payload));
        ASSERT_TRUE(record.valid) << c.name;
        EXPECT_EQ(record.pictureType, c.type) << c.name;
        EXPECT_EQ(record.pictureEntry, c.entry) << c.name;
    }
    // A picture start code behind the packet is not this packet's.
    const auto bytes = Concat({Packet(kVideoStreamId, {0x0F}, kSliceData), kPackHeaderMpeg1,
                               Packet(kVideoStreamId, {0x0F}, Picture(1))});
    // The first packet is confirmed by the pack header, and the Picture(1) in the packet after it
    // must not lend the first packet its type.
    const auto record = ParsePesPacket(bytes.data(), bytes.size(), true, 0, true);
    ASSERT_TRUE(record.valid);
    EXPECT_EQ(record.pictureType, PictureType::Other);
}

// SystemStructureLength gives the bytes to step over, or 0 for a start code that is not such a
// structure. The system header is 6 + 6 = 12 bytes, the padding packet 6 + 20 = 26, and the second
// video stream's packet 6 + 11 = 17.
TEST(ProgramStream, SystemStructuresAreSteppedOverWhole)
{
    // The expected 16 bytes of this header include its trailing stuffing.
    const Bytes pack2 = {0x00, 0x00, 0x01, 0xBA, 0x44, 0x00, 0x04, 0x00, 0x04, 0x01, 0x01, 0x89, 0xC3, 0xFA, 0xFF, 0xFF};
    // Six bytes of body after the 6-byte start, 12 bytes in all.
    const Bytes system = Packet(0xBB, {}, {0x80, 0x01, 0x01, 0x04, 0xE1, 0xFF});
    struct Case {
        const char* name;
        Bytes bytes;
        int64_t length;
    } cases[] = {
        {"MPEG-1 pack header", Concat({kPackHeaderMpeg1, system}), 12},
        {"MPEG-2 pack header with stuffing", Concat({pack2, kPackHeaderMpeg1}), 16},
        {"system header", Concat({system, kPackHeaderMpeg1}), 12},
        {"padding packet", Concat({Packet(0xBE, {}, Bytes(20, 0xFF)), kPackHeaderMpeg1}), 26},
        {"second video stream", Concat({Packet(0xE1, {0x0F}, kSliceData), kPackHeaderMpeg1}), 17},
        {"end code at the end", {0x00, 0x00, 0x01, 0xB9}, 4},
        {"slice start code", Concat({{0x00, 0x00, 0x01, 0x01}, kPackHeaderMpeg1}), 0},
        {"pack header of neither kind", Concat({{0x00, 0x00, 0x01, 0xBA, 0x00}, Bytes(11, 0)}), 0},
        {"padding that ends the file", Packet(0xBE, {}, Bytes(20, 0xFF)), 26},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SystemStructureLength(c.bytes.data(), c.bytes.size(), true), c.length) << c.name;
    // Handed one byte less than its stated 26, the padding packet yields 0 and not a length past
    // the buffer.
    const auto overrun = Packet(0xBE, {}, Bytes(20, 0xFF));
    EXPECT_EQ(SystemStructureLength(overrun.data(), overrun.size() - 1, true), 0);
}

// Random bytes with start codes sprinkled in: no crash, no over-read (the
// sanitizers watch), and every accepted packet lies inside the bytes.
TEST(ProgramStream, RandomBytesNeverOverRead)
{
    // The fixed seed makes every run see the same 200 buffers.
    std::mt19937 random(7);
    for (int round = 0; round < 200; ++round) {
        // Between 1 and 600 bytes, mostly 0 and 1 so that zero runs are common.
        Bytes bytes(1 + random() % 600);
        for (auto& byte : bytes)
            byte = static_cast<uint8_t>(random() % 4 == 0 ? random() : random() % 2);
        // Every 1 to 40 bytes a start code is written whose id lies between 0xB9 and 0xB9 + 0x46 =
        // 0xFF, so system and PES ids both turn up.
        for (size_t at = 0; at + 4 <= bytes.size(); at += 1 + random() % 40) {
            bytes[at] = 0;
            bytes[at + 1] = 0;
            bytes[at + 2] = 1;
            bytes[at + 3] = static_cast<uint8_t>(0xB9 + random() % 0x47);
        }
        // Every suffix is parsed, so each position is tried as a packet start.
        for (size_t at = 0; at < bytes.size(); ++at) {
            const size_t count = bytes.size() - at;
            auto heap = std::make_unique<uint8_t[]>(count);  // exact size, so ASan sees any over-read
            std::copy(bytes.begin() + at, bytes.end(), heap.get());
            const auto record = ParsePesPacket(heap.get(), count, true, 0, true);
            if (record.valid) {
                // Offsets are relative to this buffer, since the parser got offset 0.
                EXPECT_LE(record.payloadOffset + record.payloadLength, static_cast<int64_t>(count));
            }
            EXPECT_LE(SystemStructureLength(heap.get(), count, true), static_cast<int64_t>(count));
        }
    }
}

// A unit written as packets reads back whole, its times in the first packet
// alone, every packet within the 16-bit length.
TEST(ProgramStream, WrittenPacketsCarryTheUnitWithItsTimesFirst)
{
    // 70000 bytes are more than one packet's 16-bit length can carry, so the writer has to split
    // them; the test expects exactly two packets.
    Bytes unit(70000);
    for (size_t i = 0; i < unit.size(); ++i)
        unit[i] = static_cast<uint8_t>(i * 7 + 3);
    // The last case takes the largest 33-bit PTS, (1 << 33) - 1, with a DTS of 0.
    const PesTimes cases[] = {{}, {48600, -1}, {48600, 45000}, {(int64_t{1} << 33) - 1, 0}};
    for (const auto& times : cases) {
        Bytes written;
        // The sink accepts every chunk and keeps the bytes in the order they came.
        ASSERT_TRUE(WritePesPackets(kAudioStreamId, unit.data(), unit.size(), times, [&](const uint8_t* bytes, size_t count) {
            written.insert(written.end(), bytes, bytes + count);
            return true;
        }));
        Bytes payloads;
        int packets = 0;
        // Steps by packetLength. fileEnd is true so that the last packet needs no confirming start
        // code, and the payload offsets are taken relative to at.
        for (size_t at = 0; at < written.size(); ++packets) {
            const auto record = ParsePesPacket(written.data() + at, written.size() - at, true, 0, true);
            ASSERT_TRUE(record.valid) << "packet " << packets;
            EXPECT_EQ(record.stream, PesStream::Audio);
            // Only the first packet carries the times; the later one reports -1 for both.
            EXPECT_EQ(record.times.pts, packets == 0 ? times.pts : -1);
            EXPECT_EQ(record.times.dts, packets == 0 ? times.dts : -1);
            payloads.insert(payloads.end(), written.begin() + static_cast<std::ptrdiff_t>(at + record.payloadOffset),
                            written.begin() + static_cast<std::ptrdiff_t>(at + record.payloadOffset + record.payloadLength));
            at += static_cast<size_t>(record.packetLength);
        }
        EXPECT_EQ(packets, 2);
        EXPECT_EQ(payloads, unit);
    }
}

// Recordings joined one after another, and a stretch that damage repeated:
// the times behind each jump back continue after the latest time placed,
// video and sound shifted alike; a gap forward stays.
TEST(PesTimeline, TimesJumpingBackContinueAfterTheLatestWithOneShiftForBothStreams)
{
    struct Packet {
        PesStream stream;
        PesTimes times;
    };
    // One recording: video (PTS one frame after the DTS) and sound, interleaved.
    auto recording = [](int64_t from, int frames) {
        std::vector<Packet> packets;
        for (int i = 0; i < frames; ++i) {
            packets.push_back({PesStream::Video, {from + 3600 * (i + 1), from + 3600 * i}});
            packets.push_back({PesStream::Audio, {from + 2351 * i + 1000, -1}});
        }
        return packets;
    };
    std::vector<Packet> file = recording(45000, 10);
    // The second recording starts again at DTS 45000, below the first one's latest PTS of 45000 +
    // 3600 * 10 = 81000.
    const auto second = recording(45000, 10);
    file.insert(file.end(), second.begin(), second.end());
    file.push_back({PesStream::Audio, {}});  // a packet without times stays without
    // Repeats frames 3 and 4 of a recording, again behind later times.
    const auto again = recording(45000 + 3600 * 3, 2);  // a repeated stretch
    file.insert(file.end(), again.begin(), again.end());
    // 3600 * 400 lies far ahead of everything before it, a jump forward rather than back.
    file.push_back({PesStream::Video, {45000 + 3600 * 400, 45000 + 3600 * 399}});  // damage left a gap

    PesTimeline timeline;
    std::vector<Packet> placed;
    for (const auto& packet : file)
        placed.push_back({packet.stream, timeline.Place(packet.stream, packet.times)});
    int64_t lastVideo = -1, lastAudio = -1, latest = -1;
    for (size_t i = 0; i < placed.size(); ++i) {
        SCOPED_TRACE("packet " + std::to_string(i));
        const auto& times = placed[i].times;
        // Placing must neither add times to a packet nor drop them.
        EXPECT_EQ(times.Any(), file[i].times.Any());
        if (!times.Any())
            continue;
        EXPECT_EQ(times.pts - file[i].times.pts, times.Decoding() - file[i].times.Decoding()) << "one shift per packet";
        int64_t& last = placed[i].stream == PesStream::Video ? lastVideo : lastAudio;
        // Within a stream the decoding times must rise strictly, across both joins.
        EXPECT_GT(times.Decoding(), last) << "each stream moves forward";
        last = times.Decoding();
        latest = std::max(latest, times.pts);
    }
    // The second recording: one shift for both streams, its first video unit
    // one frame after everything of the first.
    const int64_t videoShift = placed[20].times.pts - file[20].times.pts;
    const int64_t audioShift = placed[21].times.pts - file[21].times.pts;
    EXPECT_EQ(videoShift, audioShift);
    // Index 18 is the first recording's last video packet, with PTS 81000; the second recording's
    // first DTS must land one frame later, at 84600.
    EXPECT_EQ(placed[20].times.Decoding(), placed[18].times.pts + 3600);
    // The gap forward keeps its length.
    const size_t gap = placed.size() - 1;
    EXPECT_EQ(placed[gap].times.pts - file[gap].times.pts, placed[gap - 2].times.pts - file[gap - 2].times.pts);
}

}  // namespace
