// Bits of a NAL unit's payload (its RBSP: emulation prevention bytes removed),
// read with the Exp-Golomb codes of H.264/H.265. Only the first bytes that the
// parsers need are kept; reading past them marks the reader failed.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace mp4engine {

class RbspReader {
public:
    // Payload bytes of a NAL unit (after its header), at most kCapacity of them kept.
    RbspReader(const uint8_t* payload, size_t size);

    uint32_t Bits(int count);  // count 0..32
    bool Flag() { return Bits(1) != 0; }
    uint32_t Ue();  // ue(v); values above 2^31 fail
    int32_t Se();   // se(v)
    void SkipBits(size_t count);
    bool Ok() const { return !failed_; }

    static constexpr size_t kCapacity = 512;

private:
    std::array<uint8_t, kCapacity> bytes_{};
    size_t size_ = 0;       // bytes kept
    size_t bitOffset_ = 0;
    bool failed_ = false;
};

}  // namespace mp4engine
