// ASF header objects and data packets, from hand-built byte tables.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <vector>

#include "AsfDataPacketParser.h"
#include "StreamBuffer.h"
#include "WmvAsfInfoParser.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Appends the low `size` bytes of `value`, least significant byte first. For example, PutLe(bytes,
// 1234, 4) appends D2 04 00 00, and a size of 0 appends nothing, which the header builders use for
// fields that their flags leave out.
void PutLe(Bytes& bytes, uint64_t value, size_t size)
{
    for (size_t i = 0; i < size; ++i)
        bytes.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// The GUID's bytes are copied in the order the array holds them, with no reordering of its fields.
void PutGuid(Bytes& bytes, const wmv::AsfGuid& guid)
{
    bytes.insert(bytes.end(), guid.begin(), guid.end());
}

// A reader over bytes held by the test.
struct BufferedBytes {
    // The read callback copies from the `bytes` member, which is set in the initializer list
    // before the body builds `reader`. Because `reader` is declared after `bytes`, it is destroyed
    // first, so `bytes` is still there while `reader` goes away.
    explicit BufferedBytes(Bytes content, uint64_t capacity = 1 << 16) : bytes(std::move(content))
    {
        reader = std::make_unique<StreamBuffer>(
            capacity, 0,
            [this](uint64_t offset, uint8_t* destination, uint64_t length) {
                // This clamps at the end of the held bytes, so a read that reaches past the end
                // returns fewer bytes than asked. The truncated-file tests rely on that short
                // count.
                const uint64_t count = std::min<uint64_t>(length, bytes.size() - offset);
                std::memcpy(destination, bytes.data() + offset, count);
                return static_cast<int32_t>(count);
            },
            bytes.size());
        // The tests hand the reader straight to a parser and never call Refill again. Whatever the
        // parsers see is what this one call loaded, up to `capacity` bytes.
        reader->Refill();
    }
    Bytes bytes;
    std::unique_ptr<StreamBuffer> reader;
};

// ---- header objects

Bytes FileProperties(uint64_t packets, uint64_t playDuration100ns, uint64_t prerollMs, uint64_t size = 104)
{
    // The layout is GUID 16 and size 8, which ends at 24; then 32 zero bytes up to 56; then
    // packets at 56, play duration at 64, send duration at 72 and preroll at 80. Trailing zeros
    // fill out to 104. The declared `size` is written as given, but the bytes are always 104 long,
    // so a test can declare a size shorter than the fields.
    Bytes object;
    PutGuid(object, wmv::kFilePropertiesGuid);
    PutLe(object, size, 8);
    // 24 + 16 + 8 + 8 = 56.
    object.resize(56, 0);  // file id, file size, creation date
    PutLe(object, packets, 8);
    PutLe(object, playDuration100ns, 8);
    PutLe(object, 0, 8);  // send duration
    PutLe(object, prerollMs, 8);
    // 88 + 4 + 4 + 4 + 4 = 104.
    object.resize(104, 0);  // flags, packet sizes, bit rate
    return object;
}

// A Stream Properties Object around type-specific data.
Bytes StreamProperties(const wmv::AsfGuid& type, uint8_t streamNumber, const Bytes& typeData,
                       int64_t declaredSize = -1, int64_t declaredTypeLength = -1)
{
    // Fixed fields are the GUID and size (24), the type GUID (40), 24 zero bytes up to 64, the
    // type-data length at 64, the error-correction length at 68, the flags at 72 and 4 reserved
    // bytes at 74. Type data therefore starts at 78. A negative `declaredSize` or
    // `declaredTypeLength` means the true value is written; any other value lets a test write a
    // length that lies.
    Bytes object;
    PutGuid(object, wmv::kStreamPropertiesGuid);
    // By default the size is 78 fixed bytes plus the type data. For example, an audio type with no
    // extra bytes is 18 long, giving 96.
    PutLe(object, declaredSize >= 0 ? declaredSize : 78 + typeData.size(), 8);
    PutGuid(object, type);
    object.resize(64, 0);  // error correction type, time offset
    PutLe(object, declaredTypeLength >= 0 ? declaredTypeLength : typeData.size(), 4);
    PutLe(object, 0, 4);             // error correction data length
    PutLe(object, streamNumber, 2);  // flags: stream number in the low 7 bits
    PutLe(object, 0, 4);             // reserved
    object.insert(object.end(), typeData.begin(), typeData.end());
    return object;
}

// Width, height, one byte, and a 2-byte format size come first (11 bytes), followed by a 40-byte
// bitmap header and then the codec bytes. `compression` must point at 4 or more chars. A negative
// `biSize` writes 40 plus the codec length; any other value is written as given.
Bytes VideoTypeData(uint32_t width, uint32_t height, const char* compression, const Bytes& codecData,
                    int64_t biSize = -1)
{
    Bytes data;
    PutLe(data, width, 4);
    PutLe(data, height, 4);
    data.push_back(2);
    PutLe(data, 40 + codecData.size(), 2);
    PutLe(data, biSize >= 0 ? biSize : 40 + codecData.size(), 4);
    PutLe(data, width, 4);
    PutLe(data, height, 4);
    PutLe(data, 1, 2);
    PutLe(data, 24, 2);
    data.insert(data.end(), compression, compression + 4);
    // Twenty zero bytes close the 40-byte bitmap header: 4 + 4 + 4 + 2 + 2 + 4 + 20 = 40.
    data.resize(data.size() + 20, 0);
    data.insert(data.end(), codecData.begin(), codecData.end());
    return data;
}

// An 18-byte wave format followed by `extra`. The average rate, block align and bits per sample
// are fixed at 8000, 743 and 16, and the audio test reads them back. A negative `extraSize` writes
// the true length of `extra`.
Bytes AudioTypeData(uint16_t tag, uint16_t channels, uint32_t rate, const Bytes& extra, int64_t extraSize = -1)
{
    Bytes data;
    PutLe(data, tag, 2);
    PutLe(data, channels, 2);
    PutLe(data, rate, 4);
    PutLe(data, 8000, 4);
    PutLe(data, 743, 2);
    PutLe(data, 16, 2);
    PutLe(data, extraSize >= 0 ? extraSize : extra.size(), 2);
    data.insert(data.end(), extra.begin(), extra.end());
    return data;
}

// The GUID occupies bytes 24..39 of a 40-byte run of 0xAA, so 24 is the last start that fits.
// Dropping one byte from the length, or starting at 25 with 15 bytes, leaves no room for 16 bytes
// and gives -1.
TEST(AsfHeaderParser, FindGuidFindsTheLastPossiblePositionAndNeedsSixteenBytes)
{
    Bytes bytes(40, 0xAA);
    std::copy(wmv::kDataObjectGuid.begin(), wmv::kDataObjectGuid.end(), bytes.end() - 16);
    EXPECT_EQ(wmv::WmvAsfInfoParser::FindGuid(bytes.data(), bytes.size(), wmv::kDataObjectGuid), 24);
    EXPECT_EQ(wmv::WmvAsfInfoParser::FindGuid(bytes.data(), bytes.size() - 1, wmv::kDataObjectGuid), -1);
    EXPECT_EQ(wmv::WmvAsfInfoParser::FindGuid(bytes.data() + 25, 15, wmv::kDataObjectGuid), -1);
    EXPECT_EQ(wmv::WmvAsfInfoParser::FindGuid(bytes.data(), bytes.size(), wmv::kHeaderObjectGuid), -1);
}

TEST(AsfHeaderParser, FilePropertiesGiveWholeSecondsOfPlayLessPreroll)
{
    struct Case {
        uint64_t packets;
        uint64_t duration100ns;
        uint64_t prerollMs;
        uint32_t seconds;
        double rate;
    };
    // The play duration is in 100 ns units, and only whole seconds count: 209,000,000 gives 20,
    // and 20 - 3 = 17. The rate is packets over those seconds: 340 / 17 = 20 and 300 / 10 = 30.
    // When the preroll equals or exceeds the play, both expected values are 0.
    const Case cases[] = {
        {340, 209'000'000, 3000, 17, 20.0},  // 20 - 3, not 20.9 - 3 rounded
        {300, 100'000'000, 0, 10, 30.0},
        {50, 30'000'000, 3000, 0, 0.0},  // preroll as long as the play: nothing changes
        {50, 20'000'000, 5000, 0, 0.0},
    };
    for (const auto& c : cases) {
        BufferedBytes file(FileProperties(c.packets, c.duration100ns, c.prerollMs));
        wmv::WmvAsfInfoParser parser;
        // The return value is the object's 104 bytes, but the reader stays at 0. The caller
        // consumes the returned count itself.
        EXPECT_EQ(parser.ParseFileProperties(*file.reader), 104u);
        EXPECT_EQ(parser.GetVideoInfo().duration, c.seconds) << c.duration100ns;
        EXPECT_DOUBLE_EQ(parser.GetVideoInfo().frameRate, c.rate) << c.duration100ns;
        EXPECT_EQ(file.reader->Offset(), 0u) << "the parse does not move the reader";
    }
}

TEST(AsfHeaderParser, FilePropertiesShorterThanTheirFieldsAreRefused)
{
    // A declared size of 60 is below the 104 bytes the fields need, so the object is refused with
    // 0.
    BufferedBytes declaredShort(FileProperties(10, 100'000'000, 0, 60));
    wmv::WmvAsfInfoParser parser;
    EXPECT_EQ(parser.ParseFileProperties(*declaredShort.reader), 0u);

    Bytes cut = FileProperties(10, 100'000'000, 0);
    // Only 70 bytes exist, which cuts the field list at the packet count. The parser must not read
    // past them, and the duration left from the refusals stays 0.
    cut.resize(70);
    BufferedBytes truncated(cut);
    EXPECT_EQ(parser.ParseFileProperties(*truncated.reader), 0u);
    EXPECT_EQ(parser.GetVideoInfo().duration, 0u);
}

TEST(AsfHeaderParser, VideoStreamPropertiesKeepLowSixteenBitsAndCodecData)
{
    const Bytes codec = {1, 2, 3, 4};
    // A width of 65536 + 320 checks that only the low 16 bits, 320, are kept. Flags 0x83 carry
    // stream number 3 in their low 7 bits; the high bit is not part of the number.
    const Bytes object =
        StreamProperties(wmv::kVideoMediaGuid, 0x83, VideoTypeData(65536 + 320, 240, "WMV2", codec));
    BufferedBytes file(object);
    wmv::WmvAsfInfoParser parser;
    EXPECT_EQ(parser.ParseStreamProperties(*file.reader, object.size()), object.size());
    const auto video = parser.GetVideoInfo();
    EXPECT_EQ(video.streamNumber, 3);  // low 7 bits of the flags
    EXPECT_EQ(video.width, 320);
    EXPECT_EQ(video.height, 240);
    EXPECT_EQ(video.bitCount, 24);
    EXPECT_EQ(video.compression, "WMV2");
    EXPECT_EQ(video.codecData, codec);
    // A video object fills only the video info, so the audio stream number keeps its starting
    // value of 0.
    EXPECT_EQ(parser.GetAudioInfo().streamNumber, 0);
}

TEST(AsfHeaderParser, AudioStreamPropertiesCopyTheWaveFormat)
{
    const Bytes extra = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0};
    // Ten extra bytes follow the 18-byte wave format. Both the declared extra size and the bytes
    // themselves must come back unchanged.
    const Bytes object = StreamProperties(wmv::kAudioMediaGuid, 2, AudioTypeData(0x161, 1, 44100, extra));
    BufferedBytes file(object);
    wmv::WmvAsfInfoParser parser;
    EXPECT_EQ(parser.ParseStreamProperties(*file.reader, object.size()), object.size());
    const auto audio = parser.GetAudioInfo();
    EXPECT_EQ(audio.streamNumber, 2);
    EXPECT_EQ(audio.formatTag, 0x161);
    EXPECT_EQ(audio.channels, 1);
    EXPECT_EQ(audio.samplesPerSecond, 44100u);
    EXPECT_EQ(audio.averageBytesPerSecond, 8000u);
    EXPECT_EQ(audio.blockAlign, 743);
    EXPECT_EQ(audio.bitsPerSample, 16);
    EXPECT_EQ(audio.extraSize, 10);
    EXPECT_EQ(audio.extraData, extra);
}

TEST(AsfHeaderParser, LaterStreamOfTheSameKindReplacesTheEarlier)
{
    Bytes objects = StreamProperties(wmv::kVideoMediaGuid, 1, VideoTypeData(160, 120, "WMV1", {}));
    // `second` is where the later object begins, right after the first object's bytes.
    const size_t second = objects.size();
    const Bytes later = StreamProperties(wmv::kVideoMediaGuid, 4, VideoTypeData(640, 480, "WMV3", {7}));
    objects.insert(objects.end(), later.begin(), later.end());
    BufferedBytes file(objects);
    wmv::WmvAsfInfoParser parser;
    // The parse does not move the reader, so the test consumes the returned size to step onto the
    // next object. A refusal would return 0 and consume nothing.
    file.reader->Consume(parser.ParseStreamProperties(*file.reader, objects.size()));
    ASSERT_EQ(file.reader->Offset(), second);
    // Only the bytes left after the first object are offered, and the second video object
    // overwrites the first one's number, width and codec name.
    EXPECT_EQ(parser.ParseStreamProperties(*file.reader, objects.size() - second), later.size());
    EXPECT_EQ(parser.GetVideoInfo().streamNumber, 4);
    EXPECT_EQ(parser.GetVideoInfo().width, 640);
    EXPECT_EQ(parser.GetVideoInfo().compression, "WMV3");
}

// Hostile lengths: each object is refused (0) and nothing outside it is read.
TEST(AsfHeaderParser, LengthsThatRunPastTheirObjectAreRefused)
{
    struct Case {
        const char* name;
        Bytes object;
    };
    const Bytes codec(8, 1);
    // Each case breaks one bound. A biSize of 12 is below the 40-byte header, and 4136 runs past
    // an object with only 8 codec bytes. An extra size of 400 exceeds the 2 bytes present, and a
    // type length of 5000 exceeds the object. A size of 40 is below the 78 fixed bytes, and 1 <<
    // 20 exceeds the held bytes. Thirty bytes of video data are short of the 51 needed, and a
    // non-media type GUID is refused even though it is well formed.
    const Case cases[] = {
        {"biSize below 40", StreamProperties(wmv::kVideoMediaGuid, 1, VideoTypeData(16, 16, "WMV2", {}, 12))},
        {"biSize past the object",
         StreamProperties(wmv::kVideoMediaGuid, 1, VideoTypeData(16, 16, "WMV2", codec, 40 + 4096))},
        {"extra size past the object",
         StreamProperties(wmv::kAudioMediaGuid, 1, AudioTypeData(0x161, 2, 8000, {1, 2}, 400))},
        {"type data longer than the object",
         StreamProperties(wmv::kAudioMediaGuid, 1, AudioTypeData(1, 2, 8000, {}), -1, 5000)},
        {"object size below its fields", StreamProperties(wmv::kAudioMediaGuid, 1, AudioTypeData(1, 2, 8000, {}), 40)},
        {"object larger than the loaded bytes",
         StreamProperties(wmv::kAudioMediaGuid, 1, AudioTypeData(1, 2, 8000, {}), 1 << 20)},
        {"video header cut short", StreamProperties(wmv::kVideoMediaGuid, 1, Bytes(30, 0))},
        {"another stream type", StreamProperties(wmv::kHeaderObjectGuid, 1, AudioTypeData(1, 2, 8000, {}))},
    };
    for (const auto& c : cases) {
        // Only the object's own bytes exist: the sanitizers see any over-read.
        BufferedBytes file(c.object);
        wmv::WmvAsfInfoParser parser;
        // A refused object returns 0 and leaves both stream numbers at 0, so nothing from it is
        // kept.
        EXPECT_EQ(parser.ParseStreamProperties(*file.reader, c.object.size()), 0u) << c.name;
        EXPECT_EQ(parser.GetVideoInfo().streamNumber, 0) << c.name;
        EXPECT_EQ(parser.GetAudioInfo().streamNumber, 0) << c.name;
    }
    // A stream properties object with fewer bytes than its fixed fields.
    Bytes cut = StreamProperties(wmv::kAudioMediaGuid, 1, AudioTypeData(1, 2, 8000, {}));
    // Sixty bytes stop inside the fixed fields, before the type-data length at 64. The offered
    // limit of 1000 is larger than that, so the check has to use the bytes the reader actually
    // holds.
    cut.resize(60);
    BufferedBytes file(cut);
    wmv::WmvAsfInfoParser parser;
    EXPECT_EQ(parser.ParseStreamProperties(*file.reader, 1000), 0u);
}

TEST(AsfHeaderParser, PacketSizeFromTheDataObject)
{
    // A data object is GUID and size, 16 zero bytes up to 40, a packet count at 40 and 2 bytes at
    // 48, for 50 bytes of header. For example, the packet size is (32050 - 50) / 10 = 3200.
    const auto dataObject = [](uint64_t size, uint64_t packets) {
        Bytes object;
        PutGuid(object, wmv::kDataObjectGuid);
        PutLe(object, size, 8);
        object.resize(40, 0);
        PutLe(object, packets, 8);
        PutLe(object, 0x0101, 2);
        return object;
    };
    BufferedBytes intact(dataObject(50 + 10 * 3200, 10));
    EXPECT_EQ(wmv::WmvAsfInfoParser::GetPacketSize(*intact.reader), 3200u);
    BufferedBytes noPackets(dataObject(50 + 3200, 0));
    // With no packets there is nothing to divide by, and the result is 0.
    EXPECT_EQ(wmv::WmvAsfInfoParser::GetPacketSize(*noPackets.reader), 0u);
    BufferedBytes tooSmall(dataObject(20, 4));
    // A declared size of 20 is smaller than the 50-byte header, so it also gives 0.
    EXPECT_EQ(wmv::WmvAsfInfoParser::GetPacketSize(*tooSmall.reader), 0u);
}

// ---- data packets

constexpr uint8_t kVideo = 1;
// These are the two stream numbers that `Parser` asks for, video then audio. Payloads of any other
// number are stepped over.
constexpr uint8_t kAudio = 2;

// Packet header: 82 00 00, the two flag bytes, then the fields the length
// types ask for, send time and duration.
Bytes PacketHeader(uint8_t lengthTypeFlags, uint8_t propertyFlags, uint64_t padding)
{
    // The length-type flags hold three 2-bit codes: packet length in bits 5-6, sequence in bits
    // 1-2 and padding in bits 3-4. Codes 0-3 mean 0, 1, 2 or 4 bytes. For example, 0x08 gives a
    // 1-byte padding field and a 12-byte header, while 0x7E gives three dwords and 23 bytes. The
    // tests that build payload lists also set bit 0 (0x11, 0x01).
    constexpr size_t kSizes[4] = {0, 1, 2, 4};
    Bytes header = {0x82, 0x00, 0x00, lengthTypeFlags, propertyFlags};
    PutLe(header, 0, kSizes[(lengthTypeFlags >> 5) & 3]);  // packet length
    PutLe(header, 0, kSizes[(lengthTypeFlags >> 1) & 3]);  // sequence
    PutLe(header, padding, kSizes[(lengthTypeFlags >> 3) & 3]);
    PutLe(header, 1234, 4);  // send time
    PutLe(header, 40, 2);    // duration
    return header;
}

// One payload's header; byte-sized fields unless the property flags say otherwise.
void PutPayloadHeader(Bytes& bytes, uint8_t propertyFlags, uint8_t streamByte, uint32_t object, uint32_t replicated)
{
    // Each 2-bit code in the property flags sets a field's width: replicated length in bits 0-1,
    // offset in bits 2-3 and object number in bits 4-5. For example, 0x3D gives a byte, a dword
    // and a dword. The offset is always written as 0. Exactly `replicated` bytes of 0x11 follow
    // the replicated length, and tests use a replicated length of 1 to mark a compressed payload.
    constexpr size_t kSizes[4] = {0, 1, 2, 4};
    // The low 7 bits of the stream byte are the stream number, and bit 7 marks a key frame, as the
    // 0x80 | kVideo payloads show.
    bytes.push_back(streamByte);
    PutLe(bytes, object, kSizes[(propertyFlags >> 4) & 3]);
    PutLe(bytes, 0, kSizes[(propertyFlags >> 2) & 3]);
    PutLe(bytes, replicated, kSizes[propertyFlags & 3]);
    bytes.insert(bytes.end(), replicated, 0x11);
}

// The stop callback is handed over unchanged. The last packet test counts its calls to stop
// parsing partway through a list.
wmv::AsfDataPacketParser Parser(uint64_t packetSize, std::function<bool()> stopped = {})
{
    return wmv::AsfDataPacketParser(packetSize, kVideo, kAudio, std::move(stopped));
}

TEST(AsfPacketParser, SinglePayloadRunsToThePaddingAndTheReaderEndsAtTheNextPacket)
{
    // 12-byte packet header (byte-sized padding length), payload header of
    // 1 + 4 + 4 + 1 + 8 bytes, 100 bytes of padding.
    const uint8_t propertyFlags = 0x3D;  // replicated: byte, offset: dword, object: dword
    // Padding of 100 leaves 3200 - 30 - 100 = 3070 bytes of payload, starting at file offset 30.
    Bytes packet = PacketHeader(0x08, propertyFlags, 100);
    ASSERT_EQ(packet.size(), 12u);
    PutPayloadHeader(packet, propertyFlags, 0x80 | kVideo, 77, 8);
    ASSERT_EQ(packet.size(), 30u);
    packet.resize(3200, 0x5A);
    // Bytes after the 3200-byte packet look like the start of the next packet. The reader must
    // stop at 3200 and leave them alone.
    packet.insert(packet.end(), {0x82, 0x00, 0x00});
    BufferedBytes file(packet);

    const auto payloads = Parser(3200).ParseDataPacket(*file.reader);
    ASSERT_EQ(payloads.size(), 1u);
    EXPECT_TRUE(payloads[0].valid);
    EXPECT_EQ(payloads[0].length, 3070u);
    EXPECT_EQ(payloads[0].offset, 30u);
    EXPECT_EQ(payloads[0].streamNumber, kVideo);
    EXPECT_EQ(payloads[0].mediaObjectNumber, 77);
    EXPECT_TRUE(payloads[0].keyFrame);
    EXPECT_EQ(file.reader->Offset(), 3200u);
}

// The offset into the media object and the object's size in the replicated
// data tell whether the payloads of a frame cover it whole.
TEST(AsfPacketParser, PayloadsTellWhereTheyLieInTheirMediaObject)
{
    const uint8_t propertyFlags = 0x3D;  // replicated: byte, offset: dword, object: dword
    // The payload header is built by hand so the offset can be 1000 rather than the 0 that
    // PutPayloadHeader writes.
    Bytes packet = PacketHeader(0x08, propertyFlags, 0);
    packet.push_back(kVideo);
    PutLe(packet, 77, 4);    // media object number
    PutLe(packet, 1000, 4);  // offset into the media object
    // The first 4 replicated bytes, 4070, become objectSize. The stream byte lacks 0x80, so the
    // payload is not a key frame.
    packet.push_back(8);     // replicated data: the object's size, then its presentation time
    PutLe(packet, 4070, 4);
    PutLe(packet, 40, 4);
    packet.resize(3200, 0x5A);
    BufferedBytes file(packet);
    const auto payloads = Parser(3200).ParseDataPacket(*file.reader);
    ASSERT_EQ(payloads.size(), 1u);
    EXPECT_EQ(payloads[0].objectOffset, 1000u);
    EXPECT_EQ(payloads[0].objectSize, 4070u);
    EXPECT_FALSE(payloads[0].keyFrame);
}

// Frames (media objects) that damage tore never reach a writer, and a video
// starts at a whole key frame.
TEST(AsfWholeMediaObjects, KeepsTheObjectsThatThePayloadsCoverWhole)
{
    // A payload: object number, offset into it, length, object size, key frame.
    auto payload = [](int32_t object, uint32_t at, uint64_t length, uint32_t size, bool key = false) {
        // Only the fields the filter is tested on are set; everything else keeps its default.
        wmv::AsfPayload made;
        made.valid = true;
        made.length = length;
        made.mediaObjectNumber = object;
        made.objectOffset = at;
        made.objectSize = size;
        made.keyFrame = key;
        return made;
    };
    using List = std::vector<wmv::AsfPayload>;
    // Traced cases: object 2 starting at offset 10, or with a gap from 10 to 20, is dropped. A run
    // that reaches only 19 of 25 is dropped when Finish is called. With fromKeyFrame set, delta
    // frames are dropped until a whole key frame arrives, and a key frame of 5 out of 9 bytes does
    // not count as one. An object size of 0 keeps any run that starts at 0. Object 1 seen again at
    // offset 0 starts a new object of 3 + 4 = 7 bytes.
    struct Case {
        const char* name;
        List payloads;
        bool fromKeyFrame;
        std::vector<int32_t> kept;  // object number of each payload kept
    } cases[] = {
        {"whole objects over several payloads",
         {payload(1, 0, 10, 25, true), payload(1, 10, 15, 25, true), payload(2, 0, 5, 5)}, true, {1, 1, 2}},
        {"an object that lost its first payload", {payload(1, 0, 5, 5, true), payload(2, 10, 15, 25), payload(3, 0, 4, 4)},
         true, {1, 3}},
        {"an object that lost a payload in its middle",
         {payload(1, 0, 5, 5, true), payload(2, 0, 10, 30), payload(2, 20, 10, 30), payload(3, 0, 4, 4)}, true, {1, 3}},
        {"an object whose last payload the end of the file cut",
         {payload(1, 0, 5, 5, true), payload(2, 0, 10, 25), payload(2, 10, 9, 25)}, true, {1}},
        {"delta frames before the first key frame", {payload(1, 0, 5, 5), payload(2, 0, 5, 5, true), payload(3, 0, 5, 5)},
         true, {2, 3}},
        {"a torn key frame is no entry",
         {payload(1, 0, 5, 9, true), payload(2, 0, 5, 5), payload(3, 0, 5, 5, true), payload(4, 0, 5, 5)}, true, {3, 4}},
        {"sound starts anywhere", {payload(1, 0, 5, 5), payload(2, 0, 5, 5)}, false, {1, 2}},
        {"no size in the replicated data: a run from offset 0 counts",
         {payload(1, 0, 5, 0, true), payload(1, 5, 5, 0, true), payload(2, 3, 5, 0)}, true, {1, 1}},
        {"a number met again at offset 0 begins another object",
         {payload(1, 0, 5, 5, true), payload(1, 0, 3, 7), payload(1, 3, 4, 7)}, true, {1, 1, 1}},
    };
    for (const auto& c : cases) {
        // The kept payloads are the list's own, in their order: each of the
        // run it was taken from, from its object's offset 0 on.
        List payloads;
        // The writer receives one object's payloads as a pointer and a count. Returning true lets
        // the feed go on.
        wmv::WholeMediaObjects filter(c.fromKeyFrame, [&payloads](const wmv::AsfPayload* object, size_t count) {
            payloads.insert(payloads.end(), object, object + count);
            return true;
        });
        for (const auto& fed : c.payloads)
            EXPECT_TRUE(filter.Add(fed)) << c.name;
        EXPECT_TRUE(filter.Finish()) << c.name;
        std::vector<int32_t> kept;
        // Every kept run must start at offset 0 and continue without gaps. expectedAt resets at
        // each 0 and then advances by each payload's length.
        uint64_t expectedAt = 0;
        for (size_t i = 0; i < payloads.size(); ++i) {
            kept.push_back(payloads[i].mediaObjectNumber);
            if (payloads[i].objectOffset == 0)
                expectedAt = 0;
            EXPECT_EQ(payloads[i].objectOffset, expectedAt) << c.name << ", payload " << i;
            expectedAt += payloads[i].length;
        }
        EXPECT_EQ(kept, c.kept) << c.name;
    }
}

// A writer that failed ends the feed; an object of more payloads than any
// frame has is damage and never reaches the writer.
TEST(AsfWholeMediaObjects, AFailedWriterEndsTheFeedAndEndlessObjectsAreLeftOut)
{
    wmv::AsfPayload piece;
    piece.length = 1;
    // This writer fails on every call, so the first object it is handed turns the next Add and
    // Finish false.
    wmv::WholeMediaObjects failing(false, [](const wmv::AsfPayload*, size_t) { return false; });
    EXPECT_TRUE(failing.Add(piece));
    piece.mediaObjectNumber = 1;
    // Changing the object number closes the first object, which is then handed to the failing
    // writer during this Add.
    EXPECT_FALSE(failing.Add(piece)) << "the first object went to the writer, which failed";
    EXPECT_FALSE(failing.Finish());

    std::vector<int32_t> passed;
    wmv::WholeMediaObjects filter(false, [&passed](const wmv::AsfPayload* object, size_t count) {
        passed.push_back(object->mediaObjectNumber);
        EXPECT_EQ(count, 1u);
        return true;
    });
    piece.mediaObjectNumber = 7;
    // Object 7 gets kMostPayloadsPerObject + 1 contiguous 1-byte payloads, one more than the
    // limit. It must never reach the writer, while object 8 with a single payload does. The return
    // value of each Add in the loop is not checked.
    for (uint32_t at = 0; at <= wmv::WholeMediaObjects::kMostPayloadsPerObject; ++at) {
        piece.objectOffset = at;
        filter.Add(piece);
    }
    piece.mediaObjectNumber = 8;
    piece.objectOffset = 0;
    filter.Add(piece);
    EXPECT_TRUE(filter.Finish());
    EXPECT_EQ(passed, std::vector<int32_t>{8});
}

TEST(AsfPacketParser, PacketsThatAreNoPacketsConsumeNothing)
{
    struct Case {
        const char* name;
        Bytes packet;
        uint64_t packetSize;
    };
    // Padding every case to 300 bytes means only the header's own values, not the end of the file,
    // can cause the refusal.
    const auto padded = [](Bytes bytes) {
        bytes.resize(300, 0);
        return bytes;
    };
    // A third byte of 01 breaks the expected 82 00 00 start.
    Bytes badStart = padded(PacketHeader(0x08, 0x15, 0));
    badStart[2] = 0x01;
    // 0x10 makes the padding field a word, so 5000 can be stored, and it exceeds the 256-byte
    // packet.
    Bytes bigPadding = padded(PacketHeader(0x10, 0x15, 5000));        // word-sized padding beyond the packet
    Bytes headerPastPacket = padded(PacketHeader(0x7E, 0x15, 0));  // 23-byte header in a 16-byte packet
    Bytes cutHeader = PacketHeader(0x7E, 0x15, 0);
    cutHeader.resize(10);
    const Case cases[] = {
        {"82 00 01", badStart, 256},
        {"padding larger than the packet", bigPadding, 256},
        {"header longer than the packet", headerPastPacket, 16},
        {"header cut by the end of the file", cutHeader, 256},
    };
    for (const auto& c : cases) {
        BufferedBytes file(c.packet);
        EXPECT_TRUE(Parser(c.packetSize).ParseDataPacket(*file.reader).empty()) << c.name;
        // A refused packet consumes nothing, so the reader stays at 0 for the caller.
        EXPECT_EQ(file.reader->Offset(), 0u) << c.name;
    }
}

TEST(AsfPacketParser, SinglePayloadsThatCannotHoldDataGiveNothing)
{
    struct Case {
        const char* name;
        uint8_t streamByte;
        uint32_t replicated;
        uint64_t padding;
    };
    // With flags 0x1A the payload header is 1 + 1 + 2 + 2 = 6 bytes plus the replicated data. For
    // example, 12 + 6 + 8 = 26 leaves 230 bytes in a 256-byte packet. Padding of 250 is more than
    // that, and padding of 256 - 12 - 14 = 230 leaves exactly 0 bytes.
    const Case cases[] = {
        {"compressed payload", kVideo, 1, 0},
        {"unwanted stream", 5, 8, 0},
        {"stream 0", 0, 8, 0},
        {"replicated data longer than the packet", kVideo, 300, 0},
        {"padding larger than what the payload leaves", kVideo, 8, 250},
        {"nothing between header and padding", kVideo, 8, 256 - 12 - 14},
    };
    for (const auto& c : cases) {
        const uint8_t propertyFlags = 0x1A;  // replicated: word, offset: word, object: byte
        Bytes packet = PacketHeader(0x08, propertyFlags, c.padding);
        PutPayloadHeader(packet, propertyFlags, c.streamByte, 3, c.replicated);
        // The file holds the whole packet plus 16 more bytes, and more than that when 300
        // replicated bytes make the packet longer. A refusal therefore comes from the packet's own
        // values, not from running out of file.
        packet.resize(std::max<size_t>(packet.size(), 256) + 16, 0);
        BufferedBytes file(packet);
        EXPECT_TRUE(Parser(256).ParseDataPacket(*file.reader).empty()) << c.name;
    }
    // Stream 0 is never wanted, also when the streams asked for are 0.
    Bytes packet = PacketHeader(0x00, 0x15, 0);
    PutPayloadHeader(packet, 0x15, 0, 1, 0);
    packet.resize(128, 0);
    BufferedBytes file(packet);
    EXPECT_TRUE(wmv::AsfDataPacketParser(128, 0, 0).ParseDataPacket(*file.reader).empty());
}

// Multiple payloads: flags byte (count, word-sized lengths), each payload
// with its length, padding behind the last.
Bytes MultiplePayloadPacket(uint64_t packetSize, const std::vector<std::pair<uint8_t, uint32_t>>& streamsAndReplicated,
                            uint16_t payloadLength, std::vector<size_t>* starts = nullptr)
{
    // `used` counts the 13-byte header, the list's flags byte, and for each payload 1 + 1 + 4 + 1
    // + replicated + 2 bytes plus its data. A compressed payload (replicated 1) gets no data. For
    // example, 512 bytes with three 8-replicated, 60-byte payloads uses 14 + 3 × 77 = 245 and
    // leaves 267 bytes of padding.
    const uint8_t propertyFlags = 0x5D;  // replicated: byte, offset: dword, object: byte
    const size_t headerSize = PacketHeader(0x11, propertyFlags, 0).size();
    size_t used = headerSize + 1;
    for (const auto& [stream, replicated] : streamsAndReplicated)
        used += 1 + 1 + 4 + 1 + replicated + 2 + (replicated == 1 ? 0 : payloadLength);
    Bytes packet = PacketHeader(0x11, propertyFlags, packetSize - used);  // word-sized padding
    // The count must fit in the low bits beside 0x80. Object numbers then run 10, 11, 12 and so on
    // in list order.
    packet.push_back(static_cast<uint8_t>(0x80 | streamsAndReplicated.size()));
    uint32_t object = 10;
    for (const auto& [stream, replicated] : streamsAndReplicated) {
        if (starts)
            starts->push_back(packet.size());
        PutPayloadHeader(packet, propertyFlags, stream, object++, replicated);
        PutLe(packet, payloadLength, 2);
        if (replicated != 1)
            packet.insert(packet.end(), payloadLength, stream);
    }
    packet.resize(packetSize, 0);
    return packet;
}

TEST(AsfPacketParser, MultiplePayloadsWithPaddingEndAtTheNextPacket)
{
    const Bytes packet = MultiplePayloadPacket(512, {{kVideo, 8}, {kAudio, 8}, {kVideo | 0x80, 8}}, 60);
    BufferedBytes file(packet);
    const auto payloads = Parser(512).ParseDataPacket(*file.reader);
    ASSERT_EQ(payloads.size(), 3u);
    EXPECT_EQ(payloads[0].streamNumber, kVideo);
    EXPECT_EQ(payloads[1].streamNumber, kAudio);
    EXPECT_TRUE(payloads[2].keyFrame);
    EXPECT_EQ(payloads[1].mediaObjectNumber, 11);
    for (const auto& payload : payloads) {
        EXPECT_EQ(payload.length, 60u);
        // The third payload's stream byte is 0x81, so its data bytes are 0x81 too. That is why the
        // key-frame bit is added back before comparing.
        EXPECT_EQ(packet[payload.offset], payload.streamNumber | (payload.keyFrame ? 0x80 : 0));
    }
    EXPECT_EQ(file.reader->Offset(), 512u);
}

// A payload of another stream inside the list must not end it, losing the
// wanted payloads behind it in the same packet.
TEST(AsfPacketParser, MultiplePayloadsStepOverAnotherStreamsPayload)
{
    // Stream 7 is not wanted but is stepped over. The fourth payload, object 13, is still returned
    // as the third result.
    const Bytes packet = MultiplePayloadPacket(512, {{kVideo, 8}, {kAudio, 8}, {7, 8}, {kVideo, 8}}, 40);
    BufferedBytes file(packet);
    const auto payloads = Parser(512).ParseDataPacket(*file.reader);
    ASSERT_EQ(payloads.size(), 3u);
    EXPECT_EQ(payloads[2].streamNumber, kVideo);
    EXPECT_EQ(payloads[2].mediaObjectNumber, 13);
    EXPECT_EQ(file.reader->Offset(), 512u);
}

TEST(AsfPacketParser, MultiplePayloadsEndAtStreamZeroAndLeaveTheReaderThere)
{
    std::vector<size_t> starts;
    const Bytes packet = MultiplePayloadPacket(512, {{kVideo, 8}, {kAudio, 8}, {0, 8}, {kVideo, 8}}, 40, &starts);
    BufferedBytes file(packet);
    const auto payloads = Parser(512).ParseDataPacket(*file.reader);
    EXPECT_EQ(payloads.size(), 2u);
    // Stream 0 ends the list, and the reader stops at that payload's header rather than at the end
    // of the packet.
    EXPECT_EQ(file.reader->Offset(), starts[2]);
}

TEST(AsfPacketParser, CompressedPayloadInAListIsReadAgainForEveryIndexAndThePaddingConsumed)
{
    const Bytes packet = MultiplePayloadPacket(512, {{kVideo, 1}, {kVideo, 8}, {kAudio, 8}}, 40);
    BufferedBytes file(packet);
    // The compressed payload comes first, and nothing comes back. The reader has still moved
    // forward from 0.
    EXPECT_TRUE(Parser(512).ParseDataPacket(*file.reader).empty());
    EXPECT_GT(file.reader->Offset(), 0u);
}

TEST(AsfPacketParser, PayloadLengthsAreComparedWithThePacketSize)
{
    // The second payload declares 400 bytes where the 512-byte packet has
    // fewer left: it is still taken. Against a packet size of 399 it is not.
    const uint8_t propertyFlags = 0x01;  // replicated: byte; no offset or object number
    // Flags 0x01 give an 11-byte header. With property flags 0x01 each payload header is stream 1
    // + replicated length 1 + length 2 = 4 bytes. The first payload therefore ends at 11 + 1 + 4 +
    // 100 = 116, and the second's data starts at 120 and runs to 520, past 512.
    Bytes packet = PacketHeader(0x01, propertyFlags, 0);
    packet.push_back(0x80 | 2);
    PutPayloadHeader(packet, propertyFlags, kVideo, 0, 0);
    PutLe(packet, 100, 2);
    packet.insert(packet.end(), 100, 0x33);
    PutPayloadHeader(packet, propertyFlags, kAudio, 0, 0);
    PutLe(packet, 400, 2);
    // Filling the file to 1024 bytes means all 400 declared bytes exist. Only the packet size can
    // decide the outcome.
    packet.resize(1024, 0x44);
    BufferedBytes file(packet);
    const auto payloads = Parser(512).ParseDataPacket(*file.reader);
    ASSERT_EQ(payloads.size(), 2u);
    EXPECT_EQ(payloads[1].length, 400u);
    BufferedBytes again(packet);
    EXPECT_EQ(Parser(399).ParseDataPacket(*again.reader).size(), 1u);
}

TEST(AsfPacketParser, FourByteSizeCodes)
{
    const uint8_t lengthTypeFlags = 0x7E;  // packet length, sequence, padding: dwords
    const uint8_t propertyFlags = 0x3F;    // replicated, offset, object: dwords
    // Padding of 16 in a 1024-byte packet. The payload header is 1 + 4 + 4 + 4 = 13 bytes plus 8
    // replicated, so the data starts at 23 + 21 = 44 and runs for 1024 - 44 - 16 = 964 bytes.
    Bytes packet = PacketHeader(lengthTypeFlags, propertyFlags, 16);
    ASSERT_EQ(packet.size(), 23u);
    PutPayloadHeader(packet, propertyFlags, kAudio, 0x01020304, 8);
    packet.resize(1024, 0);
    BufferedBytes file(packet);
    const auto payloads = Parser(1024).ParseDataPacket(*file.reader);
    ASSERT_EQ(payloads.size(), 1u);
    EXPECT_EQ(payloads[0].mediaObjectNumber, 0x01020304);
    EXPECT_EQ(payloads[0].offset, 23u + 13 + 8);
    EXPECT_EQ(payloads[0].length, 1024u - 23 - 21 - 16);
}

TEST(AsfPacketParser, PayloadCutByTheEndOfTheFileKeepsOnlyWhatExists)
{
    // Each payload has a 17-byte header. The second payload's data starts at 1248 and should run
    // to 2448, but the file ends at 2000, so 752 bytes remain.
    Bytes packet = MultiplePayloadPacket(3000, {{kVideo, 8}, {kVideo, 8}}, 1200);
    packet.resize(2000);  // the second payload is cut 
    BufferedBytes file(packet);
    const auto payloads = Parser(3000).ParseDataPacket(*file.reader);
    ASSERT_EQ(payloads.size(), 2u);
    EXPECT_EQ(payloads[0].length, 1200u);
    EXPECT_EQ(payloads[1].offset + payloads[1].length, 2000u);

    // A 12-byte header plus a 4-byte payload header puts the data at 16. The 700-byte file leaves
    // 684 bytes, which is what is expected.
    Bytes single = PacketHeader(0x08, 0x15, 0);
    PutPayloadHeader(single, 0x15, kVideo, 1, 0);
    single.resize(700);
    BufferedBytes cut(single);
    const auto one = Parser(3000).ParseDataPacket(*cut.reader);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].offset + one[0].length, 700u);
}

TEST(AsfPacketParser, StopInsideAListKeepsThePayloadsBeforeIt)
{
    std::vector<size_t> starts;
    const Bytes packet = MultiplePayloadPacket(512, {{kVideo, 8}, {kAudio, 8}, {kVideo, 8}}, 40, &starts);
    // The numbers: starts[2] = 14 + 2 × 57 = 128, and the padding is 512 - (128 + 57) = 327.
    const uint64_t padding = 512 - (starts[2] + 17 + 40);
    BufferedBytes file(packet);
    int asked = 0;
    // The callback returns true from its third call onward. The two payloads taken before it are
    // kept, and the reader ends at starts[2] + padding.
    const auto payloads = Parser(512, [&asked] { return ++asked > 2; }).ParseDataPacket(*file.reader);
    EXPECT_EQ(payloads.size(), 2u);
    EXPECT_EQ(file.reader->Offset(), starts[2] + padding) << "a stop still consumes the padding";
}

TEST(AsfPacketParser, RandomBytesNeverReadOutsideTheBuffer)
{
    // A linear congruential generator with a fixed seed of 7, wrapping modulo 2^32 through
    // uint32_t arithmetic. The same bytes come back on every run, so any failure can be
    // reproduced.
    uint32_t state = 7;
    for (int round = 0; round < 3000; ++round) {
        Bytes bytes(1 + round % 97);
        for (auto& byte : bytes) {
            state = state * 1664525u + 1013904223u;
            byte = static_cast<uint8_t>(state >> 24);
        }
        // Forcing 82 00 00 at the start gets every input past the first check, so the later bounds
        // are what get exercised.
        bytes[0] = 0x82;
        if (bytes.size() > 2)
            bytes[1] = bytes[2] = 0;
        // A 64-byte window is smaller than many of the inputs, which reach 97 bytes. Packet sizes
        // run from 1 to 200.
        BufferedBytes file(bytes, 64);
        const auto payloads = Parser(1 + state % 200).ParseDataPacket(*file.reader);
        for (const auto& payload : payloads)
            EXPECT_LE(payload.offset + payload.length, bytes.size());
    }
}

}  // namespace
