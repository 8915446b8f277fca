// Reads bit fields, most significant bit first, from a short byte array
// through a 64-bit register (used for EBML integers and block headers).
#pragma once

#include <cstdint>

namespace util {

class BitReaderCore {
public:
    // Supplies the bytes that the core shifts through its registers.
    class ByteStreamProvider {
    public:
        virtual ~ByteStreamProvider() = default;
        // Up to n bytes through *bytes; the count given, 0 at the end. The
        // bytes stay valid until the next call.
        virtual int32_t GetBytes(int32_t n, const uint8_t** bytes) = 0;
    };

    explicit BitReaderCore(ByteStreamProvider* provider) : provider_(provider) {}

    // Reads count (0..64) bits into *out. On a shortage *out is 0, the result
    // false, and the bits that were still buffered are gone.
    bool ReadBits(int32_t count, uint64_t* out);
    // Steps over count bits; false when the stream ends first.
    bool SkipBits(int64_t count);

private:
    bool FillRegister(int32_t wantedBits);
    void MergeNextRegister();

    ByteStreamProvider* provider_;
    // Valid bits sit at the top; the next bit to read is the current register's top bit.
    uint64_t current_ = 0;
    int32_t currentBits_ = 0;
    uint64_t next_ = 0;
    int32_t nextBits_ = 0;
};

// Bit reader over caller-owned bytes (not copied, not owned).
class BitReader : public BitReaderCore::ByteStreamProvider {
public:
    BitReader(const uint8_t* bytes, int32_t count);
    // The core points back at this object, so a copy would read the original's bytes.
    BitReader(const BitReader&) = delete;
    BitReader& operator=(const BitReader&) = delete;

    int32_t GetBytes(int32_t n, const uint8_t** bytes) override;

    bool ReadBits(int32_t count, uint64_t* out) { return core_.ReadBits(count, out); }
    bool SkipBits(int64_t count) { return core_.SkipBits(count); }

private:
    const uint8_t* bytes_;
    int32_t left_;
    BitReaderCore core_;
};

}  // namespace util
