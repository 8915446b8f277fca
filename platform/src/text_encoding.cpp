// UTF-16 <-> UTF-8 through POCO's converter.
#include "platform/text_encoding.h"

#include <Poco/UnicodeConverter.h>

namespace platform {

// The casts below reinterpret char16_t storage as POCO's UTF-16 unit, so the two must have the
// same size.
static_assert(sizeof(char16_t) == sizeof(Poco::UTF16Char));

std::string Utf16ToUtf8(std::u16string_view text)
{
    std::string utf8;
    // Empty input never reaches the converter and yields an empty string.
    if (!text.empty())
        Poco::UnicodeConverter::convert(reinterpret_cast<const Poco::UTF16Char*>(text.data()), text.size(), utf8);
    return utf8;
}

std::u16string Utf8ToUtf16(std::string_view text)
{
    Poco::UTF16String utf16;
    if (!text.empty())
        Poco::UnicodeConverter::convert(text.data(), text.size(), utf16);
    // Copies the converted units into a char16_t string; empty input gives an empty result.
    return {reinterpret_cast<const char16_t*>(utf16.data()), utf16.size()};
}

}  // namespace platform
