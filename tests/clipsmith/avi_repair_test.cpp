// Advanced repair of damaged AVI recordings through the manager: each damage
// case is repaired from a sample of the same encoder, saved, and judged by
// decoding the copy and re-parsing its structure.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>

#include "avi_layout.h"
#include "clipsmith_session.h"
#include "damage.h"
#include "media_fixtures.h"
#include "temp_folder.h"
#include "test_process.h"

namespace {

namespace fs = std::filesystem;
using namespace testsupport;

size_t FirstChunkOf(const AviLayout& layout, const char* id, size_t from)
{
    for (size_t i = from; i < layout.chunks.size(); ++i)
        if (layout.chunks[i].id == id)
            return i;
    throw std::runtime_error(std::string("no chunk ") + id);
}

struct AviDamageCase {
    const char* name;
    // Damages the copy; the original's layout tells where things are.
    std::function<void(const fs::path&, const AviLayout&)> damage;
    // Whether the original's chunk i survives complete.
    std::function<bool(size_t, const AviLayout&)> survives;
    int cutChunks = 0;  // chunks the damage cuts in half: ffmpeg may decode them from the damaged file
};

void PrintTo(const AviDamageCase& c, std::ostream* out)
{
    *out << c.name;
}

bool Every(size_t, const AviLayout&)
{
    return true;
}

size_t CutChunk(const AviLayout& original)
{
    return FirstChunkOf(original, "00dc", original.chunks.size() * 6 / 10);
}

size_t ZeroedChunk(const AviLayout& original)
{
    return FirstChunkOf(original, "01wb", original.chunks.size() / 2);
}

size_t SizeHitChunk(const AviLayout& original)
{
    return FirstChunkOf(original, "00dc", original.chunks.size() / 2);
}

// Writes a new size field into the header of the original's chunk i.
void SetChunkSize(const fs::path& file, const AviLayout& original, size_t i, uint32_t size)
{
    auto bytes = ReadAll(file);
    for (int b = 0; b < 4; ++b)
        bytes[original.chunks[i].position + 4 + b] = static_cast<uint8_t>(size >> (8 * b));
    WriteAll(file, bytes);
}

const AviDamageCase kDamageCases[] = {
    // ffmpeg's header holds chunk ids in its JUNK placeholders: the whole header goes.
    {"HeaderZeroedThroughMovi",
     [](const fs::path& file, const AviLayout& original) { ZeroRange(file, 0, original.headerLength + 12); }, Every},
    {"HeaderZeroedMoviKept",
     [](const fs::path& file, const AviLayout& original) { ZeroRange(file, 0, original.headerLength + 8); }, Every},
    {"IndexRemoved",
     [](const fs::path& file, const AviLayout& original) { TruncateFile(file, original.idx1Position); }, Every},
    {"TruncatedMidChunk",
     [](const fs::path& file, const AviLayout& original) {
         const auto& cut = original.chunks[CutChunk(original)];
         TruncateFile(file, cut.position + 8 + cut.size / 2);
     },
     [](size_t i, const AviLayout& original) { return i < CutChunk(original); }, 1},
    {"GarbagePrepended", [](const fs::path& file, const AviLayout&) { InsertBytes(file, 0, Garbage(4099, 7)); },
     Every},
    {"GarbageInsertedBetweenChunks",
     [](const fs::path& file, const AviLayout& original) {
         const size_t n = original.chunks.size();
         InsertBytes(file, original.chunks[n * 2 / 3].position, Garbage(1500, 3));  // later one first
         InsertBytes(file, original.chunks[n / 3].position, Garbage(777, 2));
     },
     Every},
    // A picture's size field damaged while idx1 survived: its entry gives the size.
    {"ChunkSizeFieldPastTheEnd",
     [](const fs::path& file, const AviLayout& original) {
         SetChunkSize(file, original, SizeHitChunk(original), 0xFFFFFFF0u);
     },
     Every},
    {"ChunkSizeFieldBitFlipped",
     [](const fs::path& file, const AviLayout& original) {
         const size_t hit = SizeHitChunk(original);
         SetChunkSize(file, original, hit, original.chunks[hit].size ^ 0x10000u);
     },
     Every},
    {"ChunkHeaderZeroed",
     [](const fs::path& file, const AviLayout& original) {
         ZeroRange(file, original.chunks[ZeroedChunk(original)].position, 8);
     },
     [](size_t i, const AviLayout& original) { return i != ZeroedChunk(original); }},
};

class AviRepairTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        fs::create_directories(logs);
        fs::create_directories(inputs);
        sample = CopyClip(MakeClip(AviSampleSpec()), folder.path(), "sample.avi");
    }
    fs::path logFile() const { return logs / "ZkClipsmith.log"; }

    TempFolder folder;
    fs::path logs = folder / "logs";
    fs::path work = folder / "work";
    fs::path inputs = folder / "inputs";
    fs::path sample;
};

class AviDamage : public AviRepairTest, public ::testing::WithParamInterface<AviDamageCase> {};

TEST_P(AviDamage, KeepsEveryCompleteChunkAndSavesASoundDecodableFile)
{
    const auto& c = GetParam();
    const auto clip = MakeClip(AviMpeg4Pcm());
    const auto original = ReadAviLayout(clip);
    ASSERT_EQ(original.fault, "");
    int expectedVideo = 0;
    int expectedAudio = 0;
    std::vector<uint32_t> expectedVideoFlags;  // as ffmpeg's muxer marked the pictures that survive
    for (size_t i = 0; i < original.chunks.size(); ++i) {
        if (!c.survives(i, original))
            continue;
        const bool video = AviLayout::IsVideo(original.chunks[i].id);
        expectedVideo += video ? 1 : 0;
        expectedAudio += AviLayout::IsAudio(original.chunks[i].id) ? 1 : 0;
        if (video)
            expectedVideoFlags.push_back(original.entries[i].flags);
    }

    const auto damaged = CopyClip(clip, inputs, "damaged.avi");
    c.damage(damaged, original);
    const auto damagedBefore = Fingerprint(damaged);
    const auto decodedBefore = CountFrames(damaged);
    const auto sampleBefore = Fingerprint(sample);

    ManagerSession session(logs, work);
    ASSERT_EQ(session.AdvanceRepair(damaged, sample), 0) << ReadText(logFile());
    const auto& events = session.delegate.events;
    ASSERT_GE(events.size(), 4u);
    EXPECT_EQ(events.front(), "start");
    EXPECT_EQ(events[1], "notify 0 2");
    EXPECT_EQ(events[events.size() - 2], "notify 0 100");
    EXPECT_EQ(events.back(), "finish");

    const auto repaired = session.RepairedFile(damaged);
    EXPECT_EQ(repaired.parent_path().parent_path(), work / "RepairedVideo");
    EXPECT_EQ(repaired.extension(), ".avi");
    EXPECT_EQ(fs::status(repaired).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);

    const auto saved = folder / "saved.avi";
    ASSERT_EQ(session.SaveAs(saved, damaged), 0);

    const auto layout = ReadAviLayout(saved);
    EXPECT_EQ(layout.fault, "");
    EXPECT_EQ(layout.CountChunks(AviLayout::IsVideo), expectedVideo);
    EXPECT_EQ(layout.CountChunks(AviLayout::IsAudio), expectedAudio);
    EXPECT_EQ(layout.totalFrames, static_cast<uint32_t>(expectedVideo));
    // Key frames marked as the muxer of the original marked them, sound chunks as key.
    std::vector<uint32_t> videoFlags;
    for (const auto& entry : layout.entries) {
        if (AviLayout::IsVideo(entry.id))
            videoFlags.push_back(entry.flags);
        else
            EXPECT_EQ(entry.flags, 0x10u) << entry.id;
    }
    EXPECT_EQ(videoFlags, expectedVideoFlags);
    EXPECT_EQ(StrictDecodeErrors(saved), "");
    const auto packets = CountPackets(saved);
    const auto frames = CountFrames(saved);
    EXPECT_EQ(packets.video, expectedVideo);
    EXPECT_EQ(packets.audio, expectedAudio);
    EXPECT_EQ(frames.video, expectedVideo);
    EXPECT_EQ(frames.audio, expectedAudio);
    // The header comes from a 1 s sample but describes the repaired recording.
    EXPECT_NEAR(ProbeDuration(saved), expectedVideo / 25.0, 0.05);
    // A seek between key frames starts decoding at the key frame in front of
    // it, as in the original: the same frames, and no warning.
    EXPECT_EQ(DecodeAfterSeek(saved, 0.8, 0.2), DecodeAfterSeek(clip, 0.8, 0.2));
    // Nothing that decoded from the damaged file is lost, but for a chunk cut in half.
    EXPECT_GE(frames.video + c.cutChunks, decodedBefore.video);
    EXPECT_GE(frames.audio + c.cutChunks, decodedBefore.audio);

    EXPECT_EQ(Fingerprint(damaged), damagedBefore) << "the damaged input must never change";
    EXPECT_EQ(Fingerprint(sample), sampleBefore) << "the sample must never change";
    const auto log = ReadText(logFile());
    EXPECT_NE(log.find("AviAdvanceRepair::SetVideoPath"), std::string::npos);
    EXPECT_NE(log.find("AviAdvanceRepair::Repair"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Avi, AviDamage, ::testing::ValuesIn(kDamageCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The copies of long runs (of a recording of a few MiB) lie at their input's place within a page, and the
// filler in front of them changes no frame: the output decodes to the
// original's frames, and its indexes point at its chunks. The sound chunk
// lost in the middle moves the run behind it, which is placed anew.
struct PagePlacementCase {
    const char* name;
    bool soundChunkLost = false;
};

void PrintTo(const PagePlacementCase& c, std::ostream* out)
{
    *out << c.name;
}

class AviPagePlacement : public AviRepairTest, public ::testing::WithParamInterface<PagePlacementCase> {};

TEST_P(AviPagePlacement, LongRunsLieAtTheirInputsPlaceAndDecodeAsTheOriginal)
{
    const auto clip = MakeClip(AviMpeg4PcmLong());
    const auto original = ReadAviLayout(clip);
    ASSERT_EQ(original.fault, "");
    const auto& chunks = original.chunks;
    const size_t lost = FirstChunkOf(original, "01wb", chunks.size() / 2);
    ASSERT_GT(chunks[lost].position - chunks.front().position, (uint64_t{3} << 20) / 2) << "the clip is too short";

    const auto damaged = CopyClip(clip, inputs, "damaged.avi");
    ZeroRange(damaged, 0, original.headerLength + 12);
    if (GetParam().soundChunkLost)
        ZeroRange(damaged, chunks[lost].position, 8);
    const auto longSample = CopyClip(MakeClip(SampleOf(AviMpeg4PcmLong())), inputs, "sample.avi");

    ManagerSession session(logs, work);
    ASSERT_EQ(session.AdvanceRepair(damaged, longSample), 0) << ReadText(logFile());
    const auto repaired = session.RepairedFile(damaged);
    EXPECT_EQ(ReadAviLayout(repaired).fault, "");

    // A chunk a MiB and more into the first run, and one far behind the lost chunk.
    const auto& first = chunks[FirstChunkOf(original, "00dc", chunks.size() * 2 / 5)];
    const auto& last = chunks[FirstChunkOf(original, "00dc", chunks.size() * 9 / 10)];
    EXPECT_EQ(PagePlacement(damaged, repaired, first.position + 8), 0);
    EXPECT_EQ(PagePlacement(damaged, repaired, last.position + 8), 0);

    EXPECT_EQ(FrameHashes(repaired, "v"), FrameHashes(clip, "v"));
    if (!GetParam().soundChunkLost) {
        EXPECT_EQ(FrameHashes(repaired, "a"), FrameHashes(clip, "a"));
    }
    EXPECT_EQ(CountFrames(repaired).audio, CountFrames(clip).audio - (GetParam().soundChunkLost ? 1 : 0));
}

INSTANTIATE_TEST_SUITE_P(Avi, AviPagePlacement,
                         ::testing::Values(PagePlacementCase{"HeadZeroed"},
                                           PagePlacementCase{"HeadZeroedAndASoundChunkLost", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// What a repaired recording plays against the damaged file as it is and the
// original, for each kind of damage recordings suffer; one line of the table
// per damage. The repair never plays less than the damaged file, but for the
// one chunk that a cut leaves incomplete (left out whole, as a player drops
// it too), and a success always plays.
class AviDamageTable : public AviRepairTest, public ::testing::WithParamInterface<Damage> {};

TEST_P(AviDamageTable, RepairPlaysNoLessThanTheDamagedFileAsItIs)
{
    const Damage damage = GetParam();
    const auto clip = MakeClip(AviMpeg4Pcm());
    const auto damaged = CopyClip(clip, inputs, "damaged.avi");
    ApplyDamage(damaged, damage, ReadAviLayout(clip).headerLength + 12);
    const Playable original = MeasurePlayable(clip);
    const Playable asIs = MeasurePlayable(damaged);

    ManagerSession session(logs, work);
    const int32_t result = session.AdvanceRepair(damaged, sample);
    Playable repaired;
    if (result == 0) {
        const auto saved = folder / "saved.avi";
        ASSERT_EQ(session.SaveAs(saved, damaged), 0);
        repaired = MeasurePlayable(saved);
        EXPECT_GT(repaired.videoFrames, 0) << "a success plays";
    }
    std::printf("AVI %-16s answer %2d | video frames: original %3d, damaged %3d, repaired %3d | "
                "sound s: original %.2f, damaged %.2f, repaired %.2f\n",
                DamageName(damage), result, original.videoFrames, asIs.videoFrames, repaired.videoFrames,
                original.audioSeconds, asIs.audioSeconds, repaired.audioSeconds);
    const bool cut = damage == Damage::Truncated || damage == Damage::HeadZeroedAndCut;
    constexpr double kChunkSeconds = 1.0 / 25;  // the sound of one frame's time
    EXPECT_GE(repaired.videoFrames + (cut ? 1 : 0), asIs.videoFrames);
    EXPECT_GE(repaired.audioSeconds + (cut ? kChunkSeconds : 0.0) + 0.001, asIs.audioSeconds);
    EXPECT_LE(repaired.videoFrames, original.videoFrames);
}

INSTANTIATE_TEST_SUITE_P(Avi, AviDamageTable,
                         ::testing::Values(Damage::Truncated, Damage::HeadZeroed, Damage::First48Zeroed,
                                           Damage::GarbageBlocks, Damage::HeadZeroedAndCut, Damage::CutInsideHeader),
                         [](const auto& info) { return std::string(DamageName(info.param)); });

TEST_F(AviRepairTest, UnusableSampleGivesMinusTwoAndNoRecord)
{
    const auto clip = MakeClip(AviMpeg4Pcm());
    const auto damaged = CopyClip(clip, inputs, "damaged.avi");
    const auto original = ReadAviLayout(clip);
    ZeroRange(damaged, 0, original.headerLength + 12);

    const auto headerOnly = CopyClip(clip, folder.path(), "header-only.avi");
    TruncateFile(headerOnly, original.headerLength);  // no movi list
    const auto matroska = CopyClip(MakeClip(MkvH264Aac()), folder.path(), "matroska.avi");
    const auto text = folder / "text.avi";
    std::ofstream(text) << "RIFF, but not really an AVI file\n";
    const auto folderSample = folder / "folder.avi";
    fs::create_directories(folderSample);

    for (const auto& bad : {headerOnly, matroska, text, folderSample, folder / "missing.avi"}) {
        ManagerSession session(logs, work);
        EXPECT_EQ(session.AdvanceRepair(damaged, bad), -2) << bad;
        EXPECT_EQ(session.RepairedFile(damaged), fs::path()) << bad;
        EXPECT_EQ(session.SaveAs(folder / "out.avi", damaged), -1) << bad;
        EXPECT_EQ(session.delegate.events.back(), "finish") << bad;
    }
    EXPECT_EQ(FilesIn(inputs).size(), 1u) << "no output beside the damaged file";
    EXPECT_FALSE(fs::exists(folder / "out.avi"));
    const auto log = ReadText(logFile());
    EXPECT_NE(log.find("AVI sample has no movi list:"), std::string::npos);
    EXPECT_NE(log.find("AVI sample is not a RIFF AVI file:"), std::string::npos);
    EXPECT_NE(log.find("AviAdvanceRepair cannot open the sample"), std::string::npos);
}

TEST_F(AviRepairTest, AllZeroFileFailsWithoutOutput)
{
    const auto damaged = CopyClip(MakeClip(AviMpeg4Pcm()), inputs, "zeros.avi");
    ZeroRange(damaged, 0, fs::file_size(damaged));
    ManagerSession session(logs, work);
    EXPECT_EQ(session.AdvanceRepair(damaged, sample), -1);
    EXPECT_EQ(session.delegate.events.back(), "finish");
    EXPECT_EQ(FilesIn(inputs).size(), 1u);
    EXPECT_NE(ReadText(logFile()).find("No AVI chunk found in the damaged file:"), std::string::npos);
}

TEST_F(AviRepairTest, BadInputsFailOrGiveASoundFile)
{
    const auto clip = MakeClip(AviMpeg4Pcm());
    const auto oneByte = inputs / "one.avi";
    WriteAll(oneByte, {'R'});
    const auto directory = inputs / "folder.avi";
    fs::create_directories(directory);
    for (const auto& damaged : {oneByte, directory, inputs / "missing.avi"}) {
        ManagerSession session(logs, work);
        EXPECT_EQ(session.AdvanceRepair(damaged, sample), -1) << damaged;
    }

    // A sample that is the damaged file itself: usable while its header is whole.
    const auto whole = CopyClip(clip, inputs, "whole.avi");
    {
        ManagerSession session(logs, work);
        ASSERT_EQ(session.AdvanceRepair(whole, whole), 0);
        const auto repaired = session.RepairedFile(whole);
        EXPECT_EQ(ReadAviLayout(repaired).fault, "");
        EXPECT_EQ(CountFrames(repaired).video, CountFrames(clip).video);
    }
    const auto headless = CopyClip(clip, inputs, "headless.avi");
    ZeroRange(headless, 0, ReadAviLayout(clip).headerLength + 12);
    {
        ManagerSession session(logs, work);
        EXPECT_EQ(session.AdvanceRepair(headless, headless), -2);
    }
}

// Hostile size fields in the middle of a recording: never a crash, a hang or an
// over-read (the sanitizers watch), and any output is sound.
TEST_F(AviRepairTest, HostileChunkSizesGiveASoundFile)
{
    const auto clip = MakeClip(AviMpeg4Pcm());
    const auto original = ReadAviLayout(clip);
    const auto& victim = original.chunks[original.chunks.size() / 2];
    for (const uint32_t size : {0u, (victim.size / 2) | 1u, 0x7FFFFFF0u, 0xFFFFFFFFu}) {
        const auto damaged = CopyClip(clip, inputs, "hostile-" + std::to_string(size) + ".avi");
        auto bytes = ReadAll(damaged);
        for (int i = 0; i < 4; ++i)
            bytes[victim.position + 4 + i] = static_cast<uint8_t>(size >> (8 * i));
        WriteAll(damaged, bytes);

        ManagerSession session(logs, work);
        ASSERT_EQ(session.AdvanceRepair(damaged, sample), 0) << size;
        const auto repaired = session.RepairedFile(damaged);
        const auto layout = ReadAviLayout(repaired);
        EXPECT_EQ(layout.fault, "") << size;
        // The chunk whose size was hit keeps that size, and its errors, as in the damaged file.
        EXPECT_TRUE(DecodesNoWorseThan(repaired, damaged)) << size << DecodeErrors(repaired);
        // The chunk with the bad size may be lost; everything after it is found again.
        EXPECT_GE(layout.chunks.size() + 1, original.chunks.size()) << size;
    }
}

}  // namespace
