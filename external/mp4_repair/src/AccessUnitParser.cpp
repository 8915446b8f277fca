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
// SEI and filler payloads are checked whole up to this size; larger ones are
// no SEI a camera writes, and filler is checked by its last byte alone.
constexpr size_t kMaxCheckedPayload = 256 << 10;
// A picture is looked into at every multiple of this many bytes of the file
// for bytes that were never written.
constexpr int64_t kUnwrittenProbeStride = 4096;
// A length prefix, a NAL unit header and the slice header bytes after it.
constexpr size_t kNalHeaderBytes = 8 + kSliceHeaderBytes;
constexpr int kMaxNalUnitsPerSample = 1024;

bool H265IsVcl(int type)
{
    return type <= kH265LastTrailing || (type >= kH265BlaWLp && type <= kH265Cra);
}

// The bytes of a payload with its emulation prevention bytes left out (H.264 7.4.1, H.265 7.4.2).
class RbspBytes {
public:
    RbspBytes(const uint8_t* bytes, size_t size) : bytes_(bytes), size_(size) {}

    bool Next(uint8_t& byte)
    {
        while (at_ < size_) {
            const uint8_t value = bytes_[at_++];
            if (zeros_ >= 2 && value == 0x03) {
                zeros_ = 0;
                continue;
            }
            zeros_ = value == 0 ? zeros_ + 1 : 0;
            byte = value;
            return true;
        }
        return false;
    }
    bool AtEnd() const { return at_ >= size_; }

private:
    const uint8_t* bytes_;
    size_t size_;
    size_t at_ = 0;
    int zeros_ = 0;
};

// sei_rbsp (H.264 7.3.2.3, H.265 7.3.2.4): one or more messages, each a type
// and a size coded as runs of 0xFF and a last byte, then the payload; the
// RBSP ends with its stop bit byte, 0x80, right after the last message.
bool SeiMessagesParse(const uint8_t* payload, size_t size)
{
    RbspBytes bytes(payload, size);
    // A value coded as 0xFF bytes and a last byte below 0xFF.
    const auto value = [&bytes](uint8_t first, uint64_t& coded) {
        coded = first;
        uint8_t byte = first;
        while (byte == 0xFF) {
            if (!bytes.Next(byte))
                return false;
            coded += byte;
        }
        return true;
    };
    int messages = 0;
    for (;;) {
        uint8_t first = 0;
        if (!bytes.Next(first))
            return false;
        if (first == 0x80 && bytes.AtEnd())
            return messages > 0;
        uint64_t type = 0;
        uint64_t length = 0;
        uint8_t sizeFirst = 0;
        if (!value(first, type) || !bytes.Next(sizeFirst) || !value(sizeFirst, length) || length > size)
            return false;
        for (uint64_t i = 0; i < length; ++i) {
            uint8_t skipped = 0;
            if (!bytes.Next(skipped))
                return false;
        }
        ++messages;
    }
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

bool AccessUnitParser::ReadFirstSlice(const uint8_t* payload, size_t size, const Nal& nal, AccessUnit& unit,
                                      SliceIdentity& identity) const
{
    RbspReader bits(payload, std::min(size, kSliceHeaderBytes));
    unit.vclType = nal.type;
    identity = SliceIdentity{};
    identity.type = nal.type;
    identity.temporalId = nal.temporalId;
    identity.reference = nal.refIdc != 0;
    if (sets_.Codec() == VideoCodec::H264) {
        const bool idr = nal.type == kH264Idr;
        if (bits.Ue() != 0)  // first_mb_in_slice
            return false;
        const uint32_t sliceType = bits.Ue();
        if (sliceType > 9 || (idr && sliceType % 5 != 2 && sliceType % 5 != 4))
            return false;  // an IDR picture holds only I or SI slices
        identity.pictureSetId = bits.Ue();
        const PictureFacts* picture = sets_.Picture(identity.pictureSetId);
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
            identity.idrPictureId = bits.Ue();
        unit.pocType = sequence->pocType;
        unit.log2MaxPocLsb = sequence->log2MaxPocLsb;
        if (sequence->pocType == 0) {
            unit.hasPocLsb = true;
            unit.pocLsb = bits.Bits(sequence->log2MaxPocLsb);
        }
        unit.key = idr;
        unit.resetsOrder = idr;
        unit.reference = nal.refIdc != 0;
        identity.frameNum = unit.frameNum;
        identity.hasPocLsb = unit.hasPocLsb;
        identity.pocLsb = unit.pocLsb;
        return bits.Ok();
    }
    const bool irap = nal.type >= kH265BlaWLp && nal.type <= kH265Cra;
    const bool idr = nal.type == kH265IdrWRadl || nal.type == kH265IdrNLp;
    if (!bits.Flag())  // first_slice_segment_in_pic_flag
        return false;
    if (irap)
        bits.Flag();  // no_output_of_prior_pics_flag
    identity.pictureSetId = bits.Ue();
    const PictureFacts* picture = identity.pictureSetId <= 63 ? sets_.Picture(identity.pictureSetId) : nullptr;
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
    identity.hasPocLsb = unit.hasPocLsb;
    identity.pocLsb = unit.pocLsb;
    return bits.Ok();
}

bool AccessUnitParser::ReadFurtherSlice(const uint8_t* payload, size_t size, const Nal& nal,
                                        SliceIdentity& identity) const
{
    // All slices of a picture share their NAL unit type (and H.264's
    // reference flag, H.265's TemporalId) and the fields read here.
    if (nal.type != identity.type || (nal.refIdc != 0) != identity.reference || nal.temporalId != identity.temporalId)
        return false;
    RbspReader bits(payload, std::min(size, kSliceHeaderBytes));
    if (sets_.Codec() == VideoCodec::H264) {
        const bool idr = nal.type == kH264Idr;
        const uint32_t firstMb = bits.Ue();
        const uint32_t sliceType = bits.Ue();
        if (firstMb <= identity.address || sliceType > 9 || (idr && sliceType % 5 != 2 && sliceType % 5 != 4) ||
            bits.Ue() != identity.pictureSetId)
            return false;
        const PictureFacts* picture = sets_.Picture(identity.pictureSetId);
        const SequenceFacts* sequence = picture != nullptr ? sets_.SequenceOf(*picture) : nullptr;
        if (sequence == nullptr || (sequence->pictureUnits != 0 && firstMb >= sequence->pictureUnits))
            return false;
        if (sequence->separateColourPlane)
            bits.SkipBits(2);
        if (bits.Bits(sequence->log2MaxFrameNum) != identity.frameNum)
            return false;
        if (!sequence->frameMbsOnly && bits.Flag())
            bits.Flag();
        if (idr && bits.Ue() != identity.idrPictureId)
            return false;
        if (identity.hasPocLsb && bits.Bits(sequence->log2MaxPocLsb) != identity.pocLsb)
            return false;
        identity.address = firstMb;
        return bits.Ok();
    }
    const bool irap = nal.type >= kH265BlaWLp && nal.type <= kH265Cra;
    const bool idr = nal.type == kH265IdrWRadl || nal.type == kH265IdrNLp;
    if (bits.Flag())  // first_slice_segment_in_pic_flag
        return false;
    if (irap)
        bits.Flag();
    if (bits.Ue() != identity.pictureSetId)
        return false;
    const PictureFacts* picture = sets_.Picture(identity.pictureSetId);
    const SequenceFacts* sequence = picture != nullptr ? sets_.SequenceOf(*picture) : nullptr;
    if (sequence == nullptr)
        return false;
    const bool dependent = picture->dependentSliceSegments && bits.Flag();
    const uint32_t address = bits.Bits(sequence->addressBits);
    if (address <= identity.address || (sequence->pictureUnits != 0 && address >= sequence->pictureUnits))
        return false;
    identity.address = address;
    if (dependent)
        return bits.Ok();  // the rest of its header is its slice's
    bits.SkipBits(static_cast<size_t>(picture->extraSliceHeaderBits));
    const uint32_t sliceType = bits.Ue();
    if (sliceType > 2 || (irap && sliceType != 2))
        return false;
    if (picture->outputFlagPresent)
        bits.Flag();
    if (sequence->separateColourPlane)
        bits.SkipBits(2);
    if (!idr && bits.Bits(sequence->log2MaxPocLsb) != identity.pocLsb)
        return false;
    return bits.Ok();
}

bool AccessUnitParser::PayloadParses(ScanWindow& window, int64_t at, const Nal& nal) const
{
    const bool h264 = sets_.Codec() == VideoCodec::H264;
    const bool delimiter = h264 ? nal.type == kH264Aud : nal.type == kH265Aud;
    const bool sei = h264 ? nal.type == kH264Sei : (nal.type == kH265PrefixSei || nal.type == kH265SuffixSei);
    const bool filler = h264 ? nal.type == kH264Filler : nal.type == kH265Filler;
    if (!delimiter && !sei && !filler)
        return true;  // parameter sets and ends of sequence or stream: their headers tell enough
    const int64_t payloadAt = at + sets_.NalLengthSize() + nal.headerSize;
    const size_t size = static_cast<size_t>(nal.totalSize - sets_.NalLengthSize() - nal.headerSize);
    if (size == 0)
        return false;
    if (filler && size > kMaxCheckedPayload)
        return true;  // its last byte, the stop bit's, was checked
    if (size > kMaxCheckedPayload)
        return false;
    if (scratch_.size() < size)
        scratch_.resize(size);
    size_t available = 0;
    const uint8_t* payload = window.Peek(payloadAt, size, scratch_.data(), available);
    if (payload == nullptr || available < size)
        return false;
    // primary_pic_type / pic_type in three bits, then the stop bit.
    if (delimiter)
        return (payload[0] & 0x1F) == 0x10;
    if (filler)
        return payload[size - 1] == 0x80 &&
               std::all_of(payload, payload + size - 1, [](uint8_t byte) { return byte == 0xFF; });
    return SeiMessagesParse(payload, size);
}

namespace {

// Whether eight zero bytes lie at a multiple of the stride in [from, to):
// inside an access unit they are a stretch that was never written, as
// emulation prevention keeps three zero bytes in a row out of every NAL unit
// (H.264 7.4.1, H.265 7.4.2) and a length prefix holds three at most.
bool NeverWrittenInside(ScanWindow& window, int64_t from, int64_t to)
{
    for (int64_t probe = (from / kUnwrittenProbeStride + 1) * kUnwrittenProbeStride; probe + 8 <= to;
         probe += kUnwrittenProbeStride) {
        uint8_t scratch[8];
        size_t available = 0;
        const uint8_t* bytes = window.Peek(probe, 8, scratch, available);
        if (bytes != nullptr && available >= 8 && std::all_of(bytes, bytes + 8, [](uint8_t b) { return b == 0; }))
            return true;
    }
    return false;
}

}  // namespace

bool AccessUnitParser::Parse(ScanWindow& window, int64_t offset, int64_t limit, AccessUnit& unit) const
{
    unit = AccessUnit{};
    unit.offset = offset;
    int64_t at = offset;
    bool hasSlice = false;
    SliceIdentity identity;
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
        const size_t payloadOffset = static_cast<size_t>(sets_.NalLengthSize() + nal.headerSize);
        const size_t payloadSize = std::min(available, static_cast<size_t>(nal.totalSize)) - payloadOffset;
        AccessUnit sliced = unit;
        if (nal.vcl && !hasSlice) {
            if (!ReadFirstSlice(bytes + payloadOffset, payloadSize, nal, sliced, identity))
                return false;
        } else if (nal.vcl) {
            SliceIdentity further = identity;
            if (!ReadFurtherSlice(bytes + payloadOffset, payloadSize, nal, further))
                break;  // not this picture's: sound or another track's bytes
            identity = further;
        } else if (!PayloadParses(window, at, nal)) {
            if (!hasSlice)
                return false;
            break;
        }
        // A NAL unit never ends in a zero byte (its RBSP ends with a stop bit, H.264
        // 7.4.2.10 / H.265 7.4.3.11): one that does runs into bytes never written.
        uint8_t lastByte = 0;
        const uint8_t* last = window.Peek(at + nal.totalSize - 1, 1, &lastByte, available);
        if (last == nullptr || *last == 0)
            break;
        at += nal.totalSize;
        if (nal.vcl && !hasSlice) {
            unit = sliced;
            unit.offset = offset;
            hasSlice = true;
            unit.leadSize = at - offset;
        }
    }
    unit.size = at - offset;
    unit.damaged = hasSlice && NeverWrittenInside(window, offset, at);
    return hasSlice;
}

bool AccessUnitParser::BeginsCutAt(ScanWindow& window, int64_t offset, int64_t limit) const
{
    size_t available = 0;
    uint8_t header[kNalHeaderBytes];
    const uint8_t* bytes = window.Peek(offset, kNalHeaderBytes, header, available);
    Nal nal;
    if (bytes == nullptr || !ReadNal(bytes, available, maxSampleBytes_, nal) || !nal.startsAccessUnit ||
        offset + nal.totalSize <= limit)
        return false;
    if (!nal.vcl)
        return true;
    AccessUnit unit;
    SliceIdentity identity;
    const size_t payloadOffset = static_cast<size_t>(sets_.NalLengthSize() + nal.headerSize);
    return ReadFirstSlice(bytes + payloadOffset, available - payloadOffset, nal, unit, identity);
}

}  // namespace mp4engine
