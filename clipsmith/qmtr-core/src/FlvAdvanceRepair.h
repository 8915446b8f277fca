// Advanced repair of FLV files: keeps every stretch of the damaged file in
// which valid tags follow one another, behind the sample's file header.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "AdvanceClipsmithBase.h"

class FlvAdvanceRepair : public AdvanceClipsmithBase {
public:
    FlvAdvanceRepair() : AdvanceClipsmithBase(u"flv", "FlvAdvanceRepair") {}

    // The 9-byte file header and PreviousTagSize0.
    static constexpr size_t kFileHeaderSize = 13;

private:
    // Damaged-file offsets [start, end) of tags that chain without a break.
    struct TagRun {
        int64_t start;
        int64_t end;
    };

    // The last two timestamps (ms) of one coded stream among the kept tags.
    struct StreamTimes {
        int64_t last = -1;
        int64_t previous = -1;
    };

    // A number of the kept onMetaData tag that the output must restate:
    // where its 8 bytes lie in the damaged file, and the value to write.
    struct MetadataPatch {
        int64_t damagedOffset;
        double value;
    };

    // The first bytes of a valid tag: header and the first two data bytes
    // (what they carry says whether the tag is a decoder configuration).
    struct TagHead {
        std::array<uint8_t, 11 + 2> bytes{};  // the 11-byte tag header and two data bytes
        uint32_t dataSize = 0;
        size_t dataBytesRead = 0;  // of the data bytes, how many bytes holds
    };

    // How tags are read: a scan tries candidates here and there (small reads);
    // a walk goes from one tag to the next (reads ahead).
    enum class Reading { Hop, Ahead };

    // Per coded stream (0 video, 1 audio): whether the kept tags hold its
    // decoder configuration before its first coded frame.
    struct StreamConfiguration {
        bool configurationSeen = false;
        bool codedFrameSeen = false;
        bool missing = false;  // a coded frame came first
        bool plain = false;    // its codec needs no configuration
        // Whether what the output's head holds for it can no longer change.
        bool Settled() const { return configurationSeen || codedFrameSeen || plain; }
    };

    void ForgetRun() override;
    int32_t RunRepair() override;
    // The writing thread of the early output starts first.
    bool LoadsFfmpegItself() const override { return true; }
    bool ReadSampleHeader();
    void ScanForTagRuns();
    // The valid tag at offset of reader's file, or none.
    static std::optional<TagHead> ValidTagAt(RandomAccessReader& reader, int64_t offset, Reading reading);
    int64_t WalkTagRun(int64_t start);
    void NoteTag(int64_t offset, const TagHead& head);
    // The sample's configuration tag of stream, timestamp 0; empty when it has none.
    std::vector<uint8_t> SampleConfigurationTag(size_t stream);
    bool TakeMissingConfigurations();
    // Whether every stream the sample's header declares has settled what the
    // output's head holds for it.
    bool HeadSettled() const;
    // Settles the output's head (the sample's header, configurations taken
    // from the sample) once; false when a stream lacks its configuration.
    bool TakeHead();
    // Hands the output's pieces up to confirmedEnd (inside the run from
    // runStart being walked, or -1 between runs) to the early output, once
    // its head is settled.
    void HandOver(int64_t runStart, int64_t confirmedEnd);
    // Settles once, for the first run handed over or written, whether a
    // padding tag goes in front of it so that it lies in the output at its
    // damaged-file place within a page (the kernel copies such a run faster).
    void PlanPadding(int64_t runStart, int64_t knownLength);
    // The output's size and the end of its last frame, restated in the kept
    // onMetaData tag when the output lost anything of the damaged file.
    void PlanMetadataPatches(int64_t keptBytes);
    // Where a kept damaged-file offset lands in the output.
    int64_t OutputOffsetOf(int64_t damagedOffset) const;
    bool WriteRepairedVideo(RepairOutputFile& output) override;
    // Restates the metadata numbers in an output that holds every kept tag.
    bool WriteMetadataPatches(RepairOutputFile& output) const;

    int64_t damagedSize_ = 0;
    std::array<uint8_t, kFileHeaderSize> sampleHeader_{};
    std::vector<TagRun> runs_;
    std::array<StreamConfiguration, 2> streams_{};
    std::array<StreamTimes, 2> times_{};
    std::vector<std::vector<uint8_t>> configurationTags_;  // written behind the header
    int64_t configurationBytes_ = 0;
    int64_t metadataTag_ = -1;  // damaged-file offset of the first kept script tag
    std::vector<MetadataPatch> metadataPatches_;
    bool headTaken_ = false;
    bool headHolds_ = false;  // every stream that lost its configuration got the sample's
    size_t runsHanded_ = 0;   // runs_ wholly handed over to the early output
    int64_t handedEnd_ = 0;   // damaged-file offset up to which all is handed over
    bool paddingPlanned_ = false;
    int64_t paddingBytes_ = 0;  // the padding tag's size, behind the configuration tags
};
