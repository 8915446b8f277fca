// The MPEG and MXF repairers driven directly: the packet layout learnt from a
// sample, what a sample without sound leaves of the sound, and the MXF
// repairer's use of its sample.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <latch>
#include <memory>
#include <sstream>

#include "Logger.h"
#include "MpegAdvanceRepair.h"
#include "MxfAdvanceRepair.h"
#include "damage.h"
#include "mxf_elements.h"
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

// The MXF merge runs beside the scan, fed from the raw streams as they grow,
// whatever the layout: one stream missing for a long stretch while the other
// goes on. The output holds what the file holds, and the merge never has to
// be run again after the scan.
TEST_F(MpegMxfRepairerTest, MxfMergeBesideTheScanTakesLongStretchesOfOneStream)
{
    constexpr int kGop = 12;  // the fixture's pictures per group
    const auto clip = MakeClip(MxfMpeg2Pcm());
    const auto original = ReadAll(clip);
    const auto elements = MxfElements(original);
    const auto whole = CountFrames(clip);
    const int soundElements = static_cast<int>(elements.size()) - whole.video;
    struct Case {
        const char* name;
        int firstPicture, endPicture;  // the picture elements left out
        int firstSound, endSound;      // the sound elements left out
    } cases[] = {
        {"whole", 0, 0, 0, 0},
        {"sound lost for a long stretch", 0, 0, soundElements / 5, soundElements * 4 / 5},
        {"pictures lost for two groups", kGop, 3 * kGop, 0, 0},
        {"sound lost from the start", 0, 0, 0, soundElements / 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> damaged(original.begin(), original.begin() + elements.front().begin);
        int picture = 0, sound = 0;
        for (const auto& element : elements) {
            const int index = element.picture ? picture++ : sound++;
            const bool lost = element.picture ? index >= c.firstPicture && index < c.endPicture
                                              : index >= c.firstSound && index < c.endSound;
            if (!lost)
                damaged.insert(damaged.end(), original.begin() + element.begin, original.begin() + element.end);
        }
        const auto input = folder / "layout.mxf";
        const auto output = folder / "out.mxf";
        WriteAll(input, damaged);
        fs::remove(output);
        const auto log = folder / (std::string(c.name) + ".log");
        Logger caseLogger{LOG_DEBUG, log.string(), 0};
        MxfAdvanceRepair repairer;
        repairer.SetLogger(&caseLogger);
        const auto outcome = RunRepairer(repairer, input, clip, output);
        ASSERT_EQ(outcome.result, 0);
        ASSERT_EQ(outcome.written, Wide(output));
        // The MXF muxer ends both streams with the shorter one, and lost
        // sound comes back as silence: the pictures set the length. Each
        // sound element holds one picture's length of sound.
        const int picturesLeft = whole.video - (c.endPicture - c.firstPicture);
        const auto decoded = CountFrames(output);
        EXPECT_EQ(decoded.video, picturesLeft);
        EXPECT_EQ(decoded.audio, picturesLeft);
        EXPECT_EQ(StrictDecodeErrors(output), "");
        if (c.firstPicture == c.endPicture) {
            // The silence stands where the sound was lost: the sound behind it
            // plays with its own pictures.
            std::istringstream original(HashColumn(FrameHashes(clip, "a")));
            std::istringstream repaired(HashColumn(FrameHashes(output, "a")));
            std::string before, after;
            for (int index = 0; std::getline(original, before) && std::getline(repaired, after); ++index) {
                if (index < c.firstSound || index >= c.endSound) {
                    EXPECT_EQ(after, before) << "sound element " << index;
                }
            }
        }
        repairer.Close();
        repairer.SetLogger(nullptr);
        EXPECT_EQ(ReadText(log).find("merged after the scan"), std::string::npos) << ReadText(log);
        EXPECT_EQ(OwnScratchFiles(), 0u);
    }
}

// A pause holds the scan and the merge beside it with their scratch files in
// place; a stop then ends the merge's ffmpeg and leaves nothing, and a resume
// finishes the output. MPEG's damage took a pack header alone, which costs
// no picture.
TEST_F(MpegMxfRepairerTest, MergeBesideTheScanHoldsOnPauseAndGoesOnStop)
{
    struct Case {
        const char* name;
        ClipSpec clip;
        uint64_t zeroed;
        std::function<std::unique_ptr<IAdvanceClipsmith>()> make;
    } cases[] = {
        {"Mpeg", VobMpeg2Mp2(), 14, [] { return std::make_unique<MpegAdvanceRepair>(); }},
        {"Mxf", MxfMpeg2Pcm(), 200, [] { return std::make_unique<MxfAdvanceRepair>(); }},
    };
    for (const auto& c : cases) {
        const auto clip = MakeClip(c.clip);
        const auto damaged = folder / ("damaged." + c.clip.extension);
        fs::copy_file(clip, damaged);
        ZeroRange(damaged, 0, c.zeroed);
        for (const bool stop : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (stop ? " stopped" : " resumed"));
            const auto repairer = c.make();
            repairer->SetLogger(&logger);
            repairer->SetVideoPath(Wide(damaged), Wide(clip));
            std::latch paused(1);
            PauseAtFirstProgress(*repairer, paused);
            auto running = std::async(std::launch::async, [&repairer] { return repairer->Repair(); });
            paused.wait();
            ExpectPausedMergeHoldsThenEnds(*repairer, running, stop, damaged, folder / ("out." + c.clip.extension),
                                           clip);
        }
    }
}

}  // namespace
