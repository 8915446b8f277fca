// The AVI repairer: learns the header from the sample, finds the surviving
// media chunks of the damaged file (through every RIFF of an OpenDML
// recording) and writes them under that header with new indexes. Every
// offset is 64-bit; an output past the RIFF size limit is written as OpenDML.
#include "AviAdvanceRepair.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>

#include "ByteHelpers.h"
#include "ClipsmithHelpers.h"
#include "RiffFourCc.h"
#include "RiffWriter.h"

namespace {

using riff::kAuds;
using riff::kAvi;
using riff::kAvih;
using riff::kAvix;
using riff::kDmlh;
using riff::kHdrl;
using riff::kIdx1;
using riff::kIndx;
using riff::kJunk;
using riff::kList;
using riff::kMovi;
using riff::kOdml;
using riff::kRec;
using riff::kRiff;
using riff::kStrf;
using riff::kStrh;
using riff::kStrl;
using riff::kVids;

// The media chunks the repair keeps and indexes: streams 00 and 01.
constexpr std::array<uint32_t, 9> kMediaChunkIds = {
    bytes::FourCcLe("00dc"), bytes::FourCcLe("00db"), bytes::FourCcLe("01dc"), bytes::FourCcLe("01db"),
    bytes::FourCcLe("00pc"), bytes::FourCcLe("00wb"), bytes::FourCcLe("01pc"), bytes::FourCcLe("01wb"),
    bytes::FourCcLe("00__"),
};

// AVIMAINHEADER dwTotalFrames, by offset into the chunk's data.
constexpr int64_t kTotalFramesFieldOffset = 16;
constexpr uint32_t kMainHeaderMinimumSize = 20;
// AVISTREAMHEADER fccType, dwScale, dwRate, dwLength, dwSampleSize.
constexpr int64_t kScaleFieldOffset = 20;
constexpr int64_t kRateFieldOffset = 24;
constexpr int64_t kStreamLengthFieldOffset = 32;
constexpr int64_t kSampleSizeFieldOffset = 44;
constexpr uint32_t kStreamHeaderMinimumSize = 48;
// BITMAPINFOHEADER biSize, biWidth, biHeight, biBitCount, biCompression; raw
// pictures (BI_RGB, BI_BITFIELDS) are the codes below 4 and need a bit count.
constexpr uint32_t kBitmapHeaderSize = 40;
constexpr int64_t kBitmapWidthOffset = 4;
constexpr int64_t kBitmapHeightOffset = 8;
constexpr int64_t kBitmapBitCountOffset = 14;
constexpr int64_t kBitmapCompressionOffset = 16;
constexpr uint32_t kFirstCompressedCode = 4;
constexpr int64_t kMaxPictureSide = 32768;
// A stream format beyond this is no codec's setup (FFmpeg's parsers take codec data up to 64 KiB).
constexpr uint32_t kMaxStreamFormatBytes = kBitmapHeaderSize + (uint32_t{1} << 16);
// WAVEFORMAT wFormatTag, nChannels, nSamplesPerSec, nAvgBytesPerSec, nBlockAlign;
// players refuse the whole file when its sound has no channels or no rate.
constexpr uint32_t kWaveFormatSize = 14;
constexpr int64_t kWaveChannelsOffset = 2;
constexpr int64_t kWaveRateOffset = 4;
constexpr int64_t kWaveBlockAlignOffset = 12;
constexpr uint16_t kMaxChannels = 64;
constexpr uint32_t kMaxSampleRate = 1 << 22;
// Stream numbers are two digits; a stream list holds one super index.
constexpr size_t kMaxStreams = 100;
constexpr size_t kMaxSuperIndexes = kMaxStreams;
// Steps to repeat a header (neighbouring chunks are one step); far more than
// any recorder writes.
constexpr size_t kMaxHeaderItems = 1024;

// idx1 entry flag AVIIF_KEYFRAME: a picture that decoding can start at, and
// every sound chunk, as healthy writers mark them. A standard index marks the
// others instead, by the top bit of an entry's size.
constexpr uint32_t kKeyFrameFlag = 0x10;
constexpr uint32_t kNotKeyFrameBit = uint32_t{1} << 31;
// How much of a picture its codec's parser sees: its headers, with room for
// the long ones in front of an H.264 or H.265 key frame (encoder settings in an SEI).
constexpr size_t kKeyFrameProbeBytes = size_t{8} << 10;
constexpr uint64_t kIndexEntryBytes = 16;
constexpr size_t kIndexBatchEntries = 4096;

// OpenDML 1.02 indexes: the super index of a stream in its strl ("indx",
// AVI_INDEX_OF_INDEXES, entries of 4 longs: offset, size and duration of a
// standard index) and the standard index of a stream in each movi list
// ("ix##", AVI_INDEX_OF_CHUNKS, entries of 2 longs: data offset from the base,
// size). The extended header "odml" "dmlh" holds the whole frame count.
constexpr uint32_t kIndexOfIndexes = 0x00;
constexpr uint32_t kIndexOfChunks = 0x01;
constexpr uint32_t kSuperIndexLongs = 4;
constexpr uint32_t kStandardIndexLongs = 2;
constexpr uint64_t kIndexHeaderBytes = 24;  // both kinds, behind the chunk header
constexpr uint64_t kSuperIndexEntryBytes = 16;
constexpr uint64_t kStandardIndexEntryBytes = 8;
constexpr size_t kExtendedHeaderBytes = 248;
// The entries of one standard index are held while its RIFF is written;
// a RIFF closes early rather than hold more.
constexpr uint32_t kMaxStandardIndexEntries = uint32_t{1} << 17;

constexpr auto kCopyPieceBytes = static_cast<size_t>(bytes::kCopyChunkBytes);
// How many bytes of kept chunks a walk gathers before it hands them to the writing thread.
constexpr int64_t kHandOverBytes = int64_t{4} << 20;
constexpr uint64_t kResyncLogLines = 32;
constexpr uint32_t kMinimumUnchainedChunkBytes = 64;

bool IsMediaChunkId(uint32_t id)
{
    return std::find(kMediaChunkIds.begin(), kMediaChunkIds.end(), id) != kMediaChunkIds.end();
}

bool IsDigit(uint8_t byte)
{
    return byte >= '0' && byte <= '9';
}

// "ix00", "ix01", ...: an OpenDML standard index, never media.
bool IsStandardIndexId(uint32_t id)
{
    return static_cast<uint8_t>(id) == 'i' && static_cast<uint8_t>(id >> 8) == 'x' &&
           IsDigit(static_cast<uint8_t>(id >> 16)) && IsDigit(static_cast<uint8_t>(id >> 24));
}

uint32_t StandardIndexId(size_t stream)
{
    const char id[5] = {'i', 'x', static_cast<char>('0' + stream / 10), static_cast<char>('0' + stream % 10), 0};
    return bytes::FourCcLe(id);
}

// "##dc" and "##db" carry video frames.
bool IsVideoChunkId(uint32_t id)
{
    const uint32_t kind = id >> 16;
    return kind == (bytes::FourCcLe("00dc") >> 16) || kind == (bytes::FourCcLe("00db") >> 16);
}

// Stream number of a data chunk ("01wb" -> 1), or a value past every stream
// for chunks that carry no samples (palette changes, indexes).
size_t StreamOf(uint32_t id)
{
    const auto first = static_cast<uint8_t>(id);
    const auto second = static_cast<uint8_t>(id >> 8);
    const uint32_t kind = id >> 16;
    const bool carriesSamples = IsVideoChunkId(id) || kind == (bytes::FourCcLe("00wb") >> 16);
    if (!carriesSamples || !IsDigit(first) || !IsDigit(second))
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

// A video format code is a four-character code or one of the small numbers of raw pictures.
bool IsFormatCode(uint32_t code)
{
    if (code < kFirstCompressedCode)
        return true;
    for (int shift = 0; shift < 32; shift += 8) {
        const auto byte = static_cast<uint8_t>(code >> shift);
        if (byte < ' ' || byte > '~')
            return false;
    }
    return true;
}

}  // namespace

AviAdvanceRepair::AviAdvanceRepair(uint64_t riffSizeLimit)
    : AdvanceClipsmithBase(u"avi", "AviAdvanceRepair"),
      riffSizeLimit_(std::clamp<uint64_t>(riffSizeLimit, 1024, RiffWriter::kMaxChunkSize))
{
}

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
        StartEarlyAvi();
    StartFfmpegLoad();
    if (start)
        WalkChunks(*start);
    else
        ZK_LOG(logger_, LOG_ERROR, "No AVI chunk found in the damaged file:", DamagedPathUtf8());
    ReportProgress(85);

    ZK_LOG(logger_, LOG_INFO, "AVI index entries:", entryCount_);
    const int32_t result = entryCount_ == 0 ? -1 : CheckSampleDescribesStreams();
    if (result == 0) {
        PlanSegments();
        if (segments_.size() > 1)
            ZK_LOG(logger_, LOG_INFO, "AVI output written as OpenDML, RIFF lists:", segments_.size());
        FinishEarlyAvi();
    }
    ReportProgress(100);
    return result;
}

// Learns how to repeat the header (everything in front of the sample's
// "LIST movi") and where the fields lie that the output patches. A sample
// that is not a RIFF AVI with a main header and whole lists in front of a
// movi list cannot lend its header: -2.
int32_t AviAdvanceRepair::ParseSampleHeader()
{
    sampleHeader_.reset();
    const std::string& sample = SamplePathUtf8();
    sampleSize_ = Sample().Size();
    uint8_t riffHeader[12];
    if (Sample().Peek(0, riffHeader, sizeof riffHeader) < sizeof riffHeader || bytes::ReadLe32(riffHeader) != kRiff ||
        bytes::ReadLe32(riffHeader + 8) != kAvi) {
        ZK_LOG(logger_, LOG_ERROR, "AVI sample is not a RIFF AVI file:", sample);
        return -2;
    }

    SampleHeader header;
    bool hdrlSeen = false;
    bool whole = true;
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
        const uint32_t type = (id == kList && got == sizeof chunk) ? bytes::ReadLe32(chunk + 8) : 0;
        if (type == kMovi) {
            // The header ends here; the sample's media data is never read.
            moviPosition = offset;
            std::puts("AVI Data");
            break;
        }
        if (type == kHdrl && !hdrlSeen) {
            hdrlSeen = true;
            header.items.push_back({HeaderItem::Kind::OpenList, 0, 0, kHdrl});
            whole = end <= sampleSize_ && WalkHeaderList(header, offset + 12, end, HeaderList::Main, 0);
            header.items.push_back({HeaderItem::Kind::CloseList, 0, 0, 0, -1, true});
        } else {
            AppendCopy(header, offset, std::min(end + (size & 1), sampleSize_));
        }
        offset = end + (size & 1);
        if (HoldWhilePaused())
            return -1;
    }

    const char* problem = nullptr;
    if (!moviPosition)
        problem = "AVI sample has no movi list:";
    else if (!whole)
        problem = "AVI sample header is damaged:";
    else if (!header.totalFramesField)
        problem = "AVI sample has no main header in front of its movi list:";
    else if (static_cast<uint64_t>(*moviPosition) > riffSizeLimit_ / 4)
        problem = "AVI sample header leaves no room for data:";
    if (problem != nullptr) {
        ZK_LOG(logger_, LOG_ERROR, problem, sample);
        return -2;
    }
    header.length = *moviPosition;
    sampleHeader_ = std::move(header);
    return 0;
}

// Items of "hdrl" and of its "strl" and "odml" lists: the positions of the
// fields that the output patches, and what each stream is. False when an item
// runs past its list: the header is damaged, and repeating it would describe
// nothing a player can read.
bool AviAdvanceRepair::WalkHeaderList(SampleHeader& header, int64_t position, int64_t end, HeaderList list,
                                      size_t stream)
{
    while (position + 8 <= end) {
        uint8_t item[12];
        const size_t got = Sample().Peek(position, item, sizeof item);
        if (got < 8)
            return false;
        const uint32_t id = bytes::ReadLe32(item);
        const uint32_t size = bytes::ReadLe32(item + 4);
        const int64_t data = position + 8;
        const int64_t itemEnd = data + int64_t{size};
        if (itemEnd > end)
            return false;
        const uint32_t listType = (id == kList && got == sizeof item) ? bytes::ReadLe32(item + 8) : 0;
        if (header.items.size() >= kMaxHeaderItems)
            return false;
        if (list == HeaderList::Main && (listType == kStrl || listType == kOdml)) {
            const bool streamList = listType == kStrl;
            if (streamList && header.streams.size() >= kMaxStreams)
                return false;
            const size_t number = header.streams.size();
            if (streamList)
                header.streams.emplace_back();
            header.items.push_back({HeaderItem::Kind::OpenList, 0, 0, listType});
            if (!WalkHeaderList(header, position + 12, itemEnd, streamList ? HeaderList::Stream : HeaderList::Extended,
                                number))
                return false;
            header.items.push_back({HeaderItem::Kind::CloseList, 0, 0, 0, streamList ? static_cast<int>(number) : -1});
        } else {
            AppendCopy(header, position, std::min(itemEnd + (size & 1), end));
            if (list == HeaderList::Main && id == kAvih && size >= kMainHeaderMinimumSize && !header.totalFramesField)
                header.totalFramesField = data + kTotalFramesFieldOffset;
            if (list == HeaderList::Extended && id == kDmlh && size >= 4 && !header.extendedFramesField)
                header.extendedFramesField = data;
            if (list == HeaderList::Stream) {
                StreamHeader& described = header.streams[stream];
                if (id == kStrh && !described.lengthField && size >= kStreamHeaderMinimumSize) {
                    described = ReadStreamHeader(data, size);
                } else if (id == kStrf && described.lengthField) {
                    described.playable = described.timed && IsPlayableFormat(described.type, data, size);
                    described.format = data;
                    described.formatSize = size;
                } else if (id == kIndx) {
                    std::puts("avi internal indx.");
                    if (header.superIndexIds.size() >= kMaxSuperIndexes)
                        return false;
                    header.superIndexIds.push_back(position);
                }
            }
        }
        position = itemEnd + (size & 1);
    }
    return true;
}

// Whole chunks copied as they are; neighbours become one run, so a header of
// many small chunks costs no more to remember than one of a few.
void AviAdvanceRepair::AppendCopy(SampleHeader& header, int64_t from, int64_t to)
{
    auto& items = header.items;
    if (!items.empty() && items.back().kind == HeaderItem::Kind::Copy && items.back().to == from)
        items.back().to = to;
    else
        items.push_back({HeaderItem::Kind::Copy, from, to});
}

AviAdvanceRepair::StreamHeader AviAdvanceRepair::ReadStreamHeader(int64_t data, uint32_t size)
{
    StreamHeader stream;
    uint8_t fields[kStreamHeaderMinimumSize];
    if (size < sizeof fields || Sample().Peek(data, fields, sizeof fields) != sizeof fields)
        return stream;
    stream.type = bytes::ReadLe32(fields);
    stream.lengthField = data + kStreamLengthFieldOffset;
    stream.sampleSize = bytes::ReadLe32(fields + kSampleSizeFieldOffset);
    stream.timed = bytes::ReadLe32(fields + kScaleFieldOffset) != 0 && bytes::ReadLe32(fields + kRateFieldOffset) != 0;
    return stream;
}

// Whether a stream format ("strf") describes pictures or sound that a player
// can set up: a BITMAPINFOHEADER of a sane size and a format code, or a
// WAVEFORMAT with a sane number of channels, a rate and a block size.
bool AviAdvanceRepair::IsPlayableFormat(uint32_t type, int64_t data, uint32_t size)
{
    if (type == kVids) {
        uint8_t bitmap[kBitmapHeaderSize];
        if (size < sizeof bitmap || Sample().Peek(data, bitmap, sizeof bitmap) != sizeof bitmap)
            return false;
        const uint32_t headerSize = bytes::ReadLe32(bitmap);
        const auto width = static_cast<int32_t>(bytes::ReadLe32(bitmap + kBitmapWidthOffset));
        const auto height = static_cast<int32_t>(bytes::ReadLe32(bitmap + kBitmapHeightOffset));  // < 0: top-down
        const uint32_t compression = bytes::ReadLe32(bitmap + kBitmapCompressionOffset);
        const bool raw = compression < kFirstCompressedCode;
        return headerSize >= kBitmapHeaderSize && headerSize <= size && width > 0 && width <= kMaxPictureSide &&
               height != 0 && height >= -kMaxPictureSide && height <= kMaxPictureSide && IsFormatCode(compression) &&
               (!raw || bytes::ReadLe16(bitmap + kBitmapBitCountOffset) != 0);
    }
    if (type == kAuds) {
        uint8_t wave[kWaveFormatSize];
        if (size < sizeof wave || Sample().Peek(data, wave, sizeof wave) != sizeof wave)
            return false;
        const uint16_t channels = bytes::ReadLe16(wave + kWaveChannelsOffset);
        const uint32_t rate = bytes::ReadLe32(wave + kWaveRateOffset);
        return channels != 0 && channels <= kMaxChannels && rate != 0 && rate <= kMaxSampleRate &&
               bytes::ReadLe16(wave + kWaveBlockAlignOffset) != 0;
    }
    return true;  // other kinds are not judged: the output keeps no chunks of them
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
        FindDamagedIndex(hit->position);
        return hit->position + 4;
    }
    ZK_LOG(logger_, LOG_INFO, "AVI movi list missing, walk begins at the chunk at:",
           static_cast<uint64_t>(hit->position));
    return hit->position;
}

// The damaged file's idx1 where the movi list's LIST header and idx1 behind
// it survived. Its entries' offsets count from the "movi" fourcc, as most
// writers have them, or from the start of the file: the first entry that
// names the chunk it points at tells which. A cut idx1 gives the entries it holds.
void AviAdvanceRepair::FindDamagedIndex(int64_t moviFourcc)
{
    const uint8_t* data = nullptr;
    if (moviFourcc < 8 || Peek(moviFourcc - 8, 8, data) < 8 || bytes::ReadLe32(data) != kList)
        return;
    const uint32_t listSize = bytes::ReadLe32(data + 4);
    const int64_t at = moviFourcc + int64_t{listSize} + (listSize & 1);
    if (Peek(at, 8, data) < 8 || bytes::ReadLe32(data) != kIdx1)
        return;
    const int64_t entries = at + 8;
    const auto count = static_cast<uint32_t>(
        std::min<int64_t>(bytes::ReadLe32(data + 4), damagedSize_ - entries) / static_cast<int64_t>(kIndexEntryBytes));
    uint8_t first[kIndexEntryBytes];
    if (count == 0 || Damaged().PeekApart(entries, first, sizeof first) != sizeof first)
        return;
    const uint32_t id = bytes::ReadLe32(first);
    const int64_t offset = bytes::ReadLe32(first + 8);
    for (const int64_t base : {moviFourcc, int64_t{0}}) {
        if (Peek(base + offset, 4, data) == 4 && bytes::ReadLe32(data) == id) {
            damagedIndex_ = DamagedIndex{entries, count, base};
            ZK_LOG(logger_, LOG_INFO, "AVI damaged file's idx1 found at:", static_cast<uint64_t>(at));
            return;
        }
    }
}

// The size that the damaged file's idx1 gives the chunk at position, when an
// entry of the same id points at it. Entries lie in file order: a binary
// search reads a few of them, straight from the file.
std::optional<uint32_t> AviAdvanceRepair::IndexedSize(int64_t position, uint32_t id)
{
    if (!damagedIndex_ || position < damagedIndex_->base)
        return std::nullopt;
    const int64_t wanted = position - damagedIndex_->base;
    uint32_t low = 0;
    uint32_t high = damagedIndex_->count;
    while (low < high) {
        const uint32_t middle = low + (high - low) / 2;
        uint8_t entry[kIndexEntryBytes];
        if (Damaged().PeekApart(damagedIndex_->entries + int64_t{middle} * static_cast<int64_t>(kIndexEntryBytes),
                                entry, sizeof entry) != sizeof entry)
            return std::nullopt;
        const int64_t offset = bytes::ReadLe32(entry + 8);
        if (offset == wanted)
            return bytes::ReadLe32(entry) == id ? std::optional<uint32_t>(bytes::ReadLe32(entry + 12)) : std::nullopt;
        if (offset < wanted)
            low = middle + 1;
        else
            high = middle;
    }
    return std::nullopt;
}

// Follows the chunks by their sizes from position to the end of the file,
// into every "LIST movi" and "RIFF AVIX" on the way and over the old indexes.
// Stray bytes between chunks are left out of the output, so every entry keeps
// pointing at its chunk; a chunk cut off by the end of the file is left out whole.
void AviAdvanceRepair::WalkChunks(int64_t position)
{
    while (position + 8 <= damagedSize_) {
        // Each header through Ahead: small chunks close together are read
        // in large window reads, instead of one hop read per chunk.
        size_t available = 0;
        const uint8_t* header = Damaged().Ahead(position, 8, available);
        if (header == nullptr || available < 8)
            break;
        const uint32_t id = bytes::ReadLe32(header);
        const uint32_t size = bytes::ReadLe32(header + 4);
        bool lost = true;
        if (IsContainerHeaderAt(position)) {
            // "LIST rec ", "LIST movi", "RIFF AVIX": their chunks follow the 12-byte header.
            position += 12;
            lost = false;
        } else if ((id == kIdx1 || IsStandardIndexAt(position)) && ChainsToNextHeader(position, size)) {
            // The damaged file's indexes point into it; the output gets its own.
            if (id == kIdx1)
                ZK_LOG(logger_, LOG_INFO, "AVI chunk walk stepped over idx1 at:", static_cast<uint64_t>(position));
            const int64_t end = position + 8 + int64_t{size};
            position = end + (HasPaddingByte(end, size) ? 1 : 0);
            lost = false;
        } else if (IsMediaChunkId(id) || id == kJunk) {
            // A size field that leads nowhere while the old idx1 gives the
            // chunk a size that ends where the next header begins: the
            // field is damaged, the entry is not.
            uint32_t kept = size;
            const bool damagedSize = IsMediaChunkId(id) && damagedIndex_ && !ChainsToNextHeader(position, size);
            if (const auto indexed = damagedSize ? IndexedSize(position, id) : std::nullopt;
                indexed && *indexed != size && ChainsToNextHeader(position, *indexed)) {
                kept = *indexed;
                if (++sizesFromIndex_ <= kResyncLogLines)
                    ZK_LOG(logger_, LOG_WARNING, "AVI chunk size field damaged, idx1's size taken at:",
                           static_cast<uint64_t>(position));
            }
            const int64_t end = position + 8 + int64_t{kept};
            if (end <= damagedSize_) {
                const bool padInSource = HasPaddingByte(end, kept);
                if (!KeepChunk(position, id, kept, padInSource, kept != size))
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
    if (sizesFromIndex_ > 0)
        ZK_LOG(logger_, LOG_WARNING, "AVI chunk sizes taken from idx1:", sizesFromIndex_);
}

// Adds one chunk; false (the walk ends) only when the list cannot grow. A
// chunk that no RIFF of the output could hold is damage, or padding of no
// use: it is left out and the walk goes on.
bool AviAdvanceRepair::KeepChunk(int64_t position, uint32_t id, uint32_t size, bool padInSource,
                                 bool sizeFromIndex)
{
    const bool indexed = IsMediaChunkId(id);
    if (static_cast<uint64_t>(8 + PaddedSize(size)) > riffSizeLimit_ / 2) {
        ZK_LOG(logger_, LOG_WARNING,
               indexed ? "AVI chunk too large for the output, left out at:"
                       : "AVI padding too large for the output, left out at:",
               static_cast<uint64_t>(position));
        return true;
    }
    const AviChunkList::Chunk chunk{position, id, size, padInSource, IsKeyChunk(position, id, size), sizeFromIndex};
    if (!chunks_.Append(chunk)) {
        ZK_LOG(logger_, LOG_ERROR, "AVI chunk list cannot grow, chunks dropped from:", static_cast<uint64_t>(position));
        return false;
    }
    HandEarlyChunk(chunk);
    if (indexed) {
        ++entryCount_;
        if (IsVideoChunkId(id)) {
            ++videoCount_;
            videoKeyCount_ += chunk.keyFrame ? 1 : 0;
        }
    }
    if (const auto stream = StreamOf(id); stream < kStreams) {
        if (streamChunks_[stream]++ == 0)
            streamIds_[stream] = id;
        streamBytes_[stream] += size;
    }
    return true;
}

// Whether decoding can start at a chunk: a picture is judged from its first
// bytes by its codec's parser (in file order, so that the parser has seen the
// stream's sequence headers); sound starts anywhere.
bool AviAdvanceRepair::IsKeyChunk(int64_t position, uint32_t id, uint32_t size)
{
    const size_t stream = StreamOf(id);
    if (!IsVideoChunkId(id) || stream >= kStreams)
        return true;
    if (!keyFramesAsked_[stream]) {
        keyFramesAsked_[stream] = true;
        keyFrames_[stream] = MakeKeyFrameJudge(stream);
    }
    if (!keyFrames_[stream])
        return true;
    size_t available = 0;
    const uint8_t* head = Damaged().Bytes(position + 8, std::min<size_t>(size, kKeyFrameProbeBytes), available);
    return keyFrames_[stream]->IsKeyFrame(head, head != nullptr ? available : 0);
}

// The parser of the codec that the sample's format of the stream names, fed
// the codec data behind its BITMAPINFOHEADER as a demuxer would; null when
// there is none (every picture then counts as a key frame, as before).
std::unique_ptr<VideoKeyFrames> AviAdvanceRepair::MakeKeyFrameJudge(size_t stream)
{
    const auto& streams = sampleHeader_->streams;
    if (stream >= streams.size() || streams[stream].type != kVids || streams[stream].formatSize < kBitmapHeaderSize)
        return nullptr;
    std::vector<uint8_t> format(std::min<uint32_t>(streams[stream].formatSize, kMaxStreamFormatBytes));
    if (Sample().Peek(streams[stream].format, format.data(), format.size()) != format.size())
        return nullptr;
    const std::vector<uint8_t> codecData(format.begin() + kBitmapHeaderSize, format.end());
    std::string error;
    auto judge = VideoKeyFrames::ForBitmapCompression(bytes::ReadLe32(format.data() + kBitmapCompressionOffset),
                                                      codecData, error);
    if (!judge)
        ZK_LOG(logger_, LOG_WARNING, "AVI key frames cannot be told apart, every picture is indexed as one:", error);
    else if (!judge->Tells())
        ZK_LOG(logger_, LOG_INFO, "AVI codec has no parser, every picture is indexed as a key frame:", stream);
    return judge;
}

// Looks from `from` to the end of the file for the first header that what
// follows it confirms (see Judge). A chunk that fits in the file but is
// followed by stray bytes counts once the search has passed its end without
// meeting a confirmed header inside it, so a chunk between two damaged
// stretches is kept while a false id whose size would swallow real chunks is
// not. Reads windows that overlap by 3 bytes so no word is missed;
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
// must hold whole entries that begin with a chunk id, "ix##" a standard index
// header. A chunk that fits but is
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
    if (IsStandardIndexId(word))
        return IsStandardIndexAt(position) ? Verdict::Confirmed : Verdict::None;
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

// Whether a chunk may begin here: a media chunk, padding, an index, a list of
// chunks, or the end of the file.
bool AviAdvanceRepair::IsBoundaryAt(int64_t position)
{
    if (position == damagedSize_)
        return true;
    const uint8_t* data = nullptr;
    if (Peek(position, 4, data) < 4)
        return false;
    const uint32_t id = bytes::ReadLe32(data);
    return IsMediaChunkId(id) || id == kJunk || id == kIdx1 || IsStandardIndexId(id) || IsContainerHeaderAt(position);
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

// An OpenDML standard index: "ix##" whose header says it indexes chunks and
// whose entries fit in it.
bool AviAdvanceRepair::IsStandardIndexAt(int64_t position)
{
    const uint8_t* data = nullptr;
    if (Peek(position, 16, data) < 16 || !IsStandardIndexId(bytes::ReadLe32(data)))
        return false;
    const uint32_t size = bytes::ReadLe32(data + 4);
    const uint64_t entries = bytes::ReadLe32(data + 12);
    return size >= kIndexHeaderBytes && position + 8 + int64_t{size} <= damagedSize_ &&
           bytes::ReadLe16(data + 8) == kStandardIndexLongs && data[11] == kIndexOfChunks &&
           kIndexHeaderBytes + entries * kStandardIndexEntryBytes <= size;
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

// The output plays only when the sample's header describes the streams of the
// kept chunks as what they carry: a sample of another recorder, or one whose
// header is damaged, lends a header that no player can set up. Chunks of a
// stream the sample lacks are kept; players pass over them.
int32_t AviAdvanceRepair::CheckSampleDescribesStreams()
{
    if (videoCount_ == 0) {
        ZK_LOG(logger_, LOG_ERROR, "No AVI video chunk found in the damaged file:", DamagedPathUtf8());
        return -1;
    }
    const auto& streams = sampleHeader_->streams;
    bool video = false;
    for (size_t stream = 0; stream < kStreams && stream < streams.size(); ++stream) {
        if (streamChunks_[stream] == 0)
            continue;
        const uint32_t carried = IsVideoChunkId(streamIds_[stream]) ? kVids : kAuds;
        if (!streams[stream].playable || streams[stream].type != carried) {
            ZK_LOG(logger_, LOG_ERROR, "AVI sample does not describe the damaged file's stream:", stream);
            return -2;
        }
        video = video || carried == kVids;
    }
    if (!video) {
        ZK_LOG(logger_, LOG_ERROR, "AVI sample does not describe the damaged file's video:", SamplePathUtf8());
        return -2;
    }
    return 0;
}

// Splits the kept chunks into the RIFFs of the output: one while everything
// fits in a RIFF, else OpenDML. The super indexes in the header grow with the
// number of RIFFs, and the first RIFF holds the header: split again until
// the room reserved for them holds every RIFF.
void AviAdvanceRepair::PlanSegments()
{
    superIndexCapacity_ = 0;
    segments_ = SplitIntoSegments(false, HeaderBytes(false, 0));
    for (auto capacity = static_cast<uint32_t>(segments_.size()); segments_.size() > 1;) {
        segments_ = SplitIntoSegments(true, HeaderBytes(true, capacity));
        if (segments_.size() <= capacity) {
            superIndexCapacity_ = capacity;
            break;
        }
        capacity = static_cast<uint32_t>(segments_.size());
    }
}

// Each RIFF holds at most the RIFF size limit: the first "AVI ", the header,
// "LIST movi" and the idx1 of its chunks; each further one "AVIX" and "LIST
// movi", and the fillers of its long runs (counted at their largest, as
// where they fall depends on the header). An OpenDML RIFF also holds a
// standard index per stream, whose entries it keeps in memory while it is
// written: it closes early rather than hold more than kMaxStandardIndexEntries.
std::vector<AviAdvanceRepair::Segment> AviAdvanceRepair::SplitIntoSegments(bool openDml, uint64_t headerBytes)
{
    std::vector<Segment> segments(1);
    uint64_t riffBytes = 4 + (headerBytes - 12) + 12 + 8;
    AviMoviLayout layout(0);
    chunks_.ForEach([&](const AviChunkList::Chunk& chunk) {
        const size_t stream = openDml ? StandardIndexStream(chunk.id) : SIZE_MAX;
        bool aligning = layout.Place(chunk).aligning;
        auto cost = [&](const Segment& segment) {
            uint64_t bytes = 8 + static_cast<uint64_t>(PaddedSize(chunk.size));
            if (aligning)
                bytes += AviMoviLayout::kMaxFillerBytes;
            if (segments.size() == 1 && IsMediaChunkId(chunk.id))
                bytes += kIndexEntryBytes;
            if (stream < kStreams)
                bytes += kStandardIndexEntryBytes + (segment.entries[stream] == 0 ? 8 + kIndexHeaderBytes : 0);
            return bytes;
        };
        const bool indexFull = stream < kStreams && segments.back().entries[stream] >= kMaxStandardIndexEntries;
        if (segments.back().chunks > 0 && (indexFull || riffBytes + cost(segments.back()) > riffSizeLimit_)) {
            segments.emplace_back();
            riffBytes = 4 + 12;
            layout = AviMoviLayout(0);  // a run goes on in the next RIFF as a new one
            aligning = layout.Place(chunk).aligning;
        }
        Segment& segment = segments.back();
        riffBytes += cost(segment);
        ++segment.chunks;
        segment.videoFrames += IsVideoChunkId(chunk.id) ? 1 : 0;
        if (stream < kStreams) {
            ++segment.entries[stream];
            segment.bytes[stream] += chunk.size;
        }
        return true;
    });
    return segments;
}

// The most the output's header can take: the sample's header, a padding byte
// per run copied, and for OpenDML a super index per stream of kept chunks and
// the extended header when the sample has none.
uint64_t AviAdvanceRepair::HeaderBytes(bool openDml, uint32_t superIndexCapacity) const
{
    const SampleHeader& header = *sampleHeader_;
    uint64_t bytes = static_cast<uint64_t>(header.length) + header.items.size();
    if (!openDml)
        return bytes;
    for (size_t stream = 0; stream < kStreams; ++stream)
        if (StandardIndexStream(streamIds_[stream]) == stream && streamChunks_[stream] > 0)
            bytes += 8 + kIndexHeaderBytes + kSuperIndexEntryBytes * superIndexCapacity;
    if (!header.extendedFramesField)
        bytes += 12 + 8 + kExtendedHeaderBytes;
    return bytes;
}

// A stream's length in the units of its header: chunks, or samples of
// dwSampleSize bytes.
uint32_t AviAdvanceRepair::StreamLength(size_t stream, uint64_t chunks, uint64_t bytes) const
{
    const auto& streams = sampleHeader_->streams;
    if (stream >= kStreams || stream >= streams.size())
        return 0;
    const uint32_t sampleSize = streams[stream].sampleSize;
    return static_cast<uint32_t>(std::min<uint64_t>(sampleSize == 0 ? chunks : bytes / sampleSize, UINT32_MAX));
}

// The stream whose standard index lists a chunk: one of the kept streams that
// the sample's header has a stream list for (its super index goes there).
size_t AviAdvanceRepair::StandardIndexStream(uint32_t id) const
{
    const size_t stream = StreamOf(id);
    return stream < kStreams && stream < sampleHeader_->streams.size() ? stream : SIZE_MAX;
}

bool AviAdvanceRepair::WriteRepairedVideo(RepairOutputFile& output)
{
    RiffWriter riff(output);
    std::array<int64_t, kStreams> superIndexes{};
    riff.BeginList(kRiff, kAvi);
    if (!WriteHeader(riff, superIndexes))
        return false;
    MoviCursor cursor;
    BeginMovi(riff, cursor);
    const bool copied = chunks_.ForEach([&](const AviChunkList::Chunk& chunk) {
        if (cursor.chunksLeft == 0) {
            if (!EndSegment(riff, cursor, superIndexes))
                return false;
            riff.BeginList(kRiff, kAvix);
            BeginMovi(riff, cursor);
        }
        return AddChunk(riff, cursor, chunk);
    });
    return copied && EndSegment(riff, cursor, superIndexes) && cursor.segment == segments_.size() &&
           riff.OpenDepth() == 0 && riff.Flush();
}

// The sample's bytes in front of its movi list, its lists written anew, and
// patched to describe the output: the frame counts and stream lengths of what
// was kept, and its super indexes turned into padding (they point into the
// sample). An OpenDML output adds its own super indexes, their entries filled
// in as the standard indexes are written, and the extended header.
std::vector<std::pair<int64_t, uint32_t>> AviAdvanceRepair::HeaderPatches() const
{
    const SampleHeader& header = *sampleHeader_;
    const bool openDml = segments_.size() > 1;
    // OpenDML: avih counts the frames of the first RIFF, dmlh all of them.
    std::vector<std::pair<int64_t, uint32_t>> patches = {
        {*header.totalFramesField, openDml ? segments_.front().videoFrames : videoCount_}};
    if (header.extendedFramesField)
        patches.emplace_back(*header.extendedFramesField, videoCount_);
    for (size_t stream = 0; stream < header.streams.size(); ++stream) {
        if (const auto& field = header.streams[stream].lengthField) {
            const bool kept = stream < kStreams;
            patches.emplace_back(*field, StreamLength(stream, kept ? streamChunks_[stream] : 0,
                                                      kept ? streamBytes_[stream] : 0));
        }
    }
    for (const int64_t id : header.superIndexIds)
        patches.emplace_back(id, kJunk);
    return patches;
}

bool AviAdvanceRepair::WriteHeader(RiffWriter& riff, std::array<int64_t, kStreams>& superIndexes)
{
    const SampleHeader& header = *sampleHeader_;
    const bool openDml = segments_.size() > 1;
    const auto patches = HeaderPatches();
    patchedAt_.clear();

    for (const HeaderItem& item : header.items) {
        switch (item.kind) {
        case HeaderItem::Kind::Copy:
            if (!CopySampleBytes(riff, item.from, item.to, patches))
                return false;
            break;
        case HeaderItem::Kind::OpenList:
            riff.BeginList(kList, item.listType);
            break;
        case HeaderItem::Kind::CloseList:
            if (openDml && item.stream >= 0 && static_cast<size_t>(item.stream) < kStreams &&
                streamChunks_[static_cast<size_t>(item.stream)] > 0)
                WriteSuperIndex(riff, static_cast<size_t>(item.stream), superIndexes[static_cast<size_t>(item.stream)]);
            if (openDml && item.mainHeader && !header.extendedFramesField)
                WriteExtendedHeader(riff);
            riff.End();
            break;
        }
    }
    return riff.Good();
}

// Sample bytes [from, to), whole chunks, with the patches that fall inside;
// a padding byte when the last chunk's lay outside its list.
bool AviAdvanceRepair::CopySampleBytes(RiffWriter& riff, int64_t from, int64_t to,
                                       const std::vector<std::pair<int64_t, uint32_t>>& patches)
{
    // A header is a few KiB: a buffer of a whole piece would only touch fresh memory.
    headerBuffer_.resize(static_cast<size_t>(std::clamp<int64_t>(to - from, 0, bytes::kCopyChunkBytes)));
    for (int64_t offset = from; offset < to;) {
        const size_t want = static_cast<size_t>(std::min<int64_t>(kCopyPieceBytes, to - offset));
        if (Sample().Peek(offset, headerBuffer_.data(), want) != want)
            return false;
        const int64_t pieceEnd = offset + static_cast<int64_t>(want);
        for (const auto& [field, value] : patches) {
            uint8_t field4[4];
            bytes::WriteLe32(field4, value);
            if (field >= offset && field < pieceEnd)
                patchedAt_.emplace_back(field, riff.Position() + (field - offset));
            for (int64_t i = 0; i < 4; ++i)
                if (field + i >= offset && field + i < pieceEnd)
                    headerBuffer_[static_cast<size_t>(field + i - offset)] = field4[i];
        }
        riff.Bytes(headerBuffer_.data(), want);
        offset = pieceEnd;
    }
    if (((to - from) & 1) != 0)
        riff.Zeros(1);
    return riff.Good();
}

// "indx" of one stream with room for an entry per RIFF; entriesAt is where
// its entries begin, for the standard indexes to fill in.
void AviAdvanceRepair::WriteSuperIndex(RiffWriter& riff, size_t stream, int64_t& entriesAt)
{
    const auto used = static_cast<uint32_t>(std::count_if(
        segments_.begin(), segments_.end(), [stream](const Segment& segment) { return segment.entries[stream] > 0; }));
    riff.BeginChunk(kIndx);
    riff.Le16(kSuperIndexLongs).Le16(kIndexOfIndexes << 8).Le32(used).Le32(streamIds_[stream]).Zeros(12);
    entriesAt = riff.Position();
    riff.Zeros(static_cast<size_t>(kSuperIndexEntryBytes * superIndexCapacity_));
    riff.End();
}

// "LIST odml" with "dmlh": the frames of the whole recording.
void AviAdvanceRepair::WriteExtendedHeader(RiffWriter& riff)
{
    riff.BeginList(kList, kOdml);
    riff.BeginChunk(kDmlh).Le32(videoCount_).Zeros(kExtendedHeaderBytes - 4).End();
    riff.End();
}

void AviAdvanceRepair::BeginMovi(RiffWriter& riff, MoviCursor& cursor)
{
    cursor.moviList = riff.Position();
    riff.BeginList(kList, kMovi);
    cursor.layout = AviMoviLayout(riff.Position());
    cursor.chunksLeft = segments_[cursor.segment].chunks;
}

// Chunks that follow one another in the damaged file are copied as one run,
// and a filler in front of a chunk starts the copy anew behind it.
bool AviAdvanceRepair::AddChunk(RiffWriter& riff, MoviCursor& cursor, const AviChunkList::Chunk& chunk)
{
    const AviMoviLayout::Placement placed = cursor.layout.Place(chunk);
    if (chunk.position != cursor.runEnd || placed.filler > 0 || chunk.sizeFromIndex) {
        if (!FlushRun(riff, cursor))
            return false;
        if (placed.filler > 0) {
            const auto filler = AviMoviLayout::Filler(placed.filler);
            riff.Bytes(filler.data(), filler.size());
        }
        cursor.runStart = chunk.position;
    }
    if (chunk.sizeFromIndex) {
        const auto header = RewrittenHeader(chunk);
        riff.Bytes(header.data(), header.size());
        cursor.runStart = chunk.position + 8;
    }
    cursor.runEnd = chunk.position + 8 + int64_t{chunk.size} + (chunk.padInSource ? 1 : 0);
    if ((chunk.size & 1) != 0 && !chunk.padInSource) {
        // The file ends right behind this odd chunk: its padding byte is ours to add.
        if (!FlushRun(riff, cursor))
            return false;
        riff.Zeros(1);
    }
    if (segments_.size() > 1) {
        if (const size_t stream = StandardIndexStream(chunk.id); stream < kStreams) {
            // Offset of the data from the movi list; the size, its top bit set when decoding cannot start there.
            uint8_t entry[kStandardIndexEntryBytes];
            bytes::WriteLe32(entry, static_cast<uint32_t>(placed.at + 8 - cursor.moviList));
            bytes::WriteLe32(entry + 4, chunk.size | (MarkedKey(chunk) ? 0 : kNotKeyFrameBit));
            cursor.entries[stream].insert(cursor.entries[stream].end(), entry, entry + sizeof entry);
        }
    }
    --cursor.chunksLeft;
    return true;
}

bool AviAdvanceRepair::FlushRun(RiffWriter& riff, MoviCursor& cursor)
{
    if (cursor.runEnd < 0)
        return true;
    const bool copied = riff.Copy(Damaged(), cursor.runStart, cursor.runEnd, [this] { return HoldWhilePaused(); });
    cursor.runEnd = -1;
    return copied;
}

// Closes a RIFF: the rest of its chunks, its standard indexes (OpenDML), the
// movi list, idx1 in the first.
bool AviAdvanceRepair::EndSegment(RiffWriter& riff, MoviCursor& cursor,
                                  const std::array<int64_t, kStreams>& superIndexes)
{
    if (!FlushRun(riff, cursor) || riff.Position() != cursor.layout.Next())
        return false;  // the copy fell short of what the walk found
    for (size_t stream = 0; stream < kStreams; ++stream)
        if (!cursor.entries[stream].empty() && !WriteStandardIndex(riff, cursor, stream, superIndexes[stream]))
            return false;
    riff.End();  // movi
    if (cursor.segment == 0 && !WriteIndex(riff, segments_.front().chunks, cursor.layout.First()))
        return false;
    riff.End();  // RIFF
    ++cursor.segment;
    return riff.Good();
}

// "ix##" of one stream's chunks in this RIFF, and its entry in the stream's super index.
bool AviAdvanceRepair::WriteStandardIndex(RiffWriter& riff, MoviCursor& cursor, size_t stream, int64_t superIndexAt)
{
    auto& entries = cursor.entries[stream];
    const auto count = static_cast<uint32_t>(entries.size() / kStandardIndexEntryBytes);
    const int64_t at = riff.Position();
    riff.BeginChunk(StandardIndexId(stream));
    riff.Le16(kStandardIndexLongs).Le16(kIndexOfChunks << 8).Le32(count).Le32(streamIds_[stream]);
    riff.Le64(static_cast<uint64_t>(cursor.moviList)).Le32(0);
    riff.Bytes(entries.data(), entries.size());
    riff.End();
    entries.clear();

    const Segment& segment = segments_[cursor.segment];
    const uint32_t number = cursor.superEntries[stream]++;
    if (number >= superIndexCapacity_)
        return false;
    uint8_t entry[kSuperIndexEntryBytes];
    bytes::WriteLe64(entry, static_cast<uint64_t>(at));
    bytes::WriteLe32(entry + 8, static_cast<uint32_t>(riff.Position() - at));
    bytes::WriteLe32(entry + 12, StreamLength(stream, segment.entries[stream], segment.bytes[stream]));
    riff.Patch(superIndexAt + int64_t{number} * static_cast<int64_t>(kSuperIndexEntryBytes), entry, sizeof entry);
    return riff.Good();
}

// Pictures that decoding can start at, and sound. When the parser told no
// picture apart as one (it cannot read them), every picture stays a place to
// start, as a player of the damaged file would take them.
bool AviAdvanceRepair::MarkedKey(const AviChunkList::Chunk& chunk) const
{
    if (IsVideoChunkId(chunk.id))
        return chunk.keyFrame || videoKeyCount_ == 0;
    return StreamOf(chunk.id) != SIZE_MAX;
}

std::vector<uint8_t> AviAdvanceRepair::RewrittenHeader(const AviChunkList::Chunk& chunk)
{
    std::vector<uint8_t> header(8);
    bytes::WriteLe32(header.data(), chunk.id);
    bytes::WriteLe32(header.data() + 4, chunk.size);
    return header;
}

// "idx1" with one 16-byte entry per media chunk of the first RIFF: id, flags,
// offset from its "movi" fourcc (4 bytes in front of the first chunk), size
// rounded up to even.
bool AviAdvanceRepair::WriteIndex(RiffWriter& riff, uint64_t chunks, int64_t firstChunk)
{
    riff.BeginChunk(kIdx1);
    AviMoviLayout layout(firstChunk);
    uint64_t left = chunks;
    // Entries go to the writer a batch at a time, not one small append each.
    std::vector<uint8_t> batch(kIndexBatchEntries * kIndexEntryBytes);
    size_t filled = 0;
    chunks_.ForEach([&](const AviChunkList::Chunk& chunk) {
        if (left == 0)
            return false;
        --left;
        const auto padded = static_cast<uint32_t>(PaddedSize(chunk.size));
        const auto offset = static_cast<uint32_t>(layout.Place(chunk).at - firstChunk + 4);
        if (IsMediaChunkId(chunk.id)) {
            uint8_t* entry = batch.data() + filled;
            bytes::WriteLe32(entry, chunk.id);
            bytes::WriteLe32(entry + 4, MarkedKey(chunk) ? kKeyFrameFlag : 0);
            bytes::WriteLe32(entry + 8, offset);
            bytes::WriteLe32(entry + 12, padded);
            filled += kIndexEntryBytes;
            if (filled == batch.size()) {
                riff.Bytes(batch.data(), filled);
                filled = 0;
            }
        }
        return true;
    });
    riff.Bytes(batch.data(), filled);
    riff.End();
    return left == 0 && riff.Good();
}

void AviAdvanceRepair::StartEarlyAvi()
{
    // The movi list holds at most the rest of the file; past one RIFF the
    // header depends on the whole walk, and the output is written at the end.
    const auto fillers =
        static_cast<uint64_t>(damagedSize_ / AviMoviLayout::kAlignedRunBytes * AviMoviLayout::kMaxFillerBytes);
    if (HeaderBytes(false, 0) + 12 + 12 + static_cast<uint64_t>(damagedSize_) + fillers > riffSizeLimit_)
        return;
    EarlyOutput* early = StartEarlyOutput();
    if (early == nullptr)
        return;
    earlyRiff_ = std::make_unique<RiffWriter>(early->File());
    RiffWriter& riff = *earlyRiff_;
    std::array<int64_t, kStreams> superIndexes{};
    riff.BeginList(kRiff, kAvi);
    const bool header = WriteHeader(riff, superIndexes);
    riff.BeginList(kList, kMovi);
    earlyLayout_.emplace(riff.Position());
    if (!header || !riff.Flush()) {
        earlyRiff_.reset();
        DropEarlyOutput();
    }
}

// As AddChunk lays the chunks out: chunks that follow one another in the
// damaged file go as one run, a filler in front of a chunk where the layout
// puts one, an odd chunk without its padding byte gets one.
void AviAdvanceRepair::HandEarlyChunk(const AviChunkList::Chunk& chunk)
{
    if (!earlyRiff_)
        return;
    const AviMoviLayout::Placement placed = earlyLayout_->Place(chunk);
    if (chunk.position != earlyRunEnd_ || placed.filler > 0 || chunk.sizeFromIndex) {
        HandEarlyRun();
        if (placed.filler > 0 && Early() != nullptr)
            Early()->Write(AviMoviLayout::Filler(placed.filler));
        earlyRunStart_ = chunk.position;
    }
    if (chunk.sizeFromIndex) {
        if (Early() != nullptr)
            Early()->Write(RewrittenHeader(chunk));
        earlyRunStart_ = chunk.position + 8;
    }
    earlyRunEnd_ = chunk.position + 8 + int64_t{chunk.size} + (chunk.padInSource ? 1 : 0);
    if ((chunk.size & 1) != 0 && !chunk.padInSource) {
        HandEarlyRun();
        Early()->Write({0});
    } else if (earlyRunEnd_ - earlyRunStart_ >= kHandOverBytes) {
        HandEarlyRun();
        earlyRunStart_ = earlyRunEnd_;  // the run goes on
        earlyRunEnd_ = earlyRunStart_;
    }
}

void AviAdvanceRepair::HandEarlyRun()
{
    if (earlyRunEnd_ > earlyRunStart_ && Early() != nullptr)
        Early()->Copy(earlyRunStart_, earlyRunEnd_);
    earlyRunEnd_ = -1;
}

// The walk is done: a plan of one RIFF is what was written; the movi list
// ends, idx1 follows, and the header gets its counts. Anything else is
// written anew at the end.
void AviAdvanceRepair::FinishEarlyAvi()
{
    const std::unique_ptr<RiffWriter> riff = std::move(earlyRiff_);
    EarlyOutput* early = Early();
    if (!riff || early == nullptr)
        return;
    HandEarlyRun();
    bool written =
        segments_.size() == 1 && early->Drain() && riff->Resume() && riff->Position() == earlyLayout_->Next();
    if (written) {
        riff->End();  // movi
        written = WriteIndex(*riff, segments_.front().chunks, earlyLayout_->First());
        riff->End();  // RIFF
        for (const auto& [field, value] : HeaderPatches())
            for (const auto& [placed, at] : patchedAt_)
                if (placed == field)
                    riff->PatchLe32(at, value);
        written = written && riff->OpenDepth() == 0 && riff->Flush();
    }
    if (!written)
        DropEarlyOutput();
}

void AviAdvanceRepair::ForgetRun()
{
    earlyRiff_.reset();
    earlyRunStart_ = 0;
    earlyRunEnd_ = -1;
    earlyLayout_.reset();
    patchedAt_.clear();
    sampleHeader_.reset();
    chunks_.Clear();
    damagedSize_ = 0;
    sampleSize_ = 0;
    entryCount_ = 0;
    videoCount_ = 0;
    videoKeyCount_ = 0;
    keyFrames_ = {};
    keyFramesAsked_ = {};
    streamIds_ = {};
    streamChunks_ = {};
    streamBytes_ = {};
    resyncCount_ = 0;
    skippedBytes_ = 0;
    damagedIndex_.reset();
    sizesFromIndex_ = 0;
    segments_ = {};
    superIndexCapacity_ = 0;
    headerBuffer_ = {};
}
