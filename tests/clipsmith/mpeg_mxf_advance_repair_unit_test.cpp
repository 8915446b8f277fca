// The MPEG and MXF repairers driven directly: the packet layout learnt from a
// sample, what a sample without sound leaves of the sound, and the MXF
// repairer's use of its sample.
#include <gtest/gtest.h>

#include "Logger.h"
#include "MpegAdvanceRepair.h"
#include "MxfAdvanceRepair.h"
#include "damage.h"
#include "repairer_unit_support.h"
#include "temp_folder.h"

namespace fs = std::filesystem;
using namespace testsupport;

namespace {

class MpegMxfRepairerTest : public ::testing::Test {
protected:
    TempFolder folder;
    Logger logger{LOG_DEBUG, (folder / "repair.log").string(), 0};
};

// The layout learnt from the sample is its first packets' own header
// lengths, as ffmpeg reads them: MPEG-1 packets with time stamps (10 + 2 and
// 5 + 2 bytes), MPEG-2 packets with their PES header data (2 + 3 + 14 and
// 2 + 3 + 9 bytes).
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

// A sample without sound: each sound packet's own header gives its payload,
// so the damaged file keeps its sound.
TEST_F(MpegMxfRepairerTest, SampleWithoutSoundKeepsTheDamagedFilesSound)
{
    auto silent = MpegPsMpeg2Mp2();
    silent.name += "-silent";
    silent.audio = false;
    const auto withSound = MakeClip(MpegPsMpeg2Mp2());
    MpegAdvanceRepair repairer;
    repairer.SetLogger(&logger);
    const auto outcome = RunRepairer(repairer, withSound, MakeClip(silent), folder / "out.mpeg");
    ASSERT_EQ(outcome.result, 0);
    ASSERT_FALSE(outcome.written.empty());
    const auto original = MeasurePlayable(withSound);
    const auto repaired = MeasurePlayable(folder / "out.mpeg");
    EXPECT_EQ(repaired.videoFrames, original.videoFrames);
    EXPECT_NEAR(repaired.audioSeconds, original.audioSeconds, 0.05);
    EXPECT_EQ(repaired.errorLines, 0) << repaired.errors;
}

// The MXF repairer runs without a sample too: nothing cuts the raw video's
// own length and no raw sound is guessed at.
// MXF needs no sample: none given, or one that names a missing file, and
// the repair goes on by the damaged file alone.
TEST_F(MpegMxfRepairerTest, MxfWithAMissingSampleRepairs)
{
    const auto clip = MakeClip(MxfMpeg2Pcm());
    for (const fs::path& sample : {fs::path(), folder / "missing.mxf"}) {
        SCOPED_TRACE("sample: " + sample.string());
        MxfAdvanceRepair repairer;
        repairer.SetLogger(&logger);
        repairer.SetVideoPath(Wide(clip), Wide(sample));
        ASSERT_EQ(repairer.Repair(), 0);
        const auto output = folder / "out.mxf";
        fs::remove(output);
        ASSERT_EQ(repairer.GetRepairedVideo(Wide(clip), Wide(output), 0), Wide(output));
        EXPECT_EQ(CountFrames(output).video, CountFrames(clip).video);
        EXPECT_EQ(StrictDecodeErrors(output), "");
    }
}

}  // namespace
