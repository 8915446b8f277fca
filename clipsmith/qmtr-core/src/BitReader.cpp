// Big-endian bit reading through a current and a next 64-bit register.
#include "BitReader.h"

#include <algorithm>
#include <limits>

namespace util {

namespace {

constexpr int32_t kRegisterBits = 64;
constexpr int32_t kRegisterBytes = 8;

}  // namespace

bool BitReaderCore::ReadBits(int32_t count, uint64_t* out)
{
    uint64_t value = 0;
    bool read = true;
    if (count < 0 || count > kRegisterBits) {
        read = false;
    } else if (count > 0) {
        // The provider is asked only when the register holds too few bits; if it cannot fill them,
        // the bits still buffered are dropped, so a failed read also leaves the stream empty.
        if (currentBits_ < count && !FillRegister(count)) {
            current_ = 0;
            currentBits_ = 0;
            read = false;
        } else if (count == kRegisterBits) {
            value = current_;
            current_ = 0;
            currentBits_ = 0;
        } else {
            // The next bits sit at the top, so a 3-bit read takes current_ >> 61, then shifts them
            // out and leaves currentBits_ three lower.
            value = current_ >> (kRegisterBits - count);
            current_ <<= count;
            currentBits_ -= count;
        }
    }
    if (out != nullptr)
        *out = value;
    return read;
}

bool BitReaderCore::SkipBits(int64_t count)
{
    if (count < 0)
        return false;
    // ReadBits takes at most 64 bits, so longer skips are read in 64-bit steps and then the
    // remainder.
    const auto discard = [this](int64_t bits) {
        uint64_t ignored = 0;
        for (; bits >= kRegisterBits; bits -= kRegisterBits)
            if (!ReadBits(kRegisterBits, &ignored))
                return false;
        return ReadBits(static_cast<int32_t>(bits), &ignored);
    };
    const int64_t buffered = int64_t{currentBits_} + nextBits_;
    // When the registers already hold enough bits, the skip reads through them; for example, 10
    // current and 64 next bits cover a skip of 70, taken as 64 then 6.
    if (buffered >= count)
        return discard(count);

    // Otherwise every buffered bit counts toward the skip, and the rest is taken from the provider
    // as whole bytes without going through the registers.
    current_ = 0;
    currentBits_ = 0;
    next_ = 0;
    nextBits_ = 0;
    count -= buffered;
    // Whole bytes straight from the provider, in pieces that fit its int count.
    for (int64_t bytes = count / 8; bytes > 0;) {
        const auto piece = static_cast<int32_t>(std::min<int64_t>(bytes, std::numeric_limits<int32_t>::max()));
        const uint8_t* ignored = nullptr;
        const int32_t got = provider_ != nullptr ? provider_->GetBytes(piece, &ignored) : 0;
        if (got < piece)
            return false;
        bytes -= got;
    }
    // The last 0 to 7 bits still pass through the register, so a later read starts mid-byte.
    return discard(count % 8);
}

bool BitReaderCore::FillRegister(int32_t wantedBits)
{
    MergeNextRegister();
    if (currentBits_ >= wantedBits)
        return true;
    const uint8_t* bytes = nullptr;
    // Each refill asks for 8 bytes; near the end the provider gives fewer, and only those become
    // valid bits.
    const int32_t got = provider_ != nullptr ? provider_->GetBytes(kRegisterBytes, &bytes) : 0;
    if (got <= 0 || bytes == nullptr)
        return false;
    const int32_t used = std::min(got, kRegisterBytes);
    next_ = 0;
    for (int32_t i = 0; i < used; ++i)
        next_ |= uint64_t{bytes[i]} << (kRegisterBits - 8 * (i + 1));
    nextBits_ = 8 * used;
    MergeNextRegister();
    return currentBits_ >= wantedBits;
}

// Moves bits of the next register right below the current register's valid bits.
void BitReaderCore::MergeNextRegister()
{
    if (currentBits_ == kRegisterBits || nextBits_ == 0)
        return;
    current_ |= next_ >> currentBits_;
    if (currentBits_ + nextBits_ <= kRegisterBits) {
        currentBits_ += nextBits_;
        next_ = 0;
        nextBits_ = 0;
    } else {
        // For example, with 40 current bits and 64 next bits, 24 move up, and next_ keeps its
        // other 40 bits at its top.
        const int32_t moved = kRegisterBits - currentBits_;
        currentBits_ = kRegisterBits;
        next_ <<= moved;
        nextBits_ -= moved;
    }
}

BitReader::BitReader(const uint8_t* bytes, int32_t count)
    : bytes_(bytes), left_(bytes != nullptr && count > 0 ? count : 0), core_(this)
{
}

int32_t BitReader::GetBytes(int32_t n, const uint8_t** bytes)
{
    // *bytes points at the unread bytes before they are consumed; at the end the count is 0.
    const int32_t given = std::clamp(n, 0, left_);
    if (bytes != nullptr)
        *bytes = bytes_;
    bytes_ += given;
    left_ -= given;
    return given;
}

}  // namespace util
