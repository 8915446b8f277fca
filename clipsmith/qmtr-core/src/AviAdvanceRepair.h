// Advanced repair of RIFF AVI files: the header of a healthy sample from the
// same device, the media chunks that survive in the damaged file (through
// every OpenDML RIFF of a long recording), and new indexes that point at them.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "AdvanceClipsmithBase.h"
#include "AviChunkList.h"
#include "AviMoviLayout.h"
#include "FfmpegInput.h"

#include "RiffWriter.h"

class AviAdvanceRepair : public AdvanceClipsmithBase {
public:
    // The most that one RIFF of the output holds. Outputs beyond it are written
    // as OpenDML (RIFF AVIX continuations, standard and super indexes).
    static constexpr uint64_t kRiffSizeLimit = RiffWriter::kAviRiffSizeLimit;

    // riffSizeLimit: lowered only by tests, to make OpenDML outputs of small clips.
    explicit AviAdvanceRepair(uint64_t riffSizeLimit = kRiffSizeLimit);

private:
    // Streams 00 and 01: the ones whose chunks the repair keeps and indexes.
    static constexpr size_t kStreams = 2;

    // A stream as the sample's header describes it.
    struct StreamHeader {
        uint32_t type = 0;                   // strh fccType: "vids", "auds", ...
        std::optional<int64_t> lengthField;  // strh dwLength
        uint32_t sampleSize = 0;             // strh dwSampleSize: 0 counts chunks, else bytes
        bool timed = false;                  // strh gives a rate and a scale
        bool playable = false;               // strh and strf describe a stream that a player can set up
        int64_t format = 0;                  // strf data in the sample, and its size
        uint32_t formatSize = 0;
    };
    // One step of repeating the sample's header in the output: whole chunks
    // copied as they are, or a list opened or closed (its size is written
    // anew, and an OpenDML output adds its indexes there).
    struct HeaderItem {
        enum class Kind { Copy, OpenList, CloseList };
        Kind kind = Kind::Copy;
        int64_t from = 0;          // Copy: sample bytes [from, to)
        int64_t to = 0;
        uint32_t listType = 0;     // OpenList
        int stream = -1;           // CloseList of a stream's strl: its number
        bool mainHeader = false;   // CloseList of hdrl
    };
    // What the repair learns from the sample's header: how to repeat it, and
    // where the fields lie that describe the length of a recording, so that
    // the output's header describes the output instead of the sample.
    struct SampleHeader {
        int64_t length = 0;  // offset of the sample's "LIST movi"
        std::vector<HeaderItem> items;
        std::optional<int64_t> totalFramesField;     // avih dwTotalFrames
        std::optional<int64_t> extendedFramesField;  // odml dmlh dwTotalFrames
        std::vector<int64_t> superIndexIds;          // "indx" fourccs: they point into the sample
        std::vector<StreamHeader> streams;
    };
    // One RIFF of the output: how many of the kept chunks it holds, and its
    // standard index entries (and what they cover) per stream.
    struct Segment {
        uint64_t chunks = 0;
        uint32_t videoFrames = 0;
        std::array<uint32_t, kStreams> entries{};
        std::array<uint64_t, kStreams> bytes{};
    };
    // Where the output is while its movi lists are written.
    struct MoviCursor {
        size_t segment = 0;
        uint64_t chunksLeft = 0;    // of the current segment
        int64_t runStart = 0;       // damaged-file bytes [runStart, runEnd) wait to be copied
        int64_t runEnd = -1;
        int64_t moviList = 0;       // output offset of the segment's "LIST movi": its indexes' base
        AviMoviLayout layout{0};    // where the segment's chunks land
        std::array<std::vector<uint8_t>, kStreams> entries;  // standard index entries, 8 bytes each
        std::array<uint32_t, kStreams> superEntries{};
    };
    enum class HeaderList { Main, Stream, Extended };
    enum class SearchFor { WalkStart, NextChunk };
    enum class Verdict { None, Confirmed, Unchained };
    struct SearchHit {
        int64_t position = 0;
        uint32_t id = 0;
    };
    // The damaged file's own idx1, where it survived behind its movi list.
    struct DamagedIndex {
        int64_t entries = 0;  // offset of the first entry
        uint32_t count = 0;
        int64_t base = 0;     // what the entries' offsets count from
    };

    // Steps of IAdvanceClipsmith, in the order they run.
    // Searches look at 256 KiB at a time; a walk reads chunks closer together
    // than 16 KiB (a sixteenth of it) whole with the window, and little more
    // than the headers of larger ones. (1 MiB windows measured slower.)
    size_t InputWindowSize() const override { return size_t{256} << 10; }
    int32_t UnusableSampleResult() const override { return -2; }
    // The writing thread of the early output starts first.
    bool LoadsFfmpegItself() const override { return true; }
    // 0 when chunks were found, -1 on failure or a stop while learning the
    // sample, -2 when the sample is not a usable AVI.
    int32_t RunRepair() override;
    // The sample's header, "LIST movi" with the chunks kept and "idx1"; past the
    // RIFF size limit further "RIFF AVIX" lists and OpenDML indexes.
    bool WriteRepairedVideo(RepairOutputFile& output) override;
    void ForgetRun() override;

    // Sample learning.
    int32_t ParseSampleHeader();
    bool WalkHeaderList(SampleHeader& header, int64_t position, int64_t end, HeaderList list, size_t stream);
    static void AppendCopy(SampleHeader& header, int64_t from, int64_t to);
    StreamHeader ReadStreamHeader(int64_t data, uint32_t size);
    bool IsPlayableFormat(uint32_t type, int64_t data, uint32_t size);

    // Damaged file scan and walk.
    // Position of the first chunk header; nothing when no chunk was found.
    std::optional<int64_t> ScanDamagedFile();
    void FindDamagedIndex(int64_t moviFourcc);
    std::optional<uint32_t> IndexedSize(int64_t position, uint32_t id);
    void WalkChunks(int64_t position);
    bool KeepChunk(int64_t position, uint32_t id, uint32_t size, bool padInSource, bool sizeFromIndex);
    bool IsKeyChunk(int64_t position, uint32_t id, uint32_t size);
    std::unique_ptr<VideoKeyFrames> MakeKeyFrameJudge(size_t stream);
    std::optional<SearchHit> Search(int64_t from, SearchFor what);
    Verdict Judge(int64_t position, uint32_t word, SearchFor what, int64_t& end);
    bool ChainsToNextHeader(int64_t position, uint32_t size);
    bool HasPaddingByte(int64_t end, uint32_t size);
    bool IsBoundaryAt(int64_t position);
    bool IsContainerHeaderAt(int64_t position);
    bool IsStandardIndexAt(int64_t position);
    size_t Peek(int64_t position, size_t length, const uint8_t*& data);

    // Output plan.
    int32_t CheckSampleDescribesStreams();
    void PlanSegments();
    std::vector<Segment> SplitIntoSegments(bool openDml, uint64_t headerBytes);
    uint64_t HeaderBytes(bool openDml, uint32_t superIndexCapacity) const;
    uint32_t StreamLength(size_t stream, uint64_t chunks, uint64_t bytes) const;
    size_t StandardIndexStream(uint32_t id) const;

    // Output.
    // Index flags and key-frame state of a kept chunk as the indexes give them.
    bool MarkedKey(const AviChunkList::Chunk& chunk) const;
    // The header of a chunk whose size field the output writes anew (sizeFromIndex).
    static std::vector<uint8_t> RewrittenHeader(const AviChunkList::Chunk& chunk);
    // The header's fields that describe the output, by sample offset: frame
    // counts and stream lengths of what was kept, super indexes made padding.
    std::vector<std::pair<int64_t, uint32_t>> HeaderPatches() const;
    bool WriteHeader(RiffWriter& riff, std::array<int64_t, kStreams>& superIndexes);
    bool CopySampleBytes(RiffWriter& riff, int64_t from, int64_t to,
                         const std::vector<std::pair<int64_t, uint32_t>>& patches);
    void WriteSuperIndex(RiffWriter& riff, size_t stream, int64_t& entriesAt);
    void WriteExtendedHeader(RiffWriter& riff);
    void BeginMovi(RiffWriter& riff, MoviCursor& cursor);
    bool AddChunk(RiffWriter& riff, MoviCursor& cursor, const AviChunkList::Chunk& chunk);
    bool FlushRun(RiffWriter& riff, MoviCursor& cursor);
    bool EndSegment(RiffWriter& riff, MoviCursor& cursor, const std::array<int64_t, kStreams>& superIndexes);
    bool WriteStandardIndex(RiffWriter& riff, MoviCursor& cursor, size_t stream, int64_t superIndexAt);
    // firstChunk: output offset of the first RIFF's first chunk.
    bool WriteIndex(RiffWriter& riff, uint64_t chunks, int64_t firstChunk);

    // Output written during the walk, for a recording that fits one RIFF:
    // the header first (its size depends on the sample alone; the counts are
    // filled in at the end), the kept chunks handed to the writing thread
    // run by run, idx1 and the counts once the walk is done.
    void StartEarlyAvi();
    void HandEarlyChunk(const AviChunkList::Chunk& chunk);
    void HandEarlyRun();
    void FinishEarlyAvi();

    uint64_t riffSizeLimit_;
    int64_t damagedSize_ = 0;
    int64_t sampleSize_ = 0;

    std::optional<SampleHeader> sampleHeader_;

    // Walk results.
    AviChunkList chunks_;
    uint32_t entryCount_ = 0;
    uint32_t videoCount_ = 0;
    uint32_t videoKeyCount_ = 0;
    // Per kept stream of pictures: what tells its key frames, once its first picture came.
    std::array<std::unique_ptr<VideoKeyFrames>, kStreams> keyFrames_;
    std::array<bool, kStreams> keyFramesAsked_{};
    std::array<uint32_t, kStreams> streamIds_{};  // id of each stream's first kept chunk
    std::array<uint64_t, kStreams> streamChunks_{};
    std::array<uint64_t, kStreams> streamBytes_{};
    std::optional<DamagedIndex> damagedIndex_;
    uint64_t sizesFromIndex_ = 0;
    uint64_t resyncCount_ = 0;
    uint64_t skippedBytes_ = 0;

    // Output plan: one segment for a plain AVI, more for OpenDML.
    std::vector<Segment> segments_;
    uint32_t superIndexCapacity_ = 0;
    std::vector<uint8_t> headerBuffer_;
    // Output offsets of the header fields that CopySampleBytes patched, by sample offset.
    std::vector<std::pair<int64_t, int64_t>> patchedAt_;

    // The output written during the walk (see StartEarlyAvi).
    std::unique_ptr<RiffWriter> earlyRiff_;
    int64_t earlyRunStart_ = 0;  // damaged-file bytes [start, end) not handed over yet
    int64_t earlyRunEnd_ = -1;
    std::optional<AviMoviLayout> earlyLayout_;  // where the output's kept chunks land
};
