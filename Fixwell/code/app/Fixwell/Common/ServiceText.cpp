// Text helpers of the service.
#include "ServiceText.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <memory>
#include <sstream>

int text_to_json(const std::string& text, Json::Value& value, std::string* rest)
{
    Json::CharReaderBuilder builder;
    // The reader throws, rather than failing, once nesting passes this limit; the catch below
    // turns that into -1.
    builder["stackLimit"] = kMaxRequestDepth;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    try {
        if (!reader->parse(text.data(), text.data() + text.size(), &value, &errors))
            return -1;
    } catch (const std::exception&) {
        // The reader throws when the nesting passes its stack limit.
        value = Json::Value();
        return -1;
    }
    if (rest != nullptr) {
        constexpr const char* kWhiteSpace = " \t\r\n";
        // getOffsetLimit is the offset just past the parsed value, so for the text {"a":1}  x  the
        // rest is "x" and for {"a":1} followed only by a line feed it is empty.
        const size_t from = text.find_first_not_of(kWhiteSpace, static_cast<size_t>(value.getOffsetLimit()));
        *rest = from == std::string::npos ? std::string()
                                          : text.substr(from, text.find_last_not_of(kWhiteSpace) + 1 - from);
    }
    return 0;
}

std::string json_to_text(const Json::Value& value)
{
    // A writer keeps state while it writes: one per thread.
    static thread_local const std::unique_ptr<Json::StreamWriter> writer = [] {
        Json::StreamWriterBuilder builder;
        builder["commentStyle"] = "None";
        builder["indentation"] = "";
        return std::unique_ptr<Json::StreamWriter>(builder.newStreamWriter());
    }();
    std::ostringstream text;
    writer->write(value, &text);
    return text.str();
}

std::string extension_of(const std::string& path)
{
    const std::string name = std::filesystem::path(path).filename().string();
    const auto dot = name.find_last_of('.');
    // "clip." and a name with no dot both give empty; "/a.b/clip" also gives empty, since only the
    // file name is searched.
    if (dot == std::string::npos || dot + 1 == name.size())
        return {};
    return name.substr(dot + 1);
}

std::string to_lower_copy(std::string text)
{
    // Each char goes through unsigned char first: std::tolower on a negative char value is
    // undefined.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

bool is_mp4_like(const std::string& extension)
{
    const std::string lower = to_lower_copy(extension);
    // Lower-cased first, so "MOV" and "Insv" match too.
    return lower == "mp4" || lower == "mov" || lower == "insv" || lower == "dat";
}
