// The Matroska rewriter on small hand-built files: the cluster-chain check,
// the element scan, the timestamp filter and the rebuilt file's structure.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <vector>

#include "IClipsmithManager.h"
#include "MatroskaRewriter.h"
#include "ebml_structure.h"
#include "media_fixtures.h"
#include "temp_folder.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using testsupport::TempFolder;

const Bytes kCluster = {0x1F, 0x43, 0xB6, 0x75};
const Bytes kSegment = {0x18, 0x53, 0x80, 0x67};
const Bytes kCues = {0x1C, 0x53, 0xBB, 0x6B};
const Bytes kVoid = {0xEC};
const Bytes kTags = {0x12, 0x54, 0xC3, 0x67};

Bytes Join(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const auto& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

Bytes SizeField(uint64_t value, int length)
{
    Bytes field(static_cast<size_t>(length));
    const uint64_t marked = value | (uint64_t{1} << (7 * length));
    for (int i = 0; i < length; ++i)
        field[static_cast<size_t>(i)] = static_cast<uint8_t>(marked >> (8 * (length - 1 - i)));
    return field;
}

int ShortestLength(uint64_t value)
{
    int length = 1;
    while (value >= (uint64_t{1} << (7 * length)) - 1)
        ++length;
    return length;
}

Bytes Element(const Bytes& id, const Bytes& data, int sizeLength = 0)
{
    return Join({id, SizeField(data.size(), sizeLength ? sizeLength : ShortestLength(data.size())), data});
}

// A SimpleBlock of the track with a 16-bit relative timestamp and a payload
// of filler that contains no element ID the scan looks for.
Bytes SimpleBlock(int track, int timestamp, int payload = 40, uint8_t flags = 0x80, int sizeLength = 0)
{
    Bytes data = {static_cast<uint8_t>(0x80 | track), static_cast<uint8_t>(timestamp >> 8),
                  static_cast<uint8_t>(timestamp), flags};
    data.resize(data.size() + static_cast<size_t>(payload), 0x55);
    return Element({0xA3}, data, sizeLength);
}

Bytes BlockGroup(int track, int timestamp, int payload = 40)
{
    Bytes block = {static_cast<uint8_t>(0x80 | track), static_cast<uint8_t>(timestamp >> 8),
                   static_cast<uint8_t>(timestamp), 0x00};
    block.resize(block.size() + static_cast<size_t>(payload), 0x55);
    return Element({0xA0}, Join({Element({0xA1}, block), Element({0x9B}, {0x28})}));
}

Bytes Cluster(int timestamp, const Bytes& children, int sizeLength = 0)
{
    const Bytes time = {static_cast<uint8_t>(timestamp >> 8), static_cast<uint8_t>(timestamp)};
    return Element(kCluster, Join({Element({0xE7}, time), children}), sizeLength);
}

const Bytes kCrc32 = {0xBF};

// A Cluster whose Timestamp comes after the given leading elements.
Bytes ClusterWithLeading(const Bytes& leading, int timestamp, const Bytes& children)
{
    const Bytes time = {static_cast<uint8_t>(timestamp >> 8), static_cast<uint8_t>(timestamp)};
    return Element(kCluster, Join({leading, Element({0xE7}, time), children}));
}

// A Cluster opening with a CRC-32 of the rest of its data, as ffmpeg writes
// it, with a 2-byte size field.
Bytes ChecksummedCluster(int timestamp, const Bytes& children)
{
    const Bytes time = {static_cast<uint8_t>(timestamp >> 8), static_cast<uint8_t>(timestamp)};
    const Bytes rest = Join({Element({0xE7}, time), children});
    const uint32_t crc = testsupport::ebmldetail::Crc32(rest.data(), rest.size());
    const Bytes stored = {static_cast<uint8_t>(crc), static_cast<uint8_t>(crc >> 8), static_cast<uint8_t>(crc >> 16),
                          static_cast<uint8_t>(crc >> 24)};
    return Element(kCluster, Join({Element(kCrc32, stored), rest}), 2);
}

// A cluster of three SimpleBlocks, 40 ms apart.
Bytes PlainCluster(int timestamp, int sizeLength = 0)
{
    return Cluster(timestamp, Join({SimpleBlock(1, 0), SimpleBlock(2, 10), SimpleBlock(1, 40)}), sizeLength);
}

// EBML header, then a Segment (8-byte size) with a Void and the body.
Bytes MatroskaFile(const Bytes& body)
{
    const Bytes ebml = Element({0x1A, 0x45, 0xDF, 0xA3}, Join({Element({0x42, 0x82}, {'m', 'k', 'v'})}));
    return Join({ebml, Element(kSegment, Join({Element(kVoid, Bytes(20, 0)), body}), 8)});
}

int64_t OffsetOf(const Bytes& bytes, const Bytes& pattern, size_t nth = 0)
{
    auto at = bytes.begin();
    for (size_t i = 0;; ++i) {
        at = std::search(at, bytes.end(), pattern.begin(), pattern.end());
        if (at == bytes.end())
            return -1;
        if (i == nth)
            return at - bytes.begin();
        ++at;
    }
}

class MatroskaRewriterTest : public ::testing::Test {
protected:
    fs::path Write(const Bytes& bytes, const std::string& name = "input.mkv")
    {
        const auto path = folder / name;
        testsupport::WriteAll(path, bytes);
        return path;
    }

    TempFolder folder;
};

// ---- cluster chain

TEST_F(MatroskaRewriterTest, ClusterChainVerdicts)
{
    const Bytes clusters = Join({PlainCluster(0), PlainCluster(100), PlainCluster(200)});
    Bytes zeroedSecond = MatroskaFile(clusters);
    const auto second = OffsetOf(zeroedSecond, kCluster, 1);
    std::fill(zeroedSecond.begin() + second, zeroedSecond.begin() + second + 6, 0);
    Bytes truncated = MatroskaFile(clusters);
    truncated.resize(truncated.size() - 30);

    struct Case {
        const char* name;
        Bytes bytes;
        bool intact;
    } cases[] = {
        {"clusters to the end", MatroskaFile(clusters), true},
        {"clusters up to the Cues", MatroskaFile(Join({clusters, Element(kCues, Bytes(10, 1))})), true},
        {"Void before the Cues", MatroskaFile(Join({clusters, Element(kVoid, Bytes(4, 0)), Element(kCues, {1})})),
         false},
        {"Tags after the last Cluster", MatroskaFile(Join({clusters, Element(kTags, Bytes(8, 1))})), false},
        {"second Cluster header zeroed", zeroedSecond, false},
        {"last Cluster cut short", truncated, true},
        {"no Cluster at all", MatroskaFile(Element(kTags, Bytes(100, 1))), false},
        {"one byte", Bytes{0x1A}, false},
        {"empty file", Bytes{}, false},
    };
    for (const auto& c : cases) {
        MatroskaRewriter rewriter(nullptr);
        EXPECT_EQ(rewriter.CheckClusterChain(Write(c.bytes).string()), c.intact) << c.name;
    }
    MatroskaRewriter rewriter(nullptr);
    EXPECT_TRUE(rewriter.CheckClusterChain((folder / "missing.mkv").string()));
}

// A size whose total length is 2^32 would be a zero-length step if summed in
// 32 bits; the walk must still move on and end.
TEST_F(MatroskaRewriterTest, ClusterSizeThatWrapsIn32BitsEndsTheWalk)
{
    Bytes cluster = PlainCluster(0);
    // Same Cluster with an 8-byte size field declaring 2^32 - 12 bytes of data.
    const Bytes wrapping = Join({kCluster, SizeField(0xFFFFFFF4ull, 8), Bytes(cluster.begin() + 6, cluster.end())});
    const auto started = std::chrono::steady_clock::now();
    MatroskaRewriter rewriter(nullptr);
    EXPECT_TRUE(rewriter.CheckClusterChain(Write(MatroskaFile(Join({PlainCluster(0), wrapping}))).string()));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

// A Cluster too short to hold its own Timestamp has a damaged size field;
// walking on through its children as if they were Clusters would call the
// chain intact.
TEST_F(MatroskaRewriterTest, ClusterTooShortForItsTimestampBreaksTheChain)
{
    const Bytes rest = Join({Element({0xE7}, {0}), SimpleBlock(1, 0), PlainCluster(50)});
    struct Case {
        const char* name;
        Bytes bytes;
        bool intact;
    } cases[] = {
        {"size 0", MatroskaFile(Join({kCluster, SizeField(0, 2), rest})), false},
        {"size 2", MatroskaFile(Join({kCluster, SizeField(2, 2), rest})), false},
        {"size just holding the Timestamp", MatroskaFile(Join({kCluster, SizeField(3, 2), rest})), true},
        // Past the end of the file: a cut file, not judged.
        {"unknown size", MatroskaFile(Join({kCluster, SizeField((1u << 14) - 1, 2), rest})), true},
    };
    for (const auto& c : cases) {
        MatroskaRewriter rewriter(nullptr);
        EXPECT_EQ(rewriter.CheckClusterChain(Write(c.bytes).string()), c.intact) << c.name;
    }
}

// ---- element scan

class ScanTest : public MatroskaRewriterTest {
protected:
    MatroskaNodeList Scan(const Bytes& bytes, const Bytes& pattern, int64_t start, int64_t length,
                          uint64_t capacity = MatroskaRewriter::kBufferBytes)
    {
        stored_ = bytes;
        StreamBuffer buffer(
            capacity, 0,
            [this](uint64_t offset, uint8_t* destination, uint64_t count) {
                const auto n = std::min<uint64_t>(count, stored_.size() - offset);
                std::copy_n(stored_.begin() + static_cast<std::ptrdiff_t>(offset), n, destination);
                return static_cast<int32_t>(n);
            },
            bytes.size());
        return FindElements(buffer, pattern.data(), static_cast<int32_t>(pattern.size()), start, length);
    }

    Bytes stored_;
};

TEST_F(ScanTest, FindsClustersWithTheirTimestampsAndKinds)
{
    const Bytes body = Join({PlainCluster(0), Cluster(300, Join({BlockGroup(1, 0), BlockGroup(2, 20)})),
                             PlainCluster(600), Element(kCues, Bytes(40, 1))});
    const Bytes file = MatroskaFile(body);
    // A small window makes Cluster IDs straddle window borders.
    for (const uint64_t capacity : {uint64_t{64}, uint64_t{97}, MatroskaRewriter::kBufferBytes}) {
        const auto clusters = Scan(file, kCluster, 0, static_cast<int64_t>(file.size()), capacity);
        ASSERT_EQ(clusters.size(), 3u) << "capacity " << capacity;
        const int expectedKinds[] = {MatroskaNode::kSimpleBlockCluster, MatroskaNode::kBlockGroupCluster,
                                     MatroskaNode::kSimpleBlockCluster};
        const int64_t expectedTimes[] = {0, 300, 600};
        for (size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(clusters[i].position, OffsetOf(file, kCluster, i));
            EXPECT_EQ(clusters[i].kind, expectedKinds[i]);
            EXPECT_EQ(clusters[i].timestamp, expectedTimes[i]);
            EXPECT_EQ(clusters[i].idLength, 4);
        }
        // Each node's data reaches to the next one; the last one's to the end of the range.
        EXPECT_EQ(clusters[0].DataStart() + clusters[0].dataSize, clusters[1].position);
        EXPECT_EQ(clusters[1].step, 300);
        EXPECT_EQ(clusters[2].DataStart() + clusters[2].dataSize, static_cast<int64_t>(file.size()));
        EXPECT_EQ(clusters[2].step, 0);
    }
}

// CRC-32 comes first in its parent, Voids may stand anywhere: a Cluster whose
// Timestamp follows them is a Cluster, found with its time and kind.
TEST_F(ScanTest, FindsClustersWhoseTimestampFollowsACrcOrVoids)
{
    const Bytes blocks = Join({SimpleBlock(1, 0), SimpleBlock(2, 10)});
    const Bytes crc = Element(kCrc32, {1, 2, 3, 4});
    struct Case {
        const char* name;
        Bytes leading;
        bool checksum;
        int64_t secondTime = 300;
    } cases[] = {
        {"CRC-32", crc, true},
        {"CRC-32 and a Void", Join({crc, Element(kVoid, {0, 0})}), true},
        {"a Void", Element(kVoid, Bytes(3, 0)), false},
        {"two Voids", Join({Element(kVoid, {}), Element(kVoid, {0})}), false},
        {"a CRC-32 with a long size field", Element(kCrc32, {1, 2, 3, 4}, 4), true},
        // The Timestamp lies past the first 30 bytes: the Cluster counts, its time reads as 0.
        {"a Void filling the first 30 bytes but a few", Element(kVoid, Bytes(22, 0)), false, 0},
    };
    for (const auto& c : cases) {
        const Bytes file = MatroskaFile(Join({ClusterWithLeading(c.leading, 0, blocks),
                                              ClusterWithLeading(c.leading, 300, Join({BlockGroup(1, 0), blocks}))}));
        const auto clusters = Scan(file, kCluster, 0, static_cast<int64_t>(file.size()));
        ASSERT_EQ(clusters.size(), 2u) << c.name;
        EXPECT_EQ(clusters[0].kind, MatroskaNode::kSimpleBlockCluster) << c.name;
        EXPECT_EQ(clusters[1].kind, MatroskaNode::kBlockGroupCluster) << c.name;
        for (size_t i = 0; i < 2; ++i) {
            EXPECT_EQ(clusters[i].position, OffsetOf(file, kCluster, i)) << c.name;
            EXPECT_EQ(clusters[i].timestamp, i == 0 ? 0 : c.secondTime) << c.name;
            EXPECT_EQ(clusters[i].leadingLength, static_cast<int64_t>(c.leading.size())) << c.name;
            EXPECT_EQ(clusters[i].opensWithChecksum, c.checksum) << c.name;
        }
    }
    // Without leading elements nothing changes.
    const Bytes plain = MatroskaFile(PlainCluster(0));
    const auto clusters = Scan(plain, kCluster, 0, static_cast<int64_t>(plain.size()));
    ASSERT_EQ(clusters.size(), 1u);
    EXPECT_EQ(clusters[0].leadingLength, 0);
    EXPECT_FALSE(clusters[0].opensWithChecksum);
}

TEST_F(ScanTest, FindsBlocksAndTakesLookalikesInsideBlockDataForBlocks)
{
    // A payload that holds A3, a plausible size, track 0x82, a timestamp and clean flags.
    Bytes data = {0x81, 0x00, 0x05, 0x80, 0xA3, 0x90, 0x82, 0x00, 0x07, 0x00};
    data.resize(60, 0x55);
    const Bytes tricky = Element({0xA3}, data);
    const Bytes children = Join({SimpleBlock(1, 0), tricky, SimpleBlock(2, 12),
                                 SimpleBlock(3, 20),            // track 3: no block
                                 SimpleBlock(1, 30, 40, 0x10),  // reserved flag bit: no block
                                 SimpleBlock(1, 40)});
    const Bytes file = MatroskaFile(Cluster(0, children));
    const auto start = OffsetOf(file, kCluster) + 6;
    const auto blocks = Scan(file, {0xA3}, start, static_cast<int64_t>(file.size()) - start);
    ASSERT_EQ(blocks.size(), 5u);
    const int64_t times[] = {0, 5, 7, 12, 40};
    for (size_t i = 0; i < blocks.size(); ++i) {
        EXPECT_EQ(blocks[i].timestamp, times[i]) << i;
        EXPECT_EQ(blocks[i].kind, MatroskaNode::kBlock);
        EXPECT_EQ(blocks[i].elementKind, matroska::ElementKind::SimpleBlock);
    }
    // The lookalike lies in the data of the block before it.
    EXPECT_LT(blocks[2].position, blocks[1].DataStart() + 60);
}

TEST_F(ScanTest, IgnoresOccurrencesInsideTheHeaderBeforeThem)
{
    // A block whose 2-byte size field is 0x40 0xA3: read from that second byte
    // on, the block's own first bytes look like a block header too (size 1,
    // track 0x81, timestamp 0x0080, clean flags).
    Bytes data = {0x81, 0x81, 0x00, 0x80, 0x00};
    data.resize(0xA3, 0x55);
    const Bytes block = Join({Bytes{0xA3}, SizeField(0xA3, 2), data});
    ASSERT_EQ(block[2], 0xA3);
    const Bytes file = MatroskaFile(Cluster(0, Join({block, SimpleBlock(2, 40)})));
    const auto start = OffsetOf(file, kCluster) + 7;
    const auto blocks = Scan(file, {0xA3}, start, static_cast<int64_t>(file.size()) - start);
    ASSERT_GE(blocks.size(), 2u);
    for (size_t i = 1; i < blocks.size(); ++i)
        EXPECT_GE(blocks[i].position, blocks[i - 1].DataStart());
    for (const auto& node : blocks)
        EXPECT_GE(node.dataSize, 0);
}

TEST_F(ScanTest, RejectsClustersThatDoNotLookLikeClusters)
{
    struct Case {
        const char* name;
        Bytes cluster;
    } cases[] = {
        {"another element before the Timestamp",
         Element(kCluster, Join({Element({0xA7}, {1}), Element({0xE7}, {0}), SimpleBlock(1, 0)}))},
        {"a CRC-32 after a Void", Element(kCluster, Join({Element(kVoid, {0}), Element(kCrc32, {1, 2, 3, 4}),
                                                         Element({0xE7}, {0}), SimpleBlock(1, 0)}))},
        {"two CRC-32s", Element(kCluster, Join({Element(kCrc32, {1, 2, 3, 4}), Element(kCrc32, {1, 2, 3, 4}),
                                                Element({0xE7}, {0}), SimpleBlock(1, 0)}))},
        {"a Void reaching past the first 30 bytes",
         Element(kCluster, Join({Element(kVoid, Bytes(30, 0)), Element({0xE7}, {0}), SimpleBlock(1, 0)}))},
        {"Void behind the Timestamp", Element(kCluster, Join({Element({0xE7}, {0}), Element(kVoid, {0, 0}),
                                                             SimpleBlock(1, 0)}))},
        {"longer than the file", Join({kCluster, SizeField(5000, 2), Element({0xE7}, {0}), SimpleBlock(1, 0)})},
    };
    for (const auto& c : cases) {
        const Bytes file = MatroskaFile(c.cluster);
        EXPECT_TRUE(Scan(file, kCluster, 0, static_cast<int64_t>(file.size())).empty()) << c.name;
    }
}

// ---- timestamp filter

MatroskaNode Node(int64_t position, int64_t timestamp, matroska::ElementKind kind = matroska::ElementKind::Cluster)
{
    MatroskaNode node;
    node.position = position;
    node.idLength = 4;
    node.sizeLength = 2;
    node.timestamp = timestamp;
    node.elementKind = kind;
    node.kind = MatroskaNode::kSimpleBlockCluster;
    return node;
}

// Nodes 100 bytes apart, the last one reaching to `end`, steps filled in.
MatroskaNodeList Chain(const std::vector<int64_t>& timestamps, matroska::ElementKind kind,
                       int64_t end = 0)
{
    MatroskaNodeList list;
    for (size_t i = 0; i < timestamps.size(); ++i)
        list.push_back(Node(1000 + 100 * static_cast<int64_t>(i), timestamps[i], kind));
    for (size_t i = 0; i < list.size(); ++i) {
        const bool last = i + 1 == list.size();
        list[i].dataSize = (last ? (end ? end : list[i].position + 100) : list[i + 1].position) - list[i].DataStart();
        list[i].step = last ? 0 : list[i + 1].timestamp - list[i].timestamp;
    }
    return list;
}

TEST(FilterByTimecode, KeepsWhatFitsAndMergesTheRestWithoutLosingBytes)
{
    using matroska::ElementKind;
    struct Case {
        const char* name;
        std::vector<int64_t> timestamps;
        int64_t spacing;
        std::vector<int64_t> keptPositions;
        ElementKind kind = ElementKind::Cluster;
    } cases[] = {
        {"regular spacing keeps everything", {0, 100, 200, 300}, 100, {1000, 1100, 1200, 1300}},
        {"within the allowance", {0, 130, 170, 330}, 100, {1000, 1100, 1200, 1300}},
        {"an outlier joins the node before it", {0, 100, 5000, 300, 400}, 100, {1000, 1100, 1300, 1400}},
        {"a first node that does not fit joins what precedes the list", {900, 0, 100, 200}, 100,
         {1100, 1200, 1300}},
        {"a last node that does not fit joins the node before it", {0, 100, 200, 9000}, 100, {1000, 1100, 1200}},
        {"a step equal to the spacing keeps a node", {0, 500, 600, 1300}, 100, {1000, 1100, 1200}},
        // Nodes lost to damage: the jump is confirmed by the step behind it.
        {"a jump forward over lost nodes", {0, 100, 400, 500, 600, 700}, 100, {1000, 1100, 1200, 1300, 1400, 1500}},
        {"an unconfirmed jump forward", {0, 100, 400, 200, 300}, 100, {1000, 1100, 1300, 1400}},
        {"spacing 0 keeps the first and the last", {0, 250, 500, 750, 1000}, 0, {1000, 1400}},
        {"an only node stays", {7000}, 100, {1000}},
        {"BlockGroups are never filtered", {0, 5000, 7, 9000}, 33, {1000, 1100, 1200, 1300}, ElementKind::BlockGroup},
        {"SimpleBlocks are filtered", {0, 33, 5000, 99}, 33, {1000, 1100, 1300}, ElementKind::SimpleBlock},
    };
    for (const auto& c : cases) {
        auto list = Chain(c.timestamps, c.kind, 5000);
        const int64_t lastEnd = list.back().DataStart() + list.back().dataSize;
        FilterByTimecode(list, c.spacing);
        std::vector<int64_t> positions;
        for (const auto& node : list)
            positions.push_back(node.position);
        EXPECT_EQ(positions, c.keptPositions) << c.name;
        // The kept nodes still tile the bytes from the first kept one to the end.
        for (size_t i = 0; i + 1 < list.size(); ++i)
            EXPECT_EQ(list[i].DataStart() + list[i].dataSize, list[i + 1].position) << c.name << " node " << i;
        EXPECT_EQ(list.back().DataStart() + list.back().dataSize, lastEnd) << c.name;
    }
}

TEST(FilterByTimecode, HugeTimestampsAndSpacingsDoNotOverflow)
{
    auto list = Chain({0, int64_t{1} << 61, 3, int64_t{1} << 61}, matroska::ElementKind::Cluster, 5000);
    FilterByTimecode(list, int64_t{1} << 62);
    EXPECT_FALSE(list.empty());
    MatroskaNodeList empty;
    FilterByTimecode(empty, 10);
    EXPECT_TRUE(empty.empty());
}

// ---- rebuild

class RebuildTest : public MatroskaRewriterTest {
protected:
    // Runs the body rebuild and returns the output's bytes.
    Bytes Rebuild(const Bytes& input, int64_t durationMs, int64_t frameRate, bool expectWritten = true)
    {
        const auto in = Write(input);
        const auto out = folder / "rebuilt.mkv";
        rewriter.CheckClusterChain(in.string());
        rewriter.SetTiming(durationMs, frameRate);
        rewriter.AnalyseClusters();
        rewriter.SetOutputPath(out.string());
        EXPECT_EQ(rewriter.WriteRebuilt(), expectWritten);
        return testsupport::ReadAll(out);
    }

    // Every byte of the input comes through; only size fields change.
    static void ExpectSameBytesApartFromSizeFields(const Bytes& input, const Bytes& output, int64_t grownBy)
    {
        EXPECT_EQ(static_cast<int64_t>(output.size()), static_cast<int64_t>(input.size()) + grownBy);
        size_t payload = 0;
        for (const uint8_t byte : input)
            payload += byte == 0x55;
        size_t kept = 0;
        for (const uint8_t byte : output)
            kept += byte == 0x55;
        EXPECT_EQ(kept, payload);
    }

    MatroskaRewriter rewriter{nullptr};
};

TEST_F(RebuildTest, FittingTimestampsKeepEveryClusterAndBlock)
{
    const Bytes input = MatroskaFile(Join({PlainCluster(0), PlainCluster(100), PlainCluster(200)}));
    const Bytes output = Rebuild(input, 300, 25);
    EXPECT_EQ(rewriter.Clusters().size(), 3u);
    EXPECT_EQ(rewriter.ClusterSpacing(), 100);
    EXPECT_EQ(output, input);
    const auto structure = testsupport::WalkEbmlStructure(output);
    EXPECT_EQ(structure.error, "");
    EXPECT_EQ(structure.clusters, 3);
    EXPECT_EQ(structure.simpleBlocks, 9);
}

// An Info with the given TimestampScale and Duration (0: none of them).
Bytes Info(uint64_t timestampScale, double duration)
{
    Bytes children;
    if (timestampScale) {
        const Bytes scale = {static_cast<uint8_t>(timestampScale >> 16), static_cast<uint8_t>(timestampScale >> 8),
                             static_cast<uint8_t>(timestampScale)};
        children = Join({children, Element({0x2A, 0xD7, 0xB1}, scale)});
    }
    if (duration > 0) {
        Bytes value(8);
        matroska::WriteFloat(duration, 8, value.data());
        children = Join({children, Element({0x44, 0x89}, value)});
    }
    return Element({0x15, 0x49, 0xA9, 0x66}, Join({children, Element({0x4D, 0x80}, {'x'})}));
}

// Without a duration from the caller (the library's metadata parser gives
// none) the spacing comes from the file, and the Clusters behind a lost one
// are kept rather than merged into few large ones.
TEST_F(RebuildTest, MissingDurationTakesTheTimingFromTheFile)
{
    const Bytes clusters = Join({PlainCluster(0), PlainCluster(250), PlainCluster(500), PlainCluster(750)});
    struct Case {
        const char* name;
        Bytes head;
        int64_t callerMs;
        TimingSource source;
        int64_t spacing;
    } cases[] = {
        // Clusters 0, 250 and 750 are found: a span of 750 over two steps, plus one step.
        {"no Info: the span of the Cluster timestamps", {}, 0, TimingSource::ClusterSpan, 375},
        {"the Info's Duration, in ticks", Info(1000000, 990), 0, TimingSource::InfoDuration, 330},
        {"an Info without Duration", Info(1000000, 0), 0, TimingSource::ClusterSpan, 375},
        {"the caller's milliseconds", Info(0, 990), 900, TimingSource::Caller, 300},
        {"the caller's milliseconds in half-millisecond ticks", Info(500000, 0), 600, TimingSource::Caller, 400},
    };
    for (const auto& c : cases) {
        Bytes input = MatroskaFile(Join({c.head, clusters}));
        const auto third = OffsetOf(input, kCluster, 2);
        std::fill(input.begin() + third, input.begin() + third + 4, 0);  // the chain breaks here
        MatroskaRewriter check(nullptr);
        ASSERT_FALSE(check.CheckClusterChain(Write(input).string())) << c.name;

        MatroskaRewriter timed(nullptr);
        timed.CheckClusterChain(Write(input).string());
        timed.SetTiming(c.callerMs, 0);
        timed.AnalyseClusters();
        EXPECT_EQ(timed.FrameDuration(), 33) << c.name;  // a frame rate of 0 counts as 30
        EXPECT_EQ(timed.Timing(), c.source) << c.name;
        EXPECT_EQ(timed.ClusterSpacing(), c.spacing) << c.name;
        EXPECT_EQ(timed.Clusters().size(), 3u) << c.name;
        EXPECT_EQ(timed.Clusters().front().children.size(), 3u) << c.name;
        EXPECT_EQ(timed.Clusters().back().children.size(), 3u) << c.name;
    }
}

// The rebuilt Clusters grow when merged blocks need wider size fields; the
// sizes of the Clusters, of the later Clusters and of the Segment around them
// must all still match the bytes written.
TEST_F(RebuildTest, GrowingSizeFieldsKeepEnclosingSizesConsistent)
{
    // One-byte size fields everywhere. The second Cluster (an outlier) and its
    // blocks merge into the first Cluster's first block, which then needs a
    // two-byte size field, and so does that Cluster; the last Cluster takes
    // in the Cues and grows past one byte as well.
    const auto smallCluster = [](int timestamp, int first, int second) {
        return Cluster(timestamp, Join({SimpleBlock(1, first, 50, 0x80, 1), SimpleBlock(1, second, 50, 0x80, 1)}), 1);
    };
    const Bytes input = MatroskaFile(Join({smallCluster(0, 0, 900), smallCluster(5000, 900, 900),
                                           smallCluster(200, 0, 33), Element(kCues, Bytes(40, 1))}));
    ASSERT_EQ(testsupport::WalkEbmlStructure(input).error, "");
    const Bytes output = Rebuild(input, 300, 30);
    const auto structure = testsupport::WalkEbmlStructure(output);
    EXPECT_EQ(structure.error, "");
    EXPECT_EQ(structure.segments, 1);
    EXPECT_GE(structure.clusters, 2);
    EXPECT_GT(output.size(), input.size());
    ExpectSameBytesApartFromSizeFields(input, output, static_cast<int64_t>(output.size() - input.size()));
}

// A rebuilt Cluster's bytes change, so its CRC-32 would no longer match: it
// is written as a Void of the same length, and nothing else moves.
TEST_F(RebuildTest, ClusterChecksumsBecomeVoidsOfTheSameLength)
{
    // Sizes wide enough for the merges: no size field grows.
    const auto blocks = [](int first) {
        return Join({SimpleBlock(1, first, 40, 0x80, 2), SimpleBlock(2, first + 10, 40, 0x80, 2)});
    };
    Bytes input = MatroskaFile(Join({ChecksummedCluster(0, blocks(0)), ChecksummedCluster(250, blocks(0)),
                                     ChecksummedCluster(500, blocks(0)), ChecksummedCluster(750, blocks(0))}));
    const auto intact = testsupport::WalkEbmlStructure(input);
    ASSERT_EQ(intact.error, "");
    ASSERT_EQ(intact.checksums, 4);
    const auto third = OffsetOf(input, kCluster, 2);
    std::fill(input.begin() + third, input.begin() + third + 4, 0);  // the chain breaks here
    MatroskaRewriter check(nullptr);
    ASSERT_FALSE(check.CheckClusterChain(Write(input).string()));

    const Bytes output = Rebuild(input, 0, 25);
    ASSERT_EQ(rewriter.Clusters().size(), 3u);
    ASSERT_EQ(output.size(), input.size());
    const auto structure = testsupport::WalkEbmlStructure(output);
    EXPECT_EQ(structure.error, "");
    EXPECT_EQ(structure.clusters, 3);
    EXPECT_EQ(structure.checksums, 0);
    for (const auto& cluster : rewriter.Clusters()) {
        const auto crc = static_cast<size_t>(cluster.DataStart());
        EXPECT_EQ(input[crc], 0xBF);
        EXPECT_EQ(output[crc], 0xEC);
        EXPECT_TRUE(std::equal(input.begin() + crc + 1, input.begin() + crc + 6, output.begin() + crc + 1));
    }
    // Only size fields and the three CRC-32 IDs differ.
    size_t differing = 0;
    for (size_t i = 0; i < input.size(); ++i)
        differing += input[i] != output[i];
    EXPECT_LE(differing, 3u + 2u * 4u);
}

TEST_F(RebuildTest, NestedClusterInsideAClusterStillGivesAConsistentTree)
{
    // A Cluster whose data holds a whole Cluster, twice over.
    const Bytes inner = PlainCluster(40);
    const Bytes middle = Cluster(20, Join({SimpleBlock(1, 0), inner}));
    const Bytes outer = Cluster(0, Join({SimpleBlock(1, 0), middle, SimpleBlock(2, 60)}));
    const Bytes input = MatroskaFile(outer);
    const Bytes output = Rebuild(input, 60, 25);
    const auto structure = testsupport::WalkEbmlStructure(output);
    EXPECT_EQ(structure.error, "");
    ExpectSameBytesApartFromSizeFields(input, output, static_cast<int64_t>(output.size() - input.size()));
}

TEST_F(RebuildTest, UnknownSegmentSizeStaysUnknown)
{
    Bytes input = MatroskaFile(Join({PlainCluster(0), PlainCluster(250), PlainCluster(500)}));
    const auto segment = OffsetOf(input, kSegment);
    const Bytes unknown = SizeField((uint64_t{1} << 56) - 1, 8);
    std::copy(unknown.begin(), unknown.end(), input.begin() + segment + 4);
    const Bytes output = Rebuild(input, 0, 25);
    EXPECT_TRUE(std::equal(unknown.begin(), unknown.end(), output.begin() + segment + 4));
    EXPECT_EQ(testsupport::WalkEbmlStructure(output).error, "");
}

TEST_F(RebuildTest, NoClusterWritesNothingUsable)
{
    const Bytes input = MatroskaFile(Element(kTags, Bytes(100, 1)));
    Rebuild(input, 0, 25, false);
    EXPECT_TRUE(rewriter.Clusters().empty());
}

TEST_F(RebuildTest, ProgressGoesStraightToTheDelegate)
{
    struct Recorder : ClipsmithDelegate {
        int32_t OnNotify(int32_t type, uint32_t progress, int32_t extra, void* data) override
        {
            EXPECT_EQ(type, NOTIFY_REPAIR);
            EXPECT_EQ(extra, 0);
            EXPECT_EQ(data, nullptr);
            seen.push_back(progress);
            return 0;
        }
        void OnStart() override {}
        void OnStop() override {}
        void OnPause() override {}
        void OnResume() override {}
        void OnFinish() override {}
        std::vector<uint32_t> seen;
    } recorder;
    MatroskaRewriter withDelegate(&recorder);
    const auto in = Write(MatroskaFile(Join({PlainCluster(0), PlainCluster(100)})));
    withDelegate.CheckClusterChain(in.string());
    withDelegate.SetTiming(200, 25);
    withDelegate.AnalyseClusters();
    withDelegate.SetOutputPath((folder / "out.mkv").string());
    EXPECT_TRUE(withDelegate.WriteRebuilt());
    EXPECT_EQ(recorder.seen, (std::vector<uint32_t>{45, 55, 75}));
}

TEST_F(RebuildTest, OutputThatCannotBeCreatedIsReported)
{
    const auto in = Write(MatroskaFile(PlainCluster(0)));
    rewriter.CheckClusterChain(in.string());
    rewriter.AnalyseClusters();
    rewriter.SetOutputPath((folder / "no-such-folder" / "out.mkv").string());
    EXPECT_FALSE(rewriter.WriteRebuilt());
}

}  // namespace
