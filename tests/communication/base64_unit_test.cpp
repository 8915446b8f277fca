// Base64 of messages: the standard encoding and the channels' lenient decoding.
#include <gtest/gtest.h>

#include "Base64.h"

namespace {

std::string Encode(const std::string& bytes)
{
    return base64_encode(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

struct Rfc4648Case {
    const char* bytes;
    const char* text;
};

// RFC 4648, section 10.
const Rfc4648Case kRfc4648Cases[] = {
    {"", ""},          {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
    {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
};

TEST(Base64, EncodesTheTestVectorsOfTheStandard)
{
    for (const auto& c : kRfc4648Cases)
        EXPECT_EQ(Encode(c.bytes), c.text) << c.bytes;
}

TEST(Base64, DecodesTheTestVectorsOfTheStandard)
{
    for (const auto& c : kRfc4648Cases)
        EXPECT_EQ(base64_decode(c.text), c.bytes) << c.text;
}

TEST(Base64, RoundTripsEveryByteValue)
{
    std::string bytes;
    for (int value = 0; value < 256; ++value)
        bytes += static_cast<char>(value);
    for (size_t length = 0; length <= bytes.size(); length += 37)
        EXPECT_EQ(base64_decode(Encode(bytes.substr(0, length))), bytes.substr(0, length));
}

struct LenientCase {
    const char* name;
    std::string text;
    std::string bytes;
};

const LenientCase kLenientCases[] = {
    // Decoding ends at the first character outside the alphabet or at "=".
    {"StopsAtForeignCharacter", "Zm9v*YmFy", "foo"},
    {"StopsAtLineFeed", "Zm9v\nYmFy", "foo"},
    {"StopsAtFirstPadding", "Zg==Zm9v", "f"},
    {"StopsAtNulByte", std::string("Zm9v\0YmFy", 9), "foo"},
    // A final group of two or three characters still gives its bytes.
    {"ShortGroupOfTwo", "Zm9vYg", "foob"},
    {"ShortGroupOfThree", "Zm9vYmE", "fooba"},
    // A single character left over gives nothing.
    {"SingleLeftoverCharacter", "Zm9vY", "foo"},
    {"OnlyForeignText", "!!!!", ""},
};

TEST(Base64, DecodesLenientlyUpToWhatItKnows)
{
    for (const auto& c : kLenientCases)
        EXPECT_EQ(base64_decode(c.text), c.bytes) << c.name;
}

TEST(Base64, DecodedLengthIsAtMostThreeQuartersOfTheText)
{
    for (const std::string text : {"QUJD", "QUJDRA", "QUJDREU", "QUJDREVG", "A", "AB", "ABC"})
        EXPECT_LE(base64_decode(text).size() * 4, text.size() * 3) << text;
}

}  // namespace
