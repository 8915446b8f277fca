// Advanced repair of RIFF AVI files: the header of a healthy sample from the
// same device, the media chunks that survive in the damaged file, and a new
// "idx1" index that points at them.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "AdvanceClipsmithBase.h"
#include "AviChunkList.h"

class AviAdvanceRepair : public AdvanceClipsmithBase {
public:
    AviAdvanceRepair();

private:
    // 0 when chunks were found, -1 on failure or a stop while learning the
    // sample, -2 when the sample is not a usable AVI.
    int32_t RunRepair() override;
    // Sample header (sizes patched) + "LIST movi" with the chunks kept + "idx1".
    bool WriteRepairedVideo(RepairOutputFile& output) override;
    void ForgetRun() override;
    int32_t UnusableSampleResult() const override { return -2; }
    // Searches look at 64 KiB at a time; a walk reads little more than headers.
    size_t InputWindowSize() const override { return size_t{64} << 10; }
    // What the repair learns from the sample's header: its length and where the
    // fields lie that describe the length and layout of a recording, so that the
    // copied header can describe the output instead of the sample.
    struct SampleHeader {
        int64_t length = 0;                         // offset of the sample's "LIST movi"
        std::optional<int64_t> totalFramesField;    // avih dwTotalFrames
        std::optional<int64_t> extendedFramesField; // odml dmlh dwTotalFrames
        std::array<std::optional<int64_t>, 2> streamLengthField;  // strh dwLength, streams 00 and 01
        std::array<uint32_t, 2> streamSampleSize{};  // strh dwSampleSize: 0 counts chunks, else bytes
        std::vector<int64_t> superIndexIds;          // "indx" fourccs: they point into the sample
        size_t streamCount = 0;
    };
    enum class HeaderList { Main, Stream, Extended };
    enum class SearchFor { WalkStart, NextChunk };
    enum class Verdict { None, Confirmed, Unchained };
    struct SearchHit {
        int64_t position = 0;
        uint32_t id = 0;
    };

    // Sample learning.
    int32_t ParseSampleHeader();
    void WalkHeaderList(SampleHeader& header, int64_t position, int64_t end, HeaderList list, size_t stream);

    // Damaged file scan and walk.
    // Position of the first chunk header; nothing when no chunk was found.
    std::optional<int64_t> ScanDamagedFile();
    void WalkChunks(int64_t position);
    bool KeepChunk(int64_t position, uint32_t id, uint32_t size, bool padInSource);
    std::optional<SearchHit> Search(int64_t from, SearchFor what);
    Verdict Judge(int64_t position, uint32_t word, SearchFor what, int64_t& end);
    bool ChainsToNextHeader(int64_t position, uint32_t size);
    bool HasPaddingByte(int64_t end, uint32_t size);
    bool IsBoundaryAt(int64_t position);
    bool IsContainerHeaderAt(int64_t position);
    size_t Peek(int64_t position, size_t length, const uint8_t*& data);

    // Output.
    bool WriteHeader(RepairOutputFile& out);
    bool WriteMoviList(RepairOutputFile& out);
    bool WriteIndex(RepairOutputFile& out);
    bool CopyDamagedBytes(RepairOutputFile& out, int64_t from, int64_t to);
    uint32_t RiffSize() const;

    int64_t damagedSize_ = 0;
    int64_t sampleSize_ = 0;

    std::optional<SampleHeader> sampleHeader_;

    // Walk results.
    AviChunkList chunks_;
    int64_t moviDataBytes_ = 0;  // chunk bytes of the new movi list, padding included
    uint32_t entryCount_ = 0;
    uint32_t videoCount_ = 0;
    std::array<uint64_t, 2> streamChunks_{};
    std::array<uint64_t, 2> streamBytes_{};
    std::vector<uint8_t> headerBuffer_;
    uint64_t resyncCount_ = 0;
    uint64_t skippedBytes_ = 0;
};
