// The AVI repairer: learns the header from the sample, finds the surviving
// media chunks of the damaged file and writes them under that header with a
// new index. Every offset is 64-bit; the output stays inside the 32-bit sizes
// of a RIFF file.
#include "AviAdvanceRepair.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>

#include "ClipsmithHelpers.h"
#include "ByteHelpers.h"


namespace {

// RIFF AVI words, compared as little-endian 32-bit values.
constexpr uint32_t kRiff = bytes::FourCcLe("RIFF");
constexpr uint32_t kList = bytes::FourCcLe("LIST");
constexpr uint32_t kAvi = bytes::FourCcLe("AVI ");
constexpr uint32_t kAvix = bytes::FourCcLe("AVIX");  // OpenDML continuation of a recording past its first RIFF
constexpr uint32_t kHdrl = bytes::FourCcLe("hdrl");
constexpr uint32_t kAvih = bytes::FourCcLe("avih");
constexpr uint32_t kStrl = bytes::FourCcLe("strl");
constexpr uint32_t kStrh = bytes::FourCcLe("strh");
constexpr uint32_t kIndx = bytes::FourCcLe("indx");  // OpenDML super index, points at index chunks by file offset
constexpr uint32_t kOdml = bytes::FourCcLe("odml");
constexpr uint32_t kDmlh = bytes::FourCcLe("dmlh");
constexpr uint32_t kMovi = bytes::FourCcLe("movi");
constexpr uint32_t kRec = bytes::FourCcLe("rec ");
constexpr uint32_t kIdx1 = bytes::FourCcLe("idx1");
constexpr uint32_t kJunk = bytes::FourCcLe("JUNK");

// The media chunks the repair keeps and indexes: streams 00 and 01.
constexpr std::array<uint32_t, 10> kMediaChunkIds = {
    bytes::FourCcLe("00dc"), bytes::FourCcLe("00db"), bytes::FourCcLe("01dc"), bytes::FourCcLe("01db"), bytes::FourCcLe("00pc"),
    bytes::FourCcLe("00wb"), bytes::FourCcLe("01pc"), bytes::FourCcLe("01wb"), bytes::FourCcLe("ix00"), bytes::FourCcLe("00__"),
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

constexpr auto kCopyPieceBytes = static_cast<size_t>(bytes::kCopyChunkBytes);
constexpr uint64_t kResyncLogLines = 32;
constexpr uint32_t kMinimumUnchainedChunkBytes = 64;

bool IsMediaChunkId(uint32_t id)
{
    return std::find(kMediaChunkIds.begin(), kMediaChunkIds.end(), id) != kMediaChunkIds.end();
}

// "##dc" and "##db" carry video frames.
bool IsVideoChunkId(uint32_t id)
{
    const uint32_t kind = id >> 16;
    return kind == (bytes::FourCcLe("00dc") >> 16) || kind == (bytes::FourCcLe("00db") >> 16);
}

// Stream number of a data chunk ("01wb" -> 1), or a value past every stream
// for chunks that carry no samples (palette changes, index chunks).
size_t StreamOf(uint32_t id)
{
    const auto first = static_cast<uint8_t>(id);
    const auto second = static_cast<uint8_t>(id >> 8);
    const uint32_t kind = id >> 16;
    const bool carriesSamples = IsVideoChunkId(id) || kind == (bytes::FourCcLe("00wb") >> 16);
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

}  // namespace

AviAdvanceRepair::AviAdvanceRepair() : AdvanceClipsmithBase(u"avi", "AviAdvanceRepair") {}

int32_t AviAdvanceRepair::RunRepair()
{
    ReportProgress(2);
    const int32_t sample = ParseSampleHeader();
    if (sample < 0)
        return sample;

    damagedSize_ = Damaged().Size();
    const auto start = ScanDamagedFile();
    ReportProgress(75);
    if (start)
        WalkChunks(*start);
    else
        ZK_LOG(logger_, LOG_ERROR, "No AVI chunk found in the damaged file:", DamagedPathUtf8());
    ReportProgress(85);

    ZK_LOG(logger_, LOG_INFO, "AVI index entries:", entryCount_);
    ReportProgress(100);
    return entryCount_ == 0 ? -1 : 0;
}

void AviAdvanceRepair::ForgetRun()
{
    sampleHeader_.reset();
    chunks_.Clear();
    damagedSize_ = 0;
    sampleSize_ = 0;
    moviDataBytes_ = 0;
    entryCount_ = 0;
    videoCount_ = 0;
    streamChunks_ = {};
    streamBytes_ = {};
    resyncCount_ = 0;
    skippedBytes_ = 0;
    headerBuffer_ = {};
}

// Learns the header length (the offset of the sample's "LIST movi") and the
// fields to patch. A sample that is not a RIFF AVI with a main header in front
// of a movi list cannot lend its header: -2.
int32_t AviAdvanceRepair::ParseSampleHeader()
{
    sampleHeader_.reset();
    const std::string& sample = SamplePathUtf8();
    sampleSize_ = Sample().Size();
    uint8_t riff[12];
    if (Sample().Peek(0, riff, sizeof riff) < sizeof riff || bytes::ReadLe32(riff) != kRiff ||
        bytes::ReadLe32(riff + 8) != kAvi) {
        ZK_LOG(logger_, LOG_ERROR, "AVI sample is not a RIFF AVI file:", sample);
        return -2;
    }

    SampleHeader header;
    bool hdrlSeen = false;
    std::optional<int64_t> moviPosition;
    for (int64_t offset = 12; offset < sampleSize_;) {
        ReportProgress(static_cast<int32_t>((500 + 35 * PercentOf(offset, sampleSize_)) / 100));
        uint8_t chunk[12];
        const size_t got = Sample().Peek(offset, chunk, sizeof chunk);
        if (got < 8)
            break;
        const uint32_t id = bytes::ReadLe32(chunk);
        const uint32_t size = bytes::ReadLe32(chunk + 4);
        const int64_t end = offset + 8 + int64_t{size};
        if (id == kList && got == sizeof chunk) {
            const uint32_t type = bytes::ReadLe32(chunk + 8);
            if (type == kHdrl && !hdrlSeen) {
                hdrlSeen = true;
                WalkHeaderList(header, offset + 12, std::min(end, sampleSize_), HeaderList::Main, 0);
            } else if (type == kMovi) {
                // The header ends here; the sample's media data is never read.
                moviPosition = offset;
                std::puts("AVI Data");
                break;
            }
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
        const size_t got = Sample().Peek(position, item, sizeof item);
        if (got < 8)
            return;
        const uint32_t id = bytes::ReadLe32(item);
        const uint32_t size = bytes::ReadLe32(item + 4);
        const int64_t data = position + 8;
        const int64_t itemEnd = data + int64_t{size};
        const bool whole = itemEnd <= end;
        const uint32_t listType = (id == kList && got == sizeof item) ? bytes::ReadLe32(item + 8) : 0;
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
                if (Sample().Peek(data + kSampleSizeFieldOffset, sampleSize, 4) == 4) {
                    header.streamLengthField[stream] = data + kStreamLengthFieldOffset;
                    header.streamSampleSize[stream] = bytes::ReadLe32(sampleSize);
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
        const uint32_t id = bytes::ReadLe32(header);
        const uint32_t size = bytes::ReadLe32(header + 4);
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
            ReportProgress(static_cast<int32_t>((4000 + 35 * PercentOf(window, damagedSize_)) / 100));
        size_t length = 0;
        const uint8_t* bytes = Damaged().Window(window, length, 4);
        if (bytes == nullptr || length < 4)
            break;
        for (size_t i = 0; i + 4 <= length;) {
            const int64_t position = window + static_cast<int64_t>(i);
            if (unchained && position >= unchainedEnd)
                return unchained;
            if (const size_t zeros = ZeroRun(bytes + i, length - i); zeros > 0) {
                i += zeros;  // zeroed stretches are common in damaged files
                continue;
            }
            if (MayStartWord(bytes[i])) {
                const uint32_t word = bytes::ReadLe32(bytes + i);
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
        if (window + static_cast<int64_t>(length) >= damagedSize_)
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
        const uint32_t size = bytes::ReadLe32(data + 4);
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
        const bool inList = position >= 8 && Peek(position - 8, 4, data) == 4 && bytes::ReadLe32(data) == kList;
        return inList || IsBoundaryAt(position + 4) ? Verdict::Confirmed : Verdict::None;
    }
    if (word == kIdx1) {
        const size_t got = Peek(position, 12, data);
        if (got < 8 || bytes::ReadLe32(data + 4) % kIndexEntryBytes != 0)
            return Verdict::None;
        const bool entries = bytes::ReadLe32(data + 4) == 0 || (got == 12 && IsMediaChunkId(bytes::ReadLe32(data + 8)));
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
    const uint32_t id = bytes::ReadLe32(data);
    return IsMediaChunkId(id) || id == kJunk || id == kIdx1 || IsContainerHeaderAt(position);
}

bool AviAdvanceRepair::IsContainerHeaderAt(int64_t position)
{
    const uint8_t* data = nullptr;
    if (Peek(position, 12, data) < 12)
        return false;
    const uint32_t id = bytes::ReadLe32(data);
    const uint32_t type = bytes::ReadLe32(data + 8);
    return (id == kList && (type == kMovi || type == kRec)) || (id == kRiff && type == kAvix);
}

// Up to length bytes of the damaged file at position, through the shared
// reader: from the search window when it holds them, else from a small block
// read there, so a walk from header to header reads little but the headers.
size_t AviAdvanceRepair::Peek(int64_t position, size_t length, const uint8_t*& data)
{
    size_t available = 0;
    data = Damaged().Bytes(position, length, available);
    return data != nullptr ? available : 0;
}

bool AviAdvanceRepair::WriteRepairedVideo(RepairOutputFile& output)
{
    return WriteHeader(output) && WriteMoviList(output) && WriteIndex(output);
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
bool AviAdvanceRepair::WriteHeader(RepairOutputFile& out)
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

    headerBuffer_.resize(kCopyPieceBytes);
    for (int64_t offset = 0; offset < header.length;) {
        const size_t want = static_cast<size_t>(std::min<int64_t>(kCopyPieceBytes, header.length - offset));
        if (Sample().Peek(offset, headerBuffer_.data(), want) != want)
            return false;
        const int64_t pieceEnd = offset + static_cast<int64_t>(want);
        for (const auto& [field, value] : patches) {
            uint8_t field4[4];
            bytes::WriteLe32(field4, value);
            for (int64_t i = 0; i < 4; ++i)
                if (field + i >= offset && field + i < pieceEnd)
                    headerBuffer_[static_cast<size_t>(field + i - offset)] = field4[i];
        }
        if (!out.Write(headerBuffer_.data(), want))
            return false;
        offset = pieceEnd;
    }
    return true;
}

// "LIST", size, "movi" and the kept chunks; runs of chunks that follow one
// another in the damaged file are copied in 1 MiB pieces.
bool AviAdvanceRepair::WriteMoviList(RepairOutputFile& out)
{
    uint8_t header[12];
    bytes::WriteLe32(header, kList);
    bytes::WriteLe32(header + 4, static_cast<uint32_t>(4 + moviDataBytes_));
    bytes::WriteLe32(header + 8, kMovi);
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

bool AviAdvanceRepair::CopyDamagedBytes(RepairOutputFile& out, int64_t from, int64_t to)
{
    return CopyDamaged(out, from, to);
}

// "idx1" with one 16-byte entry per media chunk: id, flags, offset from the
// "movi" fourcc, size rounded up to even.
bool AviAdvanceRepair::WriteIndex(RepairOutputFile& out)
{
    uint8_t header[8];
    bytes::WriteLe32(header, kIdx1);
    bytes::WriteLe32(header + 4, static_cast<uint32_t>(kIndexEntryBytes * entryCount_));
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
            bytes::WriteLe32(entry, chunk.id);
            bytes::WriteLe32(entry + 4, IsVideoChunkId(chunk.id) ? kKeyFrameFlag : 0);
            bytes::WriteLe32(entry + 8, offset);
            bytes::WriteLe32(entry + 12, padded);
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
