// Advanced repair of MPEG program streams: the video and audio PES packets
// that survive in the damaged file become raw elementary streams, cut to
// whole pictures and sound frames around damage, which ffmpeg merges into a
// new program stream.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "AdvanceClipsmithBase.h"
#include "ProgramStreamPackets.h"

class MpegAdvanceRepair : public AdvanceClipsmithBase {
public:
    MpegAdvanceRepair() : AdvanceClipsmithBase(u"mpeg", "MpegAdvanceRepair") {}

    // Seconds that ffmpeg may take to extract a sample's stream, and to merge
    // (plus one second per kMergeBytesPerSecond of data merged).
    static constexpr int kExtractSeconds = 30;
    static constexpr int kMergeSeconds = 30;
    static constexpr int64_t kMergeBytesPerSecond = 16 << 20;

    // One packet of the damaged file as the walk found it.
    struct WalkedPacket {
        int64_t payloadOffset;
        int32_t payloadLength;
        int32_t pictureEntry;  // see PesPacketRecord
        program_stream::PictureType pictureType;
        // Counts the damaged stretches that the walk passed before this
        // packet: two packets with different marks may have lost data between them.
        uint32_t damageMark;
    };
    // A stretch of the damaged file that goes into a raw stream.
    struct CopyStretch {
        int64_t offset;
        int64_t length;
        bool operator==(const CopyStretch&) const = default;
    };

    // The raw video stream: entered at an I picture, and at each damaged
    // stretch cut back to the last picture that began before it and entered
    // again at the next I picture. endMark is the damage mark at the end of the file.
    static std::vector<CopyStretch> PlanVideo(const std::vector<WalkedPacket>& video, uint32_t endMark);

private:
    // Set-up.
    std::u16string OutputNameFor(const std::u16string& input) const override;
    OutputAccess NewOutputAccess() const override { return OutputAccess::Ordinary; }
    void ForgetRun() override;

    // Sample learning.
    int32_t RunRepair() override;
    int32_t ParseSampleVideo();
    // Bytes between the end of the sample's first usable packet's stream id
    // and its payload, confirmed against the stream that ffmpeg extracted.
    uint8_t LearnPrefix(RandomAccessReader& sample, uint8_t streamId, const std::string& extracted, int64_t dataStart);

    // Scan.
    void WalkDamagedFile();
    void ReportPacketLists();

    // Write.
    bool WriteRepairedVideo(RepairOutputFile& output) override;
    std::vector<CopyStretch> PlanAudio();
    bool WriteStreamFile(const std::vector<CopyStretch>& plan, class ScratchFile& file);
    int32_t MergeStreams(const std::string& video, const std::string& audio, const std::string& output);

    bool noAudio_ = false;
    uint8_t videoPrefix_ = 0;
    uint8_t audioPrefix_ = 0;
    std::vector<WalkedPacket> video_;
    std::vector<WalkedPacket> audio_;
    uint32_t endMark_ = 0;
};
