// EBML element headers, element kinds and size fields, from byte tables.
#include <gtest/gtest.h>

#include <vector>

#include "MatroskaElements.h"

namespace {

using matroska::EbmlElementHeader;
using matroska::ElementKind;

// Each case gives header bytes and the ID length, size-field length and data size the parser must
// report. Every case gets one extra byte appended, because a header with nothing behind it is
// refused (see "no byte after the header" below).
TEST(EbmlHeader, IdAndSizeLengthsOneToEight)
{
    struct Case {
        std::vector<uint8_t> bytes;
        int32_t idLength, sizeLength;
        uint64_t dataSize;
    } cases[] = {
        {{0xA3, 0x85}, 1, 1, 5},
        {{0xA3, 0x40, 0x05}, 1, 2, 5},
        {{0x42, 0x86, 0x81}, 2, 1, 1},
        {{0x2A, 0xD7, 0xB1, 0x20, 0x01, 0x02}, 3, 3, 0x0102},
        {{0x1F, 0x43, 0xB6, 0x75, 0x10, 0x00, 0x30, 0x39}, 4, 4, 12345},
        {{0x1F, 0x43, 0xB6, 0x75, 0x08, 0x01, 0x00, 0x00, 0x00}, 4, 5, 0x01000000},
        {{0x18, 0x53, 0x80, 0x67, 0x04, 0, 0, 0, 0, 0x07}, 4, 6, 7},
        {{0x18, 0x53, 0x80, 0x67, 0x02, 0, 0, 0, 0, 0, 0x09}, 4, 7, 9},
        {{0x18, 0x53, 0x80, 0x67, 0x01, 0, 0, 0, 0, 0x12, 0x34, 0x56}, 4, 8, 0x123456},
        // Eight-byte IDs are read (and are of no kind).
        {{0x01, 1, 2, 3, 4, 5, 6, 7, 0x81}, 8, 1, 1},
        // The all-ones "unknown" size is just a number here.
        {{0x1F, 0x43, 0xB6, 0x75, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 4, 8, 0x00FFFFFFFFFFFFFFull},
        {{0xA3, 0xFF}, 1, 1, 127},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> bytes = c.bytes;
        bytes.push_back(0x00);  // one data byte follows
        EbmlElementHeader header;
        // Both the buffered count and the range are the whole buffer, so only the header's own
        // bytes can make the parse fail.
        ASSERT_TRUE(matroska::ParseElementHeader(bytes.data(), static_cast<int64_t>(bytes.size()),
                                                 static_cast<int64_t>(bytes.size()), &header))
            << "case with id length " << c.idLength << " size length " << c.sizeLength;
        EXPECT_EQ(header.idLength, c.idLength);
        EXPECT_EQ(header.sizeLength, c.sizeLength);
        EXPECT_EQ(header.dataSize, c.dataSize);
        // HeaderLength is the sum of the two field lengths. In the all-ones case that is 4 + 8 =
        // 12.
        EXPECT_EQ(header.HeaderLength(), c.idLength + c.sizeLength);
        // The ID is kept as its leading bytes exactly as they stand in the buffer.
        EXPECT_TRUE(std::equal(bytes.begin(), bytes.begin() + c.idLength, header.id.begin()));
    }
}

// "available" is how many bytes are buffered and "range" is how far the element may reach. A
// header that needs more than either is refused, and so is a leading zero byte in either field.
TEST(EbmlHeader, RefusesWhatIsNoHeader)
{
    struct Case {
        const char* why;
        std::vector<uint8_t> bytes;
        int64_t available, range;
    } cases[] = {
        {"ID starts with 0x00", {0x00, 0x81, 0x00}, 3, 3},
        {"size starts with 0x00", {0xA3, 0x00, 0x81, 0x00}, 4, 4},
        {"ID longer than the range", {0x1F, 0x43, 0xB6, 0x75, 0x81, 0x00}, 6, 3},
        {"ID longer than what is buffered", {0x1F, 0x43, 0xB6, 0x75, 0x81, 0x00}, 3, 6},
        {"size field cut by the range", {0xA3, 0x40, 0x05, 0x00}, 4, 2},
        {"size field not buffered", {0xA3, 0x10, 0x00, 0x00, 0x05, 0x00}, 3, 6},
        {"no byte after the header", {0xA3, 0x80}, 2, 2},
        {"empty", {0xA3}, 0, 0},
    };
    for (const auto& c : cases) {
        EbmlElementHeader header;
        EXPECT_FALSE(matroska::ParseElementHeader(c.bytes.data(), c.available, c.range, &header)) << c.why;
    }
    EbmlElementHeader header;
    // A null buffer is refused even when both counts claim ten bytes.
    EXPECT_FALSE(matroska::ParseElementHeader(nullptr, 10, 10, &header));
}

// TotalLength is summed in 64 bits. The 12 header bytes plus 0xFFFFFFF4 of data give 0x100000000,
// which a 32-bit sum would wrap to 0.
TEST(EbmlHeader, TotalLengthDoesNotWrap)
{
    EbmlElementHeader header;
    header.idLength = 4;
    header.sizeLength = 8;
    header.dataSize = 0xFFFFFFF4;  // 32-bit sum with the header would be 0
    EXPECT_EQ(header.TotalLength(), 0x100000000LL);
    // Even the largest data size must give a positive total, so the sum may not wrap into the
    // negative either.
    header.dataSize = ~uint64_t{0};
    EXPECT_GT(header.TotalLength(), 0);
}

// ElementKindOf matches the whole ID, length included. That is why the last case, a known one-byte
// ID followed by a second byte, is Other.
TEST(EbmlElements, KindsOfIds)
{
    struct Case {
        std::vector<uint8_t> id;
        ElementKind kind;
    } cases[] = {
        {{0x1F, 0x43, 0xB6, 0x75}, ElementKind::Cluster},
        {{0xE7}, ElementKind::ClusterTimestamp},
        {{0xA3}, ElementKind::SimpleBlock},
        {{0xA0}, ElementKind::BlockGroup},
        {{0xA1}, ElementKind::Block},
        {{0xAB}, ElementKind::PrevSize},
        {{0x75, 0xA1}, ElementKind::BlockAdditions},
        {{0x58, 0xD7}, ElementKind::SilentTrackNumber},
        {{0xAF}, ElementKind::EncryptedBlock},
        {{0x1C, 0x53, 0xBB, 0x6B}, ElementKind::Cues},
        {{0x18, 0x53, 0x80, 0x67}, ElementKind::Other},  // Segment
        {{0xEC}, ElementKind::Other},                    // Void
        {{0xBF}, ElementKind::Other},                    // CRC-32
        {{0x12, 0x54, 0xC3, 0x67}, ElementKind::Other},  // Tags
        {{0xE7, 0x00}, ElementKind::Other},              // same first byte, other length
    };
    for (const auto& c : cases)
        EXPECT_EQ(matroska::ElementKindOf(c.id.data(), static_cast<int32_t>(c.id.size())), c.kind)
            << static_cast<int>(c.id[0]);
    // Cluster and EncryptedBlock count as cluster level, while Cues and Other do not.
    EXPECT_TRUE(matroska::IsClusterLevel(ElementKind::Cluster));
    EXPECT_TRUE(matroska::IsClusterLevel(ElementKind::EncryptedBlock));
    EXPECT_FALSE(matroska::IsClusterLevel(ElementKind::Cues));
    EXPECT_FALSE(matroska::IsClusterLevel(ElementKind::Other));
}

// SizeFieldLength keeps the old length unless the value no longer fits it, and returns 0 when no
// length up to 8 can hold the value. A length of n bytes holds values up to 2^(7n) - 2, so at 4
// bytes (1<<28)-2 fits and (1<<28)-1 needs 5.
TEST(EbmlSizeField, WidensOnlyWhenTheValueNoLongerFits)
{
    struct Case {
        uint64_t value;
        int32_t oldLength, expected;
    } cases[] = {
        {0, 1, 1},
        {126, 1, 1},
        {127, 1, 2},  // all ones would mean "unknown"
        {5, 4, 4},    // never shorter than before
        {(1u << 21) - 2, 2, 3},
        {(1u << 28) - 2, 4, 4},
        {(1u << 28) - 1, 4, 5},
        {(uint64_t{1} << 56) - 2, 1, 8},
        {(uint64_t{1} << 56) - 1, 1, 0},  // no EBML size field holds it
    };
    for (const auto& c : cases)
        EXPECT_EQ(matroska::SizeFieldLength(c.value, c.oldLength), c.expected) << c.value << " / " << c.oldLength;
}

// Each value is written at every length from its shortest up to 8, behind a one-byte ID, and then
// parsed back. This checks that a wider-than-needed field still reads as the same number.
TEST(EbmlSizeField, WrittenFieldsReadBackWithTheirLength)
{
    const uint64_t values[] = {0, 1, 126, 127, 16382, 300000, (1u << 28) - 1, uint64_t{1} << 40};
    for (const uint64_t value : values) {
        for (int32_t length = matroska::SizeFieldLength(value, 1); length <= 8; ++length) {
            std::vector<uint8_t> bytes = {0xA3};
            // The buffer holds one ID byte, then the size field, then the one data byte the parser
            // demands.
            bytes.resize(1 + static_cast<size_t>(length) + 1);
            ASSERT_EQ(matroska::WriteSizeField(value, length, bytes.data() + 1), length);
            EbmlElementHeader header;
            ASSERT_TRUE(matroska::ParseElementHeader(bytes.data(), static_cast<int64_t>(bytes.size()),
                                                     static_cast<int64_t>(bytes.size()), &header));
            EXPECT_EQ(header.sizeLength, length);
            EXPECT_EQ(header.dataSize, value);
        }
    }
    uint8_t field[4];
    // Only the first and last byte of the 4-byte unknown-size field are checked.
    matroska::WriteSizeField(matroska::UnknownSizeValue(4), 4, field);
    EXPECT_EQ(field[0], 0x1F);
    EXPECT_EQ(field[3], 0xFF);
}

// A Void header replaces an element's header in place: same header length,
// and the Void then covers exactly the element's bytes.
TEST(EbmlVoidHeader, CoversTheElementItReplaces)
{
    struct Case {
        std::vector<uint8_t> id;
        uint64_t dataSize;
        int32_t sizeLength;
    } cases[] = {
        {{0x11, 0x4D, 0x9B, 0x74}, 60, 1},                    // SeekHead, short size field
        {{0x12, 0x54, 0xC3, 0x67}, 300000, 8},                // Tags with an 8-byte size: 12 header bytes
        {{0x1C, 0x53, 0xBB, 0x6B}, (uint64_t{1} << 40), 6},  // Cues
        {{0xA3}, 5, 1},                                       // two header bytes, the least there is
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> element = c.id;
        // The element gets its ID, its size field and two bytes of room. The range of 2^50 keeps a
        // declared size of up to 2^40 from being refused as reaching past it.
        element.resize(c.id.size() + static_cast<size_t>(c.sizeLength) + 2);
        matroska::WriteSizeField(c.dataSize, c.sizeLength, element.data() + c.id.size());
        EbmlElementHeader original;
        ASSERT_TRUE(matroska::ParseElementHeader(element.data(), static_cast<int64_t>(element.size()),
                                                 int64_t{1} << 50, &original));
        std::vector<uint8_t> replaced(static_cast<size_t>(original.HeaderLength()) + 2);
        // WriteVoidHeader returns the number of bytes it wrote, which must equal the replaced
        // header's length so the Void header fits exactly in its place.
        ASSERT_EQ(matroska::WriteVoidHeader(original, replaced.data()), original.HeaderLength());
        EbmlElementHeader voided;
        // Here the range is the original element's total length, so the parse fails if the Void
        // claims more bytes than the element it replaces.
        ASSERT_TRUE(matroska::ParseElementHeader(replaced.data(), static_cast<int64_t>(replaced.size()),
                                                 original.TotalLength(), &voided));
        EXPECT_EQ(voided.Kind(), matroska::ElementKind::Other);
        EXPECT_EQ(replaced[0], matroska::kVoidId);
        // Equal total lengths mean the Void starts and ends exactly where the element did, so a
        // reader skips the same bytes.
        EXPECT_EQ(voided.TotalLength(), original.TotalLength()) << c.dataSize;
    }
}

// A 4-byte float can lose precision, so it may be off by a millionth of the value. An 8-byte value
// must come back exactly.
TEST(EbmlFloat, ValuesReadBackAtBothLengths)
{
    for (const double value : {0.0, 1.5, 2023.0, 123456789.25}) {
        for (const int64_t length : {4, 8}) {
            uint8_t bytes[8];
            ASSERT_TRUE(matroska::WriteFloat(value, length, bytes));
            double read = -1;
            ASSERT_TRUE(matroska::ReadFloat(bytes, length, &read));
            EXPECT_NEAR(read, value, length == 4 ? value * 1e-6 : 0.0);
        }
    }
    uint8_t bytes[8] = {0x7F, 0xF0, 0, 0, 0, 0, 0, 0};  // infinity
    double read = 0;
    // ReadFloat refuses the value the table marks as infinity. Lengths 5 and 2 are refused as
    // well, for reading and for writing.
    EXPECT_FALSE(matroska::ReadFloat(bytes, 8, &read));
    EXPECT_FALSE(matroska::ReadFloat(bytes, 5, &read));
    EXPECT_FALSE(matroska::WriteFloat(1.0, 2, bytes));
}

}  // namespace
