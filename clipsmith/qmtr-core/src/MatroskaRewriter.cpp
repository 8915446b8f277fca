// Cluster-chain check, Cluster scan and the walk that writes the Clusters of a
// damaged Matroska file again.
#include "MatroskaRewriter.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <future>
#include <limits>
#include <optional>
#include <string_view>
#include <thread>
#include <unordered_set>

#include "ByteHelpers.h"
#include "IClipsmithManager.h"
#include "OrderedOutput.h"
#include "RandomAccessReader.h"

using matroska::EbmlElementHeader;
using matroska::ElementKind;

namespace {

// The Cluster and block checks look this far behind an element's header.
constexpr int64_t kLookBehindHeader = 30;
// Bytes read to judge what stands at an offset: the longest header, a
// Cluster's CRC-32, Voids and Timestamp or a BlockGroup's Block header.
constexpr size_t kLookBytes = 64;
// Timestamps and spacings are kept below this so that sums of two never overflow.
constexpr int64_t kLargestTime = int64_t{1} << 61;
// A walk whose reads lie closer together than this, on average, reads the
// file whole through the reader's window (one large read costs less than
// many small ones); farther apart, it reads a page at each header, so that a
// walk over large blocks reads little more than their headers.
constexpr int64_t kDenseHeaders = int64_t{16} << 10;
// One such read: a header and the small blocks behind it (sound packets
// between two pictures) share it.
constexpr size_t kHeaderRead = size_t{4} << 10;
// An Info holds a few short values; anything longer is no Info.
constexpr int64_t kLongestInfo = 65536;
// Bounds of what the rewriter keeps in memory, far above what recordings
// need (a day of one-second Clusters; a Cluster damaged in thousands of
// places), so that a crafted file cannot make it grow without end.
constexpr size_t kMostClusters = size_t{1} << 18;
constexpr size_t kMostKeptRanges = size_t{1} << 14;
constexpr size_t kMostElementsNoted = 4096;
// The Cluster scan reads the file in parts of this size, on up to this many
// threads at once, each taking the next part not yet taken.
constexpr int64_t kScanPart = int64_t{32} << 20;
constexpr unsigned kMostScanThreads = 4;
// The window of each part's reader: fresh memory is costly to touch, and a
// scan that reads in windows this large is as fast as with larger ones.
constexpr size_t kScanPartWindow = size_t{256} << 10;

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

int64_t EndOf(int64_t position, const EbmlElementHeader& header)
{
    const int64_t total = header.TotalLength();
    return total > std::numeric_limits<int64_t>::max() - position ? std::numeric_limits<int64_t>::max()
                                                                  : position + total;
}

// The first elements of a Cluster's data: muxers put a CRC-32 first and may
// put Voids before the Timestamp.
struct ClusterHead {
    bool found = false;
    int64_t leadingLength = 0;  // the CRC-32 and Voids before the Timestamp
    bool checksum = false;      // the first of them is a CRC-32
    int64_t timestampEnd = 0;   // where the Timestamp element ends, from the start of the data
    int64_t timestampHeader = 0;
    uint64_t timestampSize = 0;
    int64_t timestamp = 0;
};

// data: the Cluster's data, available bytes of it read; range: the bytes
// that belong to it. The elements in front of the Timestamp must end within
// the first 30 bytes. The declared size is not trusted here: a rebuild
// measures every Cluster anew.
ClusterHead ReadClusterHead(const uint8_t* data, int64_t available, int64_t range)
{
    const int64_t window = std::min({range, available, kLookBehindHeader});
    int64_t at = 0;
    while (at < window && data[at] != matroska::kTimestampId) {
        const bool checksum = at == 0 && data[at] == matroska::kCrc32Id;
        if (!checksum && data[at] != matroska::kVoidId)
            return {};
        EbmlElementHeader leading;
        if (!matroska::ParseElementHeader(data + at, window - at, window - at, &leading) ||
            leading.TotalLength() > window - at)
            return {};
        at += leading.TotalLength();
    }
    EbmlElementHeader timestamp;
    if (at >= window ||
        !matroska::ParseElementHeader(data + at, available - at, range - at, &timestamp) || timestamp.dataSize > 8)
        return {};
    ClusterHead head;
    head.timestampHeader = timestamp.HeaderLength();
    head.timestampSize = timestamp.dataSize;
    head.timestampEnd = at + timestamp.HeaderLength() + static_cast<int64_t>(timestamp.dataSize);
    if (head.timestampEnd > available || head.timestampEnd > range)
        return {};
    head.found = true;
    head.leadingLength = at;
    head.checksum = at > 0 && data[0] == matroska::kCrc32Id;
    head.timestamp = CappedTime(ReadBigEndian(data + at + timestamp.HeaderLength(), static_cast<int64_t>(timestamp.dataSize)));
    return head;
}

// Calls visit with the offset of every occurrence of pattern in [start, end),
// in file order, reading through the input's window; visit answers where the
// search goes on, or -1 to end it. A window is reloaded before it runs out,
// so no occurrence is lost at a border. visit may read through Bytes or Peek.
template <typename Visit>
void ScanForPattern(RandomAccessReader& input, const uint8_t* pattern, int64_t patternLength, int64_t start,
                    int64_t end, const Visit& visit)
{
    int64_t position = std::max<int64_t>(start, 0);
    while (end - position >= patternLength) {
        size_t available = 0;
        const uint8_t* data =
            input.Window(position, available, static_cast<size_t>(std::min<int64_t>(end - position, kLookBytes)));
        const int64_t window = std::min<int64_t>(static_cast<int64_t>(available), end - position);
        if (data == nullptr || window < patternLength)
            return;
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

// The spec of a Cluster that the scan accepts: a Timestamp (after a CRC-32 and
// Voids), then a SimpleBlock, PrevSize or BlockGroup, all of it inside the
// range. bytes: from the ID on, available of them; left: the range's bytes
// from the ID on.
std::optional<MatroskaNode> ClassifyCluster(const uint8_t* bytes, int64_t available, int64_t left)
{
    EbmlElementHeader header;
    if (!matroska::ParseElementHeader(bytes, available, left, &header) || !header.IdIs(matroska::kClusterId))
        return std::nullopt;
    const int64_t headerLength = header.HeaderLength();
    const int64_t behindHeader = available - headerLength;
    if (left <= kLookBehindHeader || behindHeader < kLookBehindHeader || header.TotalLength() > left)
        return std::nullopt;
    const uint8_t* data = bytes + headerLength;
    const ClusterHead head = ReadClusterHead(data, behindHeader, left - headerLength);
    if (!head.found || head.timestampEnd >= behindHeader)
        return std::nullopt;
    MatroskaNode node;
    const uint8_t next = data[head.timestampEnd];
    if (next == matroska::kSimpleBlockId || next == matroska::kPrevSizeId)
        node.kind = MatroskaNode::kSimpleBlockCluster;
    else if (next == matroska::kBlockGroupId)
        node.kind = MatroskaNode::kBlockGroupCluster;
    else
        return std::nullopt;
    node.idLength = header.idLength;
    node.sizeLength = header.sizeLength;
    node.dataSize = static_cast<int64_t>(std::min<uint64_t>(header.dataSize, std::numeric_limits<int64_t>::max()));
    node.leadingLength = head.leadingLength;
    node.timestampEnd = head.timestampEnd;
    // A Timestamp that fits in the first 30 bytes of the Cluster is its time.
    if (static_cast<int64_t>(head.timestampSize) <
        kLookBehindHeader - headerLength - head.leadingLength - head.timestampHeader)
        node.timestamp = head.timestamp;
    return node;
}

// The Clusters whose IDs begin in [from, to) of a range that ends at end:
// the scan of one part of FindClusters. Clusters may lie inside the data of
// earlier ones, never inside their headers, CRC-32, Voids and Timestamp:
// earliest is where the next one may begin (from, or behind the head of a
// Cluster just before the part). It ends at the most-th Cluster.
struct PartScan {
    int64_t from = 0;
    int64_t to = 0;
    size_t most = kMostClusters;
    int64_t earliest = -1;
    MatroskaNodeList nodes;

    bool Full() const { return nodes.size() >= most; }

    void Run(RandomAccessReader& input, int64_t end)
    {
        nodes.clear();
        earliest = std::max(earliest, from);
        // An ID that begins before to may end up to three bytes behind it.
        ScanForPattern(input, matroska::kClusterId.data(), static_cast<int64_t>(matroska::kClusterId.size()), from,
                       std::min(end, to + static_cast<int64_t>(matroska::kClusterId.size()) - 1),
                       [&](int64_t at) -> int64_t {
                           if (at < earliest)
                               return earliest;
                           size_t available = 0;
                           const uint8_t* bytes = input.Bytes(at, kLookBytes, available);
                           auto node = ClassifyCluster(bytes, static_cast<int64_t>(available), end - at);
                           if (!node)
                               return at + 1;
                           node->position = at;
                           nodes.push_back(*node);
                           earliest = node->DataStart() + node->timestampEnd;
                           return Full() ? -1 : at + 1;
                       });
    }
};

// What a surviving Info element says about time.
struct SurvivingInfo {
    uint64_t timestampScale = matroska::kDefaultTimestampScale;
    double duration = 0;  // in ticks; 0 when not given
};

// The first Info element in [0, end) whose children fill it exactly; an Info
// ID inside a SeekHead entry, or one whose element was damaged, is passed over.
SurvivingInfo ReadSurvivingInfo(RandomAccessReader& input, int64_t end)
{
    SurvivingInfo found;
    std::vector<uint8_t> bytes;
    ScanForPattern(input, matroska::kInfoId.data(), static_cast<int64_t>(matroska::kInfoId.size()), 0, end,
                   [&](int64_t at) -> int64_t {
                       uint8_t head[2 * matroska::kLongestVint];
                       const auto got = static_cast<int64_t>(input.Peek(at, head, sizeof head));
                       EbmlElementHeader info;
                       if (!matroska::ParseElementHeader(head, got, end - at, &info) ||
                           info.TotalLength() > std::min(end - at, kLongestInfo))
                           return at + 1;
                       bytes.resize(static_cast<size_t>(info.TotalLength()));
                       matroska::InfoValues values;
                       if (input.Peek(at, bytes.data(), bytes.size()) != bytes.size() ||
                           !matroska::ReadInfo(bytes.data(), info.TotalLength(), &values))
                           return at + 1;
                       found.timestampScale = values.timestampScale;
                       if (values.duration < static_cast<double>(kLargestTime))
                           found.duration = values.duration;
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

// What stands at an offset of the damaged file, as the walk over the
// Clusters sees it.
struct Sighting {
    enum Kind { Nothing, Cluster, Block, Child, Trailing };

    Kind kind = Nothing;
    int64_t position = 0;
    int64_t end = 0;  // behind its data (saturating)
    EbmlElementHeader header;
    ClusterHead cluster;  // of a Cluster
    int32_t track = 0;    // of a block
    int16_t time = 0;     // of a block, relative to its Cluster
};

// The bytes at the headers that a walk meets as it moves forward through the
// file: through the reader's window where the walk's reads lie close
// together, else by a read of its own of kHeaderRead bytes at each header
// that the last one does not hold, straight from the file, so the payloads
// between far-apart headers are stepped over unread. Whether reads lie close
// is judged by where they would begin, whichever way they are made.
class HeaderReads {
public:
    explicit HeaderReads(RandomAccessReader& input) : input_(input) {}

    // Bytes from at on, available of them (at least kLookBytes unless the
    // file ends first); valid until the next call or a read of the window.
    const uint8_t* At(int64_t at, size_t& available)
    {
        available = 0;
        const int64_t wanted = std::min<int64_t>(kLookBytes, input_.Size() - at);
        if (at < readFrom_ || at + wanted > readFrom_ + static_cast<int64_t>(kHeaderRead)) {
            const int64_t gap = at - readFrom_;
            if (readFrom_ >= 0 && gap > 0)
                spacing_ = (spacing_ * 7 + std::min(gap, kDenseHeaders * 64)) / 8;
            readFrom_ = at;
            held_ = 0;
        }
        if (spacing_ < kDenseHeaders)
            return input_.Window(at, available, kLookBytes);
        if (held_ == 0 || at + wanted > readFrom_ + static_cast<int64_t>(held_)) {
            readFrom_ = at;
            held_ = input_.PeekApart(at, bytes_.data(), bytes_.size());
        }
        const auto skip = static_cast<size_t>(at - readFrom_);
        if (held_ <= skip)
            return nullptr;
        available = held_ - skip;
        return bytes_.data() + skip;
    }

private:
    RandomAccessReader& input_;
    int64_t readFrom_ = -1;  // where the last read began, or would have begun through the window
    size_t held_ = 0;        // of it in bytes_
    int64_t spacing_ = 0;    // the average distance between reads
    std::array<uint8_t, kHeaderRead> bytes_{};
};

// Judges bytes (available of them, from offset at on, size: the file's size).
Sighting Judge(const uint8_t* bytes, int64_t available, int64_t at, int64_t size)
{
    Sighting seen;
    seen.position = at;
    if (bytes == nullptr || !matroska::ParseElementHeader(bytes, available, size - at, &seen.header))
        return seen;
    const EbmlElementHeader& header = seen.header;
    seen.end = EndOf(at, header);
    const uint8_t* data = bytes + header.HeaderLength();
    const int64_t dataAvailable = available - header.HeaderLength();
    const int64_t dataRange = std::min<uint64_t>(header.dataSize, static_cast<uint64_t>(size - at - header.HeaderLength()));
    const bool oneByteId = header.idLength == 1;
    switch (header.Kind()) {
    case ElementKind::Cluster:
        // Its size is judged by what follows it, not here.
        seen.cluster = ReadClusterHead(data, dataAvailable, size - at - header.HeaderLength());
        seen.kind = seen.cluster.found ? Sighting::Cluster : Sighting::Nothing;
        return seen;
    case ElementKind::SimpleBlock:
        if (header.dataSize < 4 || !matroska::LooksLikeBlockHeader(data, dataAvailable))
            return seen;
        break;
    case ElementKind::BlockGroup: {
        // Its Block comes first and lies inside it.
        EbmlElementHeader block;
        if (dataAvailable < 1 || data[0] != matroska::kBlockId ||
            !matroska::ParseElementHeader(data, dataAvailable, dataRange, &block) || block.dataSize <= 4 ||
            block.TotalLength() > dataRange)
            return seen;
        data += block.HeaderLength();
        if (!matroska::LooksLikeBlockHeader(data, dataAvailable - block.HeaderLength()))
            return seen;
        break;
    }
    case ElementKind::PrevSize:
    case ElementKind::Position:
        seen.kind = header.dataSize <= 8 ? Sighting::Child : Sighting::Nothing;
        return seen;
    case ElementKind::SilentTracks:
    case ElementKind::EncryptedBlock:
        seen.kind = Sighting::Child;
        return seen;
    default:
        if (oneByteId && header.id[0] == matroska::kVoidId)
            seen.kind = Sighting::Child;
        else if (matroska::IsTrailingElement(header))
            seen.kind = Sighting::Trailing;
        return seen;
    }
    seen.kind = Sighting::Block;
    seen.track = matroska::BlockTrack(data);
    seen.time = matroska::BlockTimestamp(data);
    return seen;
}

bool IsVoid(const Sighting& seen)
{
    return seen.header.idLength == 1 && seen.header.id[0] == matroska::kVoidId;
}

// The walk that writes the Clusters: each Cluster's children follow one
// another by their sizes; where something else stands, damage begins, and the
// walk resumes at the next block (or Cluster) that is confirmed by what
// follows it. What lies in between is dropped, and a Cluster that lost bytes
// or was cut gets the size of what it keeps.
class ClusterWalk {
public:
    ClusterWalk(RandomAccessReader& input, OrderedOutput& output, const MatroskaNodeList& entries, bool keepCues,
                WrittenClusters& written)
        : input_(input), output_(output), entries_(entries), keepCues_(keepCues), written_(written),
          size_(input.Size())
    {
        written_ = {};
    }

    bool Run(int64_t from)
    {
        int64_t at = from;
        while (at < size_) {
            if (output_.StopRequested())
                return false;
            const Sighting seen = Look(at, true);
            const bool lostHead = seen.kind == Sighting::Block && lostClusterAt_ == at;
            // A Cluster whose time does not move on from the last one written,
            // and whose first bytes were written already under that time, is
            // a copy that damage left in the file: it replays what is kept.
            // Time alone cannot tell: a stray copy of a later Cluster's head
            // puts the genuine Clusters behind it below the latest time seen.
            const bool replay = seen.kind == Sighting::Cluster && lastClusterTime_ != kNoTime &&
                                seen.cluster.timestamp <= lastClusterTime_ && AlreadyWritten(seen);
            if ((seen.kind == Sighting::Cluster && !replay) || lostHead) {
                int64_t next = size_;
                if (!WriteCluster(lostHead ? StandIn(seen) : seen, next))
                    return false;
                at = std::max(next, at + 1);
                continue;
            }
            if ((seen.kind == Sighting::Trailing || (seen.kind == Sighting::Child && IsVoid(seen))) &&
                seen.end <= size_) {
                if (!WriteTrailing(seen))
                    return false;
                at = seen.end;
                continue;
            }
            // No Cluster where the one before ended: damage between Clusters.
            // An element that runs past the end was cut there, or is none
            // (a Void ID is one byte, which damage holds now and then): the
            // walk goes on at a Cluster behind it, if there is one.
            const int64_t resumed = NextCluster(at + 1);
            if (stopped_)
                return false;
            if (resumed < 0)
                break;
            NoteDropped(at, resumed);
            at = resumed;
        }
        // Cues written before a Cluster that changed no longer match the Clusters.
        if (written_.changed)
            for (const auto& [position, header] : cuesWritten_) {
                uint8_t voided[2 * matroska::kLongestVint];
                const int32_t length = matroska::WriteVoidHeader(header, voided);
                if (!output_.Patch(position, voided, static_cast<size_t>(length)))
                    return false;
            }
        written_.firstTimestamp = firstTime_ == kNoTime ? 0 : firstTime_;
        written_.endTimestamp = std::max(EndTime(), written_.firstTimestamp);
        return true;
    }

private:
    static constexpr int64_t kNoTime = std::numeric_limits<int64_t>::min();
    // Blocks that must follow a place found inside a block before the walk
    // takes that block's size for wrong (outside one, one must).
    static constexpr int kFollowersInsideABlock = 4;
    // At most this many bytes missing inside a block are made up (a few sectors).
    static constexpr int64_t kMostMadeUpBytes = 4096;
    // A stretch of unchanged Clusters shorter than this is copied where it
    // falls; behind it a Void of at most a page costs under half a percent.
    static constexpr int64_t kAlignedStretchBytes = int64_t{1} << 20;
    static constexpr int64_t kShortestVoid = 2;  // its ID and a size field of one byte
    // What identifies a Cluster's content for the replay check: its first
    // block's header and the start of its frame.
    static constexpr size_t kFingerprintBytes = 256;
    // A Cluster's header with its CRC-32 and Timestamp, and its first block's header.
    static constexpr size_t kHeadBytes = 32;

    // Per track: the latest timestamp and the shortest step between two of
    // its blocks (a frame's or packet's duration).
    struct TrackClock {
        int64_t latest = kNoTime;
        int64_t previous = kNoTime;
        int64_t step = 0;
    };

    Sighting Look(int64_t at, bool mayMoveWindow)
    {
        if (at < 0 || at >= size_)
            return Sighting{};
        size_t available = 0;
        const uint8_t* bytes = mayMoveWindow ? headers_.At(at, available) : input_.Bytes(at, kLookBytes, available);
        return Judge(bytes, static_cast<int64_t>(available), at, size_);
    }

    // Whether what was seen is a place to resume at: a block confirmed by what
    // follows it (another block and what follows that, a Cluster, an element
    // that follows the Clusters, or rangeEnd), or (when the Cluster's own end
    // is unknown) a Cluster whose first child is a block, or a Segment-level
    // element that follows the Clusters. Bytes of compressed media look like
    // a block header now and then; two in a row that chain by their sizes
    // hardly ever do.
    bool Confirmed(const Sighting& seen, int64_t rangeEnd, bool acceptClusters, int followers)
    {
        switch (seen.kind) {
        case Sighting::Block:
            return BlockChains(seen, rangeEnd, followers);
        case Sighting::Cluster:
            return acceptClusters &&
                   Look(seen.position + seen.header.HeaderLength() + seen.cluster.timestampEnd, false).kind ==
                       Sighting::Block;
        case Sighting::Trailing:
            return acceptClusters && seen.header.idLength == 4 && seen.end <= size_;
        default:
            return false;
        }
    }

    bool BlockChains(const Sighting& block, int64_t rangeEnd, int more)
    {
        if (block.end > rangeEnd)
            return false;
        if (block.end == rangeEnd || block.end == size_)
            return true;
        const Sighting next = Look(block.end, false);
        switch (next.kind) {
        case Sighting::Cluster:
            return true;
        case Sighting::Trailing:
            return next.header.idLength == 4;
        case Sighting::Block:
            // A block cut by the end of the file confirms as well as a whole one.
            return more == 0 || (rangeEnd == size_ && next.end > size_) || BlockChains(next, rangeEnd, more - 1);
        default:
            return false;
        }
    }

    // The first confirmed place to resume at in [from, bound); -1 when there
    // is none (or a stop came). A place before doubtedUntil lies inside a
    // block whose header the walk reached: it needs a longer chain of blocks
    // behind it to overrule that block's size.
    int64_t Resync(int64_t from, int64_t bound, int64_t rangeEnd, bool acceptClusters, int64_t doubtedUntil,
                   Sighting& found)
    {
        for (int64_t position = from; position < bound;) {
            if (output_.StopRequested()) {
                stopped_ = true;
                return -1;
            }
            size_t available = 0;
            const uint8_t* data = input_.Window(position, available, 1);
            if (data == nullptr)
                return -1;
            const auto count = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(available), bound - position));
            for (size_t i = 0; i < count; ++i) {
                const uint8_t first = data[i];
                const bool block = first == matroska::kSimpleBlockId || first == matroska::kBlockGroupId;
                const bool segmentLevel = first == matroska::kClusterId[0] || first == matroska::kCuesId[0] ||
                                          first == matroska::kTagsId[0] || first == matroska::kChaptersId[0] ||
                                          first == matroska::kAttachmentsId[0] || first == matroska::kSeekHeadId[0];
                if (!block && !(acceptClusters && segmentLevel))
                    continue;
                // Looked at through small hops: the window being scanned stays put.
                const int64_t at = position + static_cast<int64_t>(i);
                const Sighting seen = Look(at, false);
                if (Confirmed(seen, rangeEnd, acceptClusters, at < doubtedUntil ? kFollowersInsideABlock : 1)) {
                    found = seen;
                    return seen.position;
                }
            }
            position += static_cast<int64_t>(count);
        }
        return -1;
    }

    // Whether what stands at offset at may follow a Cluster: another Cluster
    // (a cut one too), or an element that follows the Clusters, whole inside
    // the file. A Void is one byte of ID, which damage holds now and then: it
    // counts when what follows it may follow a Cluster in its turn (up to
    // voidsAhead Voids in a row).
    bool MayFollowACluster(int64_t at, int voidsAhead = 4)
    {
        const Sighting after = Look(at, false);
        if (after.kind == Sighting::Cluster)
            return true;
        if (after.end > size_)
            return false;
        if (after.kind == Sighting::Child && IsVoid(after))
            return voidsAhead > 0 && (after.end == size_ || MayFollowACluster(after.end, voidsAhead - 1));
        return after.kind == Sighting::Trailing;
    }

    // The first Cluster at or after from to resume at: the next one that the
    // scan kept, else (behind the last one kept, or without a scan) the next
    // confirmed one in the file.
    int64_t NextCluster(int64_t from)
    {
        const auto next = std::lower_bound(entries_.begin(), entries_.end(), from,
                                           [](const MatroskaNode& node, int64_t at) { return node.position < at; });
        if (next != entries_.end())
            return next->position;
        int64_t found = -1;
        ScanForPattern(input_, matroska::kClusterId.data(), static_cast<int64_t>(matroska::kClusterId.size()), from,
                       size_, [&](int64_t at) -> int64_t {
                           if (Confirmed(Look(at, false), size_, true, 1)) {
                               found = at;
                               return -1;
                           }
                           return at + 1;
                       });
        return found;
    }

    // The first Cluster that the scan kept after position; -1 when none.
    int64_t NextEntryAfter(int64_t position) const
    {
        const auto next = std::upper_bound(entries_.begin(), entries_.end(), position,
                                           [](int64_t at, const MatroskaNode& node) { return at < node.position; });
        return next == entries_.end() ? -1 : next->position;
    }

    // Writes the Cluster seen at its position; next: where the walk goes on.
    bool WriteCluster(const Sighting& cluster, int64_t& next)
    {
        const bool standIn = cluster.position == lostClusterAt_;
        const int64_t dataStart = standIn ? cluster.position : cluster.position + cluster.header.HeaderLength();
        const int64_t timestampEnd = dataStart + cluster.cluster.timestampEnd;
        const int64_t declaredEnd = cluster.end;
        // Its size is believed when what follows it may follow a Cluster.
        const bool credible = declaredEnd <= size_ && declaredEnd >= timestampEnd &&
                              cluster.header.dataSize != matroska::UnknownSizeValue(cluster.header.sizeLength) &&
                              (declaredEnd == size_ || MayFollowACluster(declaredEnd));
        const int64_t rangeEnd = credible ? declaredEnd : size_;
        const int64_t entry = NextEntryAfter(cluster.position);
        const int64_t timestamp = cluster.cluster.timestamp;

        // The blocks' times count only once the Cluster is kept.
        const std::array<TrackClock, 128> clocksBefore = clocks_;
        const int64_t firstTimeBefore = firstTime_;

        ranges_.clear();
        ranges_.push_back({dataStart, timestampEnd});
        if (standIn) {
            // Its Timestamp element, made anew: ID, size 8, the value.
            KeptRange& head = ranges_.front();
            head.header[0] = matroska::kTimestampId;
            const int32_t sizeLength = matroska::WriteSizeField(sizeof(uint64_t), 1, head.header.data() + 1);
            bytes::WriteBe64(head.header.data() + 1 + sizeLength, static_cast<uint64_t>(cluster.cluster.timestamp));
            head.headerLength = 1 + sizeLength + static_cast<int32_t>(sizeof(uint64_t));
        }
        int64_t blocks = 0;
        bool dropped = false;
        bool cut = false;
        std::optional<Sighting> pending;  // the last child, until what follows it confirms its size
        // Keeps the pending child (a SimpleBlock cut short at cutAt when that is given).
        auto commit = [&](int64_t cutAt = -1) {
            if (!pending)
                return;
            if (cutAt >= 0)
                ShortenBlock(*pending, cutAt);
            else if (ranges_.back().end == pending->position && ranges_.back().madeUp == 0)
                ranges_.back().end = pending->end;
            else
                ranges_.push_back({pending->position, pending->end});
            if (pending->kind == Sighting::Block) {
                ++blocks;
                Clock(pending->track, timestamp + pending->time);
            }
            pending.reset();
        };

        next = rangeEnd;
        for (int64_t at = timestampEnd, steps = 1; at < rangeEnd; ++steps) {
            if ((steps % 4096 == 0 && output_.StopRequested()) || ranges_.size() >= kMostKeptRanges) {
                // Stopped, or damaged in too many places to be worth its
                // keep: the Cluster ends here and the walk goes on behind it.
                if (output_.StopRequested())
                    return false;
                dropped = true;
                next = at;
                break;
            }
            const Sighting seen = Look(at, true);
            if (!credible && (seen.kind == Sighting::Cluster || seen.kind == Sighting::Trailing)) {
                next = at;
                break;
            }
            const bool child = seen.kind == Sighting::Block || seen.kind == Sighting::Child;
            if (child && seen.end <= rangeEnd) {
                commit();
                pending = seen;
                at = seen.end;
                continue;
            }
            // A child that runs past the end of the file: the recording
            // stopped inside it, unless blocks follow inside it (bytes went
            // missing, or its size field was hit). A Void ID is a single
            // byte that media holds now and then: one that runs past the end
            // is damage like any other, and the child before it is doubted.
            const bool pastTheEnd = child && !IsVoid(seen) && rangeEnd == size_ && seen.end > size_;
            if (pastTheEnd) {
                commit();
                pending = seen;
            }
            // Damage here. The child before may be the damaged one (a wrong
            // size), so the search for a place to resume starts inside it.
            const int64_t bound = entry > at ? std::min(rangeEnd, entry) : rangeEnd;
            Sighting found;
            const int64_t resumed = Resync(pending ? pending->position + 1 : at + 1, bound, rangeEnd, !credible,
                                           pending ? pending->end : at, found);
            if (stopped_)
                return false;
            if (pastTheEnd && resumed < 0) {
                // The Cluster ends with the last whole child.
                pending.reset();
                cut = true;
                next = size_;
                break;
            }
            dropped = true;
            int64_t dropFrom = at;
            int64_t cutAt = -1;
            if (resumed >= 0 && pending && resumed < pending->end) {
                // It runs over the place found: bytes went missing inside it,
                // or its size field was hit. A SimpleBlock keeps what lies
                // before that place (see ShortenBlock); anything else is dropped.
                const int64_t blockData = pending->position + pending->header.HeaderLength();
                if (pending->header.IdIs(std::array<uint8_t, 1>{matroska::kSimpleBlockId}) &&
                    resumed - blockData >= 4) {
                    cutAt = resumed;
                    dropFrom = resumed;
                } else {
                    dropFrom = pending->position;
                    pending.reset();
                }
            }
            commit(cutAt);
            NoteDropped(dropFrom, resumed < 0 ? bound : resumed);
            if (resumed < 0) {
                next = bound;
                break;
            }
            if (found.kind != Sighting::Block) {
                next = resumed;
                break;
            }
            if (OfALostCluster(found, cluster)) {
                lostClusterAt_ = resumed;
                lostClusterTime_ = ContinuedTime(found);
                next = resumed;
                break;
            }
            at = resumed;
        }
        commit();

        if (blocks == 0) {
            written_.changed = true;  // a Cluster without a block is left out
            return true;
        }
        if (!credible && !standIn && StrayCopyOfALaterHead(cluster, next)) {
            // A stray copy of a later Cluster's head: its size leads nowhere,
            // and the Cluster behind it goes on from an earlier time, or is
            // the one it copies. Its blocks are cut copies of ones that come
            // later, or blocks of the Cluster in front under a time not
            // theirs (they would play out of order); it is left out.
            clocks_ = clocksBefore;
            firstTime_ = firstTimeBefore;
            NoteDropped(cluster.position, next);
            return true;
        }
        ++written_.clusters;
        written_.blocks += blocks;
        if (!standIn) {  // a stand-in's time is a guess
            lastClusterTime_ = std::max(lastClusterTime_, timestamp);
            NoteWritten(cluster);
        }
        const bool unchanged = !dropped && !cut && credible && next == declaredEnd && ranges_.size() == 1 &&
                               ranges_.front().end == declaredEnd;
        if (unchanged)
            return AlignStretch(cluster.position) && output_.Copy(input_, cluster.position, declaredEnd);
        written_.changed = true;
        return WriteChangedCluster(cluster);
    }

    // The first bytes of a Cluster's data behind its Timestamp, with its time:
    // a copy that damage left shows the same as the Cluster it copies.
    uint64_t Fingerprint(const Sighting& cluster)
    {
        std::array<uint8_t, kFingerprintBytes> bytes{};
        const int64_t from = cluster.position + cluster.header.HeaderLength() + cluster.cluster.timestampEnd;
        const size_t got = input_.Peek(from, bytes.data(), bytes.size());
        const std::string_view view(reinterpret_cast<const char*>(bytes.data()), got);
        return std::hash<std::string_view>{}(view) ^ static_cast<uint64_t>(cluster.cluster.timestamp);
    }

    void NoteWritten(const Sighting& cluster)
    {
        if (writtenPrints_.size() < kMostClusters)
            writtenPrints_.insert(Fingerprint(cluster));
    }

    bool AlreadyWritten(const Sighting& cluster) { return writtenPrints_.count(Fingerprint(cluster)) > 0; }

    // Whether the Cluster at next, where the walk goes on behind cluster,
    // starts from an earlier time with bytes not written yet, or opens with
    // the same header (cluster is a cut copy of its head).
    bool StrayCopyOfALaterHead(const Sighting& cluster, int64_t next)
    {
        const Sighting after = Look(next, false);
        if (after.kind != Sighting::Cluster)
            return false;
        if (after.cluster.timestamp < cluster.cluster.timestamp)
            return !AlreadyWritten(after);
        return after.cluster.timestamp == cluster.cluster.timestamp && SameHead(cluster, after);
    }

    // Whether two Clusters open with the same bytes from their IDs to their
    // first block's header: ID, size, CRC-32, Timestamp, the block's track,
    // time and flags. Two Clusters of a recording never do; a copy does,
    // however short its first block was cut.
    bool SameHead(const Sighting& one, const Sighting& other)
    {
        std::array<uint8_t, kHeadBytes> first{};
        std::array<uint8_t, kHeadBytes> second{};
        const size_t got = input_.Peek(one.position, first.data(), first.size());
        return got == first.size() && input_.Peek(other.position, second.data(), second.size()) == got &&
               first == second;
    }

    // Whether a block that a resync found belongs to a Cluster whose header
    // was lost: it lies behind the declared end of this one, and its time,
    // which counts from the lost Cluster's timestamp, runs back against this
    // one's. Kept here it would play out of order; it opens a stand-in
    // Cluster instead (StandIn).
    bool OfALostCluster(const Sighting& block, const Sighting& cluster) const
    {
        if (cluster.header.dataSize == matroska::UnknownSizeValue(cluster.header.sizeLength) ||
            block.position < cluster.end)
            return false;
        const TrackClock& clock = clocks_[static_cast<size_t>(block.track) % clocks_.size()];
        return clock.latest != kNoTime && cluster.cluster.timestamp + block.time < clock.latest;
    }

    // The timestamp of a lost Cluster whose first block is block: the block
    // plays one step after the latest of its track.
    int64_t ContinuedTime(const Sighting& block) const
    {
        const TrackClock& clock = clocks_[static_cast<size_t>(block.track) % clocks_.size()];
        return std::clamp<int64_t>(clock.latest + clock.step - block.time, 0, kLargestTime);
    }

    // A Cluster of unknown size in place of the lost one, opening at its
    // first block; the walk takes its blocks up to the next Cluster.
    Sighting StandIn(const Sighting& block) const
    {
        Sighting cluster = block;
        cluster.kind = Sighting::Cluster;
        cluster.header = {};
        std::copy(matroska::kClusterId.begin(), matroska::kClusterId.end(), cluster.header.id.begin());
        cluster.header.idLength = static_cast<int32_t>(matroska::kClusterId.size());
        cluster.header.sizeLength = matroska::kLongestVint;
        cluster.header.dataSize = matroska::UnknownSizeValue(matroska::kLongestVint);
        cluster.end = size_;
        cluster.cluster = {};
        cluster.cluster.found = true;
        cluster.cluster.timestamp = lostClusterTime_;
        return cluster;
    }

    // An unchanged Cluster, copied whole, comes next from input offset
    // position. Once a stretch of them that keeps its distance from the input
    // has run a MiB, a Void in front of the next one puts the rest of the
    // stretch at its input's place within a memory page, where the kernel
    // copies it a whole page at a time. Not while the Cues may stay: they
    // point at the Clusters by their positions.
    bool AlignStretch(int64_t position)
    {
        const int64_t distance = output_.Position() - position;
        if (distance != stretchDistance_) {
            stretchDistance_ = distance;
            stretchStart_ = position;
            stretchPlaced_ = false;
            return true;
        }
        if (stretchPlaced_ || position - stretchStart_ < kAlignedStretchBytes)
            return true;
        stretchPlaced_ = true;
        if (distance % bytes::kCopyPageBytes == 0 || (keepCues_ && !written_.changed))
            return true;
        const std::vector<uint8_t> filler =
            matroska::VoidElement(bytes::PageCongruentFill(output_.Position(), position, kShortestVoid));
        stretchDistance_ += static_cast<int64_t>(filler.size());
        return output_.Write(filler.data(), filler.size());
    }

    // A Cluster with the size of the ranges kept; its CRC-32, which no longer
    // matches, becomes a Void of the same length.
    bool WriteChangedCluster(const Sighting& cluster)
    {
        uint64_t size = 0;
        for (const auto& range : ranges_)
            size += static_cast<uint64_t>(range.headerLength + range.end - range.start + range.madeUp);
        const int32_t sizeLength = matroska::SizeFieldLength(size, cluster.header.sizeLength);
        if (sizeLength == 0)
            return false;
        uint8_t header[matroska::kLongestVint + matroska::kLongestVint];
        std::copy_n(cluster.header.id.begin(), cluster.header.idLength, header);
        const int32_t headerLength = cluster.header.idLength +
                                     matroska::WriteSizeField(size, sizeLength, header + cluster.header.idLength);
        if (!output_.Write(header, static_cast<size_t>(headerLength)))
            return false;
        for (size_t i = 0; i < ranges_.size(); ++i) {
            const KeptRange& range = ranges_[i];
            int64_t start = range.start;
            if (i == 0 && cluster.cluster.checksum) {
                if (!output_.Write(&matroska::kVoidId, 1))
                    return false;
                ++start;
            }
            if ((range.headerLength > 0 &&
                 !output_.Write(range.header.data(), static_cast<size_t>(range.headerLength))) ||
                !output_.Copy(input_, start, range.end))
                return false;
            if (range.madeUp > 0) {
                const std::vector<uint8_t> zeros(static_cast<size_t>(range.madeUp), 0);
                if (!output_.Write(zeros.data(), zeros.size()))
                    return false;
            }
        }
        return true;
    }

    // A SimpleBlock cut short at end. A few bytes missing are made up with
    // zeros, so that the block keeps its size and the sizes inside its frame
    // (H.264 NAL lengths, say) still add up: a decoder then shows the frame
    // with a blemish instead of dropping it. More missing, it gets a header
    // whose size field (as long as before) says what is left.
    void ShortenBlock(const Sighting& block, int64_t end)
    {
        const int64_t missing = block.end - end;
        if (missing <= kMostMadeUpBytes) {
            ranges_.push_back({block.position, end, {}, 0, missing});
            return;
        }
        const int64_t dataStart = block.position + block.header.HeaderLength();
        KeptRange range{dataStart, end};
        std::copy_n(block.header.id.begin(), block.header.idLength, range.header.begin());
        range.headerLength = block.header.idLength +
                             matroska::WriteSizeField(static_cast<uint64_t>(end - dataStart), block.header.sizeLength,
                                                      range.header.data() + block.header.idLength);
        ranges_.push_back(range);
    }

    bool WriteTrailing(const Sighting& seen)
    {
        const bool cues = seen.header.IdIs(matroska::kCuesId);
        // Cues point at Clusters by their positions: they stay only where
        // every Cluster stays where it was.
        if (cues && (!keepCues_ || written_.changed))
            return true;
        if (cues && cuesWritten_.size() >= kMostElementsNoted)
            return true;
        if (seen.header.idLength == 4 && written_.elements.size() < kMostElementsNoted) {
            WrittenClusters::Element element;
            element.position = output_.Position();
            std::copy_n(seen.header.id.begin(), 4, element.id.begin());
            element.idLength = 4;
            written_.elements.push_back(element);
        }
        if (cues)
            cuesWritten_.emplace_back(output_.Position(), seen.header);
        return output_.Copy(input_, seen.position, seen.end);
    }

    void Clock(int32_t track, int64_t time)
    {
        TrackClock& clock = clocks_[static_cast<size_t>(track) % clocks_.size()];
        if (clock.previous != kNoTime && time > clock.previous && (clock.step == 0 || time - clock.previous < clock.step))
            clock.step = time - clock.previous;
        clock.previous = time;
        clock.latest = clock.latest == kNoTime ? time : std::max(clock.latest, time);
        firstTime_ = firstTime_ == kNoTime ? time : std::min(firstTime_, time);
    }

    int64_t EndTime() const
    {
        int64_t end = kNoTime;
        for (const auto& clock : clocks_)
            if (clock.latest != kNoTime)
                end = std::max(end, clock.latest + clock.step);
        return end == kNoTime ? 0 : end;
    }

    void NoteDropped(int64_t from, int64_t to)
    {
        if (written_.resyncs == 0)
            written_.firstDamage = from;
        ++written_.resyncs;
        written_.droppedBytes += std::max<int64_t>(to - from, 0);
        written_.changed = true;
    }

    RandomAccessReader& input_;
    OrderedOutput& output_;
    const MatroskaNodeList& entries_;
    const bool keepCues_;
    WrittenClusters& written_;
    const int64_t size_;
    // A stretch of the Cluster's data kept; a block cut short gets a new
    // header in front of it or made-up bytes behind it.
    struct KeptRange {
        int64_t start = 0;
        int64_t end = 0;
        std::array<uint8_t, 2 * matroska::kLongestVint> header{};
        int32_t headerLength = 0;
        int64_t madeUp = 0;
    };

    std::vector<KeptRange> ranges_;  // of the Cluster being walked
    std::vector<std::pair<int64_t, EbmlElementHeader>> cuesWritten_;
    std::array<TrackClock, 128> clocks_{};
    int64_t firstTime_ = kNoTime;
    int64_t lostClusterAt_ = -1;  // where the blocks of a Cluster whose header was lost begin
    int64_t lostClusterTime_ = 0;
    int64_t lastClusterTime_ = kNoTime;  // of the latest Cluster written
    std::unordered_set<uint64_t> writtenPrints_;  // Fingerprint of every Cluster written
    HeaderReads headers_{input_};
    bool stopped_ = false;
    // The stretch of unchanged Clusters being copied: the output's distance
    // from the input, where it began in the input, whether it was aligned.
    int64_t stretchDistance_ = std::numeric_limits<int64_t>::min();
    int64_t stretchStart_ = 0;
    bool stretchPlaced_ = false;
};

}  // namespace

MatroskaNodeList FindClusters(RandomAccessReader& input, int64_t rangeStart, int64_t rangeLength)
{
    if (rangeStart < 0 || rangeLength <= 0)
        return {};
    const int64_t end = rangeStart + rangeLength;
    // The parts are scanned at once, each thread through a reader of its own
    // (this one through input); a thread that starts late takes fewer parts.
    const int64_t parts = (rangeLength + kScanPart - 1) / kScanPart;
    std::vector<PartScan> scans(static_cast<size_t>(parts));
    for (int64_t i = 0; i < parts; ++i) {
        PartScan& scan = scans[static_cast<size_t>(i)];
        scan.from = rangeStart + kScanPart * i;
        scan.to = std::min(end, scan.from + kScanPart);
        // Together they hold no more nodes than one scan may.
        scan.most = kMostClusters / static_cast<size_t>(parts);
    }
    std::atomic<size_t> next{0};
    const auto scanParts = [&scans, &next, end](RandomAccessReader& reader) {
        for (size_t i = next++; i < scans.size(); i = next++)
            scans[i].Run(reader, end);
    };
    const auto threads = static_cast<size_t>(
        std::clamp<int64_t>(std::min<int64_t>(parts, std::thread::hardware_concurrency()), 1, kMostScanThreads));
    std::vector<std::future<void>> others;
    for (size_t i = 1; i < threads; ++i)
        others.push_back(std::async(std::launch::async, [&input, &scanParts] {
            const auto twin = input.Twin(kScanPartWindow);
            scanParts(*twin);
        }));
    scanParts(input);
    for (auto& other : others)
        other.get();

    // Joined in file order. A part whose start lies inside the head of the
    // Cluster that ends the part before it is scanned again from where that
    // head ends, as a scan from the start would have gone on.
    bool full = scans.front().Full();
    MatroskaNodeList list = std::move(scans.front().nodes);
    int64_t earliest = scans.front().earliest;
    for (size_t i = 1; i < scans.size() && !full; ++i) {
        PartScan& scan = scans[i];
        if (earliest > scan.from) {
            scan.earliest = earliest;
            scan.Run(input, end);
        }
        full = scan.Full();
        list.insert(list.end(), scan.nodes.begin(), scan.nodes.end());
        scan.nodes = {};
        earliest = std::max(earliest, scan.earliest);
    }
    if (full && parts > 1) {
        // So many Clusters that a part ended early: one scan over the whole
        // range, which ends where its own bound says. (The walk finds the
        // Clusters behind these by itself.)
        list = {};
        PartScan whole;
        whole.from = rangeStart;
        whole.to = end;
        whole.Run(input, end);
        list = std::move(whole.nodes);
    }
    // Each node's data reaches to the next node, the last one's to the end of the range.
    for (size_t i = 0; i + 1 < list.size(); ++i) {
        list[i].dataSize = list[i + 1].position - list[i].DataStart();
        list[i].step = list[i + 1].timestamp - list[i].timestamp;
    }
    if (!list.empty()) {
        list.back().dataSize = end - list.back().DataStart();
        list.back().step = 0;
    }
    return list;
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
        // Clusters lost to damage leave a jump forward in time; the node
        // after the jump counts when the next node confirms it (its step is a
        // regular one), else every later node would be merged too.
        const bool confirmedJump = i + 1 < list.size() && node.timestamp > expected + allowance && node.step >= 0 &&
                                   node.step <= 2 * allowance;
        const bool fits = (expected - allowance <= node.timestamp && node.timestamp <= expected + allowance) ||
                          node.step == allowance || confirmedJump;
        if (fits) {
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

bool MatroskaRewriter::CheckClusterChain(RandomAccessReader& input)
{
    input_ = &input;
    chain_ = {};
    clusters_.clear();
    const int64_t size = input.Size();
    int64_t first = -1;
    ScanForPattern(input, matroska::kClusterId.data(), static_cast<int64_t>(matroska::kClusterId.size()), 0, size,
                   [&](int64_t at) -> int64_t {
                       first = at;
                       return -1;
                   });
    if (first < 0)
        return false;
    chain_.first = first;

    // Cluster-level elements follow one another up to the end or the Cues.
    // Every step moves forward by a whole header at least, and reads only the
    // first bytes of each element.
    uint8_t bytes[kLookBytes];
    int64_t step = 0;  // the length of the element before
    for (int64_t at = first; at < size;) {
        // Behind a long element the next one is read by its first bytes
        // alone; short ones share the reader's hop blocks.
        const bool apart = step >= static_cast<int64_t>(RandomAccessReader::kHopBlockSize);
        const auto got =
            static_cast<int64_t>(apart ? input.PeekApart(at, bytes, kLookBytes) : input.Peek(at, bytes, kLookBytes));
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
            const int64_t range = std::min(header.TotalLength(), size - at) - header.HeaderLength();
            const ClusterHead head = ReadClusterHead(bytes + header.HeaderLength(), got - header.HeaderLength(), range);
            if (head.found) {
                if (chain_.clusters == 0)
                    chain_.firstTimestamp = head.timestamp;
                chain_.lastTimestamp = head.timestamp;
            }
            ++chain_.clusters;
        }
        step = std::min(header.TotalLength(), size - at);
        at += step;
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
    if (input_ == nullptr || !input_->IsOpen())
        return;
    clusters_ = FindClusters(*input_, 0, input_->Size());
    if (clusters_.empty())
        return;

    // Timestamps count ticks of the file's TimestampScale. Without a duration
    // from the caller (the library's own metadata parser gives none) the
    // spacing would be 0 and nearly every Cluster would be merged away, so the
    // file's own timing stands in.
    const auto count = static_cast<int64_t>(clusters_.size());
    const SurvivingInfo info = ReadSurvivingInfo(*input_, clusters_.front().position);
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
}

bool MatroskaRewriter::WriteChain(OrderedOutput& output, int64_t from, bool keepCues, WrittenClusters& written)
{
    written = {};
    if (input_ == nullptr || from < 0)
        return false;
    const MatroskaNodeList none;
    ClusterWalk walk(*input_, output, none, keepCues, written);
    return walk.Run(from);
}

bool MatroskaRewriter::WriteRebuilt(OrderedOutput& output, int64_t from, bool keepCues, WrittenClusters& written)
{
    written = {};
    Notify(55);
    bool done = false;
    if (input_ != nullptr && from >= 0) {
        ClusterWalk walk(*input_, output, clusters_, keepCues, written);
        done = walk.Run(from);
    }
    Notify(75);
    return done;
}

void MatroskaRewriter::Notify(uint32_t percent) const
{
    if (delegate_ != nullptr)
        delegate_->OnNotify(NOTIFY_REPAIR, percent, 0, nullptr);
}
