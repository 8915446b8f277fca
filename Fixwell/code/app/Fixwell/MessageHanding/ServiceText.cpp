// Text helpers of the service.
#include "ServiceText.h"

#include <algorithm>
#include <cctype>
#include <memory>
#include <sstream>

#include "platform/text_encoding.h"

// Parses the whole text with a new reader on each call and drops the reader's error text, so
// callers learn only 0 or -1.
int text_to_json(const std::string& text, Json::Value& value)
{
    Json::CharReaderBuilder builder;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    return reader->parse(text.data(), text.data() + text.size(), &value, &errors) ? 0 : -1;
}

std::string json_to_text(const Json::Value& value)
{
    Json::StreamWriterBuilder builder;
    builder["commentStyle"] = "None";
    builder["indentation"] = "   ";
    return Json::writeString(builder, value);
}

// Searches the whole path, so a dot in a folder name counts when the file name has none;
// "clip.MP4" gives "MP4" and "clip." gives empty.
std::string extension_of(const std::string& path)
{
    const auto dot = path.find_last_of('.');
    if (dot == std::string::npos || dot + 1 == path.size())
        return {};
    return path.substr(dot + 1);
}

std::string to_lower_copy(std::string text)
{
    // Each byte goes through unsigned char so that bytes above 0x7F are valid arguments to
    // std::tolower.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

bool is_mp4_like(const std::string& extension)
{
    const std::string lower = to_lower_copy(extension);
    // Compares the lowered copy, so "MOV" and "Insv" match, while an empty extension never does.
    return lower == "mp4" || lower == "mov" || lower == "insv" || lower == "dat";
}

std::u16string utf8_to_wide(const std::string& text)
{
    return platform::Utf8ToUtf16(text);
}

std::string wide_to_utf8(const std::u16string& text)
{
    return platform::Utf16ToUtf8(text);
}

std::string json_quoted(const std::string& text)
{
    // Only the C string is passed, so the literal holds the text up to its first NUL character.
    return Json::valueToQuotedString(text.c_str());
}
