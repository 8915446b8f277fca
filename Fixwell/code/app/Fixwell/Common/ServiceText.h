// Text helpers of the service: JSON in and out, path extensions.
#pragma once

#include <string>

#include <json/json.h>

// Requests are flat objects; anything nested deeper than this is refused, never
// followed down (a deep text could exhaust the reader's stack).
inline constexpr int kMaxRequestDepth = 32;

// 0 when text begins with one JSON value (value filled); -1 on a syntax error
// or on nesting deeper than kMaxRequestDepth. What follows the value is not
// read: rest, when given, receives it without surrounding white space. Never
// throws.
int text_to_json(const std::string& text, Json::Value& value, std::string* rest = nullptr);
// The one JSON writer of the service, for every reply and log text: compact,
// on one line, so a reply ends at its line feed.
std::string json_to_text(const Json::Value& value);

// Text after the last "." of the path's file name (a folder's dots never
// count); empty when there is none or the "." ends the name.
std::string extension_of(const std::string& path);
std::string to_lower_copy(std::string text);
// mp4, mov, insv and dat, in any case.
bool is_mp4_like(const std::string& extension);
