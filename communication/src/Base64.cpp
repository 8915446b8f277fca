// Base64 encoding and the channels' lenient decoding. Both run once per message
// over every byte of it, so they write straight into their output.
#include "Base64.h"

#include <array>
#include <cstdint>
#include <cstring>

namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kPadding = '=';
constexpr uint8_t kNotInAlphabet = 0xFF;

constexpr std::array<uint8_t, 256> MakeDecodeTable()
{
    std::array<uint8_t, 256> table{};
    for (auto& value : table)
        value = kNotInAlphabet;
    for (size_t i = 0; i < kAlphabet.size(); ++i)
        table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<uint8_t>(i);
    return table;
}
constexpr auto kDecodeTable = MakeDecodeTable();

// The six bits of a character already in their place within a group of four
// (shift 18, 12, 6 or 0), so that a group is four look-ups and three ORs; a
// character outside the alphabet sets bit 24, which no valid group has.
constexpr uint32_t kForeign = 1u << 24;
constexpr std::array<uint32_t, 256> MakePlacedTable(int shift)
{
    std::array<uint32_t, 256> table{};
    for (size_t c = 0; c < table.size(); ++c)
        table[c] = kDecodeTable[c] == kNotInAlphabet ? kForeign : uint32_t{kDecodeTable[c]} << shift;
    return table;
}
constexpr auto kPlaced0 = MakePlacedTable(18);
constexpr auto kPlaced1 = MakePlacedTable(12);
constexpr auto kPlaced2 = MakePlacedTable(6);
constexpr auto kPlaced3 = MakePlacedTable(0);

// The two characters of every 12-bit half of a group.
constexpr std::array<std::array<char, 2>, 4096> MakePairTable()
{
    std::array<std::array<char, 2>, 4096> table{};
    for (size_t bits = 0; bits < table.size(); ++bits)
        table[bits] = {kAlphabet[bits >> 6], kAlphabet[bits & 0x3F]};
    return table;
}
constexpr auto kPairs = MakePairTable();

uint8_t ValueOf(char character)
{
    return kDecodeTable[static_cast<unsigned char>(character)];
}

uint32_t Placed(const std::array<uint32_t, 256>& table, char character)
{
    return table[static_cast<unsigned char>(character)];
}

}  // namespace

size_t base64_encoded_size(size_t count)
{
    return (count + 2) / 3 * 4;
}

std::string base64_encode(const unsigned char* bytes, size_t count)
{
    std::string text(base64_encoded_size(count), kPadding);
    char* out = text.data();
    size_t i = 0;
    for (; i + 3 <= count; i += 3, out += 4) {
        const uint32_t group = (uint32_t{bytes[i]} << 16) | (uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
        std::memcpy(out, kPairs[group >> 12].data(), 2);
        std::memcpy(out + 2, kPairs[group & 0xFFF].data(), 2);
    }
    const size_t left = count - i;
    if (left > 0) {  // the padding is already in place
        const uint32_t group = (uint32_t{bytes[i]} << 16) | (left == 2 ? uint32_t{bytes[i + 1]} << 8 : 0);
        out[0] = kAlphabet[group >> 18];
        out[1] = kAlphabet[(group >> 12) & 0x3F];
        if (left == 2)
            out[2] = kAlphabet[(group >> 6) & 0x3F];
    }
    return text;
}

size_t base64_decode_into(const char* text, size_t count, char* out)
{
    char* const start = out;
    size_t i = 0;
    // Whole groups of four known characters.
    for (; i + 4 <= count; i += 4) {
        const uint32_t group = Placed(kPlaced0, text[i]) | Placed(kPlaced1, text[i + 1]) |
                               Placed(kPlaced2, text[i + 2]) | Placed(kPlaced3, text[i + 3]);
        if (group & kForeign)  // one of them is not in the alphabet
            break;
        out[0] = static_cast<char>(group >> 16);
        out[1] = static_cast<char>(group >> 8);
        out[2] = static_cast<char>(group);
        out += 3;
    }
    // The last, short or broken group: its characters up to the first unknown one
    // ("=" included) give what they hold.
    uint32_t group = 0;
    int held = 0;
    for (; i < count && held < 4; ++i) {
        const uint8_t value = ValueOf(text[i]);
        if (value == kNotInAlphabet)
            break;
        group = (group << 6) | value;
        ++held;
    }
    if (held == 2) {
        out[0] = static_cast<char>(group >> 4);
        out += 1;
    } else if (held == 3) {
        out[0] = static_cast<char>(group >> 10);
        out[1] = static_cast<char>(group >> 2);
        out += 2;
    }
    return static_cast<size_t>(out - start);
}

std::string base64_decode(std::string_view text)
{
    std::string bytes(text.size() / 4 * 3 + 2, '\0');
    bytes.resize(base64_decode_into(text.data(), text.size(), bytes.data()));
    return bytes;
}
