// The AVI repairer: learns the header from the sample, finds the surviving
// media chunks of the damaged file and writes them under that header with a
// new index. Every offset is 64-bit; the output stays inside the 32-bit sizes
// of a RIFF file.
#include "AviAdvanceRepair.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <system_error>

#include "ClipsmithHelpers.h"
#include "platform/file_io.h"
#include "platform/text_encoding.h"

namespace fs = std::filesystem;

namespace {

constexpr uint32_t FourCc(const char (&text)[5])
{
    return static_cast<uint32_t>(static_cast<uint8_t>(text[0])) |
           static_cast<uint32_t>(static_cast<uint8_t>(text[1])) << 8 |
           static_cast<uint32_t>(static_cast<uint8_t>(text[2])) << 16 |
           static_cast<uint32_t>(static_cast<uint8_t>(text[3])) << 24;
}

// RIFF AVI words, compared as little-endian 32-bit values.
constexpr uint32_t kRiff = FourCc("RIFF");
constexpr uint32_t kList = FourCc("LIST");
constexpr uint32_t kAvi = FourCc("AVI ");
constexpr uint32_t kAvix = FourCc("AVIX");  // OpenDML continuation of a recording past its first RIFF
constexpr uint32_t kHdrl = FourCc("hdrl");
constexpr uint32_t kAvih = FourCc("avih");
constexpr uint32_t kStrl = FourCc("strl");
constexpr uint32_t kStrh = FourCc("strh");
constexpr uint32_t kIndx = FourCc("indx");  // OpenDML super index, points at index chunks by file offset
constexpr uint32_t kOdml = FourCc("odml");
constexpr uint32_t kDmlh = FourCc("dmlh");
constexpr uint32_t kMovi = FourCc("movi");
constexpr uint32_t kRec = FourCc("rec ");
constexpr uint32_t kIdx1 = FourCc("idx1");
constexpr uint32_t kJunk = FourCc("JUNK");

// The media chunks the repair keeps and indexes: streams 00 and 01.
constexpr std::array<uint32_t, 10> kMediaChunkIds = {
    FourCc("00dc"), FourCc("00db"), FourCc("01dc"), FourCc("01db"), FourCc("00pc"),
    FourCc("00wb"), FourCc("01pc"), FourCc("01wb"), FourCc("ix00"), FourCc("00__"),
};

// Fields that describe a recording's length, by offset into their chunk's data:
// AVIMAINHEADER dwTotalFrames, AVISTREAMHEADER dwLength and dwSampleSize.
constexpr int64_t kTotalFramesFieldOffset = 16;
constexpr uint32_t kMainHeaderMinimumSize = 20;
constexpr int64_t kStreamLengthFieldOffset = 32;
constexpr int64_t kSampleSizeFieldOffset = 44;
constexpr uint32_t kStreamHeaderMinimumSize = 48;
constexpr size_t kMaxSuperIndexes = 64;
// idx1 entry flag AVIIF_KEYFRAME; every video chunk is marked as one.
constexpr uint32_t kKeyFrameFlag = 0x10;
constexpr uint64_t kIndexEntryBytes = 16;
// A RIFF size field holds the file size minus 8.
constexpr uint64_t kRiffSizeLimit = 0xFFFFFFFFu;

constexpr size_t kCopyPieceBytes = size_t{1} << 20;
constexpr size_t kSearchWindowBytes = size_t{64} << 10;
constexpr size_t kPointWindowBytes = size_t{1} << 10;
constexpr int64_t kReadAheadBytes = int64_t{1} << 20;
constexpr uint64_t kResyncLogLines = 32;
constexpr uint32_t kMinimumUnchainedChunkBytes = 64;

uint32_t ReadLe32(const uint8_t* bytes)
{
    return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
           static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

void WriteLe32(uint8_t* bytes, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        bytes[i] = static_cast<uint8_t>(value >> (8 * i));
}

bool IsMediaChunkId(uint32_t id)
{
    return std::find(kMediaChunkIds.begin(), kMediaChunkIds.end(), id) != kMediaChunkIds.end();
}

// "##dc" and "##db" carry video frames.
bool IsVideoChunkId(uint32_t id)
{
    const uint32_t kind = id >> 16;
    return kind == (FourCc("00dc") >> 16) || kind == (FourCc("00db") >> 16);
}

// Stream number of a data chunk ("01wb" -> 1), or a value past every stream
// for chunks that carry no samples (palette changes, index chunks).
size_t StreamOf(uint32_t id)
{
    const auto first = static_cast<uint8_t>(id);
    const auto second = static_cast<uint8_t>(id >> 8);
    const uint32_t kind = id >> 16;
    const bool carriesSamples = IsVideoChunkId(id) || kind == (FourCc("00wb") >> 16);
    if (!carriesSamples || first < '0' || first > '9' || second < '0' || second > '9')
        return SIZE_MAX;
    return static_cast<size_t>(first - '0') * 10 + static_cast<size_t>(second - '0');
}

// First bytes of every word a search looks for; anything else is skipped at once.
bool MayStartWord(uint8_t byte)
{
    return byte == '0' || byte == 'i' || byte == 'm' || byte == 'J' || byte == 'L' || byte == 'R';
}

// RIFF chunks are padded to an even length.
int64_t PaddedSize(uint32_t size)
{
    return int64_t{size} + (size & 1);
}

// Leading zero bytes that no word can start in, in whole groups of 8.
size_t ZeroRun(const uint8_t* bytes, size_t length)
{
    static constexpr std::array<uint8_t, 512> kZeros{};
    size_t run = 0;
    while (run + kZeros.size() <= length && std::memcmp(bytes + run, kZeros.data(), kZeros.size()) == 0)
        run += kZeros.size();
    while (run + 8 <= length && std::memcmp(bytes + run, kZeros.data(), 8) == 0)
        run += 8;
    return run;
}

int32_t PercentOf(int64_t done, int64_t total)
{
    return total > 0 ? static_cast<int32_t>(std::clamp<int64_t>(done, 0, total) * 100 / total) : 0;
}

// Regular files only: a pipe or a device could block the repair or never end.
std::unique_ptr<platform::ReadOnlyFile> OpenForReading(const std::string& path)
{
    std::error_code error;
    return platform::ReadOnlyFile::Open(fs::path(path), error);
}

size_t ReadAt(const std::unique_ptr<platform::ReadOnlyFile>& file, int64_t offset, void* buffer, size_t length)
{
    if (!file || offset < 0 || length == 0)
        return 0;
    return file->ReadAt(offset, buffer, length);
}

bool SameFile(const fs::path& left, const std::string& right)
{
    std::error_code error;
    return fs::equivalent(left, fs::path(right), error);
}

}  // namespace

AviAdvanceRepair::AviAdvanceRepair() : AdvanceClipsmithBase(u"avi", "AviAdvanceRepair") {}

AviAdvanceRepair::~AviAdvanceRepair()
{
    CloseFiles();
}

int32_t AviAdvanceRepair::Repair()
{
    repaired_ = false;
    if (damagedPath_.empty() || samplePath_.empty())
        return -1;
    try {
        LogStart("Repair");
        ClearStopped();
        lastProgress_ = 0;
        ReportRisingProgress(2);

        const int32_t sample = ParseSampleHeader();
        if (sample < 0)
            return sample;

        chunks_.Clear();
        moviDataBytes_ = 0;
        entryCount_ = 0;
        videoCount_ = 0;
        streamChunks_ = {};
        streamBytes_ = {};
        resyncCount_ = 0;
        skippedBytes_ = 0;
        searchWindow_ = {};
        pointWindow_ = {};

        const std::string damaged = WideToMultiByte(damagedPath_);
        damagedFile_ = OpenForReading(damaged);
        if (!damagedFile_) {
            ZK_LOG(logger_, LOG_ERROR, "AVI damaged file cannot be opened:", damaged);
            return -1;
        }
        damagedSize_ = damagedFile_->Size();

        const auto start = ScanDamagedFile();
        ReportRisingProgress(75);
        if (start)
            WalkChunks(*start);
        else
            ZK_LOG(logger_, LOG_ERROR, "No AVI chunk found in the damaged file:", damaged);
        ReportRisingProgress(85);

        ZK_LOG(logger_, LOG_INFO, "AVI index entries:", entryCount_);
        ReportRisingProgress(100);
        if (entryCount_ == 0)
            return -1;
        repaired_ = true;
        return 0;
    } catch (const std::exception& error) {
        ZK_LOG(logger_, LOG_ERROR, "AVI repair failed:", error.what());
        return -1;
    }
}

// Learns the header length (the offset of the sample's "LIST movi") and the
// fields to patch. A sample that is not a RIFF AVI with a main header in front
// of a movi list cannot lend its header: -2.
int32_t AviAdvanceRepair::ParseSampleHeader()
{
    sampleHeader_.reset();
    const std::string sample = WideToMultiByte(samplePath_);
    sampleFile_ = OpenForReading(sample);
    if (!sampleFile_) {
        ZK_LOG(logger_, LOG_ERROR, "AVI sample cannot be opened:", sample);
        return -2;
    }
    sampleSize_ = sampleFile_->Size();
    uint8_t riff[12];
    if (ReadAt(sampleFile_, 0, riff, sizeof riff) < sizeof riff || ReadLe32(riff) != kRiff ||
        ReadLe32(riff + 8) != kAvi) {
        ZK_LOG(logger_, LOG_ERROR, "AVI sample is not a RIFF AVI file:", sample);
        return -2;
    }

    SampleHeader header;
    bool hdrlSeen = false;
    std::optional<int64_t> moviPosition;
    for (int64_t offset = 12; offset < sampleSize_;) {
        ReportRisingProgress(static_cast<int32_t>((500 + 35 * PercentOf(offset, sampleSize_)) / 100));
        uint8_t chunk[12];
        const size_t got = ReadAt(sampleFile_, offset, chunk, sizeof chunk);
        if (got < 8)
            break;
        const uint32_t id = ReadLe32(chunk);
        const uint32_t size = ReadLe32(chunk + 4);
        const int64_t end = offset + 8 + int64_t{size};
        if (id == kList && got == sizeof chunk) {
            const uint32_t type = ReadLe32(chunk + 8);
            if (type == kHdrl && !hdrlSeen) {
                hdrlSeen = true;
                WalkHeaderList(header, offset + 12, std::min(end, sampleSize_), HeaderList::Main, 0);
            } else if (type == kMovi && !moviPosition) {
                moviPosition = offset;
                std::puts("AVI Data");
            }
        } else if (id == kIdx1) {
            std::puts("AVI Index");
        }
        offset = end + (size & 1);
        if (HoldWhilePaused())
            return -1;
    }

    const char* problem = nullptr;
    if (!moviPosition)
        problem = "AVI sample has no movi list:";
    else if (!header.totalFramesField || *header.totalFramesField + 4 > *moviPosition)
        problem = "AVI sample has no main header in front of its movi list:";
    else if (static_cast<uint64_t>(*moviPosition) + 12 + 8 + kIndexEntryBytes > kRiffSizeLimit)
        problem = "AVI sample header leaves no room for data:";
    if (problem != nullptr) {
        ZK_LOG(logger_, LOG_ERROR, problem, sample);
        return -2;
    }
    header.length = *moviPosition;
    sampleHeader_ = std::move(header);
    return 0;
}

// Items of "hdrl" and of its "strl" and "odml" lists. Nothing is used but the
// positions of the fields that the output patches.
void AviAdvanceRepair::WalkHeaderList(SampleHeader& header, int64_t position, int64_t end, HeaderList list,
                                      size_t stream)
{
    while (position + 8 <= end) {
        uint8_t item[12];
        const size_t got = ReadAt(sampleFile_, position, item, sizeof item);
        if (got < 8)
            return;
        const uint32_t id = ReadLe32(item);
        const uint32_t size = ReadLe32(item + 4);
        const int64_t data = position + 8;
        const int64_t itemEnd = data + int64_t{size};
        const bool whole = itemEnd <= end;
        const uint32_t listType = (id == kList && got == sizeof item) ? ReadLe32(item + 8) : 0;
        switch (list) {
        case HeaderList::Main:
            if (id == kAvih && whole && size >= kMainHeaderMinimumSize && !header.totalFramesField)
                header.totalFramesField = data + kTotalFramesFieldOffset;
            else if (listType == kStrl)
                WalkHeaderList(header, position + 12, std::min(itemEnd, end), HeaderList::Stream,
                               header.streamCount++);
            else if (listType == kOdml)
                WalkHeaderList(header, position + 12, std::min(itemEnd, end), HeaderList::Extended, 0);
            break;
        case HeaderList::Stream:
            if (id == kStrh && whole && size >= kStreamHeaderMinimumSize && stream < header.streamLengthField.size() &&
                !header.streamLengthField[stream]) {
                uint8_t sampleSize[4];
                if (ReadAt(sampleFile_, data + kSampleSizeFieldOffset, sampleSize, 4) == 4) {
                    header.streamLengthField[stream] = data + kStreamLengthFieldOffset;
                    header.streamSampleSize[stream] = ReadLe32(sampleSize);
                }
            } else if (id == kIndx) {
                std::puts("avi internal indx.");
                if (header.superIndexIds.size() < kMaxSuperIndexes)
                    header.superIndexIds.push_back(position);
            }
            break;
        case HeaderList::Extended:
            if (id == kDmlh && whole && size >= 4 && !header.extendedFramesField)
                header.extendedFramesField = data;
            break;
        }
        position = itemEnd + (size & 1);
    }
}

// Where the walk begins: behind the first "movi" fourcc that belongs to a list
// or that a chunk follows, else at the first chunk found when no movi list
// survived. Progress 40 to 75.
std::optional<int64_t> AviAdvanceRepair::ScanDamagedFile()
{
    const auto hit = Search(0, SearchFor::WalkStart);
    if (!hit)
        return std::nullopt;
    if (hit->id == kMovi) {
        ZK_LOG(logger_, LOG_INFO, "AVI movi list found at:", static_cast<uint64_t>(hit->position));
        return hit->position + 4;
    }
    ZK_LOG(logger_, LOG_INFO, "AVI movi list missing, walk begins at the chunk at:",
           static_cast<uint64_t>(hit->position));
    return hit->position;
}

// Follows the chunks by their sizes from position to the old index or the end
// of the file. Stray bytes between chunks are left out of the output, so every
// entry keeps pointing at its chunk; a chunk cut off by the end of the file is
// left out whole.
void AviAdvanceRepair::WalkChunks(int64_t position)
{
    while (position + 8 <= damagedSize_) {
        const uint8_t* header = nullptr;
        if (Peek(position, 8, header) < 8)
            break;
        const uint32_t id = ReadLe32(header);
        const uint32_t size = ReadLe32(header + 4);
        if (id == kIdx1) {
            ZK_LOG(logger_, LOG_INFO, "AVI chunk walk reached idx1 at:", static_cast<uint64_t>(position));
            break;
        }
        bool lost = true;
        if (IsContainerHeaderAt(position)) {
            // "LIST rec ", "LIST movi", "RIFF AVIX": their chunks follow the 12-byte header.
            position += 12;
            lost = false;
        } else if (IsMediaChunkId(id) || id == kJunk) {
            const int64_t end = position + 8 + int64_t{size};
            if (end <= damagedSize_) {
                const bool padInSource = HasPaddingByte(end, size);
                if (!KeepChunk(position, id, size, padInSource))
                    break;
                position = end + (padInSource ? 1 : 0);
                lost = false;
            } else {
                ZK_LOG(logger_, LOG_WARNING, "AVI chunk runs past the end of the file, dropped at:",
                       static_cast<uint64_t>(position));
            }
        }
        if (lost) {
            const auto hit = Search(position + 1, SearchFor::NextChunk);
            if (!hit)
                break;
            skippedBytes_ += static_cast<uint64_t>(hit->position - position);
            if (++resyncCount_ <= kResyncLogLines)
                ZK_LOG(logger_, LOG_WARNING, "AVI chunk walk resynced at:", static_cast<uint64_t>(hit->position));
            position = hit->position;
        }
        if (HoldWhilePaused())
            break;
    }
    if (resyncCount_ > 0) {
        ZK_LOG(logger_, LOG_WARNING, "AVI chunk walk resyncs:", resyncCount_);
        ZK_LOG(logger_, LOG_WARNING, "AVI chunk walk skipped damaged bytes:", skippedBytes_);
    }
}

// Adds one chunk unless the output would outgrow the 32-bit RIFF size; false
// ends the walk.
bool AviAdvanceRepair::KeepChunk(int64_t position, uint32_t id, uint32_t size, bool padInSource)
{
    const bool indexed = IsMediaChunkId(id);
    const int64_t moviBytes = moviDataBytes_ + 8 + PaddedSize(size);
    const uint64_t entries = uint64_t{entryCount_} + (indexed ? 1 : 0);
    const uint64_t riffSize = static_cast<uint64_t>(sampleHeader_->length) + 12 + static_cast<uint64_t>(moviBytes) +
                              kIndexEntryBytes * entries;
    if (riffSize > kRiffSizeLimit) {
        if (!indexed) {
            // Padding carries nothing: leave it out and go on with the media behind it.
            ZK_LOG(logger_, LOG_WARNING, "AVI padding too large for the output, left out at:",
                   static_cast<uint64_t>(position));
            return true;
        }
        ZK_LOG(logger_, LOG_WARNING, "AVI output reaches the RIFF size limit, chunks dropped from:",
               static_cast<uint64_t>(position));
        return false;
    }
    if (!chunks_.Append({position, id, size, padInSource})) {
        ZK_LOG(logger_, LOG_ERROR, "AVI chunk list cannot grow, chunks dropped from:", static_cast<uint64_t>(position));
        return false;
    }
    moviDataBytes_ = moviBytes;
    if (indexed) {
        ++entryCount_;
        if (IsVideoChunkId(id))
            ++videoCount_;
    }
    if (const auto stream = StreamOf(id); stream < streamChunks_.size()) {
        ++streamChunks_[stream];
        streamBytes_[stream] += size;
    }
    return true;
}

// Looks from `from` to the end of the file for the first header that what
// follows it confirms (see Judge). A chunk that fits in the file but is
// followed by stray bytes counts once the search has passed its end without
// meeting a confirmed header inside it, so a chunk between two damaged
// stretches is kept while a false id whose size would swallow real chunks is
// not. Reads 64 KiB windows that overlap by 3 bytes so no word is missed;
// only bytes actually read are looked at.
std::optional<AviAdvanceRepair::SearchHit> AviAdvanceRepair::Search(int64_t from, SearchFor what)
{
    std::optional<SearchHit> unchained;
    int64_t unchainedEnd = 0;
    for (int64_t window = from; window < damagedSize_;) {
        if (what == SearchFor::WalkStart)
            ReportRisingProgress(static_cast<int32_t>((4000 + 35 * PercentOf(window, damagedSize_)) / 100));
        Fill(searchWindow_, window, kSearchWindowBytes);
        const size_t length = searchWindow_.length;
        if (length < 4)
            break;
        const uint8_t* bytes = searchWindow_.bytes.data();
        for (size_t i = 0; i + 4 <= length;) {
            const int64_t position = window + static_cast<int64_t>(i);
            if (unchained && position >= unchainedEnd)
                return unchained;
            if (const size_t zeros = ZeroRun(bytes + i, length - i); zeros > 0) {
                i += zeros;  // zeroed stretches are common in damaged files
                continue;
            }
            if (MayStartWord(bytes[i])) {
                const uint32_t word = ReadLe32(bytes + i);
                int64_t end = 0;
                const Verdict verdict = Judge(position, word, what, end);
                if (verdict == Verdict::Confirmed)
                    return SearchHit{position, word};
                if (verdict == Verdict::Unchained && (!unchained || end < unchainedEnd)) {
                    unchained = SearchHit{position, word};
                    unchainedEnd = end;
                }
            }
            ++i;
        }
        if (HoldWhilePaused())
            return std::nullopt;
        if (length < kSearchWindowBytes)
            break;
        window += static_cast<int64_t>(length) - 3;
    }
    return unchained;
}

// A word found by a search is confirmed when what follows it parses too: a
// chunk must fit in the file and end where another header (or the file)
// begins; "movi" must belong to a "LIST" or be followed by a chunk; "idx1"
// must hold whole entries that begin with a chunk id. A chunk that fits but is
// followed by something else is Unchained, with end where the next would begin.
AviAdvanceRepair::Verdict AviAdvanceRepair::Judge(int64_t position, uint32_t word, SearchFor what, int64_t& end)
{
    const uint8_t* data = nullptr;
    const bool chunk = IsMediaChunkId(word) || (what == SearchFor::NextChunk && word == kJunk);
    if (chunk) {
        if (Peek(position, 8, data) < 8)
            return Verdict::None;
        const uint32_t size = ReadLe32(data + 4);
        if (position + 8 + int64_t{size} > damagedSize_)
            return Verdict::None;
        if (ChainsToNextHeader(position, size))
            return Verdict::Confirmed;
        // Index structures hold chunk ids followed by small numbers (flags,
        // reserved zeros); a media chunk followed by damage carries more.
        if (size < kMinimumUnchainedChunkBytes)
            return Verdict::None;
        end = position + 8 + PaddedSize(size);
        return Verdict::Unchained;
    }
    if (what == SearchFor::WalkStart) {
        if (word != kMovi)
            return Verdict::None;
        const bool inList = position >= 8 && Peek(position - 8, 4, data) == 4 && ReadLe32(data) == kList;
        return inList || IsBoundaryAt(position + 4) ? Verdict::Confirmed : Verdict::None;
    }
    if (word == kIdx1) {
        const size_t got = Peek(position, 12, data);
        if (got < 8 || ReadLe32(data + 4) % kIndexEntryBytes != 0)
            return Verdict::None;
        const bool entries = ReadLe32(data + 4) == 0 || (got == 12 && IsMediaChunkId(ReadLe32(data + 8)));
        return entries ? Verdict::Confirmed : Verdict::None;
    }
    return IsContainerHeaderAt(position) ? Verdict::Confirmed : Verdict::None;
}

bool AviAdvanceRepair::ChainsToNextHeader(int64_t position, uint32_t size)
{
    const int64_t end = position + 8 + int64_t{size};
    if (end > damagedSize_)
        return false;
    const int64_t next = end + (HasPaddingByte(end, size) ? 1 : 0);
    return next >= damagedSize_ || IsBoundaryAt(next);
}

// Whether an odd chunk ending at end is followed by its padding byte. Some
// writers leave it out; then the next header begins right at end. A chunk cut
// off by the end of the file has none either.
bool AviAdvanceRepair::HasPaddingByte(int64_t end, uint32_t size)
{
    if ((size & 1) == 0 || end >= damagedSize_)
        return false;
    return IsBoundaryAt(end + 1) || !IsBoundaryAt(end);
}

// Whether a chunk may begin here: a media chunk, padding, the index, a list of
// chunks, or the end of the file.
bool AviAdvanceRepair::IsBoundaryAt(int64_t position)
{
    if (position == damagedSize_)
        return true;
    const uint8_t* data = nullptr;
    if (Peek(position, 4, data) < 4)
        return false;
    const uint32_t id = ReadLe32(data);
    return IsMediaChunkId(id) || id == kJunk || id == kIdx1 || IsContainerHeaderAt(position);
}

bool AviAdvanceRepair::IsContainerHeaderAt(int64_t position)
{
    const uint8_t* data = nullptr;
    if (Peek(position, 12, data) < 12)
        return false;
    const uint32_t id = ReadLe32(data);
    const uint32_t type = ReadLe32(data + 8);
    return (id == kList && (type == kMovi || type == kRec)) || (id == kRiff && type == kAvix);
}

// Up to length bytes of the damaged file at position, from the search window
// when it holds them, else from a window read there: small for a lone header,
// 1 MiB when the walk moves on through chunks that lie close together, so a
// walk over many small chunks costs few reads.
size_t AviAdvanceRepair::Peek(int64_t position, size_t length, const uint8_t*& data)
{
    if (position < 0 || position >= damagedSize_)
        return 0;
    for (ByteWindow* window : {&searchWindow_, &pointWindow_}) {
        const int64_t end = window->start + static_cast<int64_t>(window->length);
        if (window->length > 0 && position >= window->start && position < end &&
            (position + static_cast<int64_t>(length) <= end || end >= damagedSize_)) {
            data = window->bytes.data() + (position - window->start);
            return static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(length), end - position));
        }
    }
    const int64_t windowEnd = pointWindow_.start + static_cast<int64_t>(pointWindow_.length);
    const bool nearAhead =
        pointWindow_.length > 0 && position >= windowEnd && position - windowEnd < kReadAheadBytes;
    Fill(pointWindow_, position, std::max(length, nearAhead ? kReadAheadBytes : kPointWindowBytes));
    data = pointWindow_.bytes.data();
    return std::min(length, pointWindow_.length);
}

void AviAdvanceRepair::Fill(ByteWindow& window, int64_t position, size_t length)
{
    if (window.bytes.size() < length)
        window.bytes.resize(length);
    window.start = position;
    window.length = ReadAt(damagedFile_, position, window.bytes.data(), length);
}

std::u16string AviAdvanceRepair::GetRepairedVideo(std::u16string input, std::u16string outputPlace, int32_t keepName)
{
    try {
        const std::string output = MakeRepairedFilePath(input, outputPlace, keepName);
        if (output.empty()) {
            ZK_LOG(logger_, LOG_ERROR, "AVI output path cannot be made for:", WideToMultiByte(input));
            return {};
        }
        if (!repaired_) {
            ZK_LOG(logger_, LOG_ERROR, "AVI output needs a successful repair first:", output);
            return {};
        }
        const fs::path outputPath(output);
        std::error_code error;
        if (fs::exists(outputPath, error)) {
            // Never write over an input, nor over a file that its owner made read-only.
            if (SameFile(outputPath, WideToMultiByte(damagedPath_)) ||
                SameFile(outputPath, WideToMultiByte(samplePath_))) {
                ZK_LOG(logger_, LOG_ERROR, "AVI output would overwrite an input:", output);
                return {};
            }
            const auto status = fs::status(outputPath, error);
            if (!fs::is_regular_file(status) || (status.permissions() & fs::perms::owner_write) == fs::perms::none) {
                ZK_LOG(logger_, LOG_ERROR, "AVI output exists and cannot be replaced:", output);
                return {};
            }
        }

        // Created without write permission, as the library's repaired files are.
        bool created = false;
        auto out = platform::WriteOnlyFile::CreateReadOnly(outputPath, created, error);
        if (!out) {
            ZK_LOG(logger_, LOG_ERROR, "AVI output cannot be created:", output);
            return {};
        }
        const bool written = WriteHeader(*out) && WriteMoviList(*out) && WriteIndex(*out);
        if (!out->Close() || !written) {
            // Never leave a part of a file that looks like a repaired recording.
            out.reset();
            RemoveFileQuietly(output);
            ZK_LOG(logger_, LOG_ERROR, "AVI output cannot be written:", output);
            return {};
        }
        ZK_LOG(logger_, LOG_INFO, "AVI repaired file written:", output);
        return platform::Utf8ToUtf16(output);
    } catch (const std::exception& error) {
        ZK_LOG(logger_, LOG_ERROR, "AVI output failed:", error.what());
        return {};
    }
}

uint32_t AviAdvanceRepair::RiffSize() const
{
    // KeepChunk keeps this within 32 bits.
    return static_cast<uint32_t>(sampleHeader_->length + 12 + moviDataBytes_ +
                                 static_cast<int64_t>(kIndexEntryBytes * entryCount_));
}

// The sample's bytes in front of its movi list, patched to describe the output:
// the RIFF size, the frame counts and stream lengths of what was kept, and its
// super indexes turned into padding (they point into the sample, and the output
// is indexed by idx1 alone).
bool AviAdvanceRepair::WriteHeader(platform::WriteOnlyFile& out)
{
    const SampleHeader& header = *sampleHeader_;
    std::vector<std::pair<int64_t, uint32_t>> patches = {{4, RiffSize()}};
    patches.emplace_back(*header.totalFramesField, videoCount_);
    if (header.extendedFramesField)
        patches.emplace_back(*header.extendedFramesField, videoCount_);
    for (size_t stream = 0; stream < header.streamLengthField.size(); ++stream) {
        if (!header.streamLengthField[stream])
            continue;
        const uint32_t sampleSize = header.streamSampleSize[stream];
        const uint64_t length = sampleSize == 0 ? streamChunks_[stream] : streamBytes_[stream] / sampleSize;
        patches.emplace_back(*header.streamLengthField[stream],
                             static_cast<uint32_t>(std::min<uint64_t>(length, UINT32_MAX)));
    }
    for (const int64_t id : header.superIndexIds)
        patches.emplace_back(id, kJunk);

    copyBuffer_.resize(kCopyPieceBytes);
    for (int64_t offset = 0; offset < header.length;) {
        const size_t want = static_cast<size_t>(std::min<int64_t>(kCopyPieceBytes, header.length - offset));
        if (ReadAt(sampleFile_, offset, copyBuffer_.data(), want) != want)
            return false;
        const int64_t pieceEnd = offset + static_cast<int64_t>(want);
        for (const auto& [field, value] : patches) {
            uint8_t bytes[4];
            WriteLe32(bytes, value);
            for (int64_t i = 0; i < 4; ++i)
                if (field + i >= offset && field + i < pieceEnd)
                    copyBuffer_[static_cast<size_t>(field + i - offset)] = static_cast<char>(bytes[i]);
        }
        if (!out.Write(copyBuffer_.data(), want))
            return false;
        offset = pieceEnd;
    }
    return true;
}

// "LIST", size, "movi" and the kept chunks; runs of chunks that follow one
// another in the damaged file are copied in 1 MiB pieces.
bool AviAdvanceRepair::WriteMoviList(platform::WriteOnlyFile& out)
{
    uint8_t header[12];
    WriteLe32(header, kList);
    WriteLe32(header + 4, static_cast<uint32_t>(4 + moviDataBytes_));
    WriteLe32(header + 8, kMovi);
    if (!out.Write(header, sizeof header))
        return false;

    int64_t runStart = 0;
    int64_t runEnd = -1;
    int64_t written = 0;
    bool copied = chunks_.ForEach([&](const AviChunkList::Chunk& chunk) {
        if (chunk.position != runEnd) {
            if (runEnd >= 0 && !CopyDamagedBytes(out, runStart, runEnd))
                return false;
            runStart = chunk.position;
        }
        runEnd = chunk.position + 8 + int64_t{chunk.size} + (chunk.padInSource ? 1 : 0);
        written += 8 + PaddedSize(chunk.size);
        if ((chunk.size & 1) != 0 && !chunk.padInSource) {
            // The file ends right behind this odd chunk: its padding byte is ours to add.
            static constexpr uint8_t kPadding = 0;
            if (!CopyDamagedBytes(out, runStart, runEnd) || !out.Write(&kPadding, 1))
                return false;
            runEnd = -1;
        }
        return true;
    });
    if (copied && runEnd >= 0)
        copied = CopyDamagedBytes(out, runStart, runEnd);
    return copied && written == moviDataBytes_;
}

// Through our own buffer rather than the system's in-kernel copy: the chunks
// land at other offsets within a page than they had, where that copy is slower.
bool AviAdvanceRepair::CopyDamagedBytes(platform::WriteOnlyFile& out, int64_t from, int64_t to)
{
    copyBuffer_.resize(kCopyPieceBytes);
    while (from < to) {
        const size_t want = static_cast<size_t>(std::min<int64_t>(kCopyPieceBytes, to - from));
        // A short read means the file changed since the walk; the output would lie.
        if (ReadAt(damagedFile_, from, copyBuffer_.data(), want) != want)
            return false;
        if (!out.Write(copyBuffer_.data(), want))
            return false;
        from += static_cast<int64_t>(want);
    }
    return true;
}

// "idx1" with one 16-byte entry per media chunk: id, flags, offset from the
// "movi" fourcc, size rounded up to even.
bool AviAdvanceRepair::WriteIndex(platform::WriteOnlyFile& out)
{
    uint8_t header[8];
    WriteLe32(header, kIdx1);
    WriteLe32(header + 4, static_cast<uint32_t>(kIndexEntryBytes * entryCount_));
    if (!out.Write(header, sizeof header))
        return false;

    std::vector<uint8_t> entries;
    entries.reserve(kCopyPieceBytes);
    uint32_t offset = 4;
    uint32_t count = 0;
    auto flush = [&] {
        const bool ok = out.Write(entries.data(), entries.size());
        entries.clear();
        return ok;
    };
    const bool listed = chunks_.ForEach([&](const AviChunkList::Chunk& chunk) {
        const auto padded = static_cast<uint32_t>(PaddedSize(chunk.size));
        if (IsMediaChunkId(chunk.id)) {
            uint8_t entry[kIndexEntryBytes];
            WriteLe32(entry, chunk.id);
            WriteLe32(entry + 4, IsVideoChunkId(chunk.id) ? kKeyFrameFlag : 0);
            WriteLe32(entry + 8, offset);
            WriteLe32(entry + 12, padded);
            entries.insert(entries.end(), entry, entry + kIndexEntryBytes);
            ++count;
            if (entries.size() >= kCopyPieceBytes && !flush())
                return false;
        }
        offset += 8 + padded;
        return true;
    });
    return listed && flush() && count == entryCount_;
}

void AviAdvanceRepair::ReportRisingProgress(int32_t percent)
{
    if (percent <= lastProgress_)
        return;
    lastProgress_ = percent;
    ReportProgress(percent);
}

void AviAdvanceRepair::Close()
{
    Stop(0);
    CloseFiles();
    chunks_.Clear();
    repaired_ = false;
    copyBuffer_ = {};
    searchWindow_ = {};
    pointWindow_ = {};
}

void AviAdvanceRepair::CloseFiles()
{
    damagedFile_.reset();
    sampleFile_.reset();
}
