// The MPEG and MXF repairers driven directly: where the raw video stream is
// entered and cut around damage, the packet layout learnt from a sample, and
// the MXF repairer's use of its sample.
#include <gtest/gtest.h>

#include "Logger.h"
#include "MpegAdvanceRepair.h"
#include "MxfAdvanceRepair.h"
#include "repairer_unit_support.h"
#include "temp_folder.h"

namespace fs = std::filesystem;
using namespace testsupport;

// Found by argument-dependent lookup, so it stands beside the class.
void PrintTo(const MpegAdvanceRepair::CopyStretch& stretch, std::ostream* out)
{
    *out << "[" << stretch.offset << "+" << stretch.length << "]";
}

namespace {

using program_stream::PictureType;
using Packet = MpegAdvanceRepair::WalkedPacket;
using Stretch = MpegAdvanceRepair::CopyStretch;

// Packets of 100 payload bytes at offsets 1000, 2000, ...
Packet At(int index, PictureType type, int32_t entry, uint32_t mark)
{
    return {1000 * index, 100, entry, type, mark};
}

constexpr auto I = PictureType::I;
constexpr auto P = PictureType::P;
constexpr auto None = PictureType::Other;

TEST(MpegPlanVideo, EnteredAtAnIPictureAndCutBackAroundDamage)
{
    struct Case {
        const char* name;
        std::vector<Packet> packets;
        uint32_t endMark;
        std::vector<Stretch> plan;
    } cases[] = {
        {"whole stream", {At(1, I, 0, 0), At(2, None, -1, 0), At(3, P, 40, 0)}, 0,
         {{1000, 100}, {2000, 100}, {3000, 100}}},
        {"pictures before the first I are left out", {At(1, P, 0, 0), At(2, None, -1, 0), At(3, I, 30, 0)}, 0,
         {{3030, 70}}},
        {"no I picture at all", {At(1, P, 0, 0), At(2, P, 0, 0)}, 0, {}},
        // TornPictureBeforeDamageIsCutBack: the P picture that began in packet 3
        // lost its end to the damage, so only the bytes before it stay, and the
        // stream goes on at the next I picture.
        {"torn picture before damage",
         {At(1, I, 0, 0), At(2, None, -1, 0), At(3, P, 40, 0), At(4, None, -1, 0), At(5, P, 0, 1), At(6, I, 10, 1)},
         1, {{1000, 100}, {2000, 100}, {3000, 40}, {6010, 90}}},
        {"damage right after an entry with no earlier bytes",
         {At(1, I, 0, 0), At(2, P, 0, 0), At(3, I, 0, 2)}, 2, {{1000, 100}, {3000, 100}}},
        {"truncated file: the last picture is cut", {At(1, I, 0, 0), At(2, P, 20, 0), At(3, None, -1, 0)}, 1,
         {{1000, 100}, {2000, 20}}},
        {"damage cuts the only picture away", {At(1, I, 0, 0), At(2, None, -1, 0)}, 1, {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(MpegAdvanceRepair::PlanVideo(c.packets, c.endMark), c.plan) << c.name;
}

class MpegMxfRepairerTest : public ::testing::Test {
protected:
    TempFolder folder;
    Logger logger{LOG_DEBUG, (folder / "repair.log").string(), 0};
};

// Mended: the payload starts at each packet's own header length, and the
// layout learnt from the sample agrees with what ffmpeg extracted: MPEG-1
// packets with time stamps (10 + 2 and 5 + 2 bytes), MPEG-2 packets with
// their PES header data (2 + 3 + 14 and 2 + 3 + 9 bytes).
TEST_F(MpegMxfRepairerTest, SamplePacketLayoutIsLearnt)
{
    struct Case {
        ClipSpec clip;
        const char* video;
        const char* audio;
    } cases[] = {
        {MpegPsMpeg2Mp2(), "Video prefix bytes: 12", "Audio prefix bytes: 7"},
        {VobMpeg2Mp2(), "Video prefix bytes: 19", "Audio prefix bytes: 14"},
    };
    for (const auto& c : cases) {
        const auto clip = MakeClip(c.clip);
        MpegAdvanceRepair repairer;
        repairer.SetLogger(&logger);
        const auto outcome = RunRepairer(repairer, clip, clip, folder / "out.mpeg");
        EXPECT_EQ(outcome.result, 0);
        EXPECT_FALSE(outcome.written.empty());
        repairer.Close();
        const auto log = ReadText(folder / "repair.log");
        EXPECT_NE(log.find(c.video), std::string::npos) << c.clip.name;
        EXPECT_NE(log.find(c.audio), std::string::npos) << c.clip.name;
        fs::remove(folder / "out.mpeg");
    }
}

// A sample without sound: sound packets of the damaged file are left out and
// the merge has the video alone; a later sample with sound brings them back.
TEST_F(MpegMxfRepairerTest, SampleWithoutSoundLeavesSoundOut)
{
    auto silent = MpegPsMpeg2Mp2();
    silent.name += "-silent";
    silent.audio = false;
    const auto withSound = MakeClip(MpegPsMpeg2Mp2());
    MpegAdvanceRepair repairer;
    repairer.SetLogger(&logger);
    auto outcome = RunRepairer(repairer, withSound, MakeClip(silent), folder / "silent.mpeg");
    ASSERT_EQ(outcome.result, 0);
    ASSERT_FALSE(outcome.written.empty());
    EXPECT_GT(CountFrames(folder / "silent.mpeg").video, 0);
    EXPECT_EQ(CountFrames(folder / "silent.mpeg").audio, 0);

    outcome = RunRepairer(repairer, withSound, withSound, folder / "sound.mpeg");
    ASSERT_EQ(outcome.result, 0);
    EXPECT_GT(CountFrames(folder / "sound.mpeg").audio, 0);
}

// The MXF repairer runs without a sample too: nothing cuts the raw video's
// own length and no raw sound is guessed at.
TEST_F(MpegMxfRepairerTest, MxfWithoutSampleKeepsEveryPicture)
{
    const auto clip = MakeClip(MxfMpeg2Pcm());
    MxfAdvanceRepair repairer;
    repairer.SetLogger(&logger);
    repairer.SetVideoPath(Wide(clip), u"");
    ASSERT_EQ(repairer.Repair(), 0);
    const auto output = folder / "out.mxf";
    ASSERT_EQ(repairer.GetRepairedVideo(Wide(clip), Wide(output), 0), Wide(output));
    EXPECT_EQ(CountFrames(output).video, CountFrames(clip).video);
    EXPECT_EQ(StrictDecodeErrors(output), "");
}

}  // namespace
