// Advanced repair of MXF files: the picture and first sound track essence
// elements that survive in the damaged file become raw streams, which ffmpeg
// merges into a new MXF file with the sample's frame rate and sound options.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "AdvanceClipsmithBase.h"
#include "MxfKlvElements.h"
#include "MxfSampleDescription.h"
#include "ProgramStreamPackets.h"

class ScratchFile;

class MxfAdvanceRepair : public AdvanceClipsmithBase {
public:
    // The scan gives up after passing this many bytes that belong to no element.
    static constexpr uint64_t kMaxSkippedBytes = 0x80000000ull;
    // Per list, the first and last elements that the report names.
    static constexpr size_t kReportedElements = 10;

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

    // Scan: every element goes to its raw stream as the scan finds it.
    bool ScanDamagedFile();
    // Whether a KLV packet (or the end of the file) begins at offset.
    bool KeyOrEndAt(uint64_t offset);
    bool CopyValue(const mxf::KlvElement& element, const program_stream::ByteSink& sink);
    void ReportSampleLists();

    // Write.
    bool WriteRepairedVideo(RepairOutputFile& output) override;
    int32_t MergeAudioVideo(const std::string& video, const std::string& audio, const std::string& output);

    void ForgetRun() override;

    SampleDescription description_;
    std::unique_ptr<ScratchFile> rawVideo_;
    std::unique_ptr<ScratchFile> rawAudio_;
    ElementReport pictures_;
    ElementReport sounds_;
    uint64_t soundsWritten_ = 0;
    int64_t picturesWritten_ = 0;  // the pictures that the raw video holds
};
