// The header bytes of a RIFF file (AVI, WAVE) built in memory, little-endian
// field by field, and written in one go.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ByteHelpers.h"

struct RiffHeaderBytes {
    std::vector<uint8_t> bytes;

    RiffHeaderBytes& Tag(const char (&tag)[5]) { return Bytes(tag, 4); }
    RiffHeaderBytes& Text(const std::string& text) { return Bytes(text.data(), text.size()); }
    RiffHeaderBytes& Le16(uint32_t value)
    {
        uint8_t field[2];
        bytes::WriteLe16(field, static_cast<uint16_t>(value));
        return Bytes(field, sizeof field);
    }
    RiffHeaderBytes& Le32(uint32_t value)
    {
        uint8_t field[4];
        bytes::WriteLe32(field, value);
        return Bytes(field, sizeof field);
    }
    RiffHeaderBytes& Zeros(size_t count)
    {
        bytes.insert(bytes.end(), count, 0);
        return *this;
    }
    RiffHeaderBytes& Bytes(const void* data, size_t count)
    {
        const auto* first = static_cast<const uint8_t*>(data);
        bytes.insert(bytes.end(), first, first + count);
        return *this;
    }
};
