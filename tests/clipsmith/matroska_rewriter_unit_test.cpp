// The Matroska rewriter on small hand-built files: the cluster-chain check,
// the Cluster scan, the timestamp filter and the walk that writes the Clusters
// again, judged by the rebuilt file's structure.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <vector>

#include "IClipsmithManager.h"
#include "MatroskaHead.h"
#include "OrderedOutput.h"
#include "MatroskaRewriter.h"
#include "RandomAccessReader.h"
#include "RepairOutputFile.h"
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

    // A reader over the bytes, as the repairer hands it to the rewriter.
    RandomAccessReader& Open(const Bytes& bytes, size_t windowSize = RandomAccessReader::kDefaultWindowSize)
    {
        readers_.push_back(std::make_unique<RandomAccessReader>(windowSize));
        EXPECT_TRUE(readers_.back()->Open(Write(bytes, "input-" + std::to_string(readers_.size()) + ".mkv").string()));
        return *readers_.back();
    }

    bool Check(const Bytes& bytes)
    {
        MatroskaRewriter rewriter(nullptr);
        return rewriter.CheckClusterChain(Open(bytes));
    }

    TempFolder folder;

private:
    std::vector<std::unique_ptr<RandomAccessReader>> readers_;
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
    for (const auto& c : cases)
        EXPECT_EQ(Check(c.bytes), c.intact) << c.name;
}

// The first Cluster ID may straddle two windows of the reader.
TEST_F(MatroskaRewriterTest, ChainStartsAtAClusterAcrossAWindowBorder)
{
    constexpr int64_t kWindow = static_cast<int64_t>(RandomAccessReader::kHopBlockSize);
    const Bytes body = Join({PlainCluster(0), PlainCluster(100)});
    const auto plainFirst = OffsetOf(MatroskaFile(body), kCluster);
    // A Void of 3 header bytes and padding in front puts the ID two bytes
    // before the window's end.
    const Bytes file = MatroskaFile(Join({Element(kVoid, Bytes(static_cast<size_t>(kWindow - 2 - plainFirst - 3), 0), 2), body}));
    ASSERT_EQ(OffsetOf(file, kCluster), kWindow - 2);
    MatroskaRewriter rewriter(nullptr);
    EXPECT_TRUE(rewriter.CheckClusterChain(Open(file, static_cast<size_t>(kWindow))));
    EXPECT_EQ(rewriter.Chain().first, kWindow - 2);
    EXPECT_EQ(rewriter.Chain().clusters, 2);
}

// A size whose total length is 2^32 would be a zero-length step if summed in
// 32 bits; the walk must still move on and end.
TEST_F(MatroskaRewriterTest, ClusterSizeThatWrapsIn32BitsEndsTheWalk)
{
    Bytes cluster = PlainCluster(0);
    // Same Cluster with an 8-byte size field declaring 2^32 - 12 bytes of data.
    const Bytes wrapping = Join({kCluster, SizeField(0xFFFFFFF4ull, 8), Bytes(cluster.begin() + 6, cluster.end())});
    const auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(Check(MatroskaFile(Join({PlainCluster(0), wrapping}))));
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
    for (const auto& c : cases)
        EXPECT_EQ(Check(c.bytes), c.intact) << c.name;
}

// ---- Cluster scan

TEST_F(MatroskaRewriterTest, FindsClustersWithTheirTimestampsAndKinds)
{
    const Bytes body = Join({PlainCluster(0), Cluster(300, Join({BlockGroup(1, 0), BlockGroup(2, 20)})),
                             PlainCluster(600), Element(kCues, Bytes(40, 1))});
    // Voids of several lengths in front make the Cluster IDs straddle the
    // reader's window border at each of their bytes.
    constexpr int64_t kWindow = static_cast<int64_t>(RandomAccessReader::kHopBlockSize);
    const auto plainFirst = OffsetOf(MatroskaFile(body), kCluster);
    for (int64_t before = 0; before <= 4; ++before) {
        const auto padding = static_cast<size_t>(kWindow - before - plainFirst - 3);
        const Bytes file = MatroskaFile(Join({Element(kVoid, Bytes(padding, 0), 2), body}));
        ASSERT_EQ(OffsetOf(file, kCluster), kWindow - before);
        const auto clusters = FindClusters(Open(file, static_cast<size_t>(kWindow)), 0, static_cast<int64_t>(file.size()));
        ASSERT_EQ(clusters.size(), 3u) << before << " bytes before the border";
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
TEST_F(MatroskaRewriterTest, FindsClustersWhoseTimestampFollowsACrcOrVoids)
{
    const Bytes blocks = Join({SimpleBlock(1, 0), SimpleBlock(2, 10)});
    const Bytes crc = Element(kCrc32, {1, 2, 3, 4});
    struct Case {
        const char* name;
        Bytes leading;
        int64_t secondTime = 300;
    } cases[] = {
        {"CRC-32", crc},
        {"CRC-32 and a Void", Join({crc, Element(kVoid, {0, 0})})},
        {"a Void", Element(kVoid, Bytes(3, 0))},
        {"two Voids", Join({Element(kVoid, {}), Element(kVoid, {0})})},
        {"a CRC-32 with a long size field", Element(kCrc32, {1, 2, 3, 4}, 4)},
        // The Timestamp lies past the first 30 bytes: the Cluster counts, its time reads as 0.
        {"a Void filling the first 30 bytes but a few", Element(kVoid, Bytes(22, 0)), 0},
    };
    for (const auto& c : cases) {
        const Bytes file = MatroskaFile(Join({ClusterWithLeading(c.leading, 0, blocks),
                                              ClusterWithLeading(c.leading, 300, Join({BlockGroup(1, 0), blocks}))}));
        const auto clusters = FindClusters(Open(file), 0, static_cast<int64_t>(file.size()));
        ASSERT_EQ(clusters.size(), 2u) << c.name;
        EXPECT_EQ(clusters[0].kind, MatroskaNode::kSimpleBlockCluster) << c.name;
        EXPECT_EQ(clusters[1].kind, MatroskaNode::kBlockGroupCluster) << c.name;
        for (size_t i = 0; i < 2; ++i) {
            EXPECT_EQ(clusters[i].position, OffsetOf(file, kCluster, i)) << c.name;
            EXPECT_EQ(clusters[i].timestamp, i == 0 ? 0 : c.secondTime) << c.name;
            EXPECT_EQ(clusters[i].leadingLength, static_cast<int64_t>(c.leading.size())) << c.name;
        }
    }
    // Without leading elements nothing changes.
    const Bytes plain = MatroskaFile(PlainCluster(0));
    const auto clusters = FindClusters(Open(plain), 0, static_cast<int64_t>(plain.size()));
    ASSERT_EQ(clusters.size(), 1u);
    EXPECT_EQ(clusters[0].leadingLength, 0);
}

// A file large enough that its parts are scanned at once: Clusters at and
// across the borders of the parts are found once each, in file order, and a
// Cluster ID inside the head of a Cluster that begins before a border (in a
// Void in front of its Timestamp) is none, as in a scan from the start.
TEST_F(MatroskaRewriterTest, ScanInPartsFindsWhatAScanFromTheStartFinds)
{
    constexpr int64_t kPart = int64_t{32} << 20;  // the scan's parts
    constexpr int64_t kSize = 4 * kPart + 1000;
    // A Cluster as ID, size, Timestamp and the ID of a SimpleBlock.
    const Bytes inner = Join({kCluster, {0xA0, 0xE7, 0x81, 0x00, 0xA3}});
    const Bytes holdsInner = ClusterWithLeading(Element(kVoid, Join({inner, {0}})), 300, SimpleBlock(1, 0));
    const auto path = folder / "large.mkv";
    { std::ofstream(path, std::ios::binary); }
    fs::resize_file(path, static_cast<uintmax_t>(kSize));  // zeros, which hold no Cluster ID
    std::vector<int64_t> expected;
    auto place = [&](int64_t at, const Bytes& bytes) {
        std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(at);
        file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        expected.push_back(at);
    };
    // At the borders of the parts, and a Cluster behind each.
    place(100, PlainCluster(0));
    place(kPart - 2, PlainCluster(100));   // its ID across the border
    place(2 * kPart, PlainCluster(200));   // right at the border
    place(3 * kPart - 5, holdsInner);      // the inner ID two bytes behind the border
    for (int64_t border = kPart; border < 4 * kPart; border += kPart)
        place(border + 1000, PlainCluster(400));
    std::sort(expected.begin(), expected.end());
    RandomAccessReader reader;
    ASSERT_TRUE(reader.Open(path.string()));
    const auto clusters = FindClusters(reader, 0, kSize);
    std::vector<int64_t> found;
    for (const auto& node : clusters)
        found.push_back(node.position);
    EXPECT_EQ(found, expected);
    for (size_t i = 0; i + 1 < clusters.size(); ++i)
        EXPECT_EQ(clusters[i].DataStart() + clusters[i].dataSize, clusters[i + 1].position);
    ASSERT_FALSE(clusters.empty());
    EXPECT_EQ(clusters.back().DataStart() + clusters.back().dataSize, kSize);
}

// More Clusters in one part than a part may hold: they are all found all the
// same, as a scan from the start finds them.
TEST_F(MatroskaRewriterTest, PartCrowdedWithClustersLosesNone)
{
    constexpr int64_t kSize = (int64_t{128} << 20) + 1000;
    constexpr size_t kClusters = 70000;  // more than a fifth of what a scan keeps
    const Bytes cluster = PlainCluster(0);
    Bytes crowd;
    crowd.reserve(cluster.size() * kClusters);
    for (size_t i = 0; i < kClusters; ++i)
        crowd.insert(crowd.end(), cluster.begin(), cluster.end());
    const auto path = folder / "crowded.mkv";
    {
        std::ofstream file(path, std::ios::binary);
        file.write(reinterpret_cast<const char*>(crowd.data()), static_cast<std::streamsize>(crowd.size()));
    }
    fs::resize_file(path, static_cast<uintmax_t>(kSize));
    RandomAccessReader reader;
    ASSERT_TRUE(reader.Open(path.string()));
    const auto clusters = FindClusters(reader, 0, kSize);
    ASSERT_EQ(clusters.size(), kClusters);
    for (size_t i = 0; i < kClusters; i += 997)
        EXPECT_EQ(clusters[i].position, static_cast<int64_t>(i * cluster.size()));
    EXPECT_EQ(clusters.back().DataStart() + clusters.back().dataSize, kSize);
}

TEST_F(MatroskaRewriterTest, RejectsClustersThatDoNotLookLikeClusters)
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
        EXPECT_TRUE(FindClusters(Open(file), 0, static_cast<int64_t>(file.size())).empty()) << c.name;
    }
}

// ---- timestamp filter

MatroskaNode Node(int64_t position, int64_t timestamp)
{
    MatroskaNode node;
    node.position = position;
    node.idLength = 4;
    node.sizeLength = 2;
    node.timestamp = timestamp;
    node.kind = MatroskaNode::kSimpleBlockCluster;
    return node;
}

// Nodes 100 bytes apart, the last one reaching to end, steps filled in.
MatroskaNodeList Chain(const std::vector<int64_t>& timestamps, int64_t end)
{
    MatroskaNodeList list;
    for (size_t i = 0; i < timestamps.size(); ++i)
        list.push_back(Node(1000 + 100 * static_cast<int64_t>(i), timestamps[i]));
    for (size_t i = 0; i < list.size(); ++i) {
        const bool last = i + 1 == list.size();
        list[i].dataSize = (last ? end : list[i + 1].position) - list[i].DataStart();
        list[i].step = last ? 0 : list[i + 1].timestamp - list[i].timestamp;
    }
    return list;
}

TEST(FilterByTimecode, KeepsWhatFitsAndMergesTheRestWithoutLosingBytes)
{
    struct Case {
        const char* name;
        std::vector<int64_t> timestamps;
        int64_t spacing;
        std::vector<int64_t> keptPositions;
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
    };
    for (const auto& c : cases) {
        auto list = Chain(c.timestamps, 5000);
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
    auto list = Chain({0, int64_t{1} << 61, 3, int64_t{1} << 61}, 5000);
    FilterByTimecode(list, int64_t{1} << 62);
    EXPECT_FALSE(list.empty());
    MatroskaNodeList empty;
    FilterByTimecode(empty, 10);
    EXPECT_TRUE(empty.empty());
}

// ---- writing the Clusters again

class RebuildTest : public MatroskaRewriterTest {
protected:
    // Runs the body rebuild as the repairer does (the file's own head, then
    // the Clusters from the first kept one) and returns the output's bytes.
    Bytes Rebuild(const Bytes& input, int64_t durationMs, int64_t frameRate, bool expectWritten = true)
    {
        auto& reader = Open(input);
        rewriter.CheckClusterChain(reader);
        rewriter.SetTiming(durationMs, frameRate);
        rewriter.AnalyseClusters();
        const int64_t first = rewriter.Clusters().empty() ? -1 : rewriter.Clusters().front().position;
        return WriteClusters(reader, first, true, expectWritten);
    }

    // The head [0, first), then the Clusters from first on, by the rebuild or
    // along the chain.
    Bytes WriteClusters(RandomAccessReader& reader, int64_t first, bool rebuild, bool expectWritten = true)
    {
        const auto out = folder / "rebuilt.mkv";
        RepairOutputFile file;
        std::string refusal;
        EXPECT_TRUE(file.Create(out.string(), {}, OutputAccess::Ordinary, refusal)) << refusal;
        OrderedOutput output(file, {});
        const MatroskaHead head({{&reader, 0, std::max<int64_t>(first, 0), false}});
        EXPECT_TRUE(head.Write(output));
        const bool done = rebuild ? rewriter.WriteRebuilt(output, first, true, written)
                                  : rewriter.WriteChain(output, first, true, written);
        EXPECT_EQ(done, expectWritten);
        if (!done)
            return {};
        EXPECT_TRUE(head.Finish(output, written, !written.changed));
        EXPECT_TRUE(output.Flush());
        EXPECT_TRUE(file.Finish());
        return testsupport::ReadAll(out);
    }

    // The payload bytes (0x55) of every block come through.
    static void ExpectEveryPayloadByte(const Bytes& input, const Bytes& output)
    {
        EXPECT_EQ(std::count(output.begin(), output.end(), 0x55), std::count(input.begin(), input.end(), 0x55));
    }

    MatroskaRewriter rewriter{nullptr};
    WrittenClusters written;
};

TEST_F(RebuildTest, FittingTimestampsKeepEveryClusterAndBlock)
{
    const Bytes input = MatroskaFile(Join({PlainCluster(0), PlainCluster(100), PlainCluster(200)}));
    const Bytes output = Rebuild(input, 300, 25);
    EXPECT_EQ(rewriter.Clusters().size(), 3u);
    EXPECT_EQ(rewriter.ClusterSpacing(), 100);
    EXPECT_EQ(output, input);
    EXPECT_FALSE(written.changed);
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
// are kept rather than merged into few large ones; the lost one's blocks,
// whose times would run back in the Cluster before it, get a stand-in Cluster.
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
        ASSERT_FALSE(Check(input)) << c.name;

        MatroskaRewriter timed(nullptr);
        timed.CheckClusterChain(Open(input));
        timed.SetTiming(c.callerMs, 0);
        timed.AnalyseClusters();
        EXPECT_EQ(timed.FrameDuration(), 33) << c.name;  // a frame rate of 0 counts as 30
        EXPECT_EQ(timed.Timing(), c.source) << c.name;
        EXPECT_EQ(timed.ClusterSpacing(), c.spacing) << c.name;
        EXPECT_EQ(timed.Clusters().size(), 3u) << c.name;

        const auto structure = testsupport::WalkEbmlStructure(Rebuild(input, c.callerMs, 0));
        EXPECT_EQ(structure.error, "") << c.name;
        EXPECT_EQ(structure.clusters, 4) << c.name;
        EXPECT_EQ(structure.simpleBlocks, 12) << c.name;
    }
}

// Garbage written over blocks inside a Cluster: the Cluster keeps every block
// outside the garbage, the garbage is dropped, and the Cluster's size is that
// of what it keeps. The chain of Clusters itself stays intact.
TEST_F(RebuildTest, GarbageInsideAClusterIsDroppedAndTheRestKept)
{
    const Bytes blocks = Join({SimpleBlock(1, 0), SimpleBlock(2, 10), SimpleBlock(1, 40), SimpleBlock(2, 50),
                               SimpleBlock(1, 80), SimpleBlock(2, 90), SimpleBlock(1, 120)});
    const Bytes intact = MatroskaFile(Join({PlainCluster(0), Cluster(200, blocks), PlainCluster(400)}));
    const auto second = OffsetOf(intact, kCluster, 1);
    const auto blockLength = static_cast<int64_t>(SimpleBlock(1, 0).size());
    const auto firstBlock = OffsetOf(intact, kCluster, 2) - 7 * blockLength;
    struct Case {
        const char* name;
        int64_t from;
        int64_t length;
        int keptBlocks;  // of the second Cluster's seven
    } cases[] = {
        {"over the header of the third block", firstBlock + 2 * blockLength - 3, 10, 6},
        {"over the end of the second block and the header of the third", firstBlock + 2 * blockLength - 20, 30, 6},
        {"over the headers of the third and fourth blocks", firstBlock + 2 * blockLength + 1, blockLength + 2, 5},
        {"over the last block's header", firstBlock + 6 * blockLength, 4, 6},
        {"inside the data of a block only", firstBlock + 3 * blockLength + 10, 20, 7},
    };
    for (const auto& c : cases) {
        Bytes input = intact;
        // Bytes that no block header starts with, so that the garbage holds no look-alike.
        std::fill(input.begin() + c.from, input.begin() + c.from + c.length, 0x3C);
        ASSERT_GT(c.from, second);
        auto& reader = Open(input);
        ASSERT_TRUE(rewriter.CheckClusterChain(reader)) << c.name << ": the chain of Clusters is intact";
        const auto structure = testsupport::WalkEbmlStructure(WriteClusters(reader, rewriter.Chain().first, false));
        EXPECT_EQ(structure.error, "") << c.name;
        EXPECT_EQ(structure.clusters, 3) << c.name;
        EXPECT_EQ(structure.simpleBlocks, 3 + c.keptBlocks + 3) << c.name;
        EXPECT_EQ(written.changed, c.keptBlocks != 7) << c.name;
    }
}

// Bytes missing inside a block (a sector lost): the block's size overshoots
// into the next one. A few missing bytes are made up with zeros, so the block
// keeps its size (and its frame's inner sizes add up); more, and the block
// keeps what is left under a size that says so. The blocks behind it stay.
TEST_F(RebuildTest, BytesMissingInsideABlockCutItShort)
{
    struct Case {
        int64_t payload;  // of the third block
        int64_t missing;
        int64_t outputGrowth;
    } cases[] = {{40, 5, 5}, {6000, 5000, 0}};
    for (const auto& c : cases) {
        const Bytes blocks = Join({SimpleBlock(1, 0), SimpleBlock(2, 10), SimpleBlock(1, 40, static_cast<int>(c.payload), 0x80, 2),
                                   SimpleBlock(2, 50), SimpleBlock(1, 80)});
        Bytes input = MatroskaFile(Join({PlainCluster(0), Cluster(200, blocks, 2), PlainCluster(400)}));
        const auto blockLength = static_cast<int64_t>(SimpleBlock(1, 0).size());
        const auto third = OffsetOf(input, kCluster, 2) - 2 * blockLength - 4 - c.payload - 3;
        ASSERT_EQ(input[static_cast<size_t>(third)], 0xA3);
        input.erase(input.begin() + third + 20, input.begin() + third + 20 + c.missing);
        const Bytes output = Rebuild(input, 0, 25);
        const auto structure = testsupport::WalkEbmlStructure(output);
        EXPECT_EQ(structure.error, "") << c.missing;
        EXPECT_EQ(structure.clusters, 3) << c.missing;
        EXPECT_EQ(structure.simpleBlocks, 3 + 5 + 3) << c.missing;
        ExpectEveryPayloadByte(input, output);
        EXPECT_EQ(static_cast<int64_t>(output.size()), static_cast<int64_t>(input.size()) + c.outputGrowth)
            << c.missing;
    }
}

// Bytes missing inside a Cluster's last block: its size now ends a few bytes
// into the next Cluster, where a byte of media reads as a Void ID with a size
// past the end of the file. That is no element: the block is cut short at the
// next Cluster (its few missing bytes made up), which stays whole, as do the
// Clusters behind it.
TEST_F(RebuildTest, BytesMissingNearAClustersEndLandItsSizeOnAVoidLookalike)
{
    Bytes input = MatroskaFile(Join({PlainCluster(0), PlainCluster(100), PlainCluster(200), PlainCluster(300)}));
    const auto third = OffsetOf(input, kCluster, 2);
    // The payload of the third Cluster's first block opens with the look-alike.
    const auto payload = std::find(input.begin() + third, input.end(), 0x55) - input.begin();
    const Bytes lookalike = {0xEC, 0x34, 0x0C, 0x30};
    std::copy(lookalike.begin(), lookalike.end(), input.begin() + payload);
    // As many bytes missing from the second Cluster's last block: its size
    // now ends where the look-alike stands.
    const auto missing = payload - third;
    input.erase(input.begin() + third - 30, input.begin() + third - 30 + missing);
    ASSERT_EQ(input[static_cast<size_t>(third)], 0xEC);

    for (const bool rebuild : {false, true}) {
        SCOPED_TRACE(rebuild ? "body rebuild" : "chain walk");
        auto& reader = Open(input);
        rewriter.CheckClusterChain(reader);
        rewriter.SetTiming(0, 25);
        rewriter.AnalyseClusters();
        const auto structure = testsupport::WalkEbmlStructure(WriteClusters(reader, OffsetOf(input, kCluster), rebuild));
        EXPECT_EQ(structure.error, "");
        EXPECT_EQ(structure.clusters, 4);
        EXPECT_EQ(structure.simpleBlocks, 4 * 3);
        EXPECT_EQ(written.resyncs, 1);
        EXPECT_TRUE(written.changed);
    }
}

// A recording that stopped inside a block: the last Cluster ends with the
// last whole block, and its size says so.
TEST_F(RebuildTest, CutFileEndsWithTheLastWholeBlock)
{
    const Bytes intact = MatroskaFile(Join({PlainCluster(0), PlainCluster(100), PlainCluster(200)}));
    const auto lastBlock = static_cast<int64_t>(intact.size() - SimpleBlock(1, 40).size());
    for (const int64_t cut : {lastBlock + 20, lastBlock + 1, lastBlock - 1}) {
        const Bytes input(intact.begin(), intact.begin() + cut);
        auto& reader = Open(input);
        ASSERT_TRUE(rewriter.CheckClusterChain(reader)) << cut;
        const auto structure = testsupport::WalkEbmlStructure(WriteClusters(reader, rewriter.Chain().first, false));
        EXPECT_EQ(structure.error, "") << cut;
        EXPECT_EQ(structure.clusters, 3) << cut;
        EXPECT_EQ(structure.simpleBlocks, cut > lastBlock ? 8 : 7) << cut;
        EXPECT_TRUE(written.changed) << cut;
        // Each block lasts its track's step (track 1: 40 ticks, track 2: one
        // block per Cluster, 100 ticks). Kept last: track 2's block at 210,
        // or only track 1's at 200.
        EXPECT_EQ(written.firstTimestamp, 0);
        EXPECT_EQ(written.endTimestamp, cut > lastBlock ? 210 + 100 : 200 + 40) << cut;
    }
}

// A Cluster whose header was lost, and whose blocks play on from those of the
// Cluster before it, gives its blocks to that Cluster; a one-byte size field
// no longer holds the sum and grows, and the Segment's size follows.
TEST_F(RebuildTest, ClusterThatTakesInALostOnesBlocksGetsAWiderSize)
{
    const auto smallCluster = [](int timestamp, int firstBlock) {
        return Cluster(timestamp,
                       Join({SimpleBlock(1, firstBlock, 50, 0x80, 1), SimpleBlock(1, firstBlock + 40, 50, 0x80, 1)}),
                       1);
    };
    Bytes input = MatroskaFile(
        Join({smallCluster(0, 0), smallCluster(0, 80), smallCluster(160, 0), Element(kCues, Bytes(40, 1))}));
    ASSERT_EQ(testsupport::WalkEbmlStructure(input).error, "");
    const auto second = OffsetOf(input, kCluster, 1);
    std::fill(input.begin() + second, input.begin() + second + 4, 0);
    const Bytes output = Rebuild(input, 0, 25);
    const auto structure = testsupport::WalkEbmlStructure(output);
    EXPECT_EQ(structure.error, "");
    EXPECT_EQ(structure.segments, 1);
    EXPECT_EQ(structure.clusters, 2);
    EXPECT_EQ(structure.simpleBlocks, 6);
    EXPECT_EQ(structure.cuePoints, 0);
    ExpectEveryPayloadByte(input, output);
    EXPECT_EQ(output[static_cast<size_t>(OffsetOf(output, kCluster)) + 4] & 0xC0, 0x40) << "a two-byte size field";
}

// A Cluster's CRC-32 stays where its Cluster stays as it was; where the
// Cluster changed, the CRC-32 becomes a Void of the same length.
TEST_F(RebuildTest, ChangedClustersLoseTheirChecksumUnchangedOnesKeepIt)
{
    // Sizes wide enough for the merge: no size field grows.
    const auto blocks = [](int first) {
        return Join({SimpleBlock(1, first, 40, 0x80, 2), SimpleBlock(2, first + 10, 40, 0x80, 2)});
    };
    Bytes input = MatroskaFile(Join({ChecksummedCluster(0, blocks(0)), ChecksummedCluster(250, blocks(0)),
                                     ChecksummedCluster(500, blocks(0)), ChecksummedCluster(750, blocks(0))}));
    const auto intact = testsupport::WalkEbmlStructure(input);
    ASSERT_EQ(intact.error, "");
    ASSERT_EQ(intact.checksums, 4) << "the test's own checksums match";
    const auto second = OffsetOf(input, kCluster, 1);
    const auto third = OffsetOf(input, kCluster, 2);
    std::fill(input.begin() + third, input.begin() + third + 4, 0);  // the chain breaks here
    ASSERT_FALSE(Check(input));

    const Bytes output = Rebuild(input, 0, 25);
    const auto structure = testsupport::WalkEbmlStructure(output);
    EXPECT_EQ(structure.error, "");
    EXPECT_EQ(structure.clusters, 3);
    EXPECT_EQ(structure.simpleBlocks, 8);
    EXPECT_EQ(structure.checksums, 2);
    EXPECT_EQ(structure.staleChecksums, 0);
    // The second Cluster took in the third's blocks: its CRC-32 is a Void.
    const auto crc = static_cast<size_t>(second + 6);
    EXPECT_EQ(input[crc], 0xBF);
    EXPECT_EQ(output[crc], 0xEC);
    EXPECT_TRUE(std::equal(input.begin() + static_cast<std::ptrdiff_t>(crc) + 1,
                           input.begin() + static_cast<std::ptrdiff_t>(crc) + 6,
                           output.begin() + static_cast<std::ptrdiff_t>(crc) + 1));
    ExpectEveryPayloadByte(input, output);
}

// Blocks in presentation order (B-frames) follow one another by their sizes
// whatever their timestamps; a look-alike of a block inside a block's data is
// never taken for one.
TEST_F(RebuildTest, BlocksThatChainAreKeptWholeWhateverTheirTimestamps)
{
    Bytes data = {0x81, 0x00, 0x05, 0x80, 0xA3, 0x90, 0x82, 0x00, 0x07, 0x00};
    data.resize(60, 0x55);
    const Bytes tricky = Element({0xA3}, data);
    const Bytes children = Join({SimpleBlock(1, 0), SimpleBlock(1, 160), tricky, SimpleBlock(1, 80),
                                 SimpleBlock(2, 21), SimpleBlock(1, 40), SimpleBlock(1, 120)});
    Bytes input = MatroskaFile(Join({Cluster(0, children), PlainCluster(300), PlainCluster(600)}));
    const auto second = OffsetOf(input, kCluster, 1);
    std::fill(input.begin() + second, input.begin() + second + 4, 0);
    const Bytes output = Rebuild(input, 0, 25);
    const auto structure = testsupport::WalkEbmlStructure(output);
    EXPECT_EQ(structure.error, "");
    EXPECT_EQ(structure.simpleBlocks, 7 + 3 + 3);
    EXPECT_GE(OffsetOf(output, tricky), 0) << "the look-alike's block is there whole";
    ExpectEveryPayloadByte(input, output);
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
    ExpectEveryPayloadByte(input, output);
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

// ---- blocks far apart: pictures of tens of KiB, each followed by two sound
// blocks, as in a large-frame recording. The walk steps over the pictures'
// payloads and reads little more than their headers; what it keeps must be
// what it keeps over small blocks.

constexpr int kPicturesPerCluster = 6;
constexpr int kPictureBytes = 40000;

// A Cluster of pictures, each followed by two sound blocks whose payloads are
// sound bytes long.
Bytes FarApartCluster(int timestamp, std::pair<int, int> sound = {300, 300})
{
    Bytes children;
    for (int i = 0; i < kPicturesPerCluster; ++i)
        children = Join({children, SimpleBlock(1, 40 * i, kPictureBytes), SimpleBlock(2, 40 * i, sound.first),
                         SimpleBlock(2, 40 * i + 20, sound.second)});
    return Cluster(timestamp, children, 4);
}

Bytes FarApartFile(std::pair<int, int> sound = {300, 300})
{
    return MatroskaFile(Join({FarApartCluster(0, sound), FarApartCluster(1000, sound), FarApartCluster(2000, sound),
                              Element(kCues, Bytes(40, 1))}));
}

// An undamaged file comes through unchanged, whether the header behind two
// sound blocks lies well inside what one read at the first of them holds,
// straddles its end, or lies just behind it; and over small blocks read
// through a small window, whose ends fall across headers.
TEST_F(RebuildTest, UndamagedFarApartBlocksComeThroughUnchanged)
{
    // A sound block of payload p is p + 7 bytes long; a read holds 4 KiB, and
    // a header is judged by its first 64 bytes.
    constexpr int kRead = 4096;
    constexpr int kBothSounds = 2 * 7 + 1000;
    Bytes smallBlocks;
    for (int i = 0; i < 90; ++i)
        smallBlocks = Join({smallBlocks, SimpleBlock(2, i, 333)});
    struct Case {
        const char* name;
        Bytes input;
        size_t window;
    } cases[] = {
        {"next picture close behind", FarApartFile(), RandomAccessReader::kDefaultWindowSize},
        {"next picture's header straddles the read's end", FarApartFile({1000, kRead - 5 - kBothSounds}),
         RandomAccessReader::kDefaultWindowSize},
        {"next picture's header just fits", FarApartFile({1000, kRead - 64 - kBothSounds}),
         RandomAccessReader::kDefaultWindowSize},
        {"next picture's header just behind the read", FarApartFile({1000, kRead - kBothSounds}),
         RandomAccessReader::kDefaultWindowSize},
        {"small blocks through a small window",
         MatroskaFile(Join({Cluster(0, smallBlocks), Cluster(500, smallBlocks)})), RandomAccessReader::kHopBlockSize},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto& reader = Open(c.input, c.window);
        ASSERT_TRUE(rewriter.CheckClusterChain(reader));
        EXPECT_EQ(WriteClusters(reader, rewriter.Chain().first, false), c.input);
        EXPECT_FALSE(written.changed);
        EXPECT_EQ(written.resyncs, 0);
    }
}

// Damage among far-apart blocks is found as among small ones: the walk keeps
// every block outside the damage, in the chain walk and in the rebuild alike.
TEST_F(RebuildTest, DamageAmongFarApartBlocksIsFoundAsAmongSmallOnes)
{
    const Bytes intact = FarApartFile();
    const auto second = OffsetOf(intact, kCluster, 1);
    const auto third = OffsetOf(intact, kCluster, 2);
    const auto cues = OffsetOf(intact, kCues);
    constexpr int kBlocks = 3 * kPicturesPerCluster * 3;
    const auto soundBlock = static_cast<int64_t>(SimpleBlock(2, 0, 300).size());
    const auto lastPicture = cues - 2 * soundBlock - static_cast<int64_t>(SimpleBlock(1, 0, kPictureBytes).size());

    struct Case {
        const char* name;
        std::function<void(Bytes&)> damage;
        int keptBlocks;
        int clusters;
    } cases[] = {
        {"a Cluster's size says 1000 bytes more",
         [&](Bytes& bytes) {
             const Bytes more = SizeField(static_cast<uint64_t>(third - second - 8 + 1000), 4);
             std::copy(more.begin(), more.end(), bytes.begin() + second + 4);
         },
         kBlocks, 3},
        {"a Cluster's size says 30000 bytes less",
         [&](Bytes& bytes) {
             const Bytes less = SizeField(static_cast<uint64_t>(third - second - 8 - 30000), 4);
             std::copy(less.begin(), less.end(), bytes.begin() + second + 4);
         },
         kBlocks, 3},
        {"the file ends inside the last picture's payload",
         [&](Bytes& bytes) { bytes.resize(static_cast<size_t>(lastPicture + 20000)); }, kBlocks - 3, 3},
        {"garbage over two sound blocks and the next Cluster's head",
         [&](Bytes& bytes) {
             std::fill(bytes.begin() + third - 2 * soundBlock, bytes.begin() + third + 12, 0x3C);
         },
         kBlocks - 2, 3},
    };
    for (const auto& c : cases) {
        Bytes input = intact;
        c.damage(input);
        for (const bool rebuild : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (rebuild ? ", body rebuild" : ", chain walk"));
            auto& reader = Open(input);
            rewriter.CheckClusterChain(reader);
            rewriter.SetTiming(0, 25);
            rewriter.AnalyseClusters();
            const Bytes output = WriteClusters(reader, OffsetOf(input, kCluster), rebuild);
            const auto structure = testsupport::WalkEbmlStructure(output);
            EXPECT_EQ(structure.error, "");
            EXPECT_EQ(structure.clusters, c.clusters);
            EXPECT_EQ(structure.simpleBlocks, c.keptBlocks);
            EXPECT_TRUE(written.changed);
        }
    }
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
    auto& reader = Open(MatroskaFile(Join({PlainCluster(0), PlainCluster(100)})));
    withDelegate.CheckClusterChain(reader);
    withDelegate.SetTiming(200, 25);
    withDelegate.AnalyseClusters();
    RepairOutputFile file;
    std::string refusal;
    ASSERT_TRUE(file.Create((folder / "out.mkv").string(), {}, OutputAccess::Ordinary, refusal));
    OrderedOutput output(file, {});
    EXPECT_TRUE(withDelegate.WriteRebuilt(output, withDelegate.Clusters().front().position, true, written));
    EXPECT_EQ(recorder.seen, (std::vector<uint32_t>{45, 55, 75}));
}

}  // namespace
