// What the MKV advanced repair makes of each kind of damage that recordings
// suffer: frames and seconds of sound that decode in the repaired file, against
// the damaged file as it is and against the original. A repair never plays
// less than the damaged file, a success always plays, and what it writes is
// consistent: sizes, SeekHead and Cues match the elements kept, and the
// Duration the time they play.
#include <gtest/gtest.h>

#include <cstdio>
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

// A 4-second recording: long enough for the garbage to land inside Clusters
// and leave most of them standing.
ClipSpec Recording()
{
    ClipSpec spec = MkvH264Aac();
    spec.name = "mkv-h264-aac-4s";
    spec.seconds = 4.0;
    return spec;
}

// The sample: the same device's settings, another (shorter) recording, so
// that nothing of the sample's own length can pass for the repaired file's.
ClipSpec SampleRecording()
{
    ClipSpec spec = MkvH264Aac();
    spec.name = "mkv-h264-aac-3s";
    spec.seconds = 3.0;
    return spec;
}

// Video frames of the original whose block (its header and data) the damage
// left byte for byte as it was.
int UntouchedVideoFrames(const fs::path& original, const fs::path& damaged)
{
    const auto before = ReadAll(original);
    const auto after = ReadAll(damaged);
    const auto probe = RunProgram(VR_FFPROBE,
                                  {"-v", "quiet", "-select_streams", "v:0", "-show_entries", "packet=pos,size", "-of",
                                   "csv=p=0", original.string()},
                                  false);
    int frames = 0;
    std::istringstream lines(probe.output);
    for (std::string line; std::getline(lines, line);) {
        long long pos = 0, size = 0;
        if (std::sscanf(line.c_str(), "%lld,%lld", &pos, &size) != 2)
            continue;
        // The block's ID and size field lie in front of its data, its header
        // (track, timestamp, flags) at the start of the data.
        const auto from = static_cast<size_t>(std::max(0LL, pos - 3));
        const auto to = static_cast<size_t>(pos + size + 4);
        if (to > after.size() || to > before.size())
            continue;
        frames += std::equal(before.begin() + static_cast<std::ptrdiff_t>(from),
                             before.begin() + static_cast<std::ptrdiff_t>(to),
                             after.begin() + static_cast<std::ptrdiff_t>(from));
    }
    return frames;
}

// Some twenty seconds: each of thirteen files is decoded three times over
// (video frames, sound, decoder errors).
TEST(MkvDamageTable, EveryRepairPlaysAtLeastWhatTheDamagedFilePlays)
{
    TempFolder folder;
    const auto original = MakeClip(Recording());
    const auto sample = CopyClip(MakeClip(SampleRecording()), folder.path(), "sample.mkv");
    const uint64_t headerBytes = static_cast<uint64_t>(FindBytes(original, "\x1F\x43\xB6\x75"));
    ASSERT_GT(headerBytes, 0u);
    const Playable whole = MeasurePlayable(original);

    struct Row {
        Damage damage;
        bool repairable;  // something of the recording survives to be repaired
    } rows[] = {
        {Damage::Truncated, true},        {Damage::HeadZeroed, true},        {Damage::First48Zeroed, true},
        {Damage::GarbageBlocks, true},    {Damage::HeadZeroedAndCut, true},  {Damage::CutInsideHeader, false},
    };
    std::ostringstream table;
    table << "MKV damage            result  video: repaired/as-is/original  sound s: repaired/as-is/original  "
             "Duration s\n";
    for (const auto& row : rows) {
        SCOPED_TRACE(DamageName(row.damage));
        const auto damaged = CopyClip(original, folder.path(), std::string(DamageName(row.damage)) + ".mkv");
        ApplyDamage(damaged, row.damage, headerBytes);
        const Playable asIs = MeasurePlayable(damaged);

        ManagerSession session(folder / "logs", folder / "work");
        const int32_t result = session.AdvanceRepair(damaged, sample);
        const auto output = session.RepairedFile(damaged);
        Playable repaired;
        double duration = 0;
        if (result == 0) {
            repaired = MeasurePlayable(output);
            duration = ProbeDuration(output);
        }
        char line[200];
        std::snprintf(line, sizeof line, "%-20s %6d  %8d /%6d /%6d           %6.2f /%6.2f /%6.2f  %6.2f\n",
                      DamageName(row.damage), result, repaired.videoFrames, asIs.videoFrames, whole.videoFrames,
                      repaired.audioSeconds, asIs.audioSeconds, whole.audioSeconds, duration);
        table << line;

        if (!row.repairable) {
            EXPECT_NE(result, 0);
            EXPECT_TRUE(session.RepairedFile(damaged).empty());
            continue;
        }
        ASSERT_EQ(result, 0);
        EXPECT_GT(repaired.videoFrames, 0);
        EXPECT_GE(repaired.videoFrames, asIs.videoFrames);
        // Sound is measured in samples at 8 kHz; allow one AAC frame of rounding.
        EXPECT_GE(repaired.audioSeconds, asIs.audioSeconds - 0.03);
        const auto structure = WalkEbmlStructure(ReadAll(output));
        EXPECT_EQ(structure.error, "");
        // Only Clusters whose data came damaged keep a checksum that no longer matches.
        EXPECT_LE(structure.staleChecksums, row.damage == Damage::GarbageBlocks ? 20 : 0);
        // The clip runs at 25 frames per second.
        EXPECT_NEAR(duration, std::max(repaired.videoFrames / 25.0, repaired.audioSeconds), 0.2);
        if (row.damage == Damage::GarbageBlocks) {
            const int untouched = UntouchedVideoFrames(original, damaged);
            EXPECT_GE(repaired.videoFrames, 0.95 * untouched) << "of " << untouched << " frames outside the garbage";
        }
    }
    std::cout << table.str();
}

}  // namespace
