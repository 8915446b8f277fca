// The few fields of H.264 and H.265 parameter sets that the index rebuild
// needs to read slice headers (frame numbers, picture order counts), learnt
// from a sample's avcC/hvcC record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>

namespace mp4engine {

enum class VideoCodec { H264, H265 };

struct SequenceFacts {
    int log2MaxFrameNum = 4;      // H.264
    int pocType = 0;              // H.264 pic_order_cnt_type
    int log2MaxPocLsb = 4;
    bool frameMbsOnly = true;     // H.264
    bool separateColourPlane = false;
    int width = 0;                // coded size, for messages
    int height = 0;
    // Macroblocks (H.264) or coding tree blocks (H.265) in a picture: the
    // addresses a slice may start at; 0 when unknown.
    uint32_t pictureUnits = 0;
    int addressBits = 0;          // H.265: bits of slice_segment_address
};

struct PictureFacts {
    int sequenceId = 0;
    bool dependentSliceSegments = false;  // H.265
    bool outputFlagPresent = false;       // H.265
    int extraSliceHeaderBits = 0;         // H.265
};

class VideoParameterSets {
public:
    explicit VideoParameterSets(VideoCodec codec) : codec_(codec) {}

    // Reads an avcC (H.264) or hvcC (H.265) record: the NAL length size and
    // every parameter set in it. False when the record is not one.
    bool ReadDecoderConfiguration(const uint8_t* record, size_t size);

    // Adds a parameter set NAL unit (header included). False when it does not parse.
    bool AddNalUnit(const uint8_t* nal, size_t size);

    VideoCodec Codec() const { return codec_; }
    int NalLengthSize() const { return nalLengthSize_; }
    // The picture set with this id and its sequence set, or null.
    const PictureFacts* Picture(uint32_t id) const;
    const SequenceFacts* SequenceOf(const PictureFacts& picture) const;
    bool Empty() const { return pictures_.empty(); }

private:
    bool AddH264Sequence(const uint8_t* payload, size_t size);
    bool AddH264Picture(const uint8_t* payload, size_t size);
    bool AddH265Sequence(const uint8_t* payload, size_t size);
    bool AddH265Picture(const uint8_t* payload, size_t size);

    VideoCodec codec_;
    int nalLengthSize_ = 4;
    std::map<uint32_t, SequenceFacts> sequences_;
    std::map<uint32_t, PictureFacts> pictures_;
};

}  // namespace mp4engine
