// The mp4 plug-in exports: stream-copy repairs of intact and damaged MP4 files,
// the repair information text, the session's log, and honest failures.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "damage.h"
#include "repair_session.h"

namespace fs = std::filesystem;
using namespace testsupport;

namespace {

// An intact file goes through whole: the output decodes cleanly, keeps every video and audio frame
// of the input, and the info and the log both report the success.
TEST_F(RepairSession, IntactFileIsCopiedWhole)
{
    const fs::path damaged = CopyClip(MakeClip(MovH264Aac()), folder.path(), "intact.mov");
    const fs::path out = folder / "repaired.mov";
    ASSERT_EQ(engine.generalRepair(Str(damaged).c_str(), Str(out).c_str()), kMp4Ok);
    EXPECT_EQ(DecodeErrors(out), "");
    const auto original = CountFrames(damaged);
    const auto repaired = CountFrames(out);
    EXPECT_EQ(repaired.video, original.video);
    EXPECT_EQ(repaired.audio, original.audio);

    const Json::Value info = ParseJson(RepairInfo(damaged));
    EXPECT_EQ(info["result"].asInt(), kMp4Ok);
    EXPECT_TRUE(info["complete"].asBool());
    // With nothing wrong in the file, the copy still stops for the plain reason, and its video
    // count matches the count decoded from the input.
    EXPECT_EQ(info["stop_reason"].asString(), "end of file");
    EXPECT_EQ(info["video_frames"].asInt(), original.video);
    EXPECT_NE(Log().find("NvxMp4GeneralRepair returned 0"), std::string::npos);
}

TEST_F(RepairSession, OutputNameWithoutAVideoFormatGetsMp4)
{
    const fs::path damaged = CopyClip(MakeClip(Mp4H264Aac()), folder.path(), "camera.insv");
    const fs::path out = folder / "repaired.insv";
    ASSERT_EQ(engine.generalRepair(Str(damaged).c_str(), Str(out).c_str()), kMp4Ok);
    EXPECT_EQ(DecodeErrors(out), "");
    // The clip carries 50 video frames; the truncated tests below expect fewer than this.
    EXPECT_EQ(CountFrames(out).video, 50);
    const auto bytes = ReadAll(out);
    ASSERT_GT(bytes.size(), 12u);
    // An MP4 file opens with a box whose 4-byte size is followed by its 4-byte type, so bytes 4 to
    // 8 read "ftyp" even though the output name ends in .insv.
    EXPECT_EQ(std::string(bytes.begin() + 4, bytes.begin() + 8), "ftyp");
}

TEST_F(RepairSession, FaststartTruncatedMidDataKeepsTheFramesBeforeTheCut)
{
    const fs::path damaged = CopyClip(MakeClip(Mp4H264AacFaststart()), folder.path(), "cut.mp4");
    // A faststart file keeps its index ahead of the media data, so cutting at 60% (600,000 bytes
    // of a 1,000,000-byte file) leaves the index whole while it still names samples past the new
    // end.
    TruncateFile(damaged, fs::file_size(damaged) * 6 / 10);
    const std::string before = Fingerprint(damaged);
    const fs::path out = folder / "repaired.mp4";

    ASSERT_EQ(engine.generalRepair(Str(damaged).c_str(), Str(out).c_str()), kMp4Ok);
    // The fingerprint taken before the repair must be unchanged, showing the repair never writes
    // to its input.
    EXPECT_EQ(Fingerprint(damaged), before);
    EXPECT_EQ(DecodeErrors(out), "");  // the samples cut short were left out
    const auto frames = CountFrames(out);
    EXPECT_GT(frames.video, 10);
    // Between 10 and 50 frames: some, but not all, of the clip survives the cut.
    EXPECT_LT(frames.video, 50);
    EXPECT_GT(frames.audio, 0);

    // The index names samples past the end: each is skipped and the copy goes on to its end.
    const Json::Value info = ParseJson(RepairInfo(damaged));
    EXPECT_EQ(info["result"].asInt(), kMp4Ok);
    EXPECT_TRUE(info["complete"].asBool());
    EXPECT_EQ(info["stop_reason"].asString(), "end of file");
    EXPECT_GT(info["packets_skipped"].asInt(), 0);
    EXPECT_EQ(info["video_frames"].asInt(), frames.video);
    // The index was usable, so the engine rebuilt nothing and reports no bytes skipped.
    EXPECT_FALSE(info.isMember("bytes_skipped")) << "nothing was rebuilt";
}

TEST_F(RepairSession, ZeroedStretchIsLeftOutAndTheCopyGoesOn)
{
    const fs::path damaged = CopyClip(MakeClip(Mp4H264AacFaststart()), folder.path(), "zeroed.mp4");
    const uint64_t mdat = static_cast<uint64_t>(FindBytes(damaged, "mdat"));
    // Zeroes 4000 bytes starting midway between the offset FindBytes reports for "mdat" and the
    // end of the file; with "mdat" at 40 in a 200,040-byte file, zeroing starts at 100,040.
    ZeroRange(damaged, (mdat + fs::file_size(damaged)) / 2, 4000);
    const Playable asIs = MeasurePlayable(damaged);
    // The damage must make the file play with errors; otherwise the comparison below would prove
    // nothing.
    ASSERT_GT(asIs.errorLines, 0);
    const fs::path out = folder / "repaired.mp4";

    ASSERT_EQ(engine.generalRepair(Str(damaged).c_str(), Str(out).c_str()), kMp4Ok);
    // Everything after the stretch is there: never fewer frames than the damaged file plays.
    const Playable repaired = MeasurePlayable(out);
    EXPECT_GE(repaired.videoFrames, asIs.videoFrames);
    // Allows 0.05 seconds of slack on the audio duration.
    EXPECT_GE(repaired.audioSeconds, asIs.audioSeconds - 0.05);
    const Json::Value info = ParseJson(RepairInfo(damaged));
    EXPECT_TRUE(info["complete"].asBool());
    EXPECT_EQ(info["stop_reason"].asString(), "end of file");
    EXPECT_GT(info["packets_skipped"].asInt(), 0) << "the samples that were never written are left out";
}

// With the index at the end of the file, a cut at 60% removes it, so the repair fails, and an
// output file that was already there keeps its content.
TEST_F(RepairSession, IndexAtEndTruncatedFailsHonestlyAndKeepsAnEarlierOutput)
{
    const fs::path damaged = CopyClip(MakeClip(Mp4H264Aac()), folder.path(), "cut.mp4");
    TruncateFile(damaged, fs::file_size(damaged) * 6 / 10);
    const fs::path out = folder / "repaired.mp4";
    // A known earlier output that the failing repair must neither overwrite nor delete.
    WriteAll(out, {'e', 'a', 'r', 'l', 'i', 'e', 'r'});

    EXPECT_EQ(engine.generalRepair(Str(damaged).c_str(), Str(out).c_str()), kMp4InputUnreadable);
    EXPECT_EQ(ReadAll(out), (std::vector<uint8_t>{'e', 'a', 'r', 'l', 'i', 'e', 'r'}));
    const Json::Value info = ParseJson(RepairInfo(damaged));
    EXPECT_EQ(info["result"].asInt(), kMp4InputUnreadable);
    EXPECT_EQ(info["stop_reason"].asString(), "unreadable file");
    EXPECT_EQ(info["video_frames"].asInt(), 0);
    // Only the damaged file, the kept output and the log folder remain: no temporary file.
    int entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(folder.path()))
        ++entries;
    EXPECT_EQ(entries, 3);
}

TEST_F(RepairSession, FileWithoutAnyVideoFrameWritesNothing)
{
    // The index survives but the media data is gone: nothing to salvage.
    const fs::path damaged = CopyClip(MakeClip(Mp4H264AacFaststart()), folder.path(), "headless.mp4");
    // Keeps only the media box header up to its type, so no sample payload is left at all.
    TruncateFile(damaged, static_cast<uint64_t>(FindBytes(damaged, "mdat")) + 4);
    const fs::path out = folder / "repaired.mp4";
    EXPECT_EQ(engine.generalRepair(Str(damaged).c_str(), Str(out).c_str()), kMp4NothingDecodable);
    // This failure leaves no output file behind.
    EXPECT_FALSE(fs::exists(out));
}

TEST_F(RepairSession, AdvancedRepairChecksItsSample)
{
    const fs::path damaged = CopyClip(MakeClip(Mp4H264AacFaststart()), folder.path(), "cut.mp4");
    TruncateFile(damaged, fs::file_size(damaged) / 2);
    const fs::path sample = MakeClip(Mp4H264Aac());
    const fs::path out = folder / "repaired.mp4";

    const fs::path noise = folder / "noise.mp4";
    WriteAll(noise, Garbage(4000));
    // A 4000-byte file of garbage given as the sample is refused before anything is written, and
    // the info records why.
    EXPECT_EQ(engine.advanceRepair(Str(damaged).c_str(), Str(noise).c_str(), Str(out).c_str()), kMp4SampleUnusable);
    EXPECT_FALSE(fs::exists(out));
    EXPECT_EQ(ParseJson(RepairInfo(damaged))["stop_reason"].asString(), "sample unusable");

    // The same damaged file and output path then succeed with a real clip given as the sample.
    ASSERT_EQ(engine.advanceRepair(Str(damaged).c_str(), Str(sample).c_str(), Str(out).c_str()), kMp4Ok);
    EXPECT_EQ(DecodeErrors(out), "");
    EXPECT_GT(CountFrames(out).video, 0);
}

TEST_F(RepairSession, OutputNamingTheInputIsRefused)
{
    const fs::path damaged = CopyClip(MakeClip(Mp4H264AacFaststart()), folder.path(), "cut.mp4");
    TruncateFile(damaged, fs::file_size(damaged) / 2);
    const std::string before = Fingerprint(damaged);
    EXPECT_EQ(engine.generalRepair(Str(damaged).c_str(), Str(damaged).c_str()), kMp4InvalidArgument);
    const fs::path alias = folder / "alias.mp4";
    // A symbolic link to the input is refused too, so the check has to see through the link rather
    // than compare the two path strings.
    fs::create_symlink(damaged, alias);
    EXPECT_EQ(engine.generalRepair(Str(damaged).c_str(), Str(alias).c_str()), kMp4InvalidArgument);
    EXPECT_EQ(Fingerprint(damaged), before);
}

// Repair information exists only for a file repaired in the current session: it is "{}" before the
// repair, for any other path, and again once a new session starts.
TEST_F(RepairSession, InfoIsEmptyForAFileNotRepairedInThisSession)
{
    const fs::path damaged = CopyClip(MakeClip(Mp4H264Aac()), folder.path(), "intact.mp4");
    EXPECT_EQ(RepairInfo(damaged), "{}");
    ASSERT_EQ(engine.generalRepair(Str(damaged).c_str(), Str(folder / "out.mp4").c_str()), kMp4Ok);
    EXPECT_EQ(RepairInfo(folder / "other.mp4"), "{}");
    EXPECT_NE(RepairInfo(damaged), "{}");
    // A new session forgets the last repair.
    engine.destroy();
    // init also accepts null folder paths.
    ASSERT_EQ(engine.init(nullptr, nullptr, nullptr), kMp4Ok);
    EXPECT_EQ(RepairInfo(damaged), "{}");
}

// A plain TEST rather than the fixture, whose SetUp would already have opened a session: destroy
// without a session, two inits in a row and two destroys in a row must all be accepted, round
// after round.
TEST(RepairSessions, InitAndDestroyMayRepeatInAnyOrder)
{
    const auto& engine = StagedMp4Engine();
    TempFolder folder;
    engine.destroy();  // without a session
    for (int round = 0; round < 3; ++round) {
        EXPECT_EQ(engine.init(Str(folder / "logs").c_str(), "", ""), kMp4Ok);
        EXPECT_EQ(engine.init(Str(folder / "logs").c_str(), "", ""), kMp4Ok);
        engine.destroy();
        engine.destroy();
    }
    const auto bytes = ReadAll(folder / "logs" / "lib_mp4_repair.log");
    EXPECT_NE(std::string(bytes.begin(), bytes.end()).find("NvxMp4Destroy"), std::string::npos);
    // Masking with perms::all keeps only the permission bits; owner_all means read, write and
    // execute for the owner and nothing for group or others.
    EXPECT_EQ(fs::status(folder / "logs").permissions() & fs::perms::all, fs::perms::owner_all);
}

}  // namespace
