// The MKV repairer driven directly: its interface answers, the stop flag, a
// second run on other damage and the head scan's last window. What every
// repairer promises (inputs, outputs, pause and stop) is the contract suite's.
#include <gtest/gtest.h>

#include <filesystem>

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

}  // namespace
