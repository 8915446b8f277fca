// Advanced repair of MPEG program streams: the video and audio PES packets
// that survive in the damaged file become one stream of packets per kind, cut
// to whole pictures and sound frames around damage and keeping the time
// stamps that players seek by, which ffmpeg merges into a new program stream.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "AdvanceClipsmithBase.h"
#include "ProgramStreamPackets.h"

class PipedMerge;
class ScratchFile;
struct FfmpegStep;

class MpegAdvanceRepair : public AdvanceClipsmithBase {
public:
    // How much of the sample the learning looks at.
    static constexpr int64_t kLearnSampleBytes = 4 << 20;
    // Packets named in the log, per stream.
    static constexpr size_t kReportedPackets = 10;

    // A packet as the log names it.
    struct ReportedPacket {
        int64_t payloadOffset;
        int64_t payloadLength;
    };

    MpegAdvanceRepair();
    ~MpegAdvanceRepair() override;

private:
    // Set-up.
    std::u16string OutputNameFor(const std::u16string& input) const override;
    // ffmpeg writes the output by its path.
    OutputAccess NewOutputAccess() const override { return OutputAccess::Ordinary; }
    size_t InputWindowSize() const override;

    // Sample learning.
    int32_t RunRepair() override;
    int32_t ParseSampleVideo();

    // Scan: every packet goes to its stream as the walk finds it, and the
    // merge reads the streams as they grow.
    bool WalkDamagedFile();
    // The merge into an early output, fed from the stream files; null when it cannot run.
    std::unique_ptr<PipedMerge> StartPipedMerge(bool withSound);
    // Counts a packet and keeps the first few for the report.
    static void Note(std::vector<ReportedPacket>& first, int64_t& count, const program_stream::PesPacketRecord& packet);
    void ReportPacketLists();

    // Write.
    bool WriteRepairedVideo(RepairOutputFile& output) override;
    int32_t MergeStreams(const std::string& video, const std::string& audio, const std::string& output);
    static FfmpegStep MergeStep(const std::string& video, const std::string& audio, const std::string& output);

    void ForgetRun() override;

    uint8_t videoPrefix_ = 0;
    uint8_t audioPrefix_ = 0;
    bool sampleHasSound_ = false;
    std::unique_ptr<ScratchFile> rawVideo_;
    std::unique_ptr<ScratchFile> rawAudio_;
    bool haveAudio_ = false;
    int64_t videoPackets_ = 0;
    int64_t audioPackets_ = 0;
    std::vector<ReportedPacket> firstVideo_;
    std::vector<ReportedPacket> firstAudio_;
};
