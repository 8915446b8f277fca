// Advanced repair of WMV and ASF files: learns the packet size, streams and
// frame rate from the sample, lists the video and audio payloads of every data
// packet found in the damaged file, writes them as a Matroska video stream
// and a WAV as the scan finds them and has ffmpeg merge those into the
// damaged file's container.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "AdvanceClipsmithBase.h"
#include "AsfDataPacketParser.h"
#include "FfmpegStep.h"
#include "StreamBuffer.h"
#include "WmvAsfInfoParser.h"

class PipedMerge;
class ScratchFile;

class WmvAdvanceRepair : public AdvanceClipsmithBase {
public:
    // Both byte readers hold this much of their file: twice the scan window,
    // so that a refill moves the window on by half of what it holds.
    static constexpr uint64_t kBufferCapacity = 8 << 20;
    // The damaged scan keeps at least this much buffered and searches it at once.
    static constexpr uint64_t kScanWindow = 4 << 20;
    // Packets longer than the scan window cannot be searched for; no ASF writer makes them.
    static constexpr uint64_t kLargestPacketSize = kScanWindow;
    static constexpr uint64_t kMostFailedPacketStarts = 0x80000000;

    WmvAdvanceRepair();
    ~WmvAdvanceRepair() override;

    // Payloads of the media objects found whole, the video's from its first
    // key frame on, as the scan wrote them: counted, the first few kept for the report.
    struct PayloadTally {
        uint64_t count = 0;
        std::vector<wmv::AsfPayload> first;
        void Add(const wmv::AsfPayload& payload);
    };

    const PayloadTally& VideoTally() const { return videoTally_; }
    const PayloadTally& AudioTally() const { return audioTally_; }
    // The raw streams of the last run, until the next run or Close: the
    // Matroska video, and the WAV (empty when the file gave no sound).
    std::string VideoStreamPath() const;
    std::string AudioStreamPath() const;
    const wmv::AsfVideoInfo& ChosenVideo() const { return chosenVideo_; }
    const wmv::AsfAudioInfo& ChosenAudio() const { return chosenAudio_; }
    uint64_t PacketSize() const { return packetSize_; }

private:
    using Reader = std::shared_ptr<StreamBuffer>;

    // Set-up.
    // ffmpeg writes the output by its path.
    OutputAccess NewOutputAccess() const override { return OutputAccess::Ordinary; }
    Reader OpenDamagedStream();
    Reader OpenSampleStream();

    // Sample learning. RunRepair: 0 once the sample was understood and the
    // damaged file gave whole video frames; -1 when the sample cannot be
    // used, the damaged file holds no whole key frame, or the run was stopped.
    int32_t RunRepair() override;
    int32_t ParseSampleVideo();
    uint32_t ScanSamplePackets(StreamBuffer& reader);

    // Scan.
    void ReadDamagedHeader(StreamBuffer& reader);
    // What the merge and the WAV's header need before the scan:
    // the frames and bytes that the scan will write (usable: not stopped).
    struct MergePlan {
        uint32_t videoFrames = 0;
        uint64_t soundBytes = 0;
        bool sound = false;
        bool usable = false;
    };
    MergePlan PlanMerge(uint64_t scanStart);
    // Whether the video is kept from its first whole key frame on, or from its first whole picture.
    bool StartsAtKeyFrame() const;
    // The packets from the reader's offset on, their payloads of the chosen
    // streams handed to the lists; scanning reports progress. The video
    // list's last answer; stopped tells whether a stop ended the walk.
    bool WalkPackets(StreamBuffer& reader, wmv::WholeMediaObjects& videoObjects, wmv::WholeMediaObjects& audioObjects,
                     bool scanning, bool& stopped);
    // Every whole media object goes to its raw stream as the scan finds it,
    // and the merge reads the streams as they grow when the plan allows.
    // False when the raw video could not be written.
    bool ScanDamagedPackets(StreamBuffer& reader, const MergePlan& plan);
    // The merge into an early output, fed from the intermediates; null when it cannot run.
    std::unique_ptr<PipedMerge> StartPipedMerge(const MergePlan& plan, bool withSound);
    void ReportPayloadLists();

    // Write: the video and the WAV of the scan, merged by ffmpeg into the output.
    bool WriteRepairedVideo(RepairOutputFile& output) override;
    int32_t MergeVideoAduio(const std::string& video, const std::string& audioWav, const std::string& output);
    // None without a usable frame rate.
    std::optional<FfmpegStep> MergeStep(const std::string& video, const std::string& audioWav,
                                        const std::string& output, uint32_t frames) const;

    void ForgetRun() override;

    std::unique_ptr<ScratchFile> videoStream_;
    std::unique_ptr<ScratchFile> audioWav_;
    PayloadTally videoTally_;
    PayloadTally audioTally_;
    uint32_t videoFrames_ = 0;
    bool haveAudio_ = false;
    wmv::AsfVideoInfo sampleVideo_;
    wmv::AsfAudioInfo sampleAudio_;
    wmv::AsfVideoInfo damagedVideo_;
    wmv::AsfAudioInfo damagedAudio_;
    wmv::AsfVideoInfo chosenVideo_;
    wmv::AsfAudioInfo chosenAudio_;
    uint64_t packetSize_ = 0;
};
