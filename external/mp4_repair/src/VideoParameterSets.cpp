// Parameter sets read up to the fields the slice headers depend on:
// H.264 7.3.2.1.1 / 7.3.2.2 and H.265 7.3.2.2 / 7.3.2.3, and the decoder
// configuration records of ISO/IEC 14496-15 (5.3.3.1 avcC, 8.3.3.1 hvcC).
#include "VideoParameterSets.h"

#include "ByteOrder.h"
#include "RbspReader.h"

namespace mp4engine {

namespace {

// Values of nal_unit_type, which AddNalUnit takes from the low five bits of the first header byte
// of an H.264 unit.
enum H264NalType : int { kH264Sps = 7, kH264Pps = 8 };
// Values of nal_unit_type, which AddNalUnit takes from bits 1 to 6 of the first header byte of an
// H.265 unit.
enum H265NalType : int { kH265Vps = 32, kH265Sps = 33, kH265Pps = 34 };

// Upper bound on an H.264 picture set id. H.265 picture sets use their own bound of 63 in
// AddH265Picture.
constexpr uint32_t kMaxParameterSetId = 255;

// High profiles carry chroma format, bit depths and scaling lists (H.264 7.3.2.1.1).
bool HasChromaInfo(uint32_t profile)
{
    // Any profile not listed here leaves chromaFormat at its default of 1 in AddH264Sequence, and
    // no bit depth or scaling matrix fields are read.
    switch (profile) {
    case 100: case 110: case 122: case 244: case 44: case 83: case 86: case 118: case 128: case 138: case 139:
    case 134: case 135:
        return true;
    default:
        return false;
    }
}

// Reads delta_scale values only to move the reader past them. Once next becomes 0, no more bits
// are read for the rest of the list. For example, a first delta of -8 gives (8 - 8 + 256) % 256 =
// 0, which ends the list after one value.
void SkipScalingList(RbspReader& bits, int size)
{
    int last = 8;
    int next = 8;
    for (int j = 0; j < size && bits.Ok(); ++j) {
        if (next != 0)
            next = (last + bits.Se() + 256) % 256;
        // A zero next keeps the previous scale for the remaining entries.
        last = next == 0 ? last : next;
    }
}

// profile_tier_level (H.265 7.3.3) with profilePresentFlag 1.
void SkipProfileTierLevel(RbspReader& bits, int maxSubLayersMinus1)
{
    bits.SkipBits(88);  // general profile space .. general_inbld/reserved
    bits.SkipBits(8);   // general_level_idc
    // Eight slots hold every sub-layer, because AddH265Sequence refuses maxSubLayersMinus1 above 6
    // before calling this.
    bool profilePresent[8] = {};
    bool levelPresent[8] = {};
    for (int i = 0; i < maxSubLayersMinus1; ++i) {
        profilePresent[i] = bits.Flag();
        levelPresent[i] = bits.Flag();
    }
    // With any sub-layers, 2-bit reserved pairs pad the flags out to eight entries. For example,
    // maxSubLayersMinus1 2 skips 6 × 2 = 12 bits.
    if (maxSubLayersMinus1 > 0)
        for (int i = maxSubLayersMinus1; i < 8; ++i)
            bits.SkipBits(2);
    // Each present sub-layer profile takes 88 bits and each present level takes 8 bits, matching
    // the general fields above.
    for (int i = 0; i < maxSubLayersMinus1; ++i) {
        if (profilePresent[i])
            bits.SkipBits(88);
        if (levelPresent[i])
            bits.SkipBits(8);
    }
}

}  // namespace

// Sets nalLengthSize_ from the record's fixed header, then passes every length-prefixed unit of
// each array to AddNalUnit, which fills sequences_ and pictures_.
bool VideoParameterSets::ReadDecoderConfiguration(const uint8_t* record, size_t size)
{
    // The first byte is configurationVersion, which must be 1. Seven bytes is the smallest avcC.
    if (record == nullptr || size < 7 || record[0] != 1)
        return false;
    size_t at = 0;
    int arrays = 0;
    if (codec_ == VideoCodec::H264) {
        // lengthSizeMinusOne sits in the low two bits, so a byte of 0xFF gives 4.
        nalLengthSize_ = (record[4] & 0x03) + 1;
        at = 5;
        arrays = 2;  // sequence sets, then picture sets, each with its own count
    } else {
        // An hvcC has a 23-byte fixed header, and its last byte (record[22]) counts the arrays.
        if (size < 23)
            return false;
        nalLengthSize_ = (record[21] & 0x03) + 1;
        arrays = record[22];
        at = 23;
    }
    if (nalLengthSize_ == 3)
        return false;  // not allowed by either record
    for (int array = 0; array < arrays; ++array) {
        uint32_t count = 0;
        if (codec_ == VideoCodec::H264) {
            if (at >= size)
                return false;
            // In avcC, the sequence set count uses only the low five bits of its byte, while the
            // picture set count uses the whole byte.
            count = array == 0 ? (record[at] & 0x1F) : record[at];
            at += 1;
        } else {
            // Each hvcC array starts with a type byte, which is not read here, and a 16-bit unit
            // count. AddNalUnit classifies units by their own headers.
            if (at + 3 > size)
                return false;
            count = ReadBe16(record + at + 1);
            at += 3;
        }
        for (uint32_t i = 0; i < count; ++i) {
            if (at + 2 > size)
                return false;
            // Every unit is preceded by its 16-bit big-endian length, checked against the
            // remaining record before use.
            const size_t length = ReadBe16(record + at);
            at += 2;
            if (at + length > size)
                return false;
            AddNalUnit(record + at, length);  // sets other than SPS/PPS are skipped
            at += length;
        }
    }
    // The record counts as read only when at least one picture set and one sequence set parsed.
    return !pictures_.empty() && !sequences_.empty();
}

// Strips the NAL header (one byte for H.264, two for H.265) and passes the payload to the parser
// for its type. Any other type answers false.
bool VideoParameterSets::AddNalUnit(const uint8_t* nal, size_t size)
{
    if (codec_ == VideoCodec::H264) {
        // A header plus at least one payload byte.
        if (size < 2)
            return false;
        const int type = nal[0] & 0x1F;
        if (type == kH264Sps)
            return AddH264Sequence(nal + 1, size - 1);
        if (type == kH264Pps)
            return AddH264Picture(nal + 1, size - 1);
        return false;
    }
    if (size < 3)
        return false;
    // For example, a first byte of 0x42 gives (0x42 >> 1) & 0x3F = 33, a sequence set.
    const int type = (nal[0] >> 1) & 0x3F;
    if (type == kH265Sps)
        return AddH265Sequence(nal + 2, size - 2);
    if (type == kH265Pps)
        return AddH265Picture(nal + 2, size - 2);
    return false;
}

const PictureFacts* VideoParameterSets::Picture(uint32_t id) const
{
    const auto found = pictures_.find(id);
    // Adding a set with an existing id overwrites the stored facts in place, so a pointer returned
    // earlier then reads the newer values.
    return found == pictures_.end() ? nullptr : &found->second;
}

const SequenceFacts* VideoParameterSets::SequenceOf(const PictureFacts& picture) const
{
    // sequenceId was range-checked when the picture set was added, so the cast never sees a
    // negative value.
    const auto found = sequences_.find(static_cast<uint32_t>(picture.sequenceId));
    return found == sequences_.end() ? nullptr : &found->second;
}

bool VideoParameterSets::AddH264Sequence(const uint8_t* payload, size_t size)
{
    RbspReader bits(payload, size);
    const uint32_t profile = bits.Bits(8);
    bits.SkipBits(16);  // constraint flags, level_idc
    const uint32_t id = bits.Ue();
    SequenceFacts facts;
    // 4:2:0, used when the profile carries no chroma_format_idc.
    int chromaFormat = 1;
    if (HasChromaInfo(profile)) {
        chromaFormat = static_cast<int>(bits.Ue());
        if (chromaFormat == 3)
            facts.separateColourPlane = bits.Flag();
        bits.Ue();  // bit_depth_luma_minus8
        bits.Ue();  // bit_depth_chroma_minus8
        bits.Flag();  // qpprime_y_zero_transform_bypass_flag
        if (bits.Flag()) {  // seq_scaling_matrix_present_flag
            // The first six lists are 4x4 (16 coefficients), the rest 8x8 (64). 4:4:4 adds four
            // more 8x8 lists.
            const int lists = chromaFormat != 3 ? 8 : 12;
            for (int i = 0; i < lists && bits.Ok(); ++i)
                if (bits.Flag())
                    SkipScalingList(bits, i < 6 ? 16 : 64);
        }
    }
    facts.log2MaxFrameNum = static_cast<int>(bits.Ue()) + 4;
    facts.pocType = static_cast<int>(bits.Ue());
    if (facts.pocType == 0) {
        facts.log2MaxPocLsb = static_cast<int>(bits.Ue()) + 4;
    } else if (facts.pocType == 1) {
        bits.Flag();  // delta_pic_order_always_zero_flag
        bits.Se();
        bits.Se();
        // The cycle length is bounded before looping so a corrupt value cannot drive a long read
        // loop.
        const uint32_t cycle = bits.Ue();
        if (cycle > 255)
            return false;
        for (uint32_t i = 0; i < cycle && bits.Ok(); ++i)
            bits.Se();
    }
    bits.Ue();    // max_num_ref_frames
    bits.Flag();  // gaps_in_frame_num_value_allowed_flag
    const uint32_t widthInMbs = bits.Ue() + 1;
    const uint32_t heightInMapUnits = bits.Ue() + 1;
    facts.frameMbsOnly = bits.Flag();
    // Reader errors and ranges are checked once, after all fields are read. The cap of 1024 units
    // limits each side to 16384 samples.
    if (!bits.Ok() || id > 31 || facts.log2MaxFrameNum > 16 || facts.pocType > 2 || facts.log2MaxPocLsb > 16 ||
        widthInMbs > 1024 || heightInMapUnits > 1024)
        return false;
    facts.width = static_cast<int>(widthInMbs * 16);
    // When frame_mbs_only_flag is clear, map units are field-pair rows, so the height doubles. For
    // example, 120 × 68 macroblocks give 1920 × 1088 and 8160 picture units.
    facts.height = static_cast<int>(heightInMapUnits * 16 * (facts.frameMbsOnly ? 1 : 2));
    facts.pictureUnits = widthInMbs * heightInMapUnits * (facts.frameMbsOnly ? 1 : 2);
    sequences_[id] = facts;
    return true;
}

// Only the two ids are read. The referenced sequence set does not have to exist yet; SequenceOf
// answers null until it does.
bool VideoParameterSets::AddH264Picture(const uint8_t* payload, size_t size)
{
    RbspReader bits(payload, size);
    const uint32_t id = bits.Ue();
    PictureFacts facts;
    facts.sequenceId = static_cast<int>(bits.Ue());
    if (!bits.Ok() || id > kMaxParameterSetId || facts.sequenceId > 31)
        return false;
    pictures_[id] = facts;
    return true;
}

bool VideoParameterSets::AddH265Sequence(const uint8_t* payload, size_t size)
{
    RbspReader bits(payload, size);
    bits.SkipBits(4);  // sps_video_parameter_set_id
    const int maxSubLayersMinus1 = static_cast<int>(bits.Bits(3));
    bits.Flag();  // sps_temporal_id_nesting_flag
    // Rejected before SkipProfileTierLevel, whose flag arrays have eight slots.
    if (maxSubLayersMinus1 > 6)
        return false;
    SkipProfileTierLevel(bits, maxSubLayersMinus1);
    const uint32_t id = bits.Ue();
    SequenceFacts facts;
    const uint32_t chromaFormat = bits.Ue();
    if (chromaFormat == 3)
        facts.separateColourPlane = bits.Flag();
    facts.width = static_cast<int>(bits.Ue());
    facts.height = static_cast<int>(bits.Ue());
    // Conformance window offsets are discarded, so width and height stay the coded luma size.
    if (bits.Flag())  // conformance_window_flag
        for (int i = 0; i < 4; ++i)
            bits.Ue();
    bits.Ue();  // bit_depth_luma_minus8
    bits.Ue();  // bit_depth_chroma_minus8
    facts.log2MaxPocLsb = static_cast<int>(bits.Ue()) + 4;
    const bool orderingForEachSubLayer = bits.Flag();
    // With the flag clear, only the highest sub-layer's three values are present.
    for (int i = orderingForEachSubLayer ? 0 : maxSubLayersMinus1; i <= maxSubLayersMinus1; ++i)
        for (int j = 0; j < 3; ++j)
            bits.Ue();  // max_dec_pic_buffering_minus1, max_num_reorder_pics, max_latency_increase_plus1
    const uint32_t log2MinBlock = bits.Ue() + 3;
    const uint32_t log2Ctb = log2MinBlock + bits.Ue();
    // A coding tree block side must be 16 to 64 samples (log2 4 to 6).
    if (!bits.Ok() || id > 15 || chromaFormat > 3 || facts.log2MaxPocLsb > 16 || facts.width <= 0 ||
        facts.height <= 0 || log2Ctb < 4 || log2Ctb > 6)
        return false;
    // PicSizeInCtbsY (H.265 7-10 .. 7-19) and Ceil(Log2()) of it.
    const uint32_t ctb = 1u << log2Ctb;
    // Rounds each side up to whole blocks. For example, 1920 × 1080 with 64-sample blocks gives 30
    // × 17 = 510.
    facts.pictureUnits = ((static_cast<uint32_t>(facts.width) + ctb - 1) >> log2Ctb) *
                         ((static_cast<uint32_t>(facts.height) + ctb - 1) >> log2Ctb);
    // The smallest n with 2^n ≥ pictureUnits: 510 gives 9, and a single block gives 0.
    while ((1u << facts.addressBits) < facts.pictureUnits)
        ++facts.addressBits;
    sequences_[id] = facts;
    return true;
}

bool VideoParameterSets::AddH265Picture(const uint8_t* payload, size_t size)
{
    RbspReader bits(payload, size);
    const uint32_t id = bits.Ue();
    PictureFacts facts;
    facts.sequenceId = static_cast<int>(bits.Ue());
    // These three fields shape the H.265 slice segment header that follows
    // first_slice_segment_in_pic_flag.
    facts.dependentSliceSegments = bits.Flag();
    facts.outputFlagPresent = bits.Flag();
    facts.extraSliceHeaderBits = static_cast<int>(bits.Bits(3));
    // H.265 allows picture set ids 0 to 63 and sequence set ids 0 to 15.
    if (!bits.Ok() || id > 63 || facts.sequenceId > 15)
        return false;
    pictures_[id] = facts;
    return true;
}

}  // namespace mp4engine
