// FLV, transport-stream and AVI outputs are written while the scan goes on,
// handed to a writing thread a few MiB at a time, and an MKV head transplant
// while the sample is looked at: they must hold exactly the bytes that
// writing the whole output after the run gives, wherever damage falls
// against the stretches handed on.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "AviAdvanceRepair.h"
#include "FlvAdvanceRepair.h"
#include "MkvAdvanceRepair.h"
#include "MtsAdvanceRepair.h"
#include "ScratchFile.h"
#include "media_fixtures.h"
#include "platform/processes.h"
#include "repairer_unit_support.h"
#include "temp_folder.h"

namespace fs = std::filesystem;
using namespace testsupport;

namespace {

// How much a scan gathers before it hands a stretch to the writing thread.
constexpr uint64_t kHandOverBytes = 4 << 20;

// 720p clips of four seconds at high quality: some MiB, so that stretches are
// handed on in the middle of the file and not only when a run ends.
struct Format {
    const char* name;
    ClipSpec spec;
    std::function<std::unique_ptr<IAdvanceClipsmith>()> make;
};

ClipSpec Large(ClipSpec spec, const std::vector<std::string>& args)
{
    spec.name += "-large";
    spec.size = "1280x720";
    spec.seconds = 4;
    spec.outputArgs = args;
    return spec;
}

const Format kFormats[] = {
    {"Flv",
     Large(FlvH264Aac(), {"-c:v", "libx264", "-preset", "ultrafast", "-qp", "0", "-g", "10", "-pix_fmt", "yuv420p",
                          "-c:a", "aac"}),
     [] { return std::make_unique<FlvAdvanceRepair>(); }},
    {"M2ts",
     Large(M2tsH264(), {"-c:v", "libx264", "-preset", "ultrafast", "-qp", "0", "-pix_fmt", "yuv420p", "-c:a", "aac",
                        "-f", "mpegts", "-mpegts_m2ts_mode", "1"}),
     [] { return std::make_unique<MtsAdvanceRepair>(); }},
    {"Avi", Large(AviMpeg4Pcm(), {"-c:v", "mpeg4", "-q:v", "1", "-g", "12", "-c:a", "pcm_s16le"}),
     [] { return std::make_unique<AviAdvanceRepair>(); }},
};

// Damage around the first hand-over, or none.
struct Damage {
    const char* name;
    void (*apply)(const fs::path& file);
};

void OverwriteWithZeros(const fs::path& file, uint64_t from, uint64_t count)
{
    std::fstream stream(file, std::ios::in | std::ios::out | std::ios::binary);
    stream.seekp(static_cast<std::streamoff>(from));
    const std::vector<char> zeros(count, 0);
    stream.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
}

const Damage kDamages[] = {
    {"Whole", [](const fs::path&) {}},
    {"ZerosAcrossTheHandOver", [](const fs::path& file) { OverwriteWithZeros(file, kHandOverBytes - 3000, 6000); }},
    {"ZerosRightBehindTheHandOver", [](const fs::path& file) { OverwriteWithZeros(file, kHandOverBytes, 512); }},
    {"CutJustPastTheHandOver", [](const fs::path& file) { fs::resize_file(file, kHandOverBytes + 1001); }},
    {"HeadZeroedAndCutPastTheHandOver",
     [](const fs::path& file) {
         OverwriteWithZeros(file, 0, 64 << 10);
         fs::resize_file(file, kHandOverBytes + 70001);
     }},
};

void PrintTo(const Format& format, std::ostream* out)
{
    *out << format.name;
}

void PrintTo(const Damage& damage, std::ostream* out)
{
    *out << damage.name;
}

class WrittenWhileScanning : public ::testing::TestWithParam<std::tuple<Format, Damage>> {};

TEST_P(WrittenWhileScanning, OutputEqualsTheOneWrittenAfterTheScan)
{
    const auto& [format, damage] = GetParam();
    TempFolder folder;
    const fs::path clip = MakeClip(format.spec);
    ASSERT_GT(fs::file_size(clip), kHandOverBytes + 100000) << "the clip must reach past the first hand-over";
    const fs::path sample = CopyClip(clip, folder.path(), "sample." + format.spec.extension);
    const fs::path damaged = CopyClip(clip, folder.path(), "damaged." + format.spec.extension);
    damage.apply(damaged);

    const auto repairer = format.make();
    repairer->SetVideoPath(Wide(damaged), Wide(sample));
    ASSERT_EQ(repairer->Repair(), 0);
    EXPECT_EQ(OwnScratchFiles(), 1u) << "the output was written during the run";
    const fs::path during = folder / ("during." + format.spec.extension);
    const fs::path after = folder / ("after." + format.spec.extension);
    ASSERT_EQ(repairer->GetRepairedVideo(Wide(damaged), Wide(during), 0), Wide(during));
    EXPECT_EQ(OwnScratchFiles(), 0u);
    // A second output of the same run is written after the scan, as a whole.
    ASSERT_EQ(repairer->GetRepairedVideo(Wide(damaged), Wide(after), 0), Wide(after));
    EXPECT_TRUE(ReadAll(during) == ReadAll(after)) << "the two ways give different bytes";
    EXPECT_TRUE(DecodesNoWorseThan(during, damaged));
    // A transport stream whose only key frame went with the head plays its sound alone.
    const auto frames = CountFrames(during);
    EXPECT_GT(frames.video + frames.audio, 0);
    repairer->Close();
}

INSTANTIATE_TEST_SUITE_P(Formats, WrittenWhileScanning,
                         ::testing::Combine(::testing::ValuesIn(kFormats), ::testing::ValuesIn(kDamages)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
                         });

// The damage of an MKV head transplant: its Clusters still chain.
const Damage kMkvDamages[] = {
    {"Whole", [](const fs::path&) {}},
    {"HeadZeroed", [](const fs::path& file) { OverwriteWithZeros(file, 0, 200); }},
    {"WholeHeadLost", [](const fs::path& file) { OverwriteWithZeros(file, 0, 64 << 10); }},
    {"ZerosInsideAClusterPastTheFirstCopy",
     [](const fs::path& file) {
         // Behind the first 16 MiB copy, away from any Cluster's header.
         const auto cluster = FindBytes(file, "\x1F\x43\xB6\x75", 16 << 20);
         ASSERT_GT(cluster, 0);
         OverwriteWithZeros(file, static_cast<uint64_t>(cluster) + 5000, 600000);
     }},
    {"CutInsideTheLastCluster", [](const fs::path& file) { fs::resize_file(file, fs::file_size(file) - 1001); }},
};

class MkvWrittenDuringTheRun : public ::testing::TestWithParam<Damage> {};

TEST_P(MkvWrittenDuringTheRun, OutputEqualsTheOneWrittenAfterTheRun)
{
    ClipSpec spec = Large(MkvH264Aac(), {"-c:v", "libx264", "-preset", "ultrafast", "-qp", "0", "-g", "10",
                                         "-pix_fmt", "yuv420p", "-c:a", "aac"});
    spec.seconds = 12;
    TempFolder folder;
    const fs::path clip = MakeClip(spec);
    ASSERT_GT(fs::file_size(clip), uint64_t{18} << 20) << "the Clusters must take more than one copy";
    const fs::path sample = CopyClip(clip, folder.path(), "sample.mkv");
    const fs::path damaged = CopyClip(clip, folder.path(), "damaged.mkv");
    GetParam().apply(damaged);

    MkvAdvanceRepair repairer;
    repairer.SetVideoPath(Wide(damaged), Wide(sample));
    ASSERT_EQ(repairer.Repair(), 0);
    EXPECT_EQ(OwnScratchFiles(), 1u) << "the output was written during the run";
    const fs::path during = folder / "during.mkv";
    const fs::path after = folder / "after.mkv";
    ASSERT_EQ(repairer.GetRepairedVideo(Wide(damaged), Wide(during), 0), Wide(during));
    EXPECT_EQ(OwnScratchFiles(), 0u);
    ASSERT_EQ(repairer.GetRepairedVideo(Wide(damaged), Wide(after), 0), Wide(after));
    EXPECT_TRUE(ReadAll(during) == ReadAll(after)) << "the two ways give different bytes";
    EXPECT_TRUE(DecodesNoWorseThan(during, damaged));
    EXPECT_GT(CountFrames(during).video, 0);
    repairer.Close();
}

INSTANTIATE_TEST_SUITE_P(Mkv, MkvWrittenDuringTheRun, ::testing::ValuesIn(kMkvDamages),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
