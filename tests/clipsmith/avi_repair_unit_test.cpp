// The AVI repairer driven directly: index entries, walking past damage, the
// faults of truncated, headless and hostile files, the sample's header, large
// offsets and OpenDML recordings, pause and stop.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <random>
#include <thread>

#include "AviAdvanceRepair.h"
#include "AviChunkList.h"
#include "FfmpegInput.h"
#include "ScratchFile.h"
#include "Logger.h"
#include "avi_layout.h"
#include "damage.h"
#include "media_fixtures.h"
#include "platform/text_encoding.h"
#include "temp_folder.h"
#include "test_process.h"

namespace {

namespace fs = std::filesystem;
using namespace testsupport;
using Bytes = std::vector<uint8_t>;

std::u16string U16(const fs::path& path)
{
    return platform::Utf8ToUtf16(path.string());
}

Bytes Text(const std::string& text)
{
    return Bytes(text.begin(), text.end());
}

void AppendLe32(Bytes& bytes, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        bytes.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

void AppendLe16(Bytes& bytes, uint16_t value)
{
    bytes.push_back(static_cast<uint8_t>(value));
    bytes.push_back(static_cast<uint8_t>(value >> 8));
}

// One chunk: id, size, payload and, for an odd size, its padding byte.
Bytes Chunk(const std::string& id, uint32_t size, bool padded = true)
{
    Bytes bytes = Text(id);
    AppendLe32(bytes, size);
    bytes.insert(bytes.end(), size, 0xC5);
    if ((size & 1) != 0 && padded)
        bytes.push_back(0);
    return bytes;
}

Bytes ListHeader(const std::string& id, uint32_t size, const std::string& type)
{
    Bytes bytes = Text(id);
    AppendLe32(bytes, size);
    const auto typeBytes = Text(type);
    bytes.insert(bytes.end(), typeBytes.begin(), typeBytes.end());
    return bytes;
}

Bytes Join(std::initializer_list<Bytes> parts)
{
    Bytes joined;
    for (const auto& part : parts)
        joined.insert(joined.end(), part.begin(), part.end());
    return joined;
}




// Whether the first video frame of every file decodes, in one ffmpeg run
// (one run per file would take a second each); what ffmpeg says otherwise.
std::string FirstVideoFramesDecodeIn(const std::vector<fs::path>& files)
{
    std::vector<std::string> args = {"-v", "error", "-xerror", "-nostdin"};
    for (const auto& file : files)
        args.insert(args.end(), {"-i", file.string()});
    for (size_t i = 0; i < files.size(); ++i)
        args.insert(args.end(), {"-map", std::to_string(i) + ":v:0", "-frames:v", "1", "-f", "null", "-"});
    const auto run = RunProgram(VR_FFMPEG, args);
    return run.exitCode == 0 ? run.output : "exit " + std::to_string(run.exitCode) + ": " + run.output;
}

int OpenDescriptors()
{
    int count = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd"))
        ++count;
    return count;
}

// The layouts below are built of synthetic chunks whose frames decode to
// nothing; whether an output plays is judged by the tests of real clips.
class LayoutCheckedAviRepair : public AviAdvanceRepair {
    bool OutputPlays(const std::string&) override { return true; }
};

class AviRepairer : public ::testing::Test {
protected:
    void SetUp() override
    {
        sample = CopyClip(MakeClip(AviSampleSpec()), folder.path(), "sample.avi");
        repairer.SetLogger(&logger);
        repairer.SetProgressCallback([this](int32_t percent) { progress.push_back(percent); });
    }

    fs::path Write(const std::string& name, const Bytes& bytes)
    {
        const auto file = folder / name;
        WriteAll(file, bytes);
        return file;
    }

    int32_t Repair(const fs::path& damaged, const fs::path& sampleFile)
    {
        progress.clear();
        repairer.SetVideoPath(U16(damaged), U16(sampleFile));
        return repairer.Repair();
    }
    int32_t Repair(const fs::path& damaged) { return Repair(damaged, sample); }

    fs::path Output(const fs::path& damaged, const fs::path& place = {})
    {
        return platform::Utf16ToUtf8(repairer.GetRepairedVideo(U16(damaged), place.empty() ? u"" : U16(place), 0));
    }

    // Repairs and writes; the output's layout, which must be sound.
    AviLayout RepairToLayout(const fs::path& damaged)
    {
        EXPECT_EQ(Repair(damaged), 0) << ReadText(logFile);
        const auto output = Output(damaged);
        EXPECT_FALSE(output.empty());
        auto layout = ReadAviLayout(output);
        EXPECT_EQ(layout.fault, "");
        return layout;
    }

    // A real recording with its whole header zeroed: only the sample can describe it.
    fs::path HeadlessClip(const std::string& name, const ClipSpec& spec = AviMpeg4Pcm())
    {
        const auto clip = MakeClip(spec);
        const auto damaged = CopyClip(clip, folder.path(), name);
        ZeroRange(damaged, 0, ReadAviLayout(clip).headerLength + 12);
        return damaged;
    }

    // Repairs damaged with a repairer whose RIFFs hold at most riffSizeLimit
    // bytes, into output; the path written, empty on failure.
    fs::path RepairWithRiffLimit(uint64_t riffSizeLimit, const fs::path& damaged, const fs::path& output,
                                 const fs::path& sampleFile = {})
    {
        AviAdvanceRepair limited(riffSizeLimit);
        limited.SetLogger(&logger);
        limited.SetVideoPath(U16(damaged), U16(sampleFile.empty() ? sample : sampleFile));
        EXPECT_EQ(limited.Repair(), 0) << ReadText(logFile);
        return platform::Utf16ToUtf8(limited.GetRepairedVideo(U16(damaged), U16(output), 0));
    }

    TempFolder folder;
    fs::path logFile = folder / "ZkClipsmith.log";
    Logger logger{LOG_DEBUG, logFile.string(), 1};
    LayoutCheckedAviRepair repairer;
    std::vector<int32_t> progress;
    fs::path sample;
};

TEST_F(AviRepairer, EntriesCarryIdFlagsOffsetAndEvenSize)
{
    const auto damaged = Write("d.avi", Join({Garbage(100), Text("movi"), Chunk("00dc", 101), Chunk("01wb", 64),
                                              Chunk("JUNK", 30), Chunk("00dc", 50)}));
    const auto layout = RepairToLayout(damaged);
    ASSERT_EQ(layout.entries.size(), 3u);
    EXPECT_EQ(layout.entries[0].id, "00dc");
    EXPECT_EQ(layout.entries[0].flags, 0x10u);
    EXPECT_EQ(layout.entries[0].offset, 4u);
    EXPECT_EQ(layout.entries[0].size, 102u) << "rounded up to even";
    EXPECT_EQ(layout.entries[1].id, "01wb");
    EXPECT_EQ(layout.entries[1].flags, 0x10u) << "sound starts anywhere, as healthy writers mark it";
    EXPECT_EQ(layout.entries[1].offset, 4u + 110u) << "the next chunk is 110 bytes further";
    EXPECT_EQ(layout.entries[2].offset, 4u + 110u + 72u + 38u) << "JUNK has no entry but stays in the list";
    ASSERT_EQ(layout.chunks.size(), 4u);
    EXPECT_EQ(layout.chunks[2].id, "JUNK");
    EXPECT_EQ(layout.totalFrames, 2u) << "video frames, not all entries";
}

TEST_F(AviRepairer, DamagedFileBeginningWithAChunkIsRepaired)
{
    // Header cut off at a chunk boundary, also 3 bytes in, where the walk start
    // would be -1 if it were kept as "4 bytes before the first chunk".
    for (size_t lead = 0; lead <= 5; ++lead) {
        const auto damaged = Write("lead" + std::to_string(lead) + ".avi",
                                   Join({Garbage(lead), Chunk("00dc", 40), Chunk("01wb", 20), Chunk("00dc", 41)}));
        const auto layout = RepairToLayout(damaged);
        ASSERT_EQ(layout.entries.size(), 3u) << lead;
        EXPECT_EQ(layout.entries[0].offset, 4u) << lead;
    }
}

TEST_F(AviRepairer, GarbageBetweenChunksKeepsEveryEntryOnItsChunk)
{
    // Also a chunk between two damaged stretches, and one in front of a damaged end.
    const auto damaged =
        Write("gaps.avi", Join({Text("movi"), Chunk("00dc", 40), Garbage(13), Chunk("01wb", 200), Garbage(1),
                                Chunk("00dc", 40), Chunk("01wb", 26), Garbage(5), Chunk("00dc", 301), Garbage(9)}));
    const auto layout = RepairToLayout(damaged);
    ASSERT_EQ(layout.chunks.size(), 5u) << "no chunk is dropped";
    EXPECT_EQ(layout.chunks[1].id, "01wb");
    EXPECT_EQ(layout.chunks[1].size, 200u);
    EXPECT_EQ(layout.chunks.back().id, "00dc");
    EXPECT_EQ(layout.chunks.back().size, 301u);
    EXPECT_NE(ReadText(logFile).find("AVI chunk walk resynced at:"), std::string::npos);
}

TEST_F(AviRepairer, TruncatedLastChunkKeepsIndexInsideData)
{
    const auto whole = Join({Text("movi"), Chunk("00dc", 40), Chunk("01wb", 20), Chunk("00dc", 400)});
    for (const size_t cut : {whole.size() - 100, whole.size() - 400, whole.size() - 405}) {
        const auto damaged = Write("cut" + std::to_string(cut) + ".avi", Bytes(whole.begin(), whole.begin() + cut));
        const auto layout = RepairToLayout(damaged);  // sizes and entries describe bytes that exist
        EXPECT_EQ(layout.entries.size(), 2u) << cut;
        EXPECT_EQ(layout.chunks.size(), 2u) << cut;
    }
}

TEST_F(AviRepairer, OddLastChunkCutBeforeItsPaddingGetsAPaddingByte)
{
    const auto damaged = Write("odd.avi", Join({Text("movi"), Chunk("00dc", 40), Chunk("01wb", 51, false)}));
    const auto layout = RepairToLayout(damaged);
    ASSERT_EQ(layout.chunks.size(), 2u);
    EXPECT_EQ(layout.chunks[1].size, 51u);
}

TEST_F(AviRepairer, OddChunksWithoutPaddingAreFollowed)
{
    // A writer that leaves out the padding byte; the output pads every chunk.
    const auto damaged = Write("unpadded.avi", Join({Chunk("00dc", 41, false), Chunk("01wb", 20),
                                                     Chunk("00dc", 33, false), Chunk("01wb", 20)}));
    const auto layout = RepairToLayout(damaged);
    ASSERT_EQ(layout.chunks.size(), 4u);
    EXPECT_EQ(layout.entries[1].offset, 4u + 8u + 42u);
    EXPECT_EQ(ReadText(logFile).find("resynced"), std::string::npos);
}

TEST_F(AviRepairer, ResyncSearchStaysInsideTheBytesRead)
{
    // The walk's search restarts one byte behind the first chunk; the second
    // chunk's id straddles the end of its first 64 KiB window.
    const auto first = Chunk("00dc", 100);
    const auto straddling = Write("straddle.avi", Join({first, Garbage(65535), Chunk("01wb", 100), Garbage(7)}));
    EXPECT_EQ(RepairToLayout(straddling).entries.size(), 2u);

    // So does the first chunk's id at the end of the scan's first window.
    const auto late = Write("late.avi", Join({Garbage(65534), Chunk("00dc", 40), Chunk("01wb", 20)}));
    EXPECT_EQ(RepairToLayout(late).entries.size(), 2u);

    // A file that ends in the first bytes of a chunk id.
    auto cutId = Join({Chunk("00dc", 40), Chunk("01wb", 20), Garbage(9)});
    const auto partial = Text("00d");
    cutId.insert(cutId.end(), partial.begin(), partial.end());
    EXPECT_EQ(RepairToLayout(Write("cut-id.avi", cutId)).entries.size(), 2u);
}

// Index entries begin with chunk ids; they must never come back as chunks.
TEST_F(AviRepairer, OldIndexEntriesAreNeverTakenForChunks)
{
    const auto clip = MakeClip(AviMpeg4Pcm());
    const auto original = ReadAviLayout(clip);

    const auto damagedIndexHeader = CopyClip(clip, folder.path(), "index-header.avi");
    ZeroRange(damagedIndexHeader, original.idx1Position, 8);
    const auto layout = RepairToLayout(damagedIndexHeader);
    EXPECT_EQ(layout.chunks.size(), original.chunks.size());

    const auto onlyIndex = CopyClip(clip, folder.path(), "only-index.avi");
    ZeroRange(onlyIndex, 0, original.idx1Position);
    EXPECT_EQ(Repair(onlyIndex), -1);
}

TEST_F(AviRepairer, ListsAndOpenDmlSegmentsAreWalkedInto)
{
    const auto damaged =
        Write("segments.avi", Join({Text("movi"), ListHeader("LIST", 4 + 48 + 28, "rec "), Chunk("00dc", 40),
                                    Chunk("01wb", 20), Chunk("00dc", 30), ListHeader("RIFF", 1000, "AVIX"),
                                    ListHeader("LIST", 100, "movi"), Chunk("01wb", 20)}));
    const auto layout = RepairToLayout(damaged);
    EXPECT_EQ(layout.entries.size(), 4u);
    EXPECT_EQ(ReadText(logFile).find("resynced"), std::string::npos);
}

// A standard index chunk ("ix##") is an index, never media, whatever sits in
// its entries (here a "01wb" with a plausible size); the first RIFF's idx1 is
// stepped over and the walk goes on into the "RIFF AVIX" behind it.
TEST_F(AviRepairer, StandardIndexesAndTheFirstIdx1AreNeverTakenForMedia)
{
    auto standardIndex = [](const std::string& id, const std::string& chunkId, const Bytes& entries) {
        Bytes index = Text(id);
        AppendLe32(index, static_cast<uint32_t>(24 + entries.size()));
        AppendLe16(index, 2);  // longs per entry
        index.push_back(0);    // sub type
        index.push_back(1);    // index of chunks
        AppendLe32(index, static_cast<uint32_t>(entries.size() / 8));
        const auto idBytes = Text(chunkId);
        index.insert(index.end(), idBytes.begin(), idBytes.end());
        for (int i = 0; i < 12; ++i)
            index.push_back(0);  // base offset, reserved
        index.insert(index.end(), entries.begin(), entries.end());
        return index;
    };
    Bytes fakeSound = Text("01wb");
    AppendLe32(fakeSound, 72);
    fakeSound.resize(80, 0x33);
    Bytes idx1 = Text("idx1");
    AppendLe32(idx1, 32);
    for (const char* id : {"00dc", "01wb"}) {
        const auto entry = Text(id);
        idx1.insert(idx1.end(), entry.begin(), entry.end());
        for (int i = 0; i < 12; ++i)
            idx1.push_back(0);
    }
    const auto damaged = Write(
        "opendml.avi",
        Join({Garbage(64), Text("movi"), Chunk("00dc", 400), Chunk("01wb", 200), standardIndex("ix00", "00dc", Bytes(8, 1)),
              standardIndex("ix01", "01wb", fakeSound), idx1,
              ListHeader("RIFF", 1000, "AVIX"), ListHeader("LIST", 900, "movi"), Chunk("00dc", 300), Chunk("01wb", 100),
              standardIndex("ix00", "00dc", Bytes(16, 2)), standardIndex("ix01", "01wb", fakeSound)}));
    const auto layout = RepairToLayout(damaged);
    ASSERT_EQ(layout.chunks.size(), 4u);
    const std::vector<uint32_t> sizes = {400, 200, 300, 100};
    for (size_t i = 0; i < sizes.size(); ++i)
        EXPECT_EQ(layout.chunks[i].size, sizes[i]) << i;
    EXPECT_EQ(layout.totalFrames, 2u);
    const auto log = ReadText(logFile);
    EXPECT_EQ(log.find("resynced"), std::string::npos);
    EXPECT_NE(log.find("AVI chunk walk stepped over idx1 at:"), std::string::npos);
}

// A small RIFF size limit makes a two-second clip an OpenDML file of several
// RIFFs: each within the limit, idx1 for the first, a standard index per
// stream in every movi list, super indexes in the header, and it all plays.
TEST_F(AviRepairer, OutputPastTheRiffSizeLimitIsWrittenAsOpenDml)
{
    constexpr uint64_t kRiffLimit = 96 << 10;
    const auto clip = MakeClip(AviMpeg4Pcm());
    const auto original = ReadAviLayout(clip);
    const auto output = RepairWithRiffLimit(kRiffLimit, HeadlessClip("d.avi"), folder / "opendml.avi");
    ASSERT_FALSE(output.empty());

    const auto layout = ReadOpenDmlLayout(output);
    ASSERT_EQ(layout.fault, "");
    EXPECT_GE(layout.riffSizes.size(), 3u);
    for (const uint32_t size : layout.riffSizes)
        EXPECT_LE(size, kRiffLimit);
    const int video = original.CountChunks(AviLayout::IsVideo);
    const int audio = original.CountChunks(AviLayout::IsAudio);
    EXPECT_EQ(layout.Count(AviLayout::IsVideo), video);
    EXPECT_EQ(layout.Count(AviLayout::IsAudio), audio);
    EXPECT_EQ(layout.indexedChunks.at(0), video);
    EXPECT_EQ(layout.indexedChunks.at(1), audio);
    EXPECT_EQ(layout.extendedFrames, static_cast<uint32_t>(video));
    uint32_t firstRiffFrames = 0;
    for (const auto& chunk : layout.movi.front())
        firstRiffFrames += AviLayout::IsVideo(chunk.id) ? 1 : 0;
    EXPECT_EQ(layout.totalFrames, firstRiffFrames);

    const auto frames = CountFrames(output);
    EXPECT_EQ(frames.video, CountFrames(clip).video);
    EXPECT_EQ(frames.audio, CountFrames(clip).audio);
    EXPECT_EQ(StrictDecodeErrors(output), "");
    EXPECT_NEAR(ProbeDuration(output), 2.0, 0.05);
    EXPECT_NE(ReadText(logFile).find("AVI output written as OpenDML, RIFF lists:"), std::string::npos);
}

// A recording cut short, written as OpenDML: its standard indexes mark the
// key frames that the original's muxer marked in idx1 (every other picture
// has bit 31 of its size set), so a seek between key frames, in a later
// RIFF, decodes from the one in front of it and gives the original's frames.
TEST_F(AviRepairer, CutRecordingAsOpenDmlSeeksFromKeyFrames)
{
    const auto clip = MakeClip(AviMpeg4Pcm());
    const auto original = ReadAviLayout(clip);
    ASSERT_EQ(original.entries.size(), original.chunks.size());
    const auto damaged = CopyClip(clip, folder.path(), "cut.avi");
    ApplyDamage(damaged, Damage::Truncated);
    std::vector<bool> keys;  // of the pictures that survive whole
    for (size_t i = 0; i < original.chunks.size(); ++i) {
        const auto& chunk = original.chunks[i];
        if (AviLayout::IsVideo(chunk.id) && chunk.position + 8 + chunk.size <= fs::file_size(damaged))
            keys.push_back((original.entries[i].flags & 0x10) != 0);
    }
    ASSERT_GT(std::count(keys.begin(), keys.end(), false), 0);

    const auto output = RepairWithRiffLimit(96 << 10, damaged, folder / "opendml.avi");
    const auto layout = ReadOpenDmlLayout(output);
    ASSERT_EQ(layout.fault, "");
    ASSERT_GE(layout.riffSizes.size(), 3u);
    EXPECT_EQ(layout.keyFrames.at(0), keys);
    EXPECT_EQ(layout.keyFrames.at(1), std::vector<bool>(layout.indexedChunks.at(1), true)) << "sound starts anywhere";
    EXPECT_EQ(DecodeAfterSeek(output, 0.8, 0.2), DecodeAfterSeek(clip, 0.8, 0.2));
}

// An OpenDML output of a recording of a few MiB: in each RIFF the run of
// chunks lies at its input's place within a page from its first MiB on (a
// JUNK chunk in front), and the standard indexes, which count the filler,
// still give every frame as the original decodes it.
TEST_F(AviRepairer, OpenDmlRunsLieAtTheirInputsPlaceWithinAPage)
{
    constexpr uint64_t kRiffLimit = uint64_t{3} << 19;
    const auto spec = AviMpeg4PcmLong();
    const auto damaged = HeadlessClip("d.avi", spec);
    const auto longSample = CopyClip(MakeClip(SampleOf(spec)), folder.path(), "long-sample.avi");
    const auto output = RepairWithRiffLimit(kRiffLimit, damaged, folder / "opendml.avi", longSample);
    ASSERT_FALSE(output.empty());

    const auto layout = ReadOpenDmlLayout(output);
    ASSERT_EQ(layout.fault, "");
    ASSERT_GE(layout.riffSizes.size(), 3u);
    // Every RIFF but the last is filled up to the limit: its run is long. A
    // picture's bytes are found once in the input; a steady tone's repeat.
    for (size_t riff = 0; riff + 1 < layout.movi.size(); ++riff) {
        const auto& list = layout.movi[riff];
        const auto picture = std::find_if(list.rbegin(), list.rend(), [](const AviChunk& chunk) {
            return AviLayout::IsVideo(chunk.id);
        });
        ASSERT_NE(picture, list.rend());
        EXPECT_EQ(PagePlacement(output, damaged, picture->position + 8), 0) << "RIFF " << riff;
    }
    const auto clip = MakeClip(spec);
    EXPECT_EQ(FrameHashes(output, "v"), FrameHashes(clip, "v"));
    EXPECT_EQ(FrameHashes(output, "a"), FrameHashes(clip, "a"));
}

// An OpenDML recording (made here by the repair itself with a small RIFF size
// limit), head zeroed or cut short: every chunk whose bytes survive is kept,
// from every RIFF, whether the output is one RIFF or OpenDML again.
TEST_F(AviRepairer, DamagedOpenDmlRecordingKeepsEveryChunkWhoseBytesSurvive)
{
    constexpr uint64_t kRiffLimit = 96 << 10;
    const auto recording = RepairWithRiffLimit(kRiffLimit, HeadlessClip("d.avi"), folder / "recording.avi");
    ASSERT_FALSE(recording.empty());
    const auto whole = ReadOpenDmlLayout(recording);
    ASSERT_EQ(whole.fault, "");
    ASSERT_GE(whole.riffSizes.size(), 3u);

    for (const Damage damage : {Damage::HeadZeroed, Damage::Truncated, Damage::HeadZeroedAndCut}) {
        const auto damaged = CopyClip(recording, folder.path(), std::string(DamageName(damage)) + ".avi");
        fs::permissions(damaged, fs::perms::owner_write, fs::perm_options::add);
        ApplyDamage(damaged, damage);
        const uint64_t size = fs::file_size(damaged);
        const uint64_t zeroed = damage == Damage::Truncated ? 0 : std::min<uint64_t>(64 << 10, fs::file_size(recording) / 4);
        int video = 0;
        int audio = 0;
        for (const auto& list : whole.movi)
            for (const auto& chunk : list)
                if (chunk.position >= zeroed && chunk.position + 8 + chunk.size <= size) {
                    video += AviLayout::IsVideo(chunk.id) ? 1 : 0;
                    audio += AviLayout::IsAudio(chunk.id) ? 1 : 0;
                }

        const auto plain = RepairToLayout(damaged);
        EXPECT_EQ(plain.CountChunks(AviLayout::IsVideo), video) << DamageName(damage);
        EXPECT_EQ(plain.CountChunks(AviLayout::IsAudio), audio) << DamageName(damage);
        for (const auto& chunk : plain.chunks)
            EXPECT_NE(chunk.id.substr(0, 2), "ix") << DamageName(damage);

        const auto again = RepairWithRiffLimit(kRiffLimit, damaged, folder / (std::string(DamageName(damage)) + "-odml.avi"));
        const auto layout = ReadOpenDmlLayout(again);
        EXPECT_EQ(layout.fault, "") << DamageName(damage);
        EXPECT_EQ(layout.Count(AviLayout::IsVideo), video) << DamageName(damage);
        EXPECT_EQ(layout.Count(AviLayout::IsAudio), audio) << DamageName(damage);
        EXPECT_EQ(CountFrames(again).video, video) << DamageName(damage);
    }
}

// A sample whose header no longer describes the recording's video (the
// damage that made outputs in which nothing decodes): refused as unusable,
// before anything is written.
TEST_F(AviRepairer, SampleWithADamagedVideoDescriptionIsRefused)
{
    const auto sampleBytes = ReadAll(sample);
    const auto strh = static_cast<size_t>(FindBytes(sample, "strh")) + 8;  // data of the video stream header
    const auto strf = static_cast<size_t>(FindBytes(sample, "strf"));
    const auto strl = static_cast<size_t>(FindBytes(sample, "strl")) - 8;
    const auto put32 = [](Bytes& bytes, size_t at, uint32_t value) {
        for (int i = 0; i < 4; ++i)
            bytes[at + i] = static_cast<uint8_t>(value >> (8 * i));
    };
    struct Case {
        const char* name;
        std::function<void(Bytes&)> damage;
    };
    const Case cases[] = {
        {"FormatChunkIdLost", [&](Bytes& b) { put32(b, strf, 0xAFFF2DE5); }},
        {"PictureWidthGarbage", [&](Bytes& b) { put32(b, strf + 8 + 4, 415936160); }},
        {"CompressionNotACode", [&](Bytes& b) { put32(b, strf + 8 + 16, 0x00004D46); }},
        {"RawPicturesWithoutBitCount", [&](Bytes& b) { put32(b, strf + 8 + 16, 0); b[strf + 8 + 14] = 0; b[strf + 8 + 15] = 0; }},
        {"RateAndScaleZeroed", [&](Bytes& b) { put32(b, strh + 20, 0); put32(b, strh + 24, 0); }},
        {"VideoDescribedAsSound", [&](Bytes& b) { std::copy_n("auds", 4, b.begin() + static_cast<std::ptrdiff_t>(strh)); }},
        {"StreamListRunsPastTheHeader", [&](Bytes& b) { put32(b, strl + 4, 0x00100000); }},
    };
    const auto damaged = HeadlessClip("d.avi");
    for (const auto& c : cases) {
        Bytes bytes = sampleBytes;
        c.damage(bytes);
        const auto damagedSample = Write(std::string(c.name) + ".avi", bytes);
        EXPECT_EQ(Repair(damaged, damagedSample), -2) << c.name;
        EXPECT_EQ(Output(damaged), fs::path()) << c.name;
    }
    const auto log = ReadText(logFile);
    EXPECT_NE(log.find("AVI sample does not describe the damaged file's stream:"), std::string::npos);
    EXPECT_NE(log.find("AVI sample header is damaged:"), std::string::npos);
}

TEST_F(AviRepairer, SampleStateDoesNotLeakIntoTheNextRun)
{
    const auto damaged = HeadlessClip("d.avi");
    ASSERT_EQ(Repair(damaged), 0);
    const auto headerOnly = CopyClip(sample, folder.path(), "header-only.avi");
    TruncateFile(headerOnly, ReadAviLayout(sample).headerLength);
    EXPECT_EQ(Repair(damaged, headerOnly), -2);
    EXPECT_EQ(Output(damaged), fs::path()) << "no headerless output";
}

TEST_F(AviRepairer, ExistingOutputIsTruncated)
{
    const auto damaged = HeadlessClip("d.avi");
    ASSERT_EQ(Repair(damaged), 0);
    const auto target = folder / "existing.avi";
    WriteAll(target, Bytes(2'000'000, 0x55));
    ASSERT_EQ(Output(damaged, target), target);
    EXPECT_EQ(ReadAviLayout(target).fault, "");
    EXPECT_LT(fs::file_size(target), 2'000'000u);
    EXPECT_TRUE(Decodes(target));
}

TEST_F(AviRepairer, OutputNeverReplacesAnInputOrAReadOnlyFile)
{
    const auto damaged = HeadlessClip("d.avi");
    ASSERT_EQ(Repair(damaged), 0);
    const auto damagedBefore = Fingerprint(damaged);
    const auto sampleBefore = Fingerprint(sample);
    EXPECT_EQ(Output(damaged, damaged), fs::path());
    EXPECT_EQ(Output(damaged, sample), fs::path());
    const auto locked = folder / "locked.avi";
    WriteAll(locked, {1, 2, 3});
    fs::permissions(locked, fs::perms::owner_read, fs::perm_options::replace);
    EXPECT_EQ(Output(damaged, locked), fs::path());
    EXPECT_EQ(Fingerprint(damaged), damagedBefore);
    EXPECT_EQ(Fingerprint(sample), sampleBefore);
    EXPECT_EQ(ReadAll(locked), (Bytes{1, 2, 3}));

    const auto made = Output(damaged);
    EXPECT_EQ(made.parent_path(), folder.path());
    EXPECT_EQ(fs::status(made).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
}

// The header is the sample's, but its frame count and stream lengths describe
// the repaired recording (here 2 s of video and audio under a 1 s sample's header).
TEST_F(AviRepairer, HeaderDescribesTheRepairedRecordingNotTheSample)
{
    const auto damaged = HeadlessClip("d.avi");
    ASSERT_EQ(Repair(damaged), 0);
    const auto output = Output(damaged);
    const auto bytes = ReadAll(output);
    auto le32 = [&bytes](size_t at) {
        return static_cast<uint32_t>(bytes[at]) | static_cast<uint32_t>(bytes[at + 1]) << 8 |
               static_cast<uint32_t>(bytes[at + 2]) << 16 | static_cast<uint32_t>(bytes[at + 3]) << 24;
    };
    const auto layout = ReadAviLayout(output);
    const int video = layout.CountChunks(AviLayout::IsVideo);
    EXPECT_EQ(video, 50);
    EXPECT_EQ(layout.totalFrames, 50u);
    const auto videoHeader = static_cast<size_t>(FindBytes(output, "strh"));
    const auto audioHeader = static_cast<size_t>(FindBytes(output, "strh", videoHeader + 4));
    EXPECT_EQ(le32(videoHeader + 8 + 32), 50u) << "video dwLength counts frames";
    uint64_t audioBytes = 0;
    for (const auto& chunk : layout.chunks)
        audioBytes += AviLayout::IsAudio(chunk.id) ? chunk.size : 0;
    EXPECT_EQ(le32(audioHeader + 8 + 32), audioBytes / le32(audioHeader + 8 + 44)) << "PCM dwLength counts samples";
    EXPECT_NEAR(ProbeDuration(output), 2.0, 0.05);
}

TEST_F(AviRepairer, SampleHeaderOverOneMebibyteIsKept)
{
    const auto bigHeaderSample = CopyClip(sample, folder.path(), "big-header.avi");
    const auto headerLength = ReadAviLayout(sample).headerLength;
    InsertBytes(bigHeaderSample, headerLength, Join({Text("JUNK"), [] {
                                                         Bytes size;
                                                         AppendLe32(size, 1'500'000);
                                                         return size;
                                                     }(),
                                                     Bytes(1'500'000, 0)}));
    const auto damaged = HeadlessClip("d.avi");
    ASSERT_EQ(Repair(damaged, bigHeaderSample), 0);
    const auto output = Output(damaged);
    const auto layout = ReadAviLayout(output);
    EXPECT_EQ(layout.fault, "");
    EXPECT_EQ(layout.headerLength, headerLength + 1'500'008);
    EXPECT_EQ(CountFrames(output).video, CountFrames(MakeClip(AviMpeg4Pcm())).video);
}

TEST_F(AviRepairer, SuperIndexOfTheSampleBecomesPadding)
{
    // ffmpeg's stream-list placeholder has the layout of an OpenDML super index.
    const auto indexedSample = CopyClip(sample, folder.path(), "indexed.avi");
    auto bytes = ReadAll(indexedSample);
    const auto placeholder = FindBytes(indexedSample, "JUNK", 100);
    ASSERT_GT(placeholder, 0);
    std::copy_n("indx", 4, bytes.begin() + placeholder);
    WriteAll(indexedSample, bytes);

    const auto damaged = HeadlessClip("d.avi");
    ASSERT_EQ(Repair(damaged, indexedSample), 0);
    const auto output = Output(damaged);
    EXPECT_EQ(FindBytes(output, "indx"), -1);
    EXPECT_TRUE(Decodes(output));
}

// Files past 4 GiB, made sparse: a padding chunk of nearly 4 GiB in the middle
// of the damaged recording puts the chunks behind it past 32-bit offsets, and
// two in the sample put its index there. The output cannot hold the padding.
TEST_F(AviRepairer, OffsetsPastFourGibibytesWork)
{
    const auto clip = MakeClip(AviMpeg4Pcm());
    const auto original = ReadAviLayout(clip);
    const auto clipBytes = ReadAll(clip);
    constexpr uint32_t kHugePadding = 0xFFFFFF00u;
    auto writeSparse = [](const fs::path& file, const Bytes& front, const std::vector<uint32_t>& paddings,
                          const Bytes& back) {
        std::ofstream out(file, std::ios::binary);
        out.write(reinterpret_cast<const char*>(front.data()), static_cast<std::streamsize>(front.size()));
        for (const uint32_t padding : paddings) {
            Bytes header = Text("JUNK");
            AppendLe32(header, padding);
            out.write(reinterpret_cast<const char*>(header.data()), 8);
            out.seekp(padding, std::ios::cur);  // a hole that reads as zeros
        }
        out.write(reinterpret_cast<const char*>(back.data()), static_cast<std::streamsize>(back.size()));
    };

    const auto split = original.chunks[10].position;
    const auto damaged = folder / "huge.avi";
    writeSparse(damaged, Bytes(clipBytes.begin(), clipBytes.begin() + static_cast<std::ptrdiff_t>(split)),
                {kHugePadding}, Bytes(clipBytes.begin() + static_cast<std::ptrdiff_t>(split), clipBytes.end()));
    const auto sampleBytes = ReadAll(sample);
    const auto hugeSample = folder / "huge-sample.avi";
    writeSparse(hugeSample, sampleBytes, {0xC0000000u, 0xC0000000u}, Text("idx1"));
    ASSERT_GT(fs::file_size(damaged), uint64_t{1} << 32);
    ASSERT_GT(fs::file_size(hugeSample), uint64_t{1} << 32);

    ASSERT_EQ(Repair(damaged, hugeSample), 0) << ReadText(logFile);
    EXPECT_TRUE(std::all_of(progress.begin(), progress.end(), [](int32_t p) { return p >= 2 && p <= 100; }));
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
    EXPECT_GE(*std::max_element(progress.begin(), progress.end() - 3), 35) << "the sample walk reports past 4 GiB";
    const auto output = Output(damaged);
    const auto layout = ReadAviLayout(output);
    EXPECT_EQ(layout.fault, "");
    EXPECT_EQ(layout.chunks.size(), original.chunks.size());
    EXPECT_LT(fs::file_size(output), fs::file_size(clip) + 1000);
    EXPECT_EQ(CountPackets(output).video, CountPackets(clip).video);
    EXPECT_EQ(StrictDecodeErrors(output), "");
    EXPECT_NE(ReadText(logFile).find("AVI padding too large for the output, left out at:"), std::string::npos);
}

TEST_F(AviRepairer, MoreThan65536EntriesAreAllWritten)
{
    Bytes damaged = Text("movi");
    for (int i = 0; i < 70000; ++i) {
        const auto chunk = Chunk(i % 2 == 0 ? "00dc" : "01wb", 2);
        damaged.insert(damaged.end(), chunk.begin(), chunk.end());
    }
    const auto layout = RepairToLayout(Write("many.avi", damaged));
    EXPECT_EQ(layout.entries.size(), 70000u);
    EXPECT_EQ(layout.totalFrames, 35000u);
}

// Random files built from the words the repairer looks for, hostile sizes and
// noise: a failure code or a sound output, never a crash or an over-read.
TEST_F(AviRepairer, RandomDamagedFilesGiveAFailureOrASoundOutput)
{
    std::mt19937 random(20261214);
    const std::vector<std::string> words = {"00dc", "01wb", "00db", "ix00", "JUNK", "idx1",
                                            "LIST", "RIFF", "movi", "rec ", "AVIX"};
    const std::vector<uint32_t> sizes = {0, 1, 7, 64, 65, 300, 0x7FFFFFFF, 0xFFFFFFFF};
    int repaired = 0;
    for (int round = 0; round < 300; ++round) {
        Bytes bytes;
        for (uint32_t piece = random() % 16; piece > 0; --piece) {
            switch (random() % 4) {
            case 0: {
                const auto word = Text(words[random() % words.size()]);
                bytes.insert(bytes.end(), word.begin(), word.end());
                break;
            }
            case 1:
                AppendLe32(bytes, random() % 2 == 0 ? sizes[random() % sizes.size()] : random() % 400);
                break;
            case 2: {
                const auto chunk = Chunk(words[random() % 5], random() % 300, random() % 4 != 0);
                bytes.insert(bytes.end(), chunk.begin(), chunk.end());
                break;
            }
            default: {
                const auto noise = Garbage(random() % 90, static_cast<uint32_t>(round));
                bytes.insert(bytes.end(), noise.begin(), noise.end());
            }
            }
        }
        const auto damaged = Write("random.avi", bytes);
        const int32_t result = Repair(damaged);
        ASSERT_TRUE(result == 0 || result == -1) << round;
        if (result != 0)
            continue;
        ++repaired;
        const auto output = Output(damaged);
        ASSERT_FALSE(output.empty()) << round;
        EXPECT_EQ(ReadAviLayout(output).fault, "") << round;
        fs::permissions(output, fs::perms::owner_write, fs::perm_options::add);
        fs::remove(output);
    }
    EXPECT_GT(repaired, 30) << "the rounds reach the output too";
}

// Samples whose header words are overwritten at random (sizes, ids, hostile
// values): -2, or an output whose RIFF size still holds and whose video plays.
TEST_F(AviRepairer, DamagedSamplesAreRefusedOrLendASoundHeader)
{
    std::mt19937 random(7);
    const auto damaged = HeadlessClip("d.avi");
    const auto sampleBytes = ReadAll(sample);
    const auto headerLength = ReadAviLayout(sample).headerLength;
    const std::vector<uint32_t> values = {0, 1, 3, 0x7FFFFFFF, 0xFFFFFFFF, 0x5453494C /* LIST */};
    int lent = 0;
    std::vector<fs::path> outputs;
    for (int round = 0; round < 120; ++round) {
        Bytes bytes = sampleBytes;
        for (uint32_t change = 1 + random() % 4; change > 0; --change) {
            const size_t at = 12 + random() % (headerLength - 12) / 4 * 4;
            const uint32_t value = random() % 2 == 0 ? values[random() % values.size()] : random() % 5000;
            for (int i = 0; i < 4; ++i)
                bytes[at + i] = static_cast<uint8_t>(value >> (8 * i));
        }
        const auto damagedSample = Write("damaged-sample.avi", bytes);
        const int32_t result = Repair(damaged, damagedSample);
        ASSERT_TRUE(result == 0 || result == -2) << round;
        if (result != 0)
            continue;
        ++lent;
        const auto output = Output(damaged);
        ASSERT_FALSE(output.empty()) << round;
        const auto written = ReadAll(output);
        const uint32_t riffSize = static_cast<uint32_t>(written[4]) | static_cast<uint32_t>(written[5]) << 8 |
                                  static_cast<uint32_t>(written[6]) << 16 | static_cast<uint32_t>(written[7]) << 24;
        EXPECT_EQ(riffSize, written.size() - 8) << round;
        const auto kept = folder / ("lent-" + std::to_string(round) + ".avi");
        fs::rename(output, kept);
        outputs.push_back(kept);
    }
    EXPECT_GT(lent, 20) << "many changes leave a usable header";
    EXPECT_EQ(FirstVideoFramesDecodeIn(outputs), "");
}

TEST(AviChunkList, SpillsBeyondItsBudgetAndKeepsOrder)
{
    AviChunkList list(64);
    for (uint32_t i = 0; i < 1000; ++i)
        ASSERT_TRUE(list.Append({int64_t{i} << 33, i, i * 3, i % 2 == 0}));
    EXPECT_EQ(list.Count(), 1000u);
    for (int pass = 0; pass < 2; ++pass) {
        uint32_t next = 0;
        EXPECT_TRUE(list.ForEach([&](const AviChunkList::Chunk& chunk) {
            EXPECT_EQ(chunk.position, int64_t{next} << 33);
            EXPECT_EQ(chunk.size, next * 3);
            EXPECT_EQ(chunk.padInSource, next % 2 == 0);
            return chunk.id == next++;
        }));
        EXPECT_EQ(next, 1000u);
    }
    int visited = 0;
    EXPECT_FALSE(list.ForEach([&](const AviChunkList::Chunk&) { return ++visited < 100; }));
    EXPECT_EQ(visited, 100);
    // A visit that walks the list again (the output's first index, written
    // in the middle of the copy) leaves the outer walk where it was, also
    // between the blocks read back from the temporary file.
    AviChunkList many(64);
    for (uint32_t i = 0; i < 40000; ++i)
        ASSERT_TRUE(many.Append({i, i, 0, false}));
    uint32_t outer = 0;
    EXPECT_TRUE(many.ForEach([&](const AviChunkList::Chunk& chunk) {
        uint32_t inner = 0;
        if (chunk.id == 20000) {
            EXPECT_TRUE(many.ForEach([&](const AviChunkList::Chunk& again) { return again.id == inner++; }));
        }
        return chunk.id == outer++;
    }));
    EXPECT_EQ(outer, 40000u);
    list.Clear();
    EXPECT_EQ(list.Count(), 0u);
    ASSERT_TRUE(list.Append({7, 1, 2, false}));
    EXPECT_EQ(list.Count(), 1u);
}

TEST_F(AviRepairer, ProgressRisesFromTwoToHundred)
{
    ASSERT_EQ(Repair(HeadlessClip("d.avi")), 0);
    ASSERT_GE(progress.size(), 5u);
    EXPECT_EQ(progress.front(), 2);
    EXPECT_TRUE(std::adjacent_find(progress.begin(), progress.end(), std::greater_equal<>()) == progress.end());
    EXPECT_EQ(progress[1], 5) << "the sample walk reports 5 to 40";
    EXPECT_NE(std::find(progress.begin(), progress.end(), 40), progress.end()) << "the scan reports 40 to 75";
    const std::vector<int32_t> tail(progress.end() - 3, progress.end());
    EXPECT_EQ(tail, (std::vector<int32_t>{75, 85, 100}));
}

TEST_F(AviRepairer, PauseHoldsTheRunUntilResumeAndStopEndsIt)
{
    const auto damaged = HeadlessClip("d.avi");
    repairer.Stop(0);
    EXPECT_EQ(Repair(damaged), 0) << "a stop before the run is forgotten";

    repairer.Pause(0);
    const auto started = std::chrono::steady_clock::now();
    std::thread resumer([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
        repairer.Resume(0);
    });
    EXPECT_EQ(Repair(damaged), 0);
    resumer.join();
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(500));

    repairer.Pause(0);
    std::thread stopper([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        repairer.Stop(0);
    });
    EXPECT_EQ(Repair(damaged), -1) << "a stop while learning the sample fails the run";
    stopper.join();
}

TEST_F(AviRepairer, CloseClosesBothFiles)
{
    const auto damaged = HeadlessClip("d.avi");
    // FFmpeg's libraries load on another thread while a repair runs, opening
    // their files as they go; loaded first, they leave the count alone. So
    // does the lock this process holds on its scratch folder, once had.
    std::string why;
    ASSERT_TRUE(FfmpegCanOpen(sample.string(), why)) << why;
    ASSERT_FALSE(NewScratchPath("").empty());
    const int before = OpenDescriptors();
    ASSERT_EQ(Repair(damaged), 0);
    EXPECT_EQ(OpenDescriptors(), before + 2);
    repairer.Close();
    EXPECT_EQ(OpenDescriptors(), before);
}

TEST_F(AviRepairer, AnswersAsEveryRepairerAndNeedsBothPaths)
{
    EXPECT_EQ(repairer.GetFormatName(), u"avi");
    EXPECT_EQ(repairer.ExtraCommand(u"a.avi", u"x", nullptr, 0), -1);
    EXPECT_EQ(repairer.ReservedCall(), -1);

    const auto damaged = HeadlessClip("d.avi");
    EXPECT_EQ(Repair(damaged, fs::path()), -1);
    EXPECT_EQ(Repair(fs::path(), sample), -1);
    EXPECT_TRUE(progress.empty());

    ASSERT_EQ(Repair(damaged), 0);
    bool called = false;
    const auto output = repairer.GetRepairedVideoWithProgress(U16(damaged), u"", 0,
                                                              [&called](int32_t, int32_t) { called = true; });
    EXPECT_FALSE(output.empty());
    EXPECT_FALSE(called);
    const auto log = ReadText(logFile);
    EXPECT_NE(log.find("Start  AviAdvanceRepair::SetVideoPath"), std::string::npos);
    EXPECT_NE(log.find("Start  AviAdvanceRepair::Repair"), std::string::npos);
}

// A sample with 4 GiB of zeros behind its header (sparse): the sample is read
// up to its movi list only, so it is learnt at once.
TEST_F(AviRepairer, SampleWithLongZeroRunsInItsDataIsReadOnlyUpToMovi)
{
    const auto zeroTailed = CopyClip(MakeClip(AviMpeg4Pcm()), folder.path(), "zero-tailed.avi");
    const auto layout = ReadAviLayout(zeroTailed);
    ZeroRange(zeroTailed, layout.headerLength + 12, fs::file_size(zeroTailed) - layout.headerLength - 12);
    fs::resize_file(zeroTailed, (uint64_t{4} << 30) + 7);  // sparse: no disk space taken
    const auto damaged = HeadlessClip("damaged.avi");

    auto running = std::async(std::launch::async, [&] { return Repair(damaged, zeroTailed); });
    if (running.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        repairer.Stop(0);
        running.wait();
        FAIL() << "the sample walk read the sample's data";
    }
    ASSERT_EQ(running.get(), 0);
    const auto output = Output(damaged, folder / "out.avi");
    ASSERT_FALSE(output.empty());
    EXPECT_GT(CountFrames(output).video, 0);
}

}  // namespace
