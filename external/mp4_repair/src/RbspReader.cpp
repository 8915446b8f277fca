// The RBSP bit reader: a NAL unit's 00 00 03 sequences lose their 03 (H.264
// 7.4.1, H.265 7.4.2) before any field is read.
#include "RbspReader.h"

namespace mp4engine {

RbspReader::RbspReader(const uint8_t* payload, size_t size)
{
    int zeros = 0;
    // Bytes beyond kCapacity are dropped, so any read that reaches them fails instead.
    for (size_t i = 0; i < size && size_ < kCapacity; ++i) {
        const uint8_t byte = payload[i];
        // Two zero bytes followed by 03: the 03 is dropped and the zero count restarts. So 00 00
        // 03 00 00 03 keeps 00 00 00 00.
        if (zeros >= 2 && byte == 0x03) {
            zeros = 0;
            continue;
        }
        zeros = byte == 0 ? zeros + 1 : 0;
        bytes_[size_++] = byte;
    }
}

uint32_t RbspReader::Bits(int count)
{
    uint32_t value = 0;
    for (int i = 0; i < count; ++i) {
        // Running out in the middle of a read sets failed_ and returns 0; the bits already taken
        // are lost.
        if (bitOffset_ >= size_ * 8) {
            failed_ = true;
            return 0;
        }
        const uint8_t byte = bytes_[bitOffset_ / 8];
        value = value << 1 | ((byte >> (7 - bitOffset_ % 8)) & 1u);
        ++bitOffset_;
    }
    return value;
}

uint32_t RbspReader::Ue()
{
    // Exp-Golomb: n leading zero bits, a one, then n bits, and the value is 2^n − 1 plus those
    // bits. E.g. 00111 has n = 2 and bits 11, so 3 + 3 = 6.
    int leadingZeros = 0;
    while (!failed_ && Bits(1) == 0) {
        if (++leadingZeros > 31) {
            failed_ = true;
            return 0;
        }
    }
    if (failed_)
        return 0;
    const uint64_t value = (uint64_t{1} << leadingZeros) - 1 + Bits(leadingZeros);
    // Codes above 2^31 − 1 are refused so that Se's magnitude fits an int32_t.
    if (value > 0x7FFFFFFFu) {
        failed_ = true;
        return 0;
    }
    return static_cast<uint32_t>(value);
}

int32_t RbspReader::Se()
{
    const uint32_t code = Ue();
    // Odd codes are positive: 1 → 1, 2 → −1, 3 → 2. A failed Ue returns 0, so Se then returns 0
    // too.
    const int32_t magnitude = static_cast<int32_t>((code + 1) / 2);
    return (code & 1u) ? magnitude : -magnitude;
}

void RbspReader::SkipBits(size_t count)
{
    // An overlong skip marks failure and leaves the offset at the end, so every later read fails
    // as well.
    if (bitOffset_ + count > size_ * 8) {
        failed_ = true;
        bitOffset_ = size_ * 8;
        return;
    }
    bitOffset_ += count;
}

}  // namespace mp4engine
