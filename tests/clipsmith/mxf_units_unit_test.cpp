// MXF essence keys and BER lengths on hand-built bytes, and the reading of
// ffmpeg's stream description lines.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "MxfKlvElements.h"
#include "MxfSampleDescription.h"
#include "media_fixtures.h"

namespace {

using namespace mxf;
using Bytes = std::vector<uint8_t>;

// Each case gives the bytes, the length expected and the size of the whole length field. A refused
// form reads as length 0 but still reports the field it claims. For example, 0x84 announces four
// length bytes, so its field is 1 + 4 = 5 even though only two follow, and 0xFF claims 1 + 0x7F =
// 128. The short form 0x80 is indefinite and refused with a field of 1. An eight-byte length whose
// top bit is set is refused too.
TEST(DecodeBerLength, ShortLongAndRefusedForms)
{
    struct Case {
        const char* name;
        Bytes bytes;
        uint64_t length;
        size_t fieldSize;
    } cases[] = {
        {"nothing readable", {}, 0, 1},
        {"short form", {0x45}, 0x45, 1},
        {"short form 0", {0x00}, 0, 1},
        {"short form 0x7F", {0x7F}, 0x7F, 1},
        {"indefinite 0x80", {0x80, 0x12}, 0, 1},
        {"one length byte", {0x81, 0xC8}, 200, 2},
        {"four length bytes", {0x83, 0x01, 0x02, 0x03}, 0x010203, 4},
        {"eight length bytes", {0x88, 0, 0, 0, 1, 0, 0, 0, 0}, 0x100000000ull, 9},
        {"top bit set", {0x88, 0x80, 0, 0, 0, 0, 0, 0, 1}, 0, 9},
        {"more than eight bytes", {0x89, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 0, 10},
        {"long form 0xFF", {0xFF, 1, 2, 3}, 0, 128},
        {"long form past the bytes read", {0x84, 0x01, 0x02}, 0, 5},
    };
    for (const auto& c : cases) {
        const auto result = DecodeBerLength(c.bytes.data(), c.bytes.size());
        EXPECT_EQ(result.length, c.length) << c.name;
        EXPECT_EQ(result.fieldSize, c.fieldSize) << c.name;
    }
}

// Builds a 16-byte essence key: the library's prefix, the item type, then three fixed bytes. A
// one-byte length behind it therefore gives a header of 17.
Bytes Key(uint8_t itemType)
{
    Bytes key(kEssenceKeyPrefix.begin(), kEssenceKeyPrefix.end());
    key.insert(key.end(), {itemType, 0x01, 0x05, 0x01});
    return key;
}

// Takes the bytes by value so that a fresh Key() can be extended in a single expression.
Bytes With(Bytes bytes, std::initializer_list<uint8_t> more)
{
    bytes.insert(bytes.end(), more);
    return bytes;
}

TEST(ParseKlvPacket, EssenceKeysOnly)
{
    // Flipping one bit inside the prefix makes an otherwise valid picture key unrecognised.
    Bytes changedPrefix = Key(0x15);
    changedPrefix[7] ^= 0x01;
    // Item types 0x15, 0x05 and 0x18 read as picture and 0x16 and 0x06 as sound, while the data
    // types 0x17 and 0x07 are not found. The header size is the key plus the length field: GC
    // picture is 16 + 4 = 20. A zero, indefinite or nine-byte length is refused, and so is a key
    // with no length byte after it.
    struct Case {
        const char* name;
        Bytes bytes;
        bool found;
        EssenceKind kind;
        uint64_t length;
        size_t headerSize;
    } cases[] = {
        {"GC picture", With(Key(0x15), {0x83, 0x00, 0x10, 0x00}), true, EssenceKind::Picture, 0x1000, 20},
        {"CP picture", With(Key(0x05), {0x10}), true, EssenceKind::Picture, 16, 17},
        {"GC compound", With(Key(0x18), {0x81, 0x90}), true, EssenceKind::Picture, 0x90, 18},
        {"GC sound", With(Key(0x16), {0x84, 0, 0, 0x0F, 0}), true, EssenceKind::Sound, 0xF00, 21},
        {"CP sound", With(Key(0x06), {0x01}), true, EssenceKind::Sound, 1, 17},
        {"GC data", With(Key(0x17), {0x10}), false, EssenceKind::Picture, 0, 0},
        {"CP data", With(Key(0x07), {0x10}), false, EssenceKind::Picture, 0, 0},
        {"other prefix", With(changedPrefix, {0x10}), false, EssenceKind::Picture, 0, 0},
        {"length 0", With(Key(0x15), {0x00}), false, EssenceKind::Picture, 0, 0},
        {"indefinite length", With(Key(0x15), {0x80}), false, EssenceKind::Picture, 0, 0},
        {"nine-byte length", With(Key(0x15), {0x89, 0, 0, 0, 0, 0, 0, 0, 0, 1}), false, EssenceKind::Picture, 0, 0},
        {"key alone", Key(0x15), false, EssenceKind::Picture, 0, 0},
    };
    for (const auto& c : cases) {
        const auto header = ParseKlvPacket(c.bytes.data(), c.bytes.size());
        EXPECT_EQ(header.found, c.found) << c.name;
        // Kind, length and header size mean something only for a found packet, so refused cases
        // skip those checks.
        if (!c.found)
            continue;
        EXPECT_EQ(header.kind, c.kind) << c.name;
        EXPECT_EQ(header.length, c.length) << c.name;
        EXPECT_EQ(header.headerSize, c.headerSize) << c.name;
    }
}

// Half the rounds use a picture key and the rest a random item type. The first extra byte is a
// long-form marker claiming 0 to 11 length bytes. The bytes are then cut at a random count, so
// claimed fields often run past the end of the buffer.
TEST(ParseKlvPacket, RandomBytesNeverOverRead)
{
    std::mt19937 random(11);
    for (int round = 0; round < 2000; ++round) {
        Bytes bytes = Key(static_cast<uint8_t>(random() % 2 ? 0x15 : random()));
        const size_t extra = random() % 12;
        for (size_t i = 0; i < extra; ++i)
            bytes.push_back(static_cast<uint8_t>(i == 0 ? 0x80 | random() % 12 : random()));
        const size_t count = random() % (bytes.size() + 1);
        auto heap = std::make_unique<uint8_t[]>(count + 1);  // +1: a zero-sized array is not an allocation ASan checks
        std::copy(bytes.begin(), bytes.begin() + count, heap.get());
        const auto header = ParseKlvPacket(heap.get(), count);
        if (header.found) {
            // Whatever the bytes, a found header never claims more bytes than the parser was
            // given.
            EXPECT_LE(header.headerSize, count);
        }
    }
}

using Kind = MediaStreamFacts::Kind;

// The rate fields that do not apply to a video stream stay zero.
MediaStreamFacts Video(const char* codec, double frameRate)
{
    return {Kind::Video, codec, frameRate, 0, 0};
}

// The frame rate stays zero for a sound stream.
MediaStreamFacts Audio(const char* codec, int sampleRate, int channels)
{
    return {Kind::Audio, codec, 0, sampleRate, channels};
}

using Options = std::vector<std::string>;

// With no usable video rate, the frame rate stays at 30 and is not marked found. A later video
// stream replaces an earlier one, and huge, negative or NaN rates are ignored. Every sound stream
// counts as a track. The input options come from the first sound track, and only when its codec
// names a raw PCM format, such as pcm_s24le giving "-f s24le". A zero rate or channel count leaves
// out "-ar" or "-ac".
TEST(SampleDescription, StreamsGiveRateTracksAndSoundOptions)
{
    struct Case {
        const char* name;
        std::vector<MediaStreamFacts> streams;
        double frameRate;
        int32_t tracks;
        Options options;
    } cases[] = {
        {"six-channel 24-bit PCM", {Audio("pcm_s24le", 48000, 6)}, 30, 1, {"-f", "s24le", "-ar", "48000", "-ac", "6"}},
        {"mono 16-bit PCM", {Audio("pcm_s16le", 44100, 1)}, 30, 1, {"-f", "s16le", "-ar", "44100", "-ac", "1"}},
        {"stereo big-endian", {Audio("pcm_s16be", 48000, 2)}, 30, 1, {"-f", "s16be", "-ar", "48000", "-ac", "2"}},
        {"first sound track not PCM", {Audio("aac", 48000, 2), Audio("pcm_s16le", 48000, 1)}, 30, 2, {}},
        {"NTSC video", {Video("mpeg2video", 29.97)}, 29.97, 0, {}},
        {"last video stream wins", {Video("mpeg2video", 25), Video("mjpeg", 50)}, 50, 0, {}},
        {"video without a rate", {Video("mpeg2video", 0)}, 30, 0, {}},
        {"rates out of range",
         {Video("mpeg2video", 1e308), Video("mpeg2video", -25), Video("mpeg2video", std::nan(""))}, 30, 0, {}},
        {"four sound tracks",
         {Video("mpeg2video", 25), Audio("pcm_s16le", 48000, 1), Audio("pcm_s16le", 48000, 1),
          Audio("pcm_s16le", 48000, 1), Audio("pcm_s16le", 48000, 1)},
         25, 4, {"-f", "s16le", "-ar", "48000", "-ac", "1"}},
        {"other streams count for nothing", {{Kind::Other, "bin_data", 25, 48000, 2}}, 30, 0, {}},
        {"sound without rate or channels", {Audio("pcm_s16le", 0, 0)}, 30, 1, {"-f", "s16le"}},
        {"codec that is no raw PCM format", {Audio("pcm_concat", 48000, 1), Audio("pcm_s16le_planar", 48000, 1)}, 30,
         2, {}},
    };
    for (const auto& c : cases) {
        SampleDescription description;
        for (const auto& stream : c.streams)
            AddSampleStream(description, stream);
        EXPECT_DOUBLE_EQ(description.frameRate, c.frameRate) << c.name;
        // The rate counts as found exactly when the expected value differs from 30; no case
        // expects a found rate of 30.
        EXPECT_EQ(description.frameRateFound, c.frameRate != 30) << c.name;
        EXPECT_EQ(description.soundTrackCount, c.tracks) << c.name;
        EXPECT_EQ(description.audioInputOptions, c.options) << c.name;
    }
}

// What the repair writes in place of sound that damage took: a sample of
// silence in the sample's own format, repeated for every channel.
TEST(SampleDescription, PcmSoundGivesItsSilence)
{
    // The frame bytes are one silent sample's size times the channels, so six channels of 24-bit
    // sound give 3 × 6 = 18. The two unsigned 16-bit cases hold the same value in opposite byte
    // orders. A sound track without a rate, or one that is not PCM, gives no silence at all.
    struct Case {
        MediaStreamFacts sound;
        std::vector<uint8_t> silentSample;
        int32_t frameBytes;
    } cases[] = {
        {Audio("pcm_s16le", 48000, 1), {0, 0}, 2},
        {Audio("pcm_s24le", 48000, 6), {0, 0, 0}, 18},
        {Audio("pcm_f32be", 44100, 2), {0, 0, 0, 0}, 8},
        {Audio("pcm_u8", 8000, 1), {0x80}, 1},
        {Audio("pcm_u16le", 48000, 2), {0x00, 0x80}, 4},
        {Audio("pcm_u16be", 48000, 2), {0x80, 0x00}, 4},
        {Audio("pcm_alaw", 8000, 1), {0xD5}, 1},
        {Audio("pcm_mulaw", 8000, 1), {0xFF}, 1},
        {Audio("pcm_s16le", 0, 2), {}, 0},  // no rate: no length for the silence
        {Audio("aac", 48000, 2), {}, 0},
    };
    for (const auto& c : cases) {
        SampleDescription description;
        AddSampleStream(description, c.sound);
        EXPECT_EQ(description.silentSample, c.silentSample) << c.sound.codecName;
        EXPECT_EQ(description.soundFrameBytes, c.frameBytes) << c.sound.codecName;
        // The sound rate is recorded only when a silence frame was built.
        EXPECT_EQ(description.soundRate, c.frameBytes > 0 ? c.sound.sampleRate : 0) << c.sound.codecName;
    }
}

// The facts of a real file, as libavformat gives them to the repair.
TEST(SampleDescription, AnMxfClipDescribesItsRateAndPcmSound)
{
    // A generated MXF clip is read through libavformat, and its streams are fed in the same way as
    // the hand-built ones.
    const auto clip = testsupport::MakeClip(testsupport::MxfMpeg2Pcm());
    std::vector<MediaStreamFacts> streams;
    std::string error;
    ASSERT_TRUE(DescribeMediaStreams(clip.string(), {}, streams, error)) << error;
    SampleDescription description;
    for (const auto& stream : streams)
        AddSampleStream(description, stream);
    EXPECT_TRUE(description.frameRateFound);
    EXPECT_EQ(description.soundTrackCount, 1);
    ASSERT_GE(description.audioInputOptions.size(), 2u);
    // The option at index 1 is the format that follows "-f".
    EXPECT_EQ(description.audioInputOptions[1], "s16le");

    // A file that cannot be opened returns false and leaves a message in error.
    EXPECT_FALSE(DescribeMediaStreams((clip.parent_path() / "missing.mxf").string(), {}, streams, error));
    EXPECT_FALSE(error.empty());
}

}  // namespace
