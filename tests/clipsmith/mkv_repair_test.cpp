// Advanced repair of MKV files through the staged library: head transplant,
// body rebuild, unusable samples and damaged or hostile inputs, judged by
// decoding the outputs and walking their element trees.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>

#include "clipsmith_session.h"
#include "damage.h"
#include "ebml_structure.h"
#include "media_fixtures.h"
#include "temp_folder.h"
#include "test_process.h"

namespace {

namespace fs = std::filesystem;
using namespace testsupport;

const std::string kClusterId = "\x1F\x43\xB6\x75";
const std::vector<std::string> kHeadTransplant = {"start", "notify 0 20", "notify 0 100", "finish"};
const std::vector<std::string> kBodyRebuild = {"start",  "notify 0 20", "notify 0 45", "notify 0 100",
                                               "finish", "notify 0 55", "notify 0 75"};

// Offset of the nth Cluster ID in the file.
int64_t NthCluster(const fs::path& file, int nth)
{
    int64_t at = -1;
    for (int i = 0; i <= nth; ++i) {
        at = FindBytes(file, kClusterId, static_cast<uint64_t>(at + 1));
        if (at < 0)
            break;
    }
    return at;
}

// Video frames of the clip whose Cluster keeps its header (ID, size, CRC-32
// and Timestamp, at most 32 bytes) outside the zeroed stretch [from, from +
// length). With fromKeyframe, only those from the first key frame behind the
// stretch on: a decoder that starts behind it cannot show the frames before.
int VideoFramesInSurvivingClusters(const fs::path& clip, uint64_t from, uint64_t length, bool fromKeyframe = false)
{
    std::vector<int64_t> clusters;
    for (int i = 0; NthCluster(clip, i) >= 0; ++i)
        clusters.push_back(NthCluster(clip, i));
    const auto probe = RunProgram(VR_FFPROBE,
                                  {"-v", "quiet", "-select_streams", "v:0", "-show_entries", "packet=pos,flags", "-of",
                                   "csv=p=0", clip.string()},
                                  false);
    int frames = 0;
    bool started = !fromKeyframe;
    std::istringstream lines(probe.output);
    for (std::string line; std::getline(lines, line);) {
        const auto pos = std::atoll(line.c_str());
        started = started || (static_cast<uint64_t>(pos) >= from + length && line.find(",K") != std::string::npos);
        const auto cluster = std::upper_bound(clusters.begin(), clusters.end(), pos);
        if (!started || cluster == clusters.begin())
            continue;
        const auto header = static_cast<uint64_t>(*std::prev(cluster));
        frames += header + 32 <= from || header >= from + length;
    }
    return frames;
}

bool IsReadOnly(const fs::path& file)
{
    const auto perms = fs::status(file).permissions();
    return (perms & (fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write)) == fs::perms::none;
}

class MkvRepairTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        fs::create_directories(logs);
        fs::create_directories(inputs);
    }

    fs::path Copy(const ClipSpec& spec, const std::string& name) { return CopyClip(MakeClip(spec), inputs, name); }
    std::string Log() const { return ReadText(logs / "ZkClipsmith.log"); }

    TempFolder folder;
    fs::path logs = folder / "logs";
    fs::path work = folder / "work";
    fs::path inputs = folder / "inputs";
};

// ---- head transplant

class HeadTransplant : public MkvRepairTest, public ::testing::WithParamInterface<uint64_t> {};

TEST_P(HeadTransplant, ZeroedHeadTakesTheSampleHeadAndDecodesEveryFrame)
{
    const auto clip = MakeClip(MkvH264Aac());
    const auto damaged = Copy(MkvH264Aac(), "damaged.mkv");
    const auto sample = Copy(MkvH264Aac(), "sample.mkv");
    ZeroRange(damaged, 0, GetParam());
    const auto before = Fingerprint(damaged);

    ManagerSession session(logs, work);
    ASSERT_EQ(session.AdvanceRepair(damaged, sample), 0);
    EXPECT_EQ(session.delegate.events, kHeadTransplant);
    const auto repaired = session.RepairedFile(damaged);
    ASSERT_TRUE(fs::exists(repaired));
    EXPECT_EQ(repaired.parent_path().parent_path(), work / "RepairedVideo");
    EXPECT_EQ(repaired.extension(), ".mkv");
    EXPECT_TRUE(IsReadOnly(repaired));

    const auto expected = CountFrames(clip);
    const auto got = CountFrames(repaired);
    EXPECT_EQ(got.video, expected.video);
    EXPECT_EQ(got.audio, expected.audio);
    EXPECT_TRUE(Decodes(repaired));
    EXPECT_EQ(Fingerprint(damaged), before);
    EXPECT_NE(Log().find("Repaired Mkv Head  MkvAdvanceRepair::Repair"), std::string::npos);

    const auto saved = folder / "saved.mkv";
    EXPECT_EQ(session.SaveAs(saved, damaged), 0);
    EXPECT_EQ(CountFrames(saved).video, expected.video);
}

INSTANTIATE_TEST_SUITE_P(FirstBytes, HeadTransplant, ::testing::Values(40, 200));

// The first 64 KiB zeroed take the EBML header, Segment, SeekHead, Info and
// Tracks with them, and the first Clusters. The output joins at the first
// Cluster of the damaged file's chain behind the sample's head; nothing of
// the sample's length survives in it (its Segment size, Duration, SeekHead).
TEST_F(MkvRepairTest, WholeHeadLostJoinsAtTheFirstSurvivingCluster)
{
    constexpr uint64_t kLost = 65536;
    const auto clip = MakeClip(MkvH264Aac());
    ASSERT_GT(NthCluster(clip, 0), 0);
    const auto damaged = Copy(MkvH264Aac(), "damaged.mkv");
    const auto sample = Copy(MkvH264Aac(), "sample.mkv");
    ZeroRange(damaged, 0, kLost);
    const auto before = Fingerprint(damaged);

    ManagerSession session(logs, work);
    ASSERT_EQ(session.AdvanceRepair(damaged, sample), 0);
    EXPECT_EQ(session.delegate.events, kHeadTransplant);
    const auto repaired = session.RepairedFile(damaged);
    ASSERT_TRUE(fs::exists(repaired));
    EXPECT_EQ(Fingerprint(damaged), before);
    EXPECT_NE(Log().find("Head lost; joining at the first Cluster, offset:"), std::string::npos);

    // The structure walk also checks that every SeekHead entry names the
    // element at its position: none may point into the sample's own layout.
    const auto structure = WalkEbmlStructure(ReadAll(repaired));
    EXPECT_EQ(structure.error, "");
    EXPECT_EQ(structure.segments, 1);
    EXPECT_EQ(structure.cuePoints, 0) << "the damaged file's Cues point into the layout of its lost head";
    EXPECT_EQ(DecodeErrors(repaired), "");
    const int kept = VideoFramesInSurvivingClusters(clip, 0, kLost, true);
    ASSERT_GT(kept, 0);
    const auto got = CountFrames(repaired);
    EXPECT_GE(got.video, kept);
    EXPECT_GT(got.audio, 0);
    // The clip runs at 25 frames per second.
    EXPECT_NEAR(ProbeDuration(repaired), got.video / 25.0, 1.0);
    EXPECT_LT(ProbeDuration(repaired), ProbeDuration(sample) - 0.5) << "not the sample's duration";
}

// A recording that stopped inside a Cluster: the output ends with that
// Cluster's last whole block, its sizes say so, and nothing in its head
// (Duration, SeekHead, Cues) describes the part that was lost.
TEST_F(MkvRepairTest, CutInsideAClusterEndsAtItsLastWholeBlock)
{
    const auto damaged = Copy(MkvH264Aac(), "damaged.mkv");
    ApplyDamage(damaged, Damage::Truncated);
    const auto asIs = MeasurePlayable(damaged);

    ManagerSession session(logs, work);
    ASSERT_EQ(session.AdvanceRepair(damaged, Copy(MkvH264Aac(), "sample.mkv")), 0);
    const auto repaired = session.RepairedFile(damaged);
    const auto structure = WalkEbmlStructure(ReadAll(repaired));
    EXPECT_EQ(structure.error, "") << "every Cluster ends inside the file, every SeekHead entry names its element";
    EXPECT_EQ(structure.cuePoints, 0);
    const auto played = MeasurePlayable(repaired);
    EXPECT_GE(played.videoFrames, asIs.videoFrames);
    EXPECT_EQ(played.errorLines, 0) << played.errors;
    // The clip runs at 25 frames per second.
    EXPECT_NEAR(ProbeDuration(repaired), played.videoFrames / 25.0, 0.2);
}

// A head damaged and a few bytes missing further on: the chain breaks, so the
// body is rebuilt, and the head comes from the sample as in a head transplant
// (the Clusters alone do not play).
TEST_F(MkvRepairTest, DamagedHeadAndBytesMissingFurtherOnTakeTheSampleHead)
{
    const auto cutBytes = [](const fs::path& file) {
        auto bytes = ReadAll(file);
        const auto at = static_cast<std::ptrdiff_t>(bytes.size() * 6 / 10);
        bytes.erase(bytes.begin() + at, bytes.begin() + at + 5);
        WriteAll(file, bytes);
    };
    for (const Damage head : {Damage::HeadZeroed, Damage::First48Zeroed}) {
        SCOPED_TRACE(DamageName(head));
        const auto damaged = Copy(MkvH264Aac(), "damaged.mkv");
        ApplyDamage(damaged, head);
        cutBytes(damaged);
        const auto asIs = MeasurePlayable(damaged);

        ManagerSession session(logs, work);
        ASSERT_EQ(session.AdvanceRepair(damaged, Copy(MkvH264Aac(), "sample.mkv")), 0);
        EXPECT_EQ(session.delegate.events, kBodyRebuild);
        const auto repaired = session.RepairedFile(damaged);
        EXPECT_EQ(WalkEbmlStructure(ReadAll(repaired)).error, "");
        const auto played = MeasurePlayable(repaired);
        EXPECT_GT(played.videoFrames, 0);
        EXPECT_GE(played.videoFrames, asIs.videoFrames);
        EXPECT_GT(played.audioSeconds, 0.5);
        fs::permissions(repaired, fs::perms::owner_write, fs::perm_options::add);
        fs::remove(repaired);
    }
}

// ---- body rebuild

// A stretch zeroed across the third Cluster's header breaks the chain.
fs::path BreakThirdCluster(const fs::path& file)
{
    const auto third = NthCluster(file, 2);
    if (third > 100)
        ZeroRange(file, static_cast<uint64_t>(third - 100), 200);
    return file;
}

TEST_F(MkvRepairTest, BrokenClusterChainIsRebuiltIntoAConsistentDecodableFile)
{
    const auto clip = MakeClip(MkvH264AacNoCrc());
    const auto damaged = BreakThirdCluster(Copy(MkvH264AacNoCrc(), "damaged.mkv"));
    ASSERT_GT(NthCluster(clip, 2), 0);
    const auto sample = Copy(MkvH264AacNoCrc(), "sample.mkv");
    const auto before = Fingerprint(damaged);

    ManagerSession session(logs, work);
    ASSERT_EQ(session.AdvanceRepair(damaged, sample), 0);
    EXPECT_EQ(session.delegate.events, kBodyRebuild);
    const auto repaired = session.RepairedFile(damaged);
    ASSERT_TRUE(fs::exists(repaired));
    EXPECT_TRUE(IsReadOnly(repaired)) << "a finished output is read-only, so that SaveAs can link it";
    EXPECT_EQ(Fingerprint(damaged), before);
    EXPECT_NE(Log().find("Repaired Mkv Body  MkvAdvanceRepair::Repair"), std::string::npos);

    const auto structure = WalkEbmlStructure(ReadAll(repaired));
    EXPECT_EQ(structure.error, "");
    EXPECT_EQ(structure.segments, 1);
    EXPECT_GE(structure.clusters, 1);
    // The block that the damage cut keeps its first part, blemish and all.
    EXPECT_TRUE(DecodesNoWorseThan(repaired, damaged)) << DecodeErrors(repaired);
    const auto expected = CountFrames(clip);
    const auto got = CountFrames(repaired);
    const auto third = static_cast<uint64_t>(NthCluster(clip, 2));
    EXPECT_GE(got.video, 0.9 * VideoFramesInSurvivingClusters(clip, third - 100, 200));
    EXPECT_GT(got.audio, 0);
    std::cout << "body rebuild kept " << structure.clusters << " Clusters, " << structure.simpleBlocks
              << " blocks; decoded video " << got.video << "/" << expected.video << ", audio " << got.audio << "/"
              << expected.audio << " frames\n";
}

// Whether pictures play in the order of recorded (each at most once).
bool PlayInOrder(const std::vector<std::string>& pictures, const std::vector<std::string>& recorded)
{
    auto next = recorded.begin();
    for (const auto& picture : pictures) {
        next = std::find(next, recorded.end(), picture);
        if (next == recorded.end())
            return false;
        ++next;
    }
    return true;
}

// A stray copy of a later Cluster's head (its ID, size, CRC-32, Timestamp and
// the start of its blocks) that damage left in the file.
struct StrayHead {
    const char* name;
    int copied;     // the nth Cluster, whose head is copied
    size_t length;  // bytes of it
    int placed;     // the nth Cluster, in front of which the copy lies
    bool inside;    // in the middle of the Cluster in front of that one instead
};

void PrintTo(const StrayHead& stray, std::ostream* out)
{
    *out << stray.name;
}

class StrayClusterHead : public MkvRepairTest, public ::testing::WithParamInterface<StrayHead> {};

// In front of a genuine Cluster, the copy makes the Clusters behind it go
// on from an earlier time: they are no replay, the copy is left out, and
// every picture plays as in the original. Inside the Cluster in front of the
// one it copies, it takes that Cluster's last blocks under its own time:
// kept, they would play out of order, and taken for the copied Cluster, the
// genuine one would look like a replay. Either way the repair plays every
// picture of the recording that the damaged file plays, in order.
TEST_P(StrayClusterHead, IsLeftOutAndTheGenuineClustersPlay)
{
    const StrayHead& stray = GetParam();
    const auto clip = MakeClip(MkvH264Aac());
    auto bytes = ReadAll(clip);
    const auto copied = static_cast<size_t>(NthCluster(clip, stray.copied));
    const auto placed = static_cast<size_t>(NthCluster(clip, stray.placed));
    const auto before = static_cast<size_t>(NthCluster(clip, stray.placed - 1));
    ASSERT_GT(copied, before);
    const std::vector<uint8_t> copy(bytes.begin() + static_cast<std::ptrdiff_t>(copied),
                                    bytes.begin() + static_cast<std::ptrdiff_t>(copied + stray.length));
    const size_t at = stray.inside ? (before + placed) / 2 : placed;
    bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(at), copy.begin(), copy.end());
    const auto damaged = inputs / "damaged.mkv";
    WriteAll(damaged, bytes);
    const auto sample = Copy(MkvH264Aac(), "sample.mkv");

    ManagerSession session(logs, work);
    ASSERT_EQ(session.AdvanceRepair(damaged, sample), 0);
    const auto repaired = session.RepairedFile(damaged);
    const auto recorded = PictureHashes(clip);
    const std::set<std::string> recording(recorded.begin(), recorded.end());
    const auto kept = PicturesOfTheRecording(repaired, recording);
    for (const auto& picture : PicturesOfTheRecording(damaged, recording))
        EXPECT_NE(std::find(kept.begin(), kept.end(), picture), kept.end())
            << "picture " << std::find(recorded.begin(), recorded.end(), picture) - recorded.begin()
            << " plays in the damaged file, not in the repair";
    EXPECT_TRUE(PlayInOrder(kept, recorded));
    if (!stray.inside) {
        EXPECT_EQ(CountFrames(repaired).video, CountFrames(damaged).video);
        EXPECT_EQ(FrameHashes(repaired, "v"), FrameHashes(clip, "v"));
    }
    EXPECT_EQ(WalkEbmlStructure(ReadAll(repaired)).error, "");
}

// The 2-second clip has a Cluster every 250 ms and a key frame every 400 ms:
// the fifth Cluster (nth 4) opens with a key frame, the fourth does not.
INSTANTIATE_TEST_SUITE_P(Mkv, StrayClusterHead,
                         ::testing::Values(StrayHead{"InFrontOfAnEarlierCluster", 6, 30, 2, false},
                                           StrayHead{"CutInItsFirstBlock", 3, 100, 3, true},
                                           StrayHead{"CutInItsKeyFrame", 4, 600, 4, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The last count lines of text.
std::string LastLines(const std::string& text, size_t count)
{
    size_t at = text.size();
    for (size_t lines = 0; at > 0 && lines <= count;)
        lines += text[--at] == '\n' ? 1 : 0;
    return text.substr(at == 0 ? 0 : at + 1);
}

// Offset of the first video packet's data at or behind offset.
uint64_t VideoPacketFrom(const fs::path& clip, uint64_t offset)
{
    const auto probe = RunProgram(VR_FFPROBE,
                                  {"-v", "quiet", "-select_streams", "v:0", "-show_entries", "packet=pos", "-of",
                                   "csv=p=0", clip.string()},
                                  false);
    std::istringstream lines(probe.output);
    for (std::string line; std::getline(lines, line);)
        if (const auto pos = std::strtoull(line.c_str(), nullptr, 10); pos >= offset)
            return pos;
    return 0;
}

// A recording of a few MiB whose head is lost (the sample's head stands in
// front of its Clusters), or one of whose Clusters lost its header in the
// middle (the body rebuild moves the Clusters behind it): the stretches of
// Clusters copied whole lie at their input's place within a page from their
// first MiB on, behind a Void, and the frames behind it decode as the
// original's do.
class MkvPagePlacement : public MkvRepairTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(MkvPagePlacement, LongStretchesLieAtTheirInputsPlaceAndDecodeAsTheOriginal)
{
    const auto clip = MakeClip(MkvH264AacLong());
    const auto damaged = Copy(MkvH264AacLong(), "damaged.mkv");
    const auto sample = Copy(MkvH264AacLong(), "sample.mkv");
    const uint64_t size = fs::file_size(clip);
    const bool headLost = std::string(GetParam()) == "HeadLost";
    if (headLost) {
        ZeroRange(damaged, 0, 65536);
    } else {
        const auto middle = static_cast<uint64_t>(FindBytes(clip, kClusterId, size / 2));
        ZeroRange(damaged, middle - 100, 200);
        ASSERT_GT(size - middle, uint64_t{2} << 20) << "the clip is too short";
    }

    ManagerSession session(logs, work);
    ASSERT_EQ(session.AdvanceRepair(damaged, sample), 0);
    EXPECT_EQ(session.delegate.events, headLost ? kHeadTransplant : kBodyRebuild);
    const auto repaired = session.RepairedFile(damaged);
    const auto structure = WalkEbmlStructure(ReadAll(repaired));
    EXPECT_EQ(structure.error, "");
    EXPECT_GE(structure.voids, 1);
    EXPECT_TRUE(DecodesNoWorseThan(repaired, damaged)) << DecodeErrors(repaired);

    // A picture near the end: its bytes are found once in the input; a steady tone's repeat.
    EXPECT_EQ(PagePlacement(damaged, repaired, VideoPacketFrom(clip, size * 19 / 20)), 0);
    // The last second's pictures; a lost head moves the start of the
    // timeline (and so the sound's timestamps), so pictures are compared
    // by their hashes alone.
    const auto videoHashes = [](const fs::path& file) { return HashColumn(LastLines(FrameHashes(file, "v"), 25)); };
    EXPECT_EQ(videoHashes(repaired), videoHashes(clip));
    if (!headLost) {
        EXPECT_EQ(LastLines(FrameHashes(repaired, "a"), 40), LastLines(FrameHashes(clip, "a"), 40));
    }
}

INSTANTIATE_TEST_SUITE_P(Mkv, MkvPagePlacement, ::testing::Values("HeadLost", "ClusterLostInTheMiddle"));

// The library's own metadata parser gives no duration. The spacing of the
// Clusters then comes from the file: the Info's Duration, or, when the
// recording ended before its Duration was written, the Cluster timestamps.
// A stretch that takes whole Clusters with it must not make the rebuild
// merge the Clusters behind it.
TEST_F(MkvRepairTest, BodyRebuildWithoutParserDurationKeepsTheSurvivingClusters)
{
    // The Info's Duration element under the Void ID, with a size field as
    // long as its ID and size were: the file keeps its layout.
    const auto withoutDuration = [](const fs::path& file) {
        const auto info = FindBytes(file, "\x15\x49\xA9\x66", static_cast<uint64_t>(FindBytes(file, "\x15\x49\xA9\x66") + 1));
        const auto duration = FindBytes(file, "\x44\x89\x88", static_cast<uint64_t>(info));
        ASSERT_GT(duration, info);
        auto bytes = ReadAll(file);
        const uint8_t voided[] = {0xEC, 0x40, 0x08};
        std::copy(std::begin(voided), std::end(voided), bytes.begin() + duration);
        WriteAll(file, bytes);
    };
    struct Case {
        const char* name;
        int firstLost;  // the Cluster whose header the stretch begins in front of
        int clustersLost;
        bool keepDuration;
        ClipSpec recipe = MkvH264Aac();
    } cases[] = {
        {"one Cluster lost, timing from the Info", 2, 1, true},
        {"two Clusters lost, timing from the Info", 2, 2, true},
        {"two Clusters lost, timing from the Cluster timestamps", 4, 2, false},
        // Block timestamps in presentation order: the blocks chain all the same.
        {"B-frames, one Cluster lost", 2, 1, true, MkvH264BFramesAac()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto clip = MakeClip(c.recipe);
        const auto damaged = Copy(c.recipe, "damaged.mkv");
        if (!c.keepDuration)
            withoutDuration(damaged);
        const auto from = static_cast<uint64_t>(NthCluster(clip, c.firstLost) - 50);
        const auto to = static_cast<uint64_t>(NthCluster(clip, c.firstLost + c.clustersLost - 1) + 50);
        ZeroRange(damaged, from, to - from);

        ManagerSession session(logs, work);
        ASSERT_EQ(session.AdvanceRepair(damaged, clip), 0);
        EXPECT_EQ(session.delegate.events, kBodyRebuild);
        const auto repaired = session.RepairedFile(damaged);
        EXPECT_EQ(WalkEbmlStructure(ReadAll(repaired)).error, "");
        const int surviving = VideoFramesInSurvivingClusters(clip, from, to - from);
        const auto got = CountFrames(repaired);
        EXPECT_GE(got.video, 0.9 * surviving) << "of " << surviving;
        EXPECT_GT(got.audio, 0);
        fs::permissions(repaired, fs::perms::owner_write, fs::perm_options::add);
        fs::remove(repaired);
    }
}

TEST_F(MkvRepairTest, BodyRebuildDoesNotOpenTheSample)
{
    const auto damaged = BreakThirdCluster(Copy(MkvH264AacNoCrc(), "damaged.mkv"));
    const auto sample = inputs / "sample.mkv";
    WriteAll(sample, Garbage(4096));

    ManagerSession session(logs, work);
    EXPECT_EQ(session.AdvanceRepair(damaged, sample), 0);
    EXPECT_EQ(WalkEbmlStructure(ReadAll(session.RepairedFile(damaged))).error, "");
}

// ffmpeg's default output (and OBS's) opens every Cluster with a CRC-32
// element. Such Clusters are rebuilt too; the checksum of a Cluster whose
// bytes changed no longer matches and must not stay behind as a CRC-32.
TEST_F(MkvRepairTest, ClustersOpeningWithCrcAreRebuilt)
{
    const auto clip = MakeClip(MkvH264Aac());
    const auto original = WalkEbmlStructure(ReadAll(clip));
    ASSERT_EQ(original.error, "");
    ASSERT_EQ(original.checksums, original.clusters) << "the recipe writes a CRC-32 in every Cluster";
    const auto damaged = BreakThirdCluster(Copy(MkvH264Aac(), "damaged.mkv"));
    const auto sample = Copy(MkvH264Aac(), "sample.mkv");
    const auto before = Fingerprint(damaged);

    ManagerSession session(logs, work);
    ASSERT_EQ(session.AdvanceRepair(damaged, sample), 0);
    EXPECT_EQ(session.delegate.events, kBodyRebuild);
    const auto repaired = session.RepairedFile(damaged);
    ASSERT_TRUE(fs::exists(repaired));
    EXPECT_EQ(Fingerprint(damaged), before);

    const auto structure = WalkEbmlStructure(ReadAll(repaired));
    EXPECT_EQ(structure.error, "");
    EXPECT_EQ(structure.segments, 1);
    EXPECT_GE(structure.clusters, 1);
    EXPECT_EQ(structure.staleChecksums, 0);
    EXPECT_LT(structure.checksums, structure.clusters) << "the changed Cluster's CRC-32 is gone";
    // Each changed Cluster's CRC-32 became a Void; the Cluster that stands in
    // for the one whose head the damage hit has neither.
    EXPECT_EQ(structure.checksums + structure.voids - original.voids + 1, structure.clusters)
        << "each changed Cluster's CRC-32 became a Void";
    EXPECT_TRUE(DecodesNoWorseThan(repaired, damaged)) << DecodeErrors(repaired);
    const auto expected = CountFrames(clip);
    const auto got = CountFrames(repaired);
    const auto third = static_cast<uint64_t>(NthCluster(clip, 2));
    EXPECT_GE(got.video, 0.9 * VideoFramesInSurvivingClusters(clip, third - 100, 200));
    EXPECT_GT(got.audio, 0);
    std::cout << "body rebuild of CRC-32 Clusters kept " << structure.clusters << " Clusters, "
              << structure.simpleBlocks << " blocks; decoded video " << got.video << "/" << expected.video
              << ", audio " << got.audio << "/" << expected.audio << " frames\n";
}

// ---- samples

TEST_F(MkvRepairTest, UnusableSamplesAreRefused)
{
    struct Case {
        const char* name;
        std::function<fs::path()> sample;
        int32_t expected;
    } cases[] = {
        {"noise that libavformat cannot open",
         [&] {
             WriteAll(inputs / "noise.mkv", Garbage(8192));
             return inputs / "noise.mkv";
         },
         -2},
        {"a missing file", [&] { return inputs / "missing.mkv"; }, -2},
        {"no sample at all", [] { return fs::path(); }, -1},
    };
    for (const auto& c : cases) {
        const auto damaged = Copy(MkvH264Aac(), "damaged.mkv");
        ZeroRange(damaged, 0, 40);
        ManagerSession session(logs, work);
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(session.AdvanceRepair(damaged, c.sample()), c.expected) << c.name;
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20)) << c.name;
        EXPECT_TRUE(session.RepairedFile(damaged).empty()) << c.name;
    }
}

// An MP4 opens in libavformat but holds no Matroska Info element: the sample
// scan must end at the end of the file with a refusal, not start over.
TEST_F(MkvRepairTest, SampleWithoutInfoElementFailsPromptly)
{
    const auto damaged = Copy(MkvH264Aac(), "damaged.mkv");
    ZeroRange(damaged, 0, 40);
    const auto sample = CopyClip(MakeClip(Mp4H264Aac()), inputs, "sample.mp4");

    ManagerSession session(logs, work);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(session.AdvanceRepair(damaged, sample), -2);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
    EXPECT_EQ(session.delegate.events, (std::vector<std::string>{"start", "finish"}));
    EXPECT_TRUE(session.RepairedFile(damaged).empty());
    EXPECT_NE(Log().find("Sample has no Matroska Info element:"), std::string::npos);
}

// ---- damaged and hostile inputs

// The chosen Cluster's size field rewritten in place with the same length.
void SetClusterSize(const fs::path& file, int nth, uint64_t value)
{
    auto bytes = ReadAll(file);
    const auto at = static_cast<size_t>(NthCluster(file, nth)) + 4;
    int length = 1;
    while (!(bytes[at] & (0x80 >> (length - 1))))
        ++length;
    const uint64_t marked = std::min(value, (uint64_t{1} << (7 * length)) - 1) | (uint64_t{1} << (7 * length));
    for (int i = 0; i < length; ++i)
        bytes[at + static_cast<size_t>(i)] = static_cast<uint8_t>(marked >> (8 * (length - 1 - i)));
    WriteAll(file, bytes);
}

TEST_F(MkvRepairTest, HostileInputsGiveAFailureCodeOrASoundOutput)
{
    // Fails: -1. Rebuilt: the body rebuild ran; its tree is consistent and it
    // decodes. Transplanted: the chain looked intact, the head was replaced
    // and the body kept as it was; it decodes.
    enum Outcome { Fails, Rebuilt, Transplanted };
    struct Case {
        const char* name;
        std::function<fs::path(const fs::path&)> damage;
        Outcome outcome;
    } cases[] = {
        {"a one-byte file",
         [](const fs::path& file) {
             TruncateFile(file, 1);
             return file;
         },
         Fails},
        {"an empty file",
         [](const fs::path& file) {
             TruncateFile(file, 0);
             return file;
         },
         Fails},
        {"a missing file",
         [](const fs::path& file) {
             fs::remove(file);
             return file;
         },
         Fails},
        {"Cluster sizes of 0",
         [](const fs::path& file) {
             for (int i = 0; NthCluster(file, i) >= 0; ++i)
                 SetClusterSize(file, i, 0);
             return file;
         },
         Rebuilt},
        {"unknown Cluster sizes",
         [](const fs::path& file) {
             for (int i = 0; NthCluster(file, i) >= 0; ++i)
                 SetClusterSize(file, i, ~uint64_t{0});
             return file;
         },
         Rebuilt},
        {"the last Cluster's size past the end of the file",
         [](const fs::path& file) {
             int last = 0;
             while (NthCluster(file, last + 1) >= 0)
                 ++last;
             SetClusterSize(file, last, ~uint64_t{0} - 1);
             return file;
         },
         Transplanted},
        {"a Cluster nested in a Cluster",
         [](const fs::path& file) {
             const auto second = NthCluster(file, 1);
             const auto third = NthCluster(file, 2);
             const auto bytes = ReadAll(file);
             InsertBytes(file, static_cast<uint64_t>(third + 12),
                         std::vector<uint8_t>(bytes.begin() + second, bytes.begin() + third));
             return file;
         },
         Rebuilt},
        {"noise after the head",
         [](const fs::path& file) {
             const auto first = NthCluster(file, 0);
             const auto size = fs::file_size(file);
             const auto noise = Garbage(size - static_cast<uint64_t>(first));
             auto bytes = ReadAll(file);
             std::copy(noise.begin(), noise.end(), bytes.begin() + first);
             WriteAll(file, bytes);
             return file;
         },
         Fails},
    };
    // Clusters with and without a leading CRC-32 take the same damage alike.
    for (const auto& recipe : {MkvH264AacNoCrc(), MkvH264Aac()}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(recipe.name + ": " + c.name);
            const auto damaged = c.damage(Copy(recipe, "damaged.mkv"));
            const auto sample = Copy(recipe, "sample.mkv");
            ManagerSession session(logs, work);
            const int32_t result = session.AdvanceRepair(damaged, sample);
            if (c.outcome == Fails) {
                EXPECT_EQ(result, -1);
                EXPECT_TRUE(session.RepairedFile(damaged).empty());
                continue;
            }
            ASSERT_EQ(result, 0);
            const auto repaired = session.RepairedFile(damaged);
            ASSERT_TRUE(fs::exists(repaired));
            EXPECT_EQ(session.delegate.events, c.outcome == Rebuilt ? kBodyRebuild : kHeadTransplant);
            if (c.outcome == Rebuilt) {
                EXPECT_EQ(WalkEbmlStructure(ReadAll(repaired)).error, "");
            }
            EXPECT_TRUE(DecodesNoWorseThan(repaired, damaged)) << DecodeErrors(repaired);
            EXPECT_GT(CountFrames(repaired).video, 0);
            for (const auto& file : FilesIn(inputs))
                if (file.extension() == ".mkv" && file != damaged && file != sample) {
                    fs::permissions(file, fs::perms::owner_write, fs::perm_options::add);
                    fs::remove(file);
                }
        }
    }
}

}  // namespace
