// NAL unit headers: H.264 (ITU-T H.264 7.3.1) is one byte, forbidden_zero_bit,
// nal_ref_idc and nal_unit_type; H.265 (ITU-T H.265 7.3.1.2) is two bytes,
// forbidden_zero_bit, nal_unit_type, nuh_layer_id and nuh_temporal_id_plus1,
// which is never 0, so a zeroed H.265 header never passes for one.
#include "LengthPrefixedNal.h"

#include <algorithm>

#include "ByteOrder.h"

namespace mp4engine {

namespace {

int HeaderSize(NalCodec codec)
{
    return codec == NalCodec::H264 ? 1 : 2;
}

// The unit's type when its header is one a base-layer stream holds, else -1.
int NalType(const uint8_t* header, NalCodec codec)
{
    if (header[0] & 0x80)
        return -1;
    if (codec == NalCodec::H264) {
        const int type = header[0] & 0x1F;
        return type >= 1 && type <= 23 ? type : -1;
    }
    const int type = (header[0] >> 1) & 0x3F;
    const int layer = (header[0] & 1) << 5 | header[1] >> 3;
    const int temporalIdPlus1 = header[1] & 7;
    const bool known = type <= 9 || (type >= 16 && type <= 21) || (type >= 32 && type <= 40);
    return known && layer == 0 && temporalIdPlus1 > 0 ? type : -1;
}

bool IsSlice(int type, NalCodec codec)
{
    return codec == NalCodec::H264 ? type >= 1 && type <= 5 : type >= 0 && type < 32;
}

bool IsKeySlice(int type, NalCodec codec)
{
    return codec == NalCodec::H264 ? type == 5 : type >= 16 && type <= 23;
}

}  // namespace

bool NalLengthsAddUp(const uint8_t* data, size_t size, int lengthSize)
{
    size_t at = 0;
    int units = 0;
    while (size - at >= static_cast<size_t>(lengthSize)) {
        const size_t length = ReadBeN(data + at, lengthSize);
        if (length == 0 || length > size - at - lengthSize)
            return false;
        at += lengthSize + length;
        ++units;
    }
    return units > 0;
}

MendedSample MendZeroedLengthPrefixes(const uint8_t* data, size_t size, int lengthSize, NalCodec codec)
{
    const size_t prefix = static_cast<size_t>(lengthSize);
    const size_t header = static_cast<size_t>(HeaderSize(codec));
    // chains[at]: the units from at on, each with a valid header, end exactly
    // at the sample's end (or leave fewer bytes than a prefix). Filled from
    // the end, so the search below stays linear whatever the bytes hold.
    std::vector<bool> chains(size + 1, false);
    for (size_t at = size + 1; at-- > 0;) {
        if (size - at < prefix) {
            chains[at] = true;
            continue;
        }
        const size_t length = ReadBeN(data + at, lengthSize);
        chains[at] = length >= header && length <= size - at - prefix &&
                     NalType(data + at + prefix, codec) >= 0 && chains[at + prefix + length];
    }
    MendedSample mended;
    bool slice = false;
    size_t at = 0;
    while (size - at >= prefix) {
        size_t length = ReadBeN(data + at, lengthSize);
        bool keep = true;
        if (length == 0) {
            // The unit runs to the first offset from which the rest chains up.
            size_t next = at + prefix + header;
            while (next < size && !chains[next])
                ++next;
            next = std::min(next, size);
            length = next - at - prefix;
            keep = length >= header && NalType(data + at + prefix, codec) >= 0;
            if (keep && lengthSize < 4 && length >> (8 * lengthSize) != 0)
                return {};  // a length its prefix cannot hold
            mended.mended = true;
        } else if (length > size - at - prefix) {
            return {};
        }
        if (keep) {
            const int type = NalType(data + at + prefix, codec);
            slice |= type >= 0 && IsSlice(type, codec);
            mended.keyPicture |= type >= 0 && IsKeySlice(type, codec);
            for (int i = lengthSize - 1; i >= 0; --i)
                mended.bytes.push_back(static_cast<uint8_t>(length >> (8 * i)));
            mended.bytes.insert(mended.bytes.end(), data + at + prefix, data + at + prefix + length);
        }
        at += prefix + length;
    }
    if (!mended.mended || !slice)
        return {};
    return mended;
}

}  // namespace mp4engine
