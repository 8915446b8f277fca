// The MKV repairer driven directly: its interface answers, the stop flag, the
// head scan's last window and outputs that exist already.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "MkvAdvanceRepair.h"
#include "media_fixtures.h"
#include "repairer_unit_support.h"
#include "platform/text_encoding.h"
#include "temp_folder.h"

namespace {

namespace fs = std::filesystem;
using namespace testsupport;

std::u16string U16(const fs::path& path)
{
    return platform::Utf8ToUtf16(path.string());
}

const std::string kClusterId = "\x1F\x43\xB6\x75";

fs::path BreakThirdCluster(const fs::path& file)
{
    int64_t at = -1;
    for (int i = 0; i < 3; ++i)
        at = FindBytes(file, kClusterId, static_cast<uint64_t>(at + 1));
    ZeroRange(file, static_cast<uint64_t>(at - 100), 200);
    return file;
}

class MkvAdvanceRepairTest : public ::testing::Test {
protected:
    fs::path Copy(const ClipSpec& spec, const std::string& name) { return CopyClip(MakeClip(spec), folder.path(), name); }

    TempFolder folder;
    MkvAdvanceRepair repairer;
};

TEST_F(MkvAdvanceRepairTest, InterfaceAnswers)
{
    EXPECT_EQ(repairer.GetFormatName(), u"mkv");
    EXPECT_EQ(repairer.ExtraCommand(u"a.mkv", u"x", nullptr, 0), -1);
    EXPECT_EQ(repairer.ReservedCall(), -1);
    EXPECT_EQ(repairer.Repair(), -1) << "no paths yet";
    repairer.SetVideoPath(U16(folder / "a.mkv"), u"");
    EXPECT_EQ(repairer.Repair(), -1) << "no sample";
    EXPECT_TRUE(repairer.GetRepairedVideo(U16(folder / "a.mkv"), u"", 0).empty());
    repairer.Close();
}

TEST_F(MkvAdvanceRepairTest, StopBeforeRepairIsForgotten)
{
    const auto damaged = Copy(MkvH264Aac(), "damaged.mkv");
    ZeroRange(damaged, 0, 40);
    repairer.SetVideoPath(U16(damaged), U16(MakeClip(MkvH264Aac())));
    repairer.Stop(0);
    EXPECT_EQ(repairer.Repair(), 0);
    EXPECT_FALSE(repairer.GetRepairedVideo(U16(damaged), u"", 0).empty());
    repairer.Close();
}

// A repairer can run again on other files; a second run starts afresh.
TEST_F(MkvAdvanceRepairTest, SecondRunChoosesItsOwnRepair)
{
    const auto sample = MakeClip(MkvH264AacNoCrc());
    const auto broken = BreakThirdCluster(Copy(MkvH264AacNoCrc(), "broken.mkv"));
    const auto headless = Copy(MkvH264AacNoCrc(), "headless.mkv");
    ZeroRange(headless, 0, 40);

    repairer.SetVideoPath(U16(broken), U16(sample));
    ASSERT_EQ(repairer.Repair(), 0);
    const auto rebuilt = repairer.GetRepairedVideo(U16(broken), u"", 0);
    ASSERT_FALSE(rebuilt.empty());
    EXPECT_EQ(fs::status(platform::Utf16ToUtf8(rebuilt)).permissions() & fs::perms::owner_write, fs::perms::none);

    repairer.SetVideoPath(U16(headless), U16(sample));
    ASSERT_EQ(repairer.Repair(), 0);
    const auto transplanted = repairer.GetRepairedVideo(U16(headless), u"", 0);
    ASSERT_FALSE(transplanted.empty());
    EXPECT_EQ(fs::status(platform::Utf16ToUtf8(transplanted)).permissions() & fs::perms::owner_write,
              fs::perms::none);
    EXPECT_EQ(CountFrames(platform::Utf16ToUtf8(transplanted)).video, CountFrames(sample).video);
    repairer.Close();
}

// A file named as the output place may already exist and be longer than the
// output: what remains of it must not trail the new output.
TEST_F(MkvAdvanceRepairTest, ExistingOutputIsTruncatedFirst)
{
    const auto sample = MakeClip(MkvH264AacNoCrc());
    const auto broken = BreakThirdCluster(Copy(MkvH264AacNoCrc(), "broken.mkv"));
    const auto headless = Copy(MkvH264AacNoCrc(), "headless.mkv");
    ZeroRange(headless, 0, 40);
    const uint64_t longer = fs::file_size(sample) * 3;

    for (const auto& damaged : {broken, headless}) {
        const auto output = folder / "existing-output.mkv";
        WriteAll(output, Garbage(longer));
        repairer.SetVideoPath(U16(damaged), U16(sample));
        ASSERT_EQ(repairer.Repair(), 0);
        ASSERT_EQ(repairer.GetRepairedVideo(U16(damaged), U16(output), 0), U16(output));
        EXPECT_LT(fs::file_size(output), fs::file_size(sample) + 1000) << damaged;
        EXPECT_TRUE(Decodes(output)) << damaged;
        fs::permissions(output, fs::perms::owner_write, fs::perm_options::add);
    }
    repairer.Close();
}

// Head elements stand in front of the Clusters. The four bytes of a head ID
// behind them are coded media: with the real head lost, the output joins at
// the first Cluster, not at a stray "Segment" near the end.
TEST_F(MkvAdvanceRepairTest, HeadIdsBehindTheClustersAreNoHead)
{
    const auto damaged = Copy(MkvH264AacNoCrc(), "damaged.mkv");
    ZeroRange(damaged, 0, 4096);  // no head element in front of the Clusters
    auto bytes = ReadAll(damaged);
    bytes.insert(bytes.end(), {0x18, 0x53, 0x80, 0x67, 0x81, 0x00});
    WriteAll(damaged, bytes);
    const auto output = folder / "out.mkv";

    const auto outcome = RunRepairer(repairer, damaged, MakeClip(MkvH264AacNoCrc()), output);
    ASSERT_EQ(outcome.result, 0);
    ASSERT_FALSE(outcome.written.empty());
    const auto firstCluster = FindBytes(damaged, kClusterId);
    ASSERT_GT(firstCluster, 4096);
    EXPECT_GE(outcome.bytes.size(), bytes.size() - static_cast<size_t>(firstCluster)) << "all from the first Cluster on";
    EXPECT_GT(CountFrames(output).video, 0);
    repairer.Close();
}

// A FIFO, a link to /dev/zero or a folder as damaged file or sample: refused
// at once, never read (the head scan would wait for ever).
TEST_F(MkvAdvanceRepairTest, FifoOrDeviceAsDamagedFileOrSampleIsRefusedAtOnce)
{
    const auto damaged = Copy(MkvH264Aac(), "damaged.mkv");
    ZeroRange(damaged, 0, 40);
    const auto sample = MakeClip(MkvH264Aac());
    ASSERT_EQ(::mkfifo((folder / "fifo.mkv").c_str(), 0600), 0);
    fs::create_symlink("/dev/zero", folder / "zero.mkv");
    const auto started = std::chrono::steady_clock::now();
    for (const fs::path& bad : {folder / "fifo.mkv", folder / "zero.mkv", folder.path()}) {
        repairer.SetVideoPath(U16(bad), U16(sample));
        EXPECT_EQ(repairer.Repair(), -1) << bad << " as damaged file";
        repairer.SetVideoPath(U16(damaged), U16(bad));
        EXPECT_EQ(repairer.Repair(), -2) << bad << " as sample";
        EXPECT_TRUE(repairer.GetRepairedVideo(U16(damaged), U16(folder / "out.mkv"), 0).empty());
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
    EXPECT_FALSE(fs::exists(folder / "out.mkv"));
    repairer.Close();
}

// The damaged file, the sample or a hard link to one given as the output
// place, for a head repair and a body rebuild: refused, the inputs unchanged.
TEST_F(MkvAdvanceRepairTest, DamagedFileOrSampleAsOutputIsRefusedAndKept)
{
    const auto sample = Copy(MkvH264AacNoCrc(), "sample.mkv");
    const auto broken = BreakThirdCluster(Copy(MkvH264AacNoCrc(), "broken.mkv"));
    const auto headless = Copy(MkvH264AacNoCrc(), "headless.mkv");
    ZeroRange(headless, 0, 40);
    fs::create_hard_link(sample, folder / "sample-link.mkv");
    for (const auto& damaged : {broken, headless}) {
        const auto damagedBefore = Fingerprint(damaged);
        const auto sampleBefore = Fingerprint(sample);
        repairer.SetVideoPath(U16(damaged), U16(sample));
        ASSERT_EQ(repairer.Repair(), 0) << damaged;
        for (const auto& target : {damaged, sample, folder / "sample-link.mkv"})
            EXPECT_TRUE(repairer.GetRepairedVideo(U16(damaged), U16(target), 0).empty()) << damaged << " -> " << target;
        EXPECT_EQ(Fingerprint(damaged), damagedBefore) << damaged;
        EXPECT_EQ(Fingerprint(sample), sampleBefore) << damaged;
    }
    repairer.Close();
}

// A stop while the repaired file is written, for a head repair and a body
// rebuild: the write fails and the partial output is removed.
TEST_F(MkvAdvanceRepairTest, StopWhileWritingFailsAndRemovesThePartialOutput)
{
    const auto sample = MakeClip(MkvH264AacNoCrc());
    const auto broken = BreakThirdCluster(Copy(MkvH264AacNoCrc(), "broken.mkv"));
    const auto headless = Copy(MkvH264AacNoCrc(), "headless.mkv");
    ZeroRange(headless, 0, 40);
    const auto output = folder / "out.mkv";
    for (const auto& damaged : {broken, headless}) {
        repairer.SetVideoPath(U16(damaged), U16(sample));
        ASSERT_EQ(repairer.Repair(), 0) << damaged;
        // Paused first, the writing holds after its first step until the stop.
        repairer.Pause(0);
        std::thread stopper([&] {
            while (!fs::exists(output))
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            repairer.Stop(0);
        });
        EXPECT_TRUE(repairer.GetRepairedVideo(U16(damaged), U16(output), 0).empty()) << damaged;
        stopper.join();
        EXPECT_FALSE(fs::exists(output)) << damaged;
    }
    repairer.Close();
}

}  // namespace
