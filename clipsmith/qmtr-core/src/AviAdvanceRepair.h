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
#include "platform/file_io.h"

class AviAdvanceRepair : public AdvanceClipsmithBase {
public:
    AviAdvanceRepair();
    ~AviAdvanceRepair() override;

    // 0 when chunks were found, -1 on failure or a stop while learning the
    // sample, -2 when the sample is not a usable AVI.
    int32_t Repair() override;
    // Sample header (sizes patched) + "LIST movi" with the chunks kept + "idx1".
    std::u16string GetRepairedVideo(std::u16string input, std::u16string outputPlace, int32_t keepName) override;
    void Close() override;

private:
    // Bytes of one file held for reading at a position.
    struct ByteWindow {
        std::vector<uint8_t> bytes;
        int64_t start = 0;
        size_t length = 0;
    };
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
    void Fill(ByteWindow& window, int64_t position, size_t length);

    // Output.
    bool WriteHeader(platform::WriteOnlyFile& out);
    bool WriteMoviList(platform::WriteOnlyFile& out);
    bool WriteIndex(platform::WriteOnlyFile& out);
    bool CopyDamagedBytes(platform::WriteOnlyFile& out, int64_t from, int64_t to);
    uint32_t RiffSize() const;

    void ReportRisingProgress(int32_t percent);
    void CloseFiles();

    std::unique_ptr<platform::ReadOnlyFile> damagedFile_;
    std::unique_ptr<platform::ReadOnlyFile> sampleFile_;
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
    bool repaired_ = false;

    ByteWindow searchWindow_;
    ByteWindow pointWindow_;
    std::vector<char> copyBuffer_;
    int32_t lastProgress_ = 0;
    uint64_t resyncCount_ = 0;
    uint64_t skippedBytes_ = 0;
};
