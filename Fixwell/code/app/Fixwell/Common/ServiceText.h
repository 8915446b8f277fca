// Text helpers of the service: JSON in and out, path extensions.
#pragma once

#include <string>

#include <json/json.h>

// Requests are flat objects; anything nested deeper than this is refused, never
// followed down (a deep text could exhaust the reader's stack).
inline constexpr int kMaxRequestDepth = 32;

// 0 when text is one JSON value, possibly followed by white space (value
// filled); -1 on a syntax error, on text after the value, or on nesting deeper
// than kMaxRequestDepth. Never throws.
int text_to_json(const std::string& text, Json::Value& value);
// Three-space indented JSON without comments.
std::string json_to_text(const Json::Value& value);

// Text after the last "." of the path's file name (a folder's dots never
// count); empty when there is none or the "." ends the name.
std::string extension_of(const std::string& path);
std::string to_lower_copy(std::string text);
// mp4, mov, insv and dat, in any case.
bool is_mp4_like(const std::string& extension);
