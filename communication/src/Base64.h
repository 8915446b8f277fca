// Base64 of messages (RFC 4648 alphabet, "=" padding), with the lenient decoding
// that the channels use: it stops at the first character it does not know.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

std::string base64_encode(const unsigned char* bytes, size_t count);

// Decodes up to the first "=" or character outside the alphabet; the rest of the
// text is ignored. A final group of two or three characters gives one or two
// bytes, a single leftover character nothing.
std::string base64_decode(std::string_view text);
