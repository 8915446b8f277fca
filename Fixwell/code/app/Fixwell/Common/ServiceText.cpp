// Text helpers of the service.
#include "ServiceText.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <memory>

int text_to_json(const std::string& text, Json::Value& value)
{
    Json::CharReaderBuilder builder;
    // One message is one request: a second value after the first is an error.
    builder["failIfExtra"] = true;
    builder["stackLimit"] = kMaxRequestDepth;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    try {
        return reader->parse(text.data(), text.data() + text.size(), &value, &errors) ? 0 : -1;
    } catch (const std::exception&) {
        // The reader throws when the nesting passes its stack limit.
        value = Json::Value();
        return -1;
    }
}

std::string json_to_text(const Json::Value& value)
{
    Json::StreamWriterBuilder builder;
    builder["commentStyle"] = "None";
    builder["indentation"] = "   ";
    return Json::writeString(builder, value);
}

std::string extension_of(const std::string& path)
{
    const std::string name = std::filesystem::path(path).filename().string();
    const auto dot = name.find_last_of('.');
    if (dot == std::string::npos || dot + 1 == name.size())
        return {};
    return name.substr(dot + 1);
}

std::string to_lower_copy(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

bool is_mp4_like(const std::string& extension)
{
    const std::string lower = to_lower_copy(extension);
    return lower == "mp4" || lower == "mov" || lower == "insv" || lower == "dat";
}
