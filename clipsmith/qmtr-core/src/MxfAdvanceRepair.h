// Advanced repair of MXF files: the picture and first sound track essence
// elements that survive in the damaged file become raw streams, which ffmpeg
// merges into a new MXF file with the sample's frame rate and sound options.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "AdvanceClipsmithBase.h"
#include "FfmpegStep.h"
#include "MxfKlvElements.h"
#include "MxfSampleDescription.h"
#include "ProgramStreamPackets.h"

class PipedMerge;
class ScratchFile;

class MxfAdvanceRepair : public AdvanceClipsmithBase {
public:
    // The scan gives up after passing this many bytes that belong to no element.
    static constexpr uint64_t kMaxSkippedBytes = 0x80000000ull;
    // Per list, the first and last elements that the report names.
    static constexpr size_t kReportedElements = 10;
    // How far a sound element may be from one picture's sound at the
    // sample's rates (NTSC's 1601 and 1602 samples to 1601.6 are well inside).
    static constexpr double kPictureSoundTolerance = 0.1;

    // The elements of one kind as the scan found them: counted, summed, and
    // the first and last few kept for the report.
    struct ElementReport {
        uint64_t count = 0;
        uint64_t bytes = 0;
        std::vector<std::pair<uint64_t, mxf::KlvElement>> first;  // numbered from 1
        std::deque<std::pair<uint64_t, mxf::KlvElement>> last;
        void Add(const mxf::KlvElement& element);
    };

    MxfAdvanceRepair();
    ~MxfAdvanceRepair() override;

private:
    // Set-up.
    bool NeedsSample() const override { return false; }
    std::u16string OutputNameFor(const std::u16string& input) const override;
    // ffmpeg writes the output by its path.
    OutputAccess NewOutputAccess() const override { return OutputAccess::Ordinary; }

    // Sample learning.
    int32_t RunRepair() override;
    int32_t AnalyzeSampleVideo();

    // What the merge needs before the scan: the pictures that will play and
    // whether sound elements come (usable: the walk was not stopped).
    struct MergePlan {
        int64_t pictures = 0;
        bool sound = false;
        bool usable = false;
    };

    // Scan: every element goes to its raw stream as the scan finds it, and
    // the merge reads the streams as they grow when the plan allows.
    bool ScanDamagedFile(const MergePlan& plan);
    // The essence elements in the scan's order, each handed to take (false
    // ends the walk), and damageEnded after each damaged stretch; headersOnly
    // steps over values without reading them. take's last answer; stopped
    // tells whether a stop ended the walk.
    bool WalkElements(const std::function<bool(const mxf::KlvElement&)>& take,
                      const std::function<void()>& damageEnded, bool headersOnly, bool& stopped);
    MergePlan PlanMerge();
    // The merge into an early output, fed from the raw files; null when it cannot run.
    std::unique_ptr<PipedMerge> StartPipedMerge(const MergePlan& plan, bool withSound);
    // Whether a KLV packet (or the end of the file) begins at offset.
    bool KeyOrEndAt(uint64_t offset);
    bool CopyValue(const mxf::KlvElement& element, const program_stream::ByteSink& sink);
    // Silence in the raw sound where it fell behind the pictures by half a
    // picture or more, up to the end of the given number of pictures;
    // pictureSound is the length of a first-track sound element.
    bool SilenceLostSound(int64_t pictures, uint64_t pictureSound);
    void ReportSampleLists();

    // Write.
    bool WriteRepairedVideo(RepairOutputFile& output) override;
    int32_t MergeAudioVideo(const std::string& video, const std::string& audio, const std::string& output);
    FfmpegStep MergeStep(const std::string& video, const std::string& audio, const std::string& output,
                         int64_t pictures) const;

    void ForgetRun() override;

    SampleDescription description_;
    std::unique_ptr<ScratchFile> rawVideo_;
    std::unique_ptr<ScratchFile> rawAudio_;
    ElementReport pictures_;
    ElementReport sounds_;
    uint64_t soundsWritten_ = 0;  // first-track sound elements in the raw sound
    int64_t soundBytes_ = 0;      // handed to the raw sound, silence included
    int64_t silenceWritten_ = 0;  // bytes of silence in the raw sound
    int64_t picturesWritten_ = 0;  // the pictures that the raw video holds
};
