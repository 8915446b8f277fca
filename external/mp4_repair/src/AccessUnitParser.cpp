// NAL unit headers (H.264 7.3.1, H.265 7.3.1.2), the start of an access unit
// (H.264 7.4.1.2.3, H.265 7.4.2.4.4) and the first fields of a slice header
// (H.264 7.3.3, H.265 7.3.6.1), as far as the picture order count.
#include "AccessUnitParser.h"

#include <algorithm>
#include <cstring>

#include "ByteOrder.h"
#include "RbspReader.h"

namespace mp4engine {

namespace {

enum H264Nal : int {
    kH264Slice = 1,
    kH264Idr = 5,
    kH264Sei = 6,
    kH264Sps = 7,
    kH264Pps = 8,
    kH264Aud = 9,
    kH264EndOfSequence = 10,
    kH264EndOfStream = 11,
    kH264Filler = 12,
};

enum H265Nal : int {
    kH265LastTrailing = 9,   // TRAIL, TSA, STSA, RADL, RASL: 0..9
    kH265RadlN = 6,
    kH265RaslN = 8,
    kH265RaslR = 9,
    kH265BlaWLp = 16,
    kH265IdrWRadl = 19,
    kH265IdrNLp = 20,
    kH265Cra = 21,
    kH265Vps = 32,
    kH265Sps = 33,
    kH265Pps = 34,
    kH265Aud = 35,
    kH265EndOfSequence = 36,
    kH265EndOfBitstream = 37,
    kH265Filler = 38,
    kH265PrefixSei = 39,
    kH265SuffixSei = 40,
};

// Slice header bytes read at most; the fields needed lie in the first few.
constexpr size_t kSliceHeaderBytes = 48;
// A length prefix, a NAL unit header and the slice header bytes after it.
constexpr size_t kNalHeaderBytes = 8 + kSliceHeaderBytes;
constexpr int kMaxNalUnitsPerSample = 1024;

bool H265IsVcl(int type)
{
    return type <= kH265LastTrailing || (type >= kH265BlaWLp && type <= kH265Cra);
}

}  // namespace

namespace {

// Validates a NAL unit header of length bytes (header included) and tells
// what it is (H.264 Table 7-1, H.265 Table 7-1).
bool ClassifyNal(VideoCodec codec, const uint8_t* header, int64_t length, AccessUnitParser::Nal& nal)
{
    const bool h264 = codec == VideoCodec::H264;
    nal.headerSize = h264 ? 1 : 2;
    if (length < nal.headerSize || (header[0] & 0x80))  // forbidden_zero_bit
        return false;
    if (h264) {
        nal.type = header[0] & 0x1F;
        nal.refIdc = header[0] >> 5;
        switch (nal.type) {
        case kH264Slice: break;
        case kH264Idr:
        case kH264Sps:
        case kH264Pps:
            if (nal.refIdc == 0)
                return false;
            break;
        case kH264Sei:
        case kH264Aud:
        case kH264EndOfSequence:
        case kH264EndOfStream:
        case kH264Filler:
            if (nal.refIdc != 0)
                return false;
            break;
        default: return false;  // partitions, extensions and reserved types do not occur in camera streams
        }
        if ((nal.type == kH264Aud && length != 2) ||
            ((nal.type == kH264EndOfSequence || nal.type == kH264EndOfStream) && length != 1))
            return false;
        nal.vcl = nal.type == kH264Slice || nal.type == kH264Idr;
        // first_mb_in_slice is ue(v): 0 is the single bit 1.
        nal.firstSliceOfPicture = nal.vcl && length > 1 && (header[1] & 0x80);
        nal.startsAccessUnit = nal.firstSliceOfPicture || nal.type == kH264Sei || nal.type == kH264Sps ||
                               nal.type == kH264Pps || nal.type == kH264Aud;
        return true;
    }
    nal.type = (header[0] >> 1) & 0x3F;
    const int layer = ((header[0] & 1) << 5) | (header[1] >> 3);
    const int temporalIdPlus1 = header[1] & 0x07;
    if (layer != 0 || temporalIdPlus1 == 0)
        return false;
    nal.temporalId = temporalIdPlus1 - 1;
    nal.vcl = H265IsVcl(nal.type);
    if (!nal.vcl && (nal.type < kH265Vps || nal.type > kH265SuffixSei))
        return false;
    const bool mustBeLayerZeroTime = (nal.type >= kH265BlaWLp && nal.type <= kH265Cra) || nal.type == kH265Vps ||
                                     nal.type == kH265Sps || nal.type == kH265EndOfSequence ||
                                     nal.type == kH265EndOfBitstream;
    if (mustBeLayerZeroTime && nal.temporalId != 0)
        return false;
    if ((nal.type == kH265Aud && length != 3) ||
        ((nal.type == kH265EndOfSequence || nal.type == kH265EndOfBitstream) && length != 2) ||
        (nal.vcl && length < 3))
        return false;
    nal.firstSliceOfPicture = nal.vcl && (header[2] & 0x80);  // first_slice_segment_in_pic_flag
    nal.startsAccessUnit = nal.firstSliceOfPicture || nal.type == kH265Vps || nal.type == kH265Sps ||
                           nal.type == kH265Pps || nal.type == kH265Aud || nal.type == kH265PrefixSei;
    return true;
}

}  // namespace

// Validates the length and header of the NAL unit at bytes; room is what is
// left of the sample and the region.
bool AccessUnitParser::ReadNal(const uint8_t* bytes, size_t available, int64_t room, Nal& nal) const
{
    const int lengthSize = sets_.NalLengthSize();
    const int headerSize = sets_.Codec() == VideoCodec::H264 ? 1 : 2;
    if (available < static_cast<size_t>(lengthSize + headerSize + 1))
        return false;
    const int64_t length = ReadBeN(bytes, lengthSize);
    if (lengthSize + length > room || !ClassifyNal(sets_.Codec(), bytes + lengthSize, length, nal))
        return false;
    nal.totalSize = lengthSize + length;
    return true;
}

int CountNalRuns(VideoCodec codec, const uint8_t* bytes, size_t size, size_t maxGap)
{
    constexpr size_t kLengthSize = 4;
    constexpr int kRun = 3;
    // The end of the NAL unit at offset, or 0 when none is there.
    auto nalEnd = [&](size_t offset) -> size_t {
        if (offset + kLengthSize + 3 > size)
            return 0;
        const int64_t length = ReadBe32(bytes + offset);
        AccessUnitParser::Nal nal;
        if (length > static_cast<int64_t>(size - offset - kLengthSize) ||
            !ClassifyNal(codec, bytes + offset + kLengthSize, length, nal) || !nal.vcl)
            return 0;
        const size_t end = offset + kLengthSize + static_cast<size_t>(length);
        return bytes[end - 1] != 0 ? end : 0;
    };
    int runs = 0;
    for (size_t at = 0; at < size;) {
        size_t end = nalEnd(at);
        int units = end != 0 ? 1 : 0;
        while (units > 0 && units < kRun) {
            size_t next = 0;
            for (size_t candidate = end; candidate <= end + maxGap && next == 0; ++candidate)
                next = nalEnd(candidate);
            if (next == 0)
                break;
            end = next;
            ++units;
        }
        if (units == kRun) {
            ++runs;
            at = end;
        } else {
            ++at;
        }
    }
    return runs;
}

bool AccessUnitParser::MayStartAt(const uint8_t* bytes, size_t available) const
{
    Nal nal;
    return ReadNal(bytes, available, maxSampleBytes_, nal) && nal.startsAccessUnit;
}

size_t AccessUnitParser::FirstMayStart(const uint8_t* bytes, size_t count, size_t available) const
{
    // A length below maxSampleBytes has a first byte of zero when its prefix
    // is wide: only the zero bytes need the full test.
    const int lengthSize = sets_.NalLengthSize();
    const bool zeroFirst = lengthSize >= 2 && maxSampleBytes_ < (int64_t{1} << (8 * (lengthSize - 1)));
    for (size_t i = 0; i < count; ++i) {
        if (zeroFirst) {
            const void* zero = std::memchr(bytes + i, 0, count - i);
            if (zero == nullptr)
                return count;
            i = static_cast<size_t>(static_cast<const uint8_t*>(zero) - bytes);
        }
        if (MayStartAt(bytes + i, available - i))
            return i;
    }
    return count;
}

bool AccessUnitParser::ReadFirstSlice(const uint8_t* payload, size_t size, const Nal& nal, AccessUnit& unit) const
{
    RbspReader bits(payload, std::min(size, kSliceHeaderBytes));
    unit.vclType = nal.type;
    if (sets_.Codec() == VideoCodec::H264) {
        const bool idr = nal.type == kH264Idr;
        if (bits.Ue() != 0)  // first_mb_in_slice
            return false;
        const uint32_t sliceType = bits.Ue();
        if (sliceType > 9 || (idr && sliceType % 5 != 2 && sliceType % 5 != 4))
            return false;  // an IDR picture holds only I or SI slices
        const PictureFacts* picture = sets_.Picture(bits.Ue());
        const SequenceFacts* sequence = picture != nullptr ? sets_.SequenceOf(*picture) : nullptr;
        if (sequence == nullptr)
            return false;
        if (sequence->separateColourPlane)
            bits.SkipBits(2);
        unit.log2MaxFrameNum = sequence->log2MaxFrameNum;
        unit.frameNum = bits.Bits(sequence->log2MaxFrameNum);
        if (idr && unit.frameNum != 0)
            return false;
        if (!sequence->frameMbsOnly && bits.Flag())  // field_pic_flag
            bits.Flag();                              // bottom_field_flag
        if (idr)
            bits.Ue();  // idr_pic_id
        unit.pocType = sequence->pocType;
        unit.log2MaxPocLsb = sequence->log2MaxPocLsb;
        if (sequence->pocType == 0) {
            unit.hasPocLsb = true;
            unit.pocLsb = bits.Bits(sequence->log2MaxPocLsb);
        }
        unit.key = idr;
        unit.resetsOrder = idr;
        unit.reference = nal.refIdc != 0;
        return bits.Ok();
    }
    const bool irap = nal.type >= kH265BlaWLp && nal.type <= kH265Cra;
    const bool idr = nal.type == kH265IdrWRadl || nal.type == kH265IdrNLp;
    if (!bits.Flag())  // first_slice_segment_in_pic_flag
        return false;
    if (irap)
        bits.Flag();  // no_output_of_prior_pics_flag
    const uint32_t pictureId = bits.Ue();
    const PictureFacts* picture = pictureId <= 63 ? sets_.Picture(pictureId) : nullptr;
    const SequenceFacts* sequence = picture != nullptr ? sets_.SequenceOf(*picture) : nullptr;
    if (sequence == nullptr)
        return false;
    bits.SkipBits(static_cast<size_t>(picture->extraSliceHeaderBits));
    const uint32_t sliceType = bits.Ue();
    if (sliceType > 2 || (irap && sliceType != 2))
        return false;  // B, P or I; an IRAP picture holds I slices only
    if (picture->outputFlagPresent)
        bits.Flag();
    if (sequence->separateColourPlane)
        bits.SkipBits(2);
    unit.log2MaxPocLsb = sequence->log2MaxPocLsb;
    if (!idr) {
        unit.hasPocLsb = true;
        unit.pocLsb = bits.Bits(sequence->log2MaxPocLsb);
    }
    unit.key = irap;
    unit.resetsOrder = nal.type < kH265Cra && irap;  // BLA and IDR
    // Sub-layer non-reference pictures (even types below 16), RADL and RASL
    // pictures never anchor the order count (H.265 8.3.1).
    const bool subLayerNonReference = nal.type < kH265BlaWLp && nal.type % 2 == 0;
    const bool leading = nal.type >= kH265RadlN && nal.type <= kH265RaslR;
    unit.reference = nal.temporalId == 0 && !subLayerNonReference && !leading;
    unit.skippedLeading = nal.type == kH265RaslN || nal.type == kH265RaslR;
    return bits.Ok();
}

bool AccessUnitParser::Parse(ScanWindow& window, int64_t offset, int64_t limit, AccessUnit& unit) const
{
    unit = AccessUnit{};
    unit.offset = offset;
    int64_t at = offset;
    bool hasSlice = false;
    for (int count = 0; count < kMaxNalUnitsPerSample; ++count) {
        const int64_t room = std::min(limit - at, maxSampleBytes_ - (at - offset));
        if (room <= 0)
            break;
        // Headers only: the window moves on when the sample is taken, not while it is parsed.
        size_t available = 0;
        uint8_t header[kNalHeaderBytes];
        const uint8_t* bytes =
            window.Peek(at, static_cast<size_t>(std::min<int64_t>(room, kNalHeaderBytes)), header, available);
        Nal nal;
        if (bytes == nullptr || !ReadNal(bytes, available, room, nal))
            break;
        if (count == 0 && !nal.startsAccessUnit)
            return false;
        if (hasSlice && nal.startsAccessUnit)
            break;
        AccessUnit sliced = unit;
        if (nal.vcl && !hasSlice) {
            const size_t payloadOffset = static_cast<size_t>(sets_.NalLengthSize() + nal.headerSize);
            const size_t payloadSize = std::min(available, static_cast<size_t>(nal.totalSize)) - payloadOffset;
            if (!ReadFirstSlice(bytes + payloadOffset, payloadSize, nal, sliced))
                return false;
        }
        // A NAL unit never ends in a zero byte (its RBSP ends with a stop bit, H.264
        // 7.4.2.10 / H.265 7.4.3.11): one that does runs into bytes never written.
        uint8_t lastByte = 0;
        const uint8_t* last = window.Peek(at + nal.totalSize - 1, 1, &lastByte, available);
        if (last == nullptr || *last == 0)
            break;
        if (nal.vcl && !hasSlice) {
            unit = sliced;
            hasSlice = true;
        }
        at += nal.totalSize;
    }
    unit.size = at - offset;
    return hasSlice;
}

}  // namespace mp4engine
