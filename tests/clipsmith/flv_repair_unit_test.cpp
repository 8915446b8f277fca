// FlvAdvanceRepair on hand-built FLV files: which tags form runs, what the
// output holds, its metadata, and bad input. What every repairer promises
// (output guard, pause and stop, files closed) is in the contract suite.
#include <gtest/gtest.h>

#include <bit>
#include <string_view>

#include "FlvAdvanceRepair.h"
#include "container_units.h"
#include "repairer_unit_support.h"
#include "temp_folder.h"

namespace {

namespace fs = std::filesystem;
using namespace testsupport;
using Bytes = std::vector<uint8_t>;

const Bytes kSampleHeader = {'F', 'L', 'V', 1, 5, 0, 0, 0, 9, 0, 0, 0, 0};
// What a damaged file carried before its header was overwritten; never copied.
const Bytes kDamagedHeader = {'F', 'L', 'V', 1, 1, 0, 0, 0, 9, 0, 0, 0, 0};

// One tag: type, DataSize, timestamp, stream id 0, data, PreviousTagSize.
Bytes Tag(uint8_t type, uint32_t dataSize, uint32_t timestamp = 0, uint8_t fill = 0x55)
{
    Bytes tag = {type,
                 static_cast<uint8_t>(dataSize >> 16),
                 static_cast<uint8_t>(dataSize >> 8),
                 static_cast<uint8_t>(dataSize),
                 static_cast<uint8_t>(timestamp >> 16),
                 static_cast<uint8_t>(timestamp >> 8),
                 static_cast<uint8_t>(timestamp),
                 static_cast<uint8_t>(timestamp >> 24),
                 0,
                 0,
                 0};
    tag.insert(tag.end(), dataSize, fill);
    const uint32_t previous = dataSize + 11;
    for (int shift = 24; shift >= 0; shift -= 8)
        tag.push_back(static_cast<uint8_t>(previous >> shift));
    return tag;
}

// A real key frame (Sorenson H.263, decodable on its own) as the first tag
// of a run, so that the output plays; the hand-built tags around it carry
// command frames and sound that a player passes over.
Bytes KeyFrameTag()
{
    static const Bytes tag = [] {
        const auto tags = FlvTags(ReadAll(MakeClip(FlvFlv1Mp3())));
        for (const auto& unit : tags)
            if (unit.kind == 9)
                return Bytes(unit.bytes.begin(), unit.bytes.end());
        return Bytes();
    }();
    return tag;
}

Bytes Join(std::initializer_list<Bytes> parts)
{
    Bytes joined;
    for (const auto& part : parts)
        joined.insert(joined.end(), part.begin(), part.end());
    return joined;
}

class FlvRepairUnitTest : public ::testing::Test {
protected:
    // Repairs damaged bytes against the standard sample header.
    RepairOutcome Repair(const Bytes& damaged, const Bytes& sample = kSampleHeader)
    {
        WriteAll(damagedPath, damaged);
        WriteAll(samplePath, sample);
        // The last output is read-only, and an existing read-only file is never written over.
        fs::remove(outputPath);
        return RunRepairer(repairer, damagedPath, samplePath, outputPath);
    }

    const Bytes key = KeyFrameTag();
    TempFolder folder;
    fs::path damagedPath = folder / "broken.flv";
    fs::path samplePath = folder / "sample.flv";
    fs::path outputPath = folder / "out.flv";
    FlvAdvanceRepair repairer;
};

TEST_F(FlvRepairUnitTest, OwnHeaderIsNoRunAndEveryTagComesThroughBehindTheSamplesHeader)
{
    ASSERT_FALSE(key.empty());
    const Bytes tags = Join({key, Tag(18, 40), Tag(9, 300, 0), Tag(8, 20, 0), Tag(9, 250, 40)});
    const auto outcome = Repair(Join({kDamagedHeader, tags}));
    ASSERT_EQ(outcome.result, 0);
    EXPECT_EQ(outcome.written, Wide(outputPath));
    EXPECT_EQ(outcome.bytes, Join({kSampleHeader, tags}));
}

TEST_F(FlvRepairUnitTest, TagTypeThatIsNotAudioVideoOrScriptBreaksTheRun)
{
    // 0x29 is a video tag with its filter bit set; the whole byte is compared.
    for (const uint8_t type : {uint8_t{0x29}, uint8_t{0x28}, uint8_t{0x32}, uint8_t{0}, uint8_t{10}}) {
        SCOPED_TRACE(static_cast<int>(type));
        const auto outcome = Repair(Join({kDamagedHeader, key, Tag(type, 100), Tag(8, 30, 20)}));
        ASSERT_EQ(outcome.result, 0);
        EXPECT_EQ(outcome.bytes, Join({kSampleHeader, key, Tag(8, 30, 20)}));
    }
}

TEST_F(FlvRepairUnitTest, DamagedStretchSplitsTheFileAndTimestampsStayAsTheyStand)
{
    const Bytes first = Join({key, Tag(9, 500, 0), Tag(8, 40, 10)});
    const Bytes second = Join({Tag(9, 400, 80), Tag(8, 40, 90)});
    const auto outcome = Repair(Join({kDamagedHeader, first, Garbage(777), second}));
    ASSERT_EQ(outcome.result, 0);
    EXPECT_EQ(outcome.bytes, Join({kSampleHeader, first, second}));
}

TEST_F(FlvRepairUnitTest, RunEndingEarlyIsScannedAgainFromItsEnd)
{
    // The third tag's PreviousTagSize is wrong, so the run ends in front of
    // it; a tag starting inside its data is found by the scan that follows.
    Bytes broken = Tag(9, 200);
    const Bytes inner = Tag(8, 50, 7);
    std::copy(inner.begin(), inner.end(), broken.begin() + 20);
    broken.back() ^= 0xFF;
    const auto outcome = Repair(Join({kDamagedHeader, key, broken, Tag(8, 60, 30)}));
    ASSERT_EQ(outcome.result, 0);
    EXPECT_EQ(outcome.bytes, Join({kSampleHeader, key, inner, Tag(8, 60, 30)}));
}

TEST_F(FlvRepairUnitTest, TagWhoseHeaderStraddlesAReadBoundaryIsFound)
{
    // Garbage up to just before a 1 KiB, 64 KiB and 1 MiB boundary.
    for (const size_t offset : {size_t{1020}, size_t{65530}, size_t{1048570}}) {
        SCOPED_TRACE(offset);
        const Bytes tags = Join({key, Tag(9, 3000), Tag(8, 20)});
        const auto outcome = Repair(Join({Garbage(offset), tags}));
        ASSERT_EQ(outcome.result, 0);
        EXPECT_EQ(outcome.bytes, Join({kSampleHeader, tags}));
    }
}

TEST_F(FlvRepairUnitTest, TagLargerThanTheReadCacheIsWalked)
{
    const Bytes tags = Join({key, Tag(9, 3 << 20), Tag(8, 20)});
    const auto outcome = Repair(Join({kDamagedHeader, tags}));
    ASSERT_EQ(outcome.result, 0);
    EXPECT_EQ(outcome.bytes, Join({kSampleHeader, tags}));
}

// A sample shorter than the file header gives a header that no player
// accepts (its bytes followed by zeros): no output passes for a repair.
TEST_F(FlvRepairUnitTest, SampleShorterThanTheHeaderGivesNoOutput)
{
    const auto outcome = Repair(Join({kDamagedHeader, key}), {'F', 'L', 'V', 1, 5});
    EXPECT_EQ(outcome.result, 0);
    EXPECT_TRUE(outcome.written.empty());
    EXPECT_FALSE(fs::exists(outputPath));
}

// A recording that stopped inside a tag ends at the last whole tag: what
// there is of the cut one would only give a torn frame.
TEST_F(FlvRepairUnitTest, TagCutByTheEndOfTheFileIsLeftOut)
{
    const Bytes whole = Tag(9, 300, 40);
    for (const size_t kept : {size_t{11}, size_t{12}, size_t{150}, size_t{11 + 300 + 2}}) {
        SCOPED_TRACE(kept);
        const auto outcome = Repair(Join({kDamagedHeader, key, Bytes(whole.begin(), whole.begin() + kept)}));
        ASSERT_EQ(outcome.result, 0);
        EXPECT_EQ(outcome.bytes, Join({kSampleHeader, key}));
    }
}

// The sample's 13 bytes become the output's header: a sample that is no FLV
// file fails the repair instead of giving an output that no player accepts.
TEST_F(FlvRepairUnitTest, SampleThatIsNoFlvFileFails)
{
    for (const Bytes& sample : {Bytes{}, Bytes{'F'}, Garbage(13), Bytes{'R', 'I', 'F', 'F', 0, 0, 0, 0, 'A', 'V', 'I'}}) {
        EXPECT_EQ(Repair(Join({kDamagedHeader, key}), sample).result, -1);
        EXPECT_FALSE(fs::exists(outputPath));
    }
}

// A file without a single valid tag fails instead of giving a header-only output.
TEST_F(FlvRepairUnitTest, NoValidTagFailsInsteadOfAHeaderOnlyOutput)
{
    EXPECT_EQ(Repair(kDamagedHeader).result, -1);
    EXPECT_EQ(Repair(Garbage(50000)).result, -1);
    EXPECT_TRUE(repairer.GetRepairedVideo(Wide(damagedPath), Wide(outputPath), 0).empty());
    EXPECT_FALSE(fs::exists(outputPath));
}

// Tags that chain but carry no frame that plays (a script tag, command
// frames, sound alone) are found by the scan, and the output is refused.
TEST_F(FlvRepairUnitTest, TagsWithoutAFrameThatPlaysGiveNoOutput)
{
    const auto outcome = Repair(Join({kDamagedHeader, Tag(18, 40), Tag(9, 300), Tag(8, 20)}));
    EXPECT_EQ(outcome.result, 0) << "the tags chain";
    EXPECT_TRUE(outcome.written.empty());
    EXPECT_FALSE(fs::exists(outputPath));
}

TEST_F(FlvRepairUnitTest, BadInputFailsOrKeepsOnlyWholeTags)
{
    struct Case {
        const char* name;
        Bytes damaged;
        Bytes expectedTags;  // empty: the repair fails
    };
    Bytes cutTag = Tag(9, 100);
    cutTag.resize(cutTag.size() - 2);
    const Case cases[] = {
        {"one byte", {9}, {}},
        {"empty", {}, {}},
        {"truncated file header", {'F', 'L', 'V', 1, 5}, {}},
        {"truncated tag header", Join({kDamagedHeader, Bytes{9, 0, 0, 100, 0}}), {}},
        {"tag cut before its PreviousTagSize", Join({kDamagedHeader, cutTag}), {}},
        {"tag cut by the end of the file behind a whole one", Join({kDamagedHeader, key, cutTag}), key},
        {"maximum sizes everywhere", Bytes(70000, 0xFF), {}},
        {"type bytes only", Bytes(3 << 20, 8), {}},
        {"script type bytes only", Bytes(70000, 18), {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto outcome = Repair(c.damaged);
        if (c.expectedTags.empty()) {
            EXPECT_EQ(outcome.result, -1);
        } else {
            ASSERT_EQ(outcome.result, 0);
            EXPECT_EQ(outcome.bytes, Join({kSampleHeader, c.expectedTags}));
        }
    }
}

TEST_F(FlvRepairUnitTest, ProgressAndFormatName)
{
    std::vector<int32_t> progress;
    repairer.SetProgressCallback([&progress](int32_t percent) { progress.push_back(percent); });
    ASSERT_EQ(Repair(Join({kDamagedHeader, key})).result, 0);
    EXPECT_EQ(progress, (std::vector<int32_t>{20, 100}));
    EXPECT_EQ(repairer.GetFormatName(), u"flv");
}

}  // namespace

namespace {

// A tag whose first data bytes say what it carries: AVC (0x17: key frame,
// codec 7) or AAC (0xAF: sound format 10) with the given packet type (0: the
// decoder configuration, 1: a coded frame).
Bytes CodecTag(uint8_t type, uint8_t packetType, uint32_t dataSize, uint32_t timestamp)
{
    Bytes tag = Tag(type, dataSize, timestamp);
    tag[11] = type == 9 ? 0x17 : 0xAF;
    tag[12] = packetType;
    return tag;
}

// With the head lost, the coded frames have no decoder configuration to
// start from: the sample's configuration tags go first, at timestamp 0.
TEST_F(FlvRepairUnitTest, LostConfigurationTagsAreTakenFromTheSampleAtTimestampZero)
{
    const auto clip = ReadAll(MakeClip(FlvH264Aac()));
    const auto tags = FlvTags(clip);
    ASSERT_GE(tags.size(), 6u);
    ASSERT_EQ(tags[1].kind, 9) << "the AVC sequence header follows the script tag";
    ASSERT_EQ(tags[2].kind, 8) << "then the AAC one";
    auto atZero = [](const Unit& unit) {
        Bytes bytes(unit.bytes.begin(), unit.bytes.end());
        std::fill(bytes.begin() + 4, bytes.begin() + 8, uint8_t{0});
        return bytes;
    };
    const Bytes videoConfig = atZero(tags[1]);
    const Bytes audioConfig = atZero(tags[2]);
    Bytes survivors;
    for (size_t i = 3; i < tags.size(); ++i)
        survivors.insert(survivors.end(), tags[i].bytes.begin(), tags[i].bytes.end());
    const auto outcome = Repair(Join({Garbage(100), survivors}), clip);
    ASSERT_EQ(outcome.result, 0);
    EXPECT_EQ(outcome.bytes, Join({Bytes(clip.begin(), clip.begin() + 13), videoConfig, audioConfig, survivors}));

    // A stream whose configuration survived takes nothing from the sample.
    const Bytes whole = Join({Bytes(tags[1].bytes.begin(), tags[1].bytes.end()), survivors});
    const auto partial = Repair(Join({Garbage(100), whole}), clip);
    ASSERT_EQ(partial.result, 0);
    EXPECT_EQ(partial.bytes, Join({Bytes(clip.begin(), clip.begin() + 13), audioConfig, whole}));
}

// The onMetaData number named key (AMF0: name length, name, marker 0, 8-byte
// big-endian double); -1 when the file holds none.
double MetadataNumber(const Bytes& file, const std::string& key)
{
    std::string pattern = {'\0', static_cast<char>(key.size())};
    pattern += key;
    pattern += '\0';
    const std::string_view text(reinterpret_cast<const char*>(file.data()), file.size());
    const auto at = text.find(pattern);
    if (at == std::string_view::npos || at + pattern.size() + 8 > file.size())
        return -1;
    uint64_t bits = 0;
    for (size_t i = 0; i < 8; ++i)
        bits = bits << 8 | file[at + pattern.size() + i];
    return std::bit_cast<double>(bits);
}

// A recording cut short keeps its onMetaData tag, which players trust: its
// duration and file size describe what the output holds, not the recording.
TEST_F(FlvRepairUnitTest, CutShortRestatesDurationAndFileSizeOfWhatWasKept)
{
    const auto clip = ReadAll(MakeClip(FlvH264Aac()));
    ASSERT_NEAR(MetadataNumber(clip, "duration"), 2.0, 0.1);
    ASSERT_EQ(MetadataNumber(clip, "filesize"), static_cast<double>(clip.size()));
    const Bytes cut(clip.begin(), clip.begin() + static_cast<std::ptrdiff_t>(clip.size() * 7 / 10));
    const auto outcome = Repair(cut, clip);
    ASSERT_EQ(outcome.result, 0);
    ASSERT_FALSE(outcome.bytes.empty());
    EXPECT_EQ(MetadataNumber(outcome.bytes, "filesize"), static_cast<double>(outcome.bytes.size()));
    const double kept = CountFrames(outputPath).video / 25.0;
    EXPECT_NEAR(MetadataNumber(outcome.bytes, "duration"), kept, 0.1);
    EXPECT_LT(MetadataNumber(outcome.bytes, "duration"), 1.8);
    EXPECT_NEAR(ProbeDuration(outputPath), kept, 0.1);

    // Nothing lost: the metadata stays as it was.
    const auto whole = Repair(clip, clip);
    ASSERT_EQ(whole.result, 0);
    EXPECT_EQ(whole.bytes, clip);
}

TEST_F(FlvRepairUnitTest, CodedFramesWithoutConfigurationInEitherFileFail)
{
    const Bytes damaged = Join({Garbage(100), CodecTag(9, 1, 200, 400)});
    EXPECT_EQ(Repair(damaged, Join({kSampleHeader, CodecTag(9, 1, 300, 0)})).result, -1);
    EXPECT_EQ(Repair(damaged, kSampleHeader).result, -1);
    EXPECT_FALSE(fs::exists(outputPath));
}

TEST_F(FlvRepairUnitTest, FirstSixtyFourKiBZeroedTakesTheSamplesCodecConfigurationAndDecodes)
{
    const auto clip = MakeClip(FlvH264Aac());
    ASSERT_GT(fs::file_size(clip), 80u << 10) << "the clip must outlast the lost stretch";
    fs::copy_file(clip, samplePath);
    fs::copy_file(clip, damagedPath);
    ZeroRange(damagedPath, 0, 64 << 10);
    const auto outcome = RunRepairer(repairer, damagedPath, samplePath, outputPath);
    ASSERT_EQ(outcome.result, 0);
    ASSERT_FALSE(outcome.written.empty());
    const auto frames = CountFrames(outputPath);
    EXPECT_GT(frames.video, 0);
    EXPECT_GT(frames.audio, 0);
    EXPECT_EQ(DecodeErrors(outputPath), "");
}

}  // namespace
