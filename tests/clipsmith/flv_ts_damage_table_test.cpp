// What an advanced FLV or transport-stream repair gives for each kind of
// damage a recording suffers, measured by decoding: the repaired file's video
// frames and seconds of sound against the damaged file as it is and against
// the original. A repair never plays less than the damaged file did, and one
// that answers success plays at least one frame or some sound.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>

#include "clipsmith_session.h"
#include "container_units.h"
#include "damage.h"
#include "media_fixtures.h"
#include "temp_folder.h"

namespace {

namespace fs = std::filesystem;
using namespace testsupport;

// A decoder may end a stream of sound one frame earlier or later.
constexpr double kSoundFrameSeconds = 0.05;

struct Format {
    const char* name;
    const char* extension;  // what the damaged copy is called, for the repairer it reaches
    std::function<ClipSpec()> clip;
    // Bytes in front of the first frame (file header, metadata, program tables).
    std::function<uint64_t(const std::vector<uint8_t>&)> headerBytes;
};

void PrintTo(const Format& format, std::ostream* out)
{
    *out << format.name;
}

uint64_t FlvHeaderBytes(const std::vector<uint8_t>& file)
{
    const auto tags = FlvTags(file);
    return tags.empty() ? 13 : tags.front().offset + tags.front().bytes.size();  // header and onMetaData
}

uint64_t ThreePackets(size_t packetSize)
{
    return 3 * packetSize;  // service description, program association and program map
}

const Format kFormats[] = {
    {"FlvFlv1Mp3", "flv", FlvFlv1Mp3, FlvHeaderBytes},
    {"FlvH264Aac", "flv", FlvH264Aac, FlvHeaderBytes},
    {"TsMpeg2Mp2", "mts", TsMpeg2, [](const std::vector<uint8_t>&) { return ThreePackets(188); }},
    {"M2tsH264Aac", "m2ts", M2tsH264, [](const std::vector<uint8_t>&) { return ThreePackets(192); }},
};

const Damage kDamages[] = {Damage::Truncated,     Damage::HeadZeroed,       Damage::First48Zeroed,
                           Damage::GarbageBlocks, Damage::HeadZeroedAndCut, Damage::CutInsideHeader};

std::string Row(const char* what, const Playable& playable)
{
    char text[96];
    std::snprintf(text, sizeof text, "%s %3d frames %5.2f s", what, playable.videoFrames, playable.audioSeconds);
    return text;
}

class FlvTsDamageTable : public ::testing::TestWithParam<std::tuple<Format, Damage>> {
protected:
    TempFolder folder;
};

TEST_P(FlvTsDamageTable, RepairPlaysAtLeastWhatTheDamagedFilePlays)
{
    const auto& [format, damage] = GetParam();
    const fs::path clip = MakeClip(format.clip());
    const fs::path inputs = folder / "inputs";
    fs::create_directories(inputs);
    fs::create_directories(folder / "logs");
    const fs::path sample = CopyClip(clip, inputs, std::string("sample.") + format.extension);
    const fs::path damaged = CopyClip(clip, inputs, std::string("damaged.") + format.extension);
    ApplyDamage(damaged, damage, format.headerBytes(ReadAll(clip)));
    const auto damagedBefore = Fingerprint(damaged);

    ManagerSession session(folder / "logs", folder / "work");
    const int32_t answer = session.AdvanceRepair(damaged, sample);
    const fs::path saved = folder / (std::string("saved.") + format.extension);
    if (answer == 0) {
        ASSERT_EQ(session.SaveAs(saved, damaged), 0);
    }
    EXPECT_EQ(Fingerprint(damaged), damagedBefore) << "the damaged file is never changed";

    const Playable original = MeasurePlayable(clip);
    const Playable asIs = MeasurePlayable(damaged);
    const Playable repaired = answer == 0 ? MeasurePlayable(saved) : Playable{};
    std::printf("| %-12s | %-16s | %s | %s | %s | answer %d |\n", format.name, DamageName(damage),
                Row("original", original).c_str(), Row("as is", asIs).c_str(), Row("repaired", repaired).c_str(),
                answer);

    // A cut tears the picture it falls in: the damaged file still counts it,
    // the repair leaves it out. The clips hold 50 pictures; ffprobe counts
    // those of a transport stream twice (its program lists them again).
    const bool cut = damage == Damage::Truncated || damage == Damage::HeadZeroedAndCut;
    const int tornPictures = cut ? original.videoFrames / 50 : 0;
    if (answer == 0) {
        EXPECT_TRUE(repaired.videoFrames >= 1 || repaired.audioSeconds > 0) << "a success plays";
        EXPECT_GE(repaired.videoFrames + tornPictures, asIs.videoFrames);
        EXPECT_GE(repaired.audioSeconds + kSoundFrameSeconds, asIs.audioSeconds);
        EXPECT_LE(repaired.videoFrames, original.videoFrames);
    } else {
        // A failure leaves the user the damaged file, which must then play nothing a repair could keep.
        EXPECT_EQ(asIs.videoFrames, 0) << "the repair gave up on a file that plays";
        EXPECT_LT(asIs.audioSeconds, kSoundFrameSeconds) << "the repair gave up on a file whose sound plays";
        EXPECT_TRUE(session.RepairedFile(damaged).empty());
        EXPECT_TRUE(FilesUnder(folder / "work" / "RepairedVideo").empty()) << "a failure leaves no output";
    }
}

INSTANTIATE_TEST_SUITE_P(Damage, FlvTsDamageTable,
                         ::testing::Combine(::testing::ValuesIn(kFormats),
                                            ::testing::ValuesIn(kDamages)),
                         NameAndDamage());

}  // namespace
