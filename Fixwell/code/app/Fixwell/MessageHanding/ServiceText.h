// Text helpers of the service: JSON in and out, path extensions, conversions.
#pragma once

#include <string>

#include <json/json.h>

// 0 when text parses as JSON (value filled), -1 on a syntax error.
int text_to_json(const std::string& text, Json::Value& value);
// Three-space indented JSON without comments.
std::string json_to_text(const Json::Value& value);

// Text after the path's last "." (folders included); empty when there is none
// or the "." ends the path.
std::string extension_of(const std::string& path);
std::string to_lower_copy(std::string text);
// mp4, mov, insv and dat, in any case.
bool is_mp4_like(const std::string& extension);

std::u16string utf8_to_wide(const std::string& text);
std::string wide_to_utf8(const std::u16string& text);

// The text as a JSON string literal, quotes included and everything escaped.
std::string json_quoted(const std::string& text);
