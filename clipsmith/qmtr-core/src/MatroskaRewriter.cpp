// Cluster-chain check and body rebuild of a damaged Matroska file.
#include "MatroskaRewriter.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <limits>

#include "IClipsmithManager.h"
#include "RandomAccessReader.h"
#include "RepairOutputFile.h"

using matroska::EbmlElementHeader;
using matroska::ElementKind;

namespace {

// Headers are at most 16 bytes; the block checks look 30 bytes behind a header.
constexpr int64_t kLongestHeader = 2 * matroska::kLongestVint;
constexpr int64_t kLookBehindHeader = 30;
// Timestamps and spacings are kept below this so that sums of two never overflow.
constexpr int64_t kLargestTime = int64_t{1} << 61;

// The damaged file, read at given offsets (regular files only).
class InputFile {
public:
    explicit InputFile(const std::string& path) { reader_.Open(path); }

    bool IsOpen() const { return reader_.IsOpen(); }
    uint64_t Size() const { return static_cast<uint64_t>(reader_.Size()); }

    // The StreamBuffer callback: what is there at offset, up to length bytes.
    int32_t ReadAt(uint64_t offset, uint8_t* destination, uint64_t length)
    {
        const auto piece = static_cast<size_t>(std::min<uint64_t>(length, std::numeric_limits<int32_t>::max()));
        return static_cast<int32_t>(reader_.Peek(static_cast<int64_t>(offset), destination, piece));
    }

    // A few bytes at offset through the reader's small cached block: the
    // walk from one Cluster header to the next reads little else.
    size_t Peek(int64_t offset, uint8_t* destination, size_t count)
    {
        return reader_.Peek(offset, destination, count);
    }

    StreamBuffer::StreamReader Reader()
    {
        return [this](uint64_t offset, uint8_t* destination, uint64_t length) {
            return ReadAt(offset, destination, length);
        };
    }

    RandomAccessReader& Source() { return reader_; }

private:
    RandomAccessReader reader_;
};

// Positions the buffer at an offset, without reloading when it is already loaded.
void MoveTo(StreamBuffer& buffer, int64_t offset)
{
    const auto target = static_cast<uint64_t>(offset);
    if (target >= buffer.Offset() && target - buffer.Offset() <= static_cast<uint64_t>(buffer.Available()))
        buffer.Consume(target - buffer.Offset());
    else
        buffer.Seek(target);
}

// Reads the header at offset; range is how many bytes from there belong to the part examined.
bool ReadElementHeader(StreamBuffer& buffer, int64_t offset, int64_t range, EbmlElementHeader* header)
{
    MoveTo(buffer, offset);
    buffer.Ensure(static_cast<uint64_t>(std::clamp<int64_t>(range, 0, kLongestHeader)));
    return matroska::ParseElementHeader(buffer.Data(), buffer.Available(), range, header);
}

// A Cluster that lies wholly inside the file must at least hold its first
// child (its Timestamp): a size of 0, say, is a damaged size field, and the
// walk would otherwise step through the Cluster's children as if they were
// Clusters. A Cluster that runs past the end (a cut file) is not judged.
// bytes: the Cluster from its ID on, available of them read.
bool HoldsItsFirstChild(const uint8_t* bytes, int64_t available, int64_t at, const EbmlElementHeader& cluster,
                        int64_t fileSize)
{
    const int64_t headerLength = cluster.HeaderLength();
    if (cluster.dataSize > static_cast<uint64_t>(fileSize - at - headerLength))
        return true;
    const auto declared = static_cast<int64_t>(cluster.dataSize);
    EbmlElementHeader child;
    return matroska::ParseElementHeader(bytes + headerLength, available - headerLength, declared, &child) &&
           child.TotalLength() <= declared;
}

uint64_t ReadBigEndian(const uint8_t* bytes, int64_t count)
{
    uint64_t value = 0;
    for (int64_t i = 0; i < count; ++i)
        value = (value << 8) | bytes[i];
    return value;
}

int64_t CappedTime(uint64_t value)
{
    return static_cast<int64_t>(std::min<uint64_t>(value, kLargestTime));
}

bool IsTrackOneOrTwo(uint8_t trackNumber)
{
    return trackNumber == 0x81 || trackNumber == 0x82;
}

// Reserved flag bits of a (Simple)Block; set means this is no block header.
bool HasReservedFlags(uint8_t flags)
{
    return (flags & 0x70) != 0;
}

// What the scan accepted at one occurrence.
struct Accepted {
    int32_t kind = 0;
    int64_t timestamp = 0;
    int64_t leadingLength = 0;
    bool opensWithChecksum = false;
    int64_t timestampEnd = 0;
};

// Where a Cluster's Timestamp begins in its data (at least kLookBehindHeader
// bytes buffered): muxers put a CRC-32 first and may put Voids before it. The
// elements passed over must end within the look-behind bytes and the range.
// The declared size is not trusted here, just as for a Timestamp that comes
// first: the rebuild measures every Cluster anew. -1 when something else
// comes first.
int64_t TimestampOffset(const uint8_t* data, int64_t rangeAfterHeader)
{
    const int64_t window = std::min(rangeAfterHeader, kLookBehindHeader);
    int64_t at = 0;
    while (data[at] != matroska::kTimestampId) {
        const bool checksum = at == 0 && data[at] == matroska::kCrc32Id;
        if (!checksum && data[at] != matroska::kVoidId)
            return -1;
        EbmlElementHeader leading;
        if (!matroska::ParseElementHeader(data + at, window - at, window - at, &leading) ||
            leading.TotalLength() > window - at)
            return -1;
        at += leading.TotalLength();
        if (at >= window)
            return -1;
    }
    return at;
}

// The timestamp of a Cluster from its first bytes (from its ID on, available
// of them); range: the bytes that belong to it. -1 when it cannot be read there.
int64_t PeekedClusterTimestamp(const uint8_t* bytes, int64_t available, const EbmlElementHeader& cluster,
                               int64_t range)
{
    const int64_t headerLength = cluster.HeaderLength();
    const int64_t behind = available - headerLength;
    const int64_t rangeAfterHeader = range - headerLength;
    if (behind < kLookBehindHeader || rangeAfterHeader <= 0)
        return -1;
    const uint8_t* data = bytes + headerLength;
    const int64_t leading = TimestampOffset(data, rangeAfterHeader);
    EbmlElementHeader timestamp;
    if (leading < 0 ||
        !matroska::ParseElementHeader(data + leading, behind - leading, rangeAfterHeader - leading, &timestamp) ||
        timestamp.dataSize > 8 ||
        leading + timestamp.HeaderLength() + static_cast<int64_t>(timestamp.dataSize) > behind)
        return -1;
    return CappedTime(
        ReadBigEndian(data + leading + timestamp.HeaderLength(), static_cast<int64_t>(timestamp.dataSize)));
}

// Decides whether the element at the buffer's position (header already read)
// is a Cluster or block worth keeping, and reads its timestamp. left: bytes
// of the range from the element's ID on.
Accepted ClassifyElement(StreamBuffer& buffer, const EbmlElementHeader& header, int64_t left)
{
    const int64_t headerLength = header.HeaderLength();
    buffer.Ensure(static_cast<uint64_t>(headerLength + kLookBehindHeader));
    const int64_t behindHeader = buffer.Available() - headerLength;
    if (left <= kLookBehindHeader || behindHeader < kLookBehindHeader)
        return {};
    const uint8_t* data = buffer.Data() + headerLength;
    const int64_t rangeAfterHeader = left - headerLength;

    switch (header.Kind()) {
    case ElementKind::Cluster: {
        if (header.TotalLength() > left)
            return {};
        const int64_t leading = TimestampOffset(data, rangeAfterHeader);
        EbmlElementHeader timestamp;
        if (leading < 0 || !matroska::ParseElementHeader(data + leading, behindHeader - leading,
                                                         rangeAfterHeader - leading, &timestamp))
            return {};
        if (timestamp.dataSize >= static_cast<uint64_t>(behindHeader - leading - timestamp.HeaderLength()))
            return {};
        const int64_t behindTimestamp = leading + timestamp.HeaderLength() + static_cast<int64_t>(timestamp.dataSize);
        const uint8_t next = data[behindTimestamp];
        Accepted accepted;
        accepted.leadingLength = leading;
        accepted.timestampEnd = behindTimestamp;
        accepted.opensWithChecksum = leading > 0 && data[0] == matroska::kCrc32Id;
        if (next == matroska::kSimpleBlockId || next == matroska::kPrevSizeId)
            accepted.kind = MatroskaNode::kSimpleBlockCluster;
        else if (next == matroska::kBlockGroupId)
            accepted.kind = MatroskaNode::kBlockGroupCluster;
        else
            return {};
        // A Timestamp that fits in the first 30 bytes of the Cluster is its time.
        if (static_cast<int64_t>(timestamp.dataSize) <
            kLookBehindHeader - headerLength - leading - timestamp.HeaderLength())
            accepted.timestamp = CappedTime(
                ReadBigEndian(data + leading + timestamp.HeaderLength(), static_cast<int64_t>(timestamp.dataSize)));
        return accepted;
    }
    case ElementKind::SimpleBlock:
        // Track number (one byte), 16-bit relative timestamp, flags.
        if (!IsTrackOneOrTwo(data[0]) || HasReservedFlags(data[3]))
            return {};
        return {MatroskaNode::kBlock, static_cast<int64_t>(ReadBigEndian(data + 1, 2))};
    case ElementKind::BlockGroup: {
        EbmlElementHeader block;
        if (data[0] != matroska::kBlockId ||
            !matroska::ParseElementHeader(data, behindHeader, rangeAfterHeader, &block) ||
            header.TotalLength() > left || block.HeaderLength() + 4 > behindHeader)
            return {};
        const uint8_t* blockData = data + block.HeaderLength();
        if (!IsTrackOneOrTwo(blockData[0]) || block.dataSize <= 4 || HasReservedFlags(blockData[3]))
            return {};
        return {MatroskaNode::kBlock, static_cast<int64_t>(ReadBigEndian(blockData + 1, 2))};
    }
    default:
        return {};
    }
}

// Every kind the scan accepts has a fixed first data byte (a Timestamp ID, a
// track number, a Block ID). When it is already buffered and wrong, the
// occurrence is passed over without reading its header.
bool FirstDataByteRulesOut(const StreamBuffer& buffer, int64_t at, int32_t idLength, ElementKind kind)
{
    const int64_t index = at - static_cast<int64_t>(buffer.Offset());
    if (index < 0 || index + idLength >= buffer.Available())
        return false;
    const uint8_t* id = buffer.Data() + index;
    const int32_t sizeLength = matroska::VintLength(id[idLength]);
    if (sizeLength == 0)
        return true;
    if (index + idLength + sizeLength >= buffer.Available())
        return false;
    const uint8_t first = id[idLength + sizeLength];
    switch (kind) {
    case ElementKind::Cluster:
        return first != matroska::kTimestampId && first != matroska::kCrc32Id && first != matroska::kVoidId;
    case ElementKind::SimpleBlock:
        return !IsTrackOneOrTwo(first);
    case ElementKind::BlockGroup:
        return first != matroska::kBlockId;
    default:
        return false;
    }
}

// Calls visit with the offset of every occurrence of pattern in [start, end),
// in file order; visit returns where the search goes on. Windows overlap by
// the pattern length less one byte, so no occurrence is lost at a border.
template <typename Visit>
void ScanForPattern(StreamBuffer& buffer, const uint8_t* pattern, int32_t patternLength, int64_t start, int64_t end,
                    const Visit& visit)
{
    if (patternLength <= 0)
        return;
    int64_t position = start;
    while (end - position >= patternLength) {
        MoveTo(buffer, position);
        if (buffer.Available() < patternLength)
            buffer.Ensure(static_cast<uint64_t>(std::min<int64_t>(end - position, MatroskaRewriter::kBufferBytes)));
        const int64_t window = std::min<int64_t>(buffer.Available(), end - position);
        if (window < patternLength)
            return;
        const uint8_t* data = buffer.Data();
        const uint8_t* last = data + window - patternLength;
        const uint8_t* hit = nullptr;
        for (const uint8_t* at = data; at <= last;) {
            at = static_cast<const uint8_t*>(std::memchr(at, pattern[0], static_cast<size_t>(last - at + 1)));
            if (at == nullptr)
                break;
            if (std::equal(pattern + 1, pattern + patternLength, at + 1)) {
                hit = at;
                break;
            }
            ++at;
        }
        if (hit == nullptr) {
            position += window - (patternLength - 1);
            continue;
        }
        const int64_t next = visit(position + (hit - data));
        if (next < 0)
            return;
        position = std::max(next, position + (hit - data) + 1);
    }
}

// What a surviving Info element says about time.
struct SurvivingInfo {
    uint64_t timestampScale = matroska::kDefaultTimestampScale;  // nanoseconds per tick
    double duration = 0;                                         // in ticks; 0 when not given
};

// The first Info element in [0, end) whose children fill it exactly; an Info
// ID inside a SeekHead entry, or one whose element was damaged, is passed over.
SurvivingInfo ReadSurvivingInfo(StreamBuffer& buffer, int64_t end)
{
    // An Info holds a few short values; anything longer is no Info.
    constexpr int64_t kLongestInfo = 65536;
    SurvivingInfo found;
    ScanForPattern(buffer, matroska::kInfoId.data(), static_cast<int32_t>(matroska::kInfoId.size()), 0, end,
                   [&](int64_t at) -> int64_t {
                       EbmlElementHeader info;
                       if (!ReadElementHeader(buffer, at, end - at, &info) || info.TotalLength() > end - at ||
                           info.TotalLength() > kLongestInfo)
                           return at + 1;
                       MoveTo(buffer, at);
                       const int64_t total = info.TotalLength();
                       if (!buffer.Ensure(static_cast<uint64_t>(total)))
                           return at + 1;
                       const uint8_t* bytes = buffer.Data();
                       SurvivingInfo read;
                       int64_t p = info.HeaderLength();
                       while (p < total) {
                           // range + 1: a last child may end exactly where the Info ends.
                           EbmlElementHeader child;
                           if (!matroska::ParseElementHeader(bytes + p, total - p, total - p + 1, &child) ||
                               child.TotalLength() > total - p)
                               return at + 1;
                           const uint8_t* value = bytes + p + child.HeaderLength();
                           const auto length = static_cast<int64_t>(child.dataSize);
                           if (child.IdIs(matroska::kTimestampScaleId) && length >= 1 && length <= 8 &&
                               matroska::ReadUnsigned(value, length) > 0)
                               read.timestampScale = matroska::ReadUnsigned(value, length);
                           double duration = 0;
                           if (child.IdIs(matroska::kDurationId) && matroska::ReadFloat(value, length, &duration) &&
                               duration > 0 && duration < static_cast<double>(kLargestTime))
                               read.duration = duration;
                           p += child.TotalLength();
                       }
                       found = read;
                       return -1;
                   });
    return found;
}

// Milliseconds as ticks of the given length in nanoseconds.
int64_t MillisecondsToTicks(int64_t milliseconds, uint64_t timestampScale)
{
    const double ticks = static_cast<double>(milliseconds) * 1e6 / static_cast<double>(timestampScale);
    return static_cast<int64_t>(std::clamp(ticks, 0.0, static_cast<double>(kLargestTime)));
}

// Bytes of a Cluster between its Timestamp and its first kept block: the
// remains of damaged elements, written as the data of a Void so that the
// Cluster's children still follow one another.
int64_t GapBeforeFirstChild(const MatroskaNode& node)
{
    if (node.children.empty())
        return 0;
    return std::max<int64_t>(node.children.front().position - (node.DataStart() + node.timestampEnd), 0);
}

int64_t VoidHeaderLength(int64_t gap)
{
    return gap > 0 ? 1 + matroska::SizeFieldLength(static_cast<uint64_t>(gap), 1) : 0;
}

// Size of a node's data once its children's size fields may have grown.
uint64_t RebuiltDataSize(const MatroskaNode& node)
{
    if (node.children.empty())
        return static_cast<uint64_t>(node.dataSize);
    const int64_t gap = GapBeforeFirstChild(node);
    uint64_t size = static_cast<uint64_t>(node.children.front().position - node.DataStart() + VoidHeaderLength(gap));
    for (const auto& child : node.children)
        size += static_cast<uint64_t>(child.idLength) +
                static_cast<uint64_t>(matroska::SizeFieldLength(RebuiltDataSize(child), child.sizeLength)) +
                RebuiltDataSize(child);
    return size;
}

// Writes the rebuilt nodes: headers from memory, everything else copied from
// the input inside the kernel.
class NodeWriter {
public:
    NodeWriter(InputFile& input, RepairOutputFile& output, const std::function<bool()>& stopRequested)
        : input_(input), output_(output), stopRequested_(stopRequested)
    {
    }

    bool Copy(int64_t from, int64_t length)
    {
        if (from < 0 || length < 0)
            return false;
        return length == 0 || output_.CopyFrom(input_.Source(), from, from + length, stopRequested_);
    }

    // Writes the node with a size field that matches its (rebuilt) data.
    bool WriteNode(const MatroskaNode& node)
    {
        const uint64_t dataSize = RebuiltDataSize(node);
        const int32_t sizeLength = matroska::SizeFieldLength(dataSize, node.sizeLength);
        // ID, size field and, for a Cluster that opens with a CRC-32, the Void
        // ID in its place: the checksum no longer matches the rebuilt data, and
        // the same bytes under the Void ID keep every size and position.
        uint8_t header[matroska::kLongestIdAccepted + matroska::kLongestVint + 1];
        if (sizeLength == 0 || node.idLength > matroska::kLongestIdAccepted ||
            input_.Peek(node.position, header, static_cast<size_t>(node.idLength)) !=
                static_cast<size_t>(node.idLength))
            return false;
        int32_t headerLength = node.idLength;
        headerLength += matroska::WriteSizeField(dataSize, sizeLength, header + headerLength);
        int64_t from = node.DataStart();
        if (node.opensWithChecksum) {
            header[headerLength++] = matroska::kVoidId;
            ++from;
        }
        if (!output_.Write(header, static_cast<size_t>(headerLength)))
            return false;
        if (node.children.empty())
            return Copy(from, node.DataStart() + node.dataSize - from);
        // The Timestamp, then whatever precedes the first kept block as a Void.
        const int64_t gap = GapBeforeFirstChild(node);
        const int64_t gapStart = node.children.front().position - gap;
        if (!Copy(from, gapStart - from))
            return false;
        if (gap > 0) {
            uint8_t voidHeader[1 + matroska::kLongestVint] = {matroska::kVoidId};
            const int32_t length = matroska::SizeFieldLength(static_cast<uint64_t>(gap), 1);
            matroska::WriteSizeField(static_cast<uint64_t>(gap), length, voidHeader + 1);
            if (!output_.Write(voidHeader, static_cast<size_t>(1 + length)) || !Copy(gapStart, gap))
                return false;
        }
        for (const auto& child : node.children)
            if (!WriteNode(child))
                return false;
        return true;
    }

private:
    InputFile& input_;
    RepairOutputFile& output_;
    const std::function<bool()>& stopRequested_;
};

// The Segment that encloses the rebuilt Clusters gets the size of what was
// written after its header ("unknown" when its size field cannot hold that).
bool FitSegmentSize(InputFile& input, RepairOutputFile& output, int64_t firstCluster)
{
    StreamBuffer buffer(MatroskaRewriter::kBufferBytes, 0, input.Reader(), input.Size());
    EbmlElementHeader segment;
    int64_t segmentPosition = -1;
    ScanForPattern(buffer, matroska::kSegmentId.data(), static_cast<int32_t>(matroska::kSegmentId.size()), 0,
                   firstCluster, [&](int64_t at) -> int64_t {
                       const auto range = static_cast<int64_t>(input.Size()) - at;
                       if (!ReadElementHeader(buffer, at, range, &segment) || segment.idLength != 4)
                           return at + 1;
                       segmentPosition = at;
                       return -1;
                   });
    if (segmentPosition < 0 || segment.dataSize == matroska::UnknownSizeValue(segment.sizeLength))
        return true;
    const int64_t dataStart = segmentPosition + segment.HeaderLength();
    if (dataStart > firstCluster || segment.TotalLength() - segment.HeaderLength() <= firstCluster - dataStart)
        return true;  // it ended before the Clusters: nothing of it changed

    const int64_t written = output.Position();
    if (written < dataStart)
        return false;
    uint64_t size = static_cast<uint64_t>(written - dataStart);
    if (matroska::SizeFieldLength(size, segment.sizeLength) != segment.sizeLength)
        size = matroska::UnknownSizeValue(segment.sizeLength);
    uint8_t sizeField[matroska::kLongestVint];
    matroska::WriteSizeField(size, segment.sizeLength, sizeField);
    return output.WriteAt(segmentPosition + segment.idLength, sizeField, static_cast<size_t>(segment.sizeLength));
}

}  // namespace

MatroskaNodeList FindElements(StreamBuffer& buffer, const uint8_t* pattern, int32_t patternLength,
                              int64_t rangeStart, int64_t rangeLength)
{
    MatroskaNodeList list;
    if (pattern == nullptr || rangeStart < 0 || rangeLength <= 0)
        return list;
    const int64_t end = rangeStart + rangeLength;
    const ElementKind patternKind = matroska::ElementKindOf(pattern, patternLength);
    // Nodes may lie inside the data of earlier ones, never inside their headers
    // (nor inside a Cluster's leading CRC-32 and Voids).
    int64_t earliest = rangeStart;
    ScanForPattern(buffer, pattern, patternLength, rangeStart, end, [&](int64_t at) -> int64_t {
        if (at < earliest)
            return earliest;
        if (FirstDataByteRulesOut(buffer, at, patternLength, patternKind))
            return at + 1;
        EbmlElementHeader header;
        if (!ReadElementHeader(buffer, at, end - at, &header))
            return at + 1;
        const Accepted accepted = ClassifyElement(buffer, header, end - at);
        if (accepted.kind == 0)
            return at + 1;
        MatroskaNode node;
        node.position = at;
        node.idLength = header.idLength;
        node.sizeLength = header.sizeLength;
        node.dataSize = static_cast<int64_t>(std::min<uint64_t>(header.dataSize, std::numeric_limits<int64_t>::max()));
        node.declaredSize = node.dataSize;
        node.timestamp = accepted.timestamp;
        node.kind = accepted.kind;
        node.elementKind = header.Kind();
        node.leadingLength = accepted.leadingLength;
        node.timestampEnd = accepted.timestampEnd;
        node.opensWithChecksum = accepted.opensWithChecksum;
        if (!list.empty()) {
            auto& previous = list.back();
            previous.dataSize = at - previous.DataStart();
            previous.step = node.timestamp - previous.timestamp;
        }
        list.push_back(std::move(node));
        earliest = list.back().DataStart() + std::max(list.back().leadingLength, list.back().timestampEnd);
        return at + 1;
    });
    if (!list.empty()) {
        list.back().dataSize = end - list.back().DataStart();
        list.back().step = 0;
    }
    return list;
}

void ConfirmChainedBlocks(MatroskaNodeList& blocks, int64_t rangeEnd)
{
    if (blocks.empty())
        return;
    std::vector<int64_t> positions;
    positions.reserve(blocks.size());
    for (const auto& block : blocks)
        positions.push_back(block.position);
    MatroskaNodeList kept;
    kept.reserve(blocks.size());
    int64_t coveredUntil = -1;
    for (auto& block : blocks) {
        if (block.position < coveredUntil)
            continue;  // inside the chained block before it
        const int64_t declaredEnd = block.declaredSize < 0 ? -1 : block.DataStart() + block.declaredSize;
        block.chained = declaredEnd == rangeEnd ||
                        (declaredEnd > block.position && std::binary_search(positions.begin(), positions.end(), declaredEnd));
        if (block.chained)
            coveredUntil = declaredEnd;
        kept.push_back(std::move(block));
    }
    // Each block's data reaches to the next one kept, the last one's to the end.
    for (size_t i = 0; i < kept.size(); ++i) {
        const bool last = i + 1 == kept.size();
        kept[i].dataSize = (last ? rangeEnd : kept[i + 1].position) - kept[i].DataStart();
        kept[i].step = last ? 0 : kept[i + 1].timestamp - kept[i].timestamp;
    }
    blocks = std::move(kept);
}

void FilterByTimecode(MatroskaNodeList& list, int64_t spacing)
{
    if (list.empty())
        return;
    int64_t expected = 0;
    int64_t allowance = std::clamp<int64_t>(spacing, 0, kLargestTime);
    int64_t remaining = static_cast<int64_t>(list.size());
    MatroskaNodeList kept;
    kept.reserve(list.size());

    for (size_t i = 0; i < list.size(); ++i) {
        MatroskaNode& node = list[i];
        const bool filtered = node.elementKind == ElementKind::Cluster || node.elementKind == ElementKind::SimpleBlock;
        // Clusters lost to damage leave a jump forward in time; the node
        // after the jump counts when the next node confirms it (its step is a
        // regular one), else every later node would be merged too.
        const bool confirmedJump = i + 1 < list.size() && node.timestamp > expected + allowance && node.step >= 0 &&
                                   node.step <= 2 * allowance;
        const bool fits = (expected - allowance <= node.timestamp && node.timestamp <= expected + allowance) ||
                          node.step == allowance || confirmedJump || node.chained;
        if (!filtered || fits) {
            if (filtered)
                expected = node.timestamp + allowance;
            kept.push_back(std::move(node));
            continue;
        }

        // Merged: the spacing widens a little with every merge ((h + 1) * a / h).
        const int64_t h = remaining == 1 ? 1 : remaining - 1;
        allowance = std::min(allowance + allowance / h, kLargestTime);
        remaining = h;
        const bool hasNext = i + 1 < list.size();
        if (kept.empty()) {
            // A first node that does not fit joins what precedes the list; the
            // next one takes its place without a test. A list's only node stays.
            if (hasNext)
                kept.push_back(std::move(list[++i]));
            else
                kept.push_back(std::move(node));
            continue;
        }
        MatroskaNode& last = kept.back();
        if (hasNext) {
            last.dataSize = list[i + 1].position - last.DataStart();
            last.step = list[i + 1].timestamp - last.timestamp;
        } else {
            last.dataSize += node.TotalLength();
            last.step = 0;
        }
    }
    list = std::move(kept);
}

MatroskaRewriter::MatroskaRewriter(ClipsmithDelegate* delegate) : delegate_(delegate) {}

bool MatroskaRewriter::CheckClusterChain(const std::string& utf8Path)
{
    inputPath_ = utf8Path;
    chain_ = {};
    InputFile input(utf8Path);
    if (!input.IsOpen())
        return true;
    const auto size = static_cast<int64_t>(input.Size());
    StreamBuffer buffer(kBufferBytes, 0, input.Reader(), input.Size());

    // The first Cluster ID, chunk by chunk (an ID across two chunks is not seen).
    int64_t first = -1;
    for (int64_t chunk = 0; chunk < size && first < 0; chunk += static_cast<int64_t>(kBufferBytes)) {
        buffer.Seek(static_cast<uint64_t>(chunk));
        buffer.Ensure(static_cast<uint64_t>(std::min<int64_t>(size - chunk, kBufferBytes)));
        const uint8_t* data = buffer.Data();
        const uint8_t* hit = std::search(data, buffer.DataEnd(), matroska::kClusterId.begin(), matroska::kClusterId.end());
        if (hit != buffer.DataEnd())
            first = chunk + (hit - data);
        else if (buffer.Available() == 0)
            break;
    }
    if (first < 0)
        return false;
    chain_.first = first;

    // Cluster-level elements follow one another up to the end or the Cues.
    // Every step moves forward by a whole header at least, and reads only the
    // first bytes of each element.
    constexpr size_t kPeekBytes = 64;
    uint8_t bytes[kPeekBytes];
    for (int64_t at = first; at < size;) {
        const auto got = static_cast<int64_t>(input.Peek(at, bytes, kPeekBytes));
        EbmlElementHeader header;
        if (!matroska::ParseElementHeader(bytes, got, size - at, &header))
            return false;
        const ElementKind kind = header.Kind();
        if (kind == ElementKind::Cues) {
            chain_.cues = at;
            return true;
        }
        if (!matroska::IsClusterLevel(kind))
            return false;
        if (kind == ElementKind::Cluster) {
            if (!HoldsItsFirstChild(bytes, got, at, header, size))
                return false;
            const int64_t timestamp = PeekedClusterTimestamp(bytes, got, header, std::min(header.TotalLength(), size - at));
            if (timestamp >= 0) {
                if (chain_.clusters == 0)
                    chain_.firstTimestamp = timestamp;
                chain_.lastTimestamp = timestamp;
            }
            ++chain_.clusters;
        }
        at += std::min(header.TotalLength(), size - at);
    }
    return true;
}

void MatroskaRewriter::SetTiming(int64_t durationMs, int64_t framesPerSecond)
{
    duration_ = durationMs;
    frameRate_ = framesPerSecond > 0 ? framesPerSecond : 30;
    frameDuration_ = 1000 / frameRate_;
}

void MatroskaRewriter::AnalyseClusters()
{
    clusters_.clear();
    InputFile input(inputPath_);
    if (!input.IsOpen())
        return;
    StreamBuffer buffer(kBufferBytes, 0, input.Reader(), input.Size());
    clusters_ = FindElements(buffer, matroska::kClusterId.data(), static_cast<int32_t>(matroska::kClusterId.size()), 0,
                             static_cast<int64_t>(input.Size()));
    if (clusters_.empty())
        return;

    // Timestamps count ticks of the file's TimestampScale. Without a duration
    // from the caller (the library's own metadata parser gives none) the
    // spacing would be 0 and nearly every Cluster would be merged away, so the
    // file's own timing stands in.
    const auto count = static_cast<int64_t>(clusters_.size());
    const SurvivingInfo info = ReadSurvivingInfo(buffer, clusters_.front().position);
    int64_t durationTicks = 0;
    if (duration_ > 0) {
        timing_ = TimingSource::Caller;
        durationTicks = MillisecondsToTicks(duration_, info.timestampScale);
    } else if (info.duration > 0) {
        timing_ = TimingSource::InfoDuration;
        durationTicks = static_cast<int64_t>(info.duration);
    } else {
        // The last Cluster lasts about one step too.
        timing_ = TimingSource::ClusterSpan;
        const int64_t span = std::max<int64_t>(clusters_.back().timestamp - clusters_.front().timestamp, 0);
        durationTicks = count > 1 ? span + span / (count - 1) : span;
    }
    clusterSpacing_ = durationTicks / count;
    FilterByTimecode(clusters_, clusterSpacing_);
    Notify(45);

    const int64_t frameTicks = std::max<int64_t>(MillisecondsToTicks(frameDuration_, info.timestampScale), 1);
    for (auto& cluster : clusters_) {
        // The block ID is chosen once, from the Cluster's first block.
        const uint8_t pattern =
            cluster.kind == MatroskaNode::kSimpleBlockCluster ? matroska::kSimpleBlockId : matroska::kBlockGroupId;
        // The leading CRC-32 and Voids and the Timestamp hold no blocks.
        const int64_t head = std::min(std::max(cluster.leadingLength, cluster.timestampEnd), cluster.dataSize);
        cluster.children = FindElements(buffer, &pattern, 1, cluster.DataStart() + head, cluster.dataSize - head);
        ConfirmChainedBlocks(cluster.children, cluster.DataStart() + cluster.dataSize);
        FilterByTimecode(cluster.children, frameTicks);
    }
}

void MatroskaRewriter::SetOutputPath(const std::string& utf8Path)
{
    outputPath_ = utf8Path;
}

bool MatroskaRewriter::WriteRebuilt()
{
    RepairOutputFile output;
    std::string refusal;
    std::vector<platform::FileIdentity> inputs;
    if (const auto identity = platform::IdentityOf(std::filesystem::path(inputPath_)))
        inputs.push_back(*identity);
    if (!output.Create(outputPath_, inputs, OutputAccess::Ordinary, refusal))
        return false;
    if (!WriteRebuilt(output, {}))
        return false;
    return output.Finish();
}

bool MatroskaRewriter::WriteRebuilt(RepairOutputFile& output, const std::function<bool()>& stopRequested)
{
    InputFile input(inputPath_);
    if (!input.IsOpen())
        return false;
    NodeWriter writer(input, output, stopRequested);
    const int64_t firstCluster = clusters_.empty() ? 0 : clusters_.front().position;
    bool written = !clusters_.empty() && writer.Copy(0, firstCluster);
    Notify(55);
    for (const auto& cluster : clusters_)
        written = written && writer.WriteNode(cluster);
    written = written && FitSegmentSize(input, output, firstCluster);
    Notify(75);
    return written;
}

void MatroskaRewriter::Notify(uint32_t percent) const
{
    if (delegate_ != nullptr)
        delegate_->OnNotify(NOTIFY_REPAIR, percent, 0, nullptr);
}
