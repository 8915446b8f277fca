// Advanced repair of MXF files: the picture and first sound track essence
// elements that survive in the damaged file become raw streams, which ffmpeg
// merges into a new MXF file with the sample's frame rate and sound options.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "AdvanceClipsmithBase.h"
#include "MxfKlvElements.h"
#include "MxfSampleDescription.h"

class MxfAdvanceRepair : public AdvanceClipsmithBase {
public:
    MxfAdvanceRepair() : AdvanceClipsmithBase(u"mxf", "MxfAdvanceRepair") {}

    // ffmpeg's description of the sample, and the merge (plus one second per
    // kMergeBytesPerSecond of data merged), polled every kMergePoll.
    static constexpr int kAnalyzeSeconds = 30;
    static constexpr int kMergeSeconds = 60;
    static constexpr int64_t kMergeBytesPerSecond = 16 << 20;
    static constexpr std::chrono::milliseconds kMergePoll{300};
    // The scan gives up after passing this many bytes that belong to no element.
    static constexpr uint64_t kMaxSkippedBytes = 0x80000000ull;

private:
    // Set-up.
    bool NeedsSample() const override { return false; }
    std::u16string OutputNameFor(const std::u16string& input) const override;
    OutputAccess NewOutputAccess() const override { return OutputAccess::Ordinary; }
    void ForgetRun() override;

    // Sample learning and scan.
    int32_t RunRepair() override;
    int32_t AnalyzeSampleVideo();
    void ScanDamagedFile();
    // Whether a KLV packet (or the end of the file) begins at offset.
    bool KeyOrEndAt(uint64_t offset);
    void ReportSampleLists();

    // Write.
    bool WriteRepairedVideo(RepairOutputFile& output) override;
    int32_t MergeAudioVideo(const std::string& video, const std::string& audio, const std::string& output);

    SampleDescription description_;
    std::vector<mxf::KlvElement> pictures_;
    std::vector<mxf::KlvElement> sounds_;
};
