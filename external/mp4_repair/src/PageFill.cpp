#include "PageFill.h"

#include <algorithm>

#include "ByteOrder.h"

namespace mp4engine {

namespace {

constexpr uint8_t kFillerPayloadType = 3;
constexpr uint8_t kFillerByte = 0xFF;
constexpr uint8_t kRbspStopBit = 0x80;
constexpr size_t kPayloadSizeStep = 255;  // a payload size is coded as 0xFF bytes and a last byte below 255

bool IsSlice(VideoCodec codec, const uint8_t* header)
{
    if (codec == VideoCodec::H264) {
        const int type = header[0] & 0x1F;
        return type >= 1 && type <= 5;
    }
    return ((header[0] >> 1) & 0x3F) <= 31;  // H.265 VCL NAL unit types
}

// One SEI NAL unit holding one filler payload message, total bytes long with
// its length prefix; empty when no payload size gives that total.
std::vector<uint8_t> FillerSei(VideoCodec codec, int lengthSize, size_t total)
{
    // H.264: nal_ref_idc 0, type 6. H.265: prefix SEI (type 39), layer 0, TemporalId 0.
    const std::vector<uint8_t> header = codec == VideoCodec::H264 ? std::vector<uint8_t>{0x06}
                                                                  : std::vector<uint8_t>{39 << 1, 0x01};
    const size_t fixed = static_cast<size_t>(lengthSize) + header.size() + 2;  // type byte and stop bit
    if (total <= fixed)
        return {};
    // payload + payload / 255 + 1 size bytes must fill what is left.
    const size_t left = total - fixed;
    size_t payload = left - std::min(left, left / kPayloadSizeStep + 1);
    while (payload + payload / kPayloadSizeStep + 1 < left)
        ++payload;
    if (payload + payload / kPayloadSizeStep + 1 != left)
        return {};
    const uint64_t nalBytes = total - static_cast<size_t>(lengthSize);
    if (lengthSize < 4 && nalBytes >> (8 * lengthSize) != 0)
        return {};
    std::vector<uint8_t> nal;
    nal.reserve(total);
    for (int shift = 8 * (lengthSize - 1); shift >= 0; shift -= 8)
        nal.push_back(static_cast<uint8_t>(nalBytes >> shift));
    nal.insert(nal.end(), header.begin(), header.end());
    nal.push_back(kFillerPayloadType);
    nal.insert(nal.end(), payload / kPayloadSizeStep, kFillerByte);
    nal.push_back(static_cast<uint8_t>(payload % kPayloadSizeStep));
    nal.insert(nal.end(), payload, kFillerByte);
    nal.push_back(kRbspStopBit);
    return nal;
}

std::vector<uint8_t> WithFillerSei(VideoCodec codec, int lengthSize, const uint8_t* unit, size_t size, size_t fill)
{
    const size_t headerBytes = codec == VideoCodec::H264 ? 1 : 2;
    size_t at = 0;
    while (at < size) {
        if (size - at < static_cast<size_t>(lengthSize) + headerBytes)
            return {};
        const size_t length = ReadBeN(unit + at, lengthSize);
        if (length < headerBytes || length > size - at - static_cast<size_t>(lengthSize))
            return {};
        if (IsSlice(codec, unit + at + lengthSize))
            break;
        at += static_cast<size_t>(lengthSize) + length;
    }
    if (at >= size)
        return {};
    std::vector<uint8_t> filler = FillerSei(codec, lengthSize, fill);
    if (filler.empty())
        return {};
    std::vector<uint8_t> padded;
    padded.reserve(size + fill);
    padded.insert(padded.end(), unit, unit + at);
    padded.insert(padded.end(), filler.begin(), filler.end());
    padded.insert(padded.end(), unit + at, unit + size);
    return padded;
}

}  // namespace

std::vector<uint8_t> PagePaddedUnit(VideoCodec codec, int lengthSize, const uint8_t* unit, size_t size,
                                    int64_t outputOffset, int64_t inputOffset)
{
    const int64_t fill = ((inputOffset - outputOffset) % kPageBytes + kPageBytes) % kPageBytes;
    if (fill == 0)
        return {};
    // A fill too short for a filler NAL unit, or one that no payload size
    // codes exactly, takes a page more.
    for (const int64_t extra : {int64_t{0}, kPageBytes}) {
        std::vector<uint8_t> padded = WithFillerSei(codec, lengthSize, unit, size, static_cast<size_t>(fill + extra));
        if (!padded.empty())
            return padded;
    }
    return {};
}

}  // namespace mp4engine
