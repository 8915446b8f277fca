// Recognises one video sample of an MP4's media data: an access unit of
// length-prefixed H.264 or H.265 NAL units whose lengths, header bits and
// first slice header are valid for the sample's parameter sets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "ScanWindow.h"
#include "VideoParameterSets.h"

namespace mp4engine {

struct AccessUnit {
    int64_t offset = 0;
    int64_t size = 0;
    int64_t leadSize = 0;       // up to the end of its first slice: the unit without what trails it
    bool key = false;           // an IDR (H.264) or IRAP (H.265) picture
    bool resetsOrder = false;   // picture order counting starts again (IDR, BLA)
    bool reference = true;      // H.264: nal_ref_idc != 0; H.265: may be a TemporalId-0 anchor of the order count
    bool skippedLeading = false;  // H.265 RASL: undecodable after a random access
    bool damaged = false;         // holds a stretch that was never written (zeros)
    int vclType = 0;
    uint32_t frameNum = 0;      // H.264
    int log2MaxFrameNum = 4;
    bool hasPocLsb = false;
    uint32_t pocLsb = 0;
    int log2MaxPocLsb = 4;
    int pocType = 0;            // H.264 pic_order_cnt_type; 0 for H.265
};

class AccessUnitParser {
public:
    // One NAL unit as its length prefix and header describe it.
    struct Nal {
        int64_t totalSize = 0;  // length prefix included
        int type = 0;
        int refIdc = 0;         // H.264
        int temporalId = 0;     // H.265
        int headerSize = 1;
        bool vcl = false;
        bool firstSliceOfPicture = false;
        bool startsAccessUnit = false;
    };

    // maxSampleBytes bounds one access unit; it must fit the window.
    AccessUnitParser(const VideoParameterSets& sets, int64_t maxSampleBytes)
        : sets_(sets), maxSampleBytes_(maxSampleBytes)
    {
    }

    void SetMaxSampleBytes(int64_t bytes) { maxSampleBytes_ = bytes; }
    int64_t MaxSampleBytes() const { return maxSampleBytes_; }

    // The access unit that starts at offset and ends before limit, or false.
    // It holds at least one slice, the first with a valid header; the NAL
    // units after that slice belong to it only when they are further slices
    // of the same picture or the units that may trail one (each checked by
    // its own syntax). It ends where the next NAL unit starts another access
    // unit or is none of these.
    bool Parse(ScanWindow& window, int64_t offset, int64_t limit, AccessUnit& unit) const;
    // Whether an access unit begins at offset whose first NAL unit runs past
    // limit (the end of what was written): its header and the first slice's
    // header are valid, its length within the bound.
    bool BeginsCutAt(ScanWindow& window, int64_t offset, int64_t limit) const;

    // Whether a NAL unit of the access unit's first kinds may start at bytes:
    // a cheap first test before Parse, for scans that try every offset.
    bool MayStartAt(const uint8_t* bytes, size_t available) const;
    // The first i below count where MayStartAt(bytes + i, available - i)
    // holds, or count.
    size_t FirstMayStart(const uint8_t* bytes, size_t count, size_t available) const;

    VideoCodec Codec() const { return sets_.Codec(); }

    // The fields that every slice of one picture shares (H.264 7.4.3, H.265 7.4.7.1).
    struct SliceIdentity {
        int type = 0;
        int temporalId = 0;
        bool reference = false;  // H.264: nal_ref_idc != 0
        uint32_t pictureSetId = 0;
        uint32_t frameNum = 0;
        uint32_t idrPictureId = 0;
        bool hasPocLsb = false;
        uint32_t pocLsb = 0;
        uint32_t address = 0;    // of the last slice read: slices follow in address order
    };

private:
    bool ReadNal(const uint8_t* bytes, size_t available, int64_t room, Nal& nal) const;
    bool ReadFirstSlice(const uint8_t* payload, size_t size, const Nal& nal, AccessUnit& unit,
                        SliceIdentity& identity) const;
    bool ReadFurtherSlice(const uint8_t* payload, size_t size, const Nal& nal, SliceIdentity& identity) const;
    // Whether the payload of a NAL unit other than a slice parses: access unit
    // delimiters, SEI messages and filler data are checked whole.
    bool PayloadParses(ScanWindow& window, int64_t at, const Nal& nal) const;

    const VideoParameterSets& sets_;
    int64_t maxSampleBytes_;
    mutable std::vector<uint8_t> scratch_;  // payloads that lie outside the window
};

// Runs of three slices in 4-byte-length-prefixed NAL units with valid headers
// for codec, each within maxGap bytes of the last (the sound between them): a
// rough measure of which codec a file holds, to tell a sample of another codec
// from a file with nothing in it.
int CountNalRuns(VideoCodec codec, const uint8_t* bytes, size_t size, size_t maxGap);

}  // namespace mp4engine
