// Base64 of messages (RFC 4648 alphabet, "=" padding), with the lenient decoding
// that the channels use: it stops at the first character it does not know.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Characters that count bytes encode to.
size_t base64_encoded_size(size_t count);

std::string base64_encode(const unsigned char* bytes, size_t count);

// Decodes up to the first "=" or character outside the alphabet; the rest of the
// text is ignored. A final group of two or three characters gives one or two
// bytes, a single leftover character nothing.
std::string base64_decode(std::string_view text);

// The same decoding into out, which may be the text's own first byte (a read
// buffer decoded where it lies: each group is read whole before its bytes,
// never more than it, are written). out needs room for 3/4 of the text. The
// number of bytes written.
size_t base64_decode_into(const char* text, size_t count, char* out);
