// MXF essence elements found in a file by the tests themselves,
// independently of the library.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

namespace testsupport {

// An MXF essence element: where its key begins and where its value ends.
struct MxfElement {
    uint64_t begin;
    uint64_t end;
    bool picture;
};

// Essence elements of an undamaged MXF file.
inline std::vector<MxfElement> MxfElements(const std::vector<uint8_t>& file)
{
    static const std::vector<uint8_t> kPrefix = {0x06, 0x0E, 0x2B, 0x34, 0x01, 0x02,
                                                 0x01, 0x01, 0x0D, 0x01, 0x03, 0x01};
    std::vector<MxfElement> elements;
    for (size_t at = 0; at + 17 <= file.size();) {
        const uint8_t item = file[at + 12];
        if (!std::equal(kPrefix.begin(), kPrefix.end(), file.begin() + at) ||
            (item != 0x15 && item != 0x16 && item != 0x05 && item != 0x06)) {
            ++at;
            continue;
        }
        uint64_t length = file[at + 16], field = 1;
        if (length >= 0x80) {
            field = 1 + (length & 0x7F);
            length = 0;
            for (uint64_t i = 1; i < field; ++i)
                length = (length << 8) | file[at + 16 + i];
        }
        const uint64_t end = at + 16 + field + length;
        elements.push_back({at, end, item == 0x15 || item == 0x05});
        at = end;
    }
    return elements;
}

}  // namespace testsupport
