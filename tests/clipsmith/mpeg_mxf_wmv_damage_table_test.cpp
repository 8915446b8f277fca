// The damage that recordings suffer against the MPEG, MXF and WMV repairs,
// through the manager: what the repaired file plays next to what the damaged
// file plays as it is and what the original plays, printed as a table.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <iomanip>
#include <iostream>
#include <sstream>

#include "clipsmith_session.h"
#include "damage.h"
#include "media_fixtures.h"
#include "temp_folder.h"
#include "test_process.h"

namespace {

namespace fs = std::filesystem;
using namespace testsupport;
using Bytes = std::vector<uint8_t>;

struct Format {
    const char* name;
    ClipSpec (*clip)();
    // Where the first media data stands: the end of the container's own header.
    Bytes firstMedia;
    // Structural damage (cuts and zeroed bytes) leaves an output that decodes
    // without an error line.
    bool cleanOutput;
};

void PrintTo(const Format& format, std::ostream* out)
{
    *out << format.name;
}

const Format kFormats[] = {
    {"Mpeg", MpegPsMpeg2Mp2, {0x00, 0x00, 0x01, 0xE0}, true},
    {"Mxf", MxfMpeg2Pcm, {0x06, 0x0E, 0x2B, 0x34, 0x01, 0x02, 0x01, 0x01, 0x0D, 0x01, 0x03, 0x01}, false},
    {"Wmv", WmvWmv2Wmav2, {0x82, 0x00, 0x00}, true},
};

constexpr Damage kDamages[] = {Damage::Truncated,     Damage::HeadZeroed,       Damage::First48Zeroed,
                               Damage::GarbageBlocks, Damage::HeadZeroedAndCut, Damage::CutInsideHeader};

// A frame torn by damage decodes as it is only with errors, and the
// repairs leave it out. So the bound is what the damaged file plays, or the
// frames whose bytes the damage left untouched, whichever is fewer.
int UntouchedFrames(const fs::path& original, const Bytes& before, const Bytes& after)
{
    const auto probe = RunProgram(VR_FFPROBE, {"-v", "error", "-select_streams", "v:0", "-show_entries",
                                               "packet=pos", "-of", "csv=p=0", original.string()},
                                  false);
    std::vector<uint64_t> starts;
    std::istringstream lines(probe.output);
    for (std::string line; std::getline(lines, line);)
        if (!line.empty() && std::isdigit(static_cast<unsigned char>(line[0])))
            starts.push_back(std::stoull(line));
    std::sort(starts.begin(), starts.end());
    starts.erase(std::unique(starts.begin(), starts.end()), starts.end());
    int untouched = 0;
    for (size_t i = 0; i < starts.size(); ++i) {
        const uint64_t end = i + 1 < starts.size() ? starts[i + 1] : before.size();
        untouched += end <= after.size() &&
                     std::equal(before.begin() + static_cast<std::ptrdiff_t>(starts[i]),
                                before.begin() + static_cast<std::ptrdiff_t>(end),
                                after.begin() + static_cast<std::ptrdiff_t>(starts[i]));
    }
    return untouched;
}

std::string Row(const char* label, const Playable& playable)
{
    char text[96];
    std::snprintf(text, sizeof text, "%s %4d frames %5.2f s sound %3d error lines", label, playable.videoFrames,
                  playable.audioSeconds, playable.errorLines);
    return text;
}

class DamageTable : public ::testing::TestWithParam<std::tuple<Format, Damage>> {
protected:
    TempFolder folder;
    fs::path logs = folder / "logs";
    fs::path work = folder / "work";
};

// One row of the table per test: the damaged file as it is, and repaired.
TEST_P(DamageTable, RepairNeverPlaysLessThanTheDamagedFile)
{
    const auto& [format, damage] = GetParam();
    const fs::path clip = MakeClip(format.clip());
    const Bytes original = ReadAll(clip);
    const auto header = std::search(original.begin(), original.end(), format.firstMedia.begin(), format.firstMedia.end());
    ASSERT_NE(header, original.end());
    const std::string extension = clip.extension().string();
    const fs::path sample = CopyClip(clip, folder.path(), "sample" + extension);
    const fs::path broken = CopyClip(clip, folder.path(), "broken" + extension);
    ApplyDamage(broken, damage, static_cast<uint64_t>(header - original.begin()));
    const auto brokenBefore = Fingerprint(broken);
    const Playable asIs = MeasurePlayable(broken);
    const int bound = std::min(asIs.videoFrames, UntouchedFrames(clip, original, ReadAll(broken)));

    fs::create_directories(logs);
    ManagerSession session(logs, work);
    const int32_t result = session.AdvanceRepair(broken, sample);
    Playable repaired;
    if (result == 0) {
        const fs::path output = session.RepairedFile(broken);
        ASSERT_FALSE(output.empty());
        repaired = MeasurePlayable(output);
        EXPECT_GT(repaired.videoFrames, 0) << "a success plays";
    }
    EXPECT_EQ(Fingerprint(broken), brokenBefore) << "the damaged file is never changed";
    std::cout << std::left << std::setw(5) << format.name << std::setw(17) << DamageName(damage)
              << Row("as it is:", asIs) << " | repaired (" << result << "):" << Row("", repaired)
              << " | original:" << Row("", MeasurePlayable(clip)) << "\n";

    EXPECT_GE(repaired.videoFrames, bound) << "frames the damage left untouched or the damaged file plays";
    EXPECT_GE(repaired.audioSeconds, asIs.audioSeconds - 0.1);
    if (format.cleanOutput && damage != Damage::GarbageBlocks) {
        EXPECT_EQ(repaired.errorLines, 0) << repaired.errors;
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, DamageTable,
                         ::testing::Combine(::testing::ValuesIn(kFormats),
                                            ::testing::ValuesIn(kDamages)),
                         NameAndDamage());

}  // namespace
