// UTF-16 <-> UTF-8. Interfaces that speak UTF-16 use char16_t on every platform,
// so lengths in UTF-16 units mean the same everywhere.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// Unpaired surrogates and malformed input become '?'.
std::string Utf16ToUtf8(std::u16string_view text);
std::u16string Utf8ToUtf16(std::string_view text);

}  // namespace platform
