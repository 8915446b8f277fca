// The MKV repairer driven directly: its interface answers, the stop flag, the
// head scan's last window and outputs that exist already.
#include <gtest/gtest.h>

#include <filesystem>

#include "MkvAdvanceRepair.h"
#include "media_fixtures.h"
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
    EXPECT_TRUE((fs::status(platform::Utf16ToUtf8(rebuilt)).permissions() & fs::perms::owner_write) != fs::perms::none);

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

// The last window of the head scan is short; the bytes behind what it read are
// left from the window before. Taken together they may spell a head ID
// ("18 53 80" at the end of the file and a stale 0x67 behind it), which must
// not count.
TEST_F(MkvAdvanceRepairTest, ShortLastScanWindowMatchesNoStaleBytes)
{
    const auto damaged = Copy(MkvH264AacNoCrc(), "damaged.mkv");
    ZeroRange(damaged, 0, 4096);  // no head element anywhere
    auto bytes = ReadAll(damaged);
    bytes.insert(bytes.end(), {0x18, 0x53, 0x80});
    // Windows start every 1021 bytes; find the last one and make it short.
    auto lastWindow = [&] {
        size_t start = 0;
        while (bytes.size() - (start + 1021) >= 4 && start + 1021 < bytes.size())
            start += 1021;
        return start;
    };
    while (bytes.size() - lastWindow() >= 1024 || bytes.size() - lastWindow() < 8)
        bytes.insert(bytes.end() - 3, 0x00);
    const size_t start = lastWindow();
    const size_t count = bytes.size() - start;
    bytes[start - 1021 + count] = 0x67;  // what the buffer holds right behind the short read
    WriteAll(damaged, bytes);

    repairer.SetVideoPath(U16(damaged), U16(MakeClip(MkvH264AacNoCrc())));
    EXPECT_EQ(repairer.Repair(), -1);
    EXPECT_TRUE(repairer.GetRepairedVideo(U16(damaged), u"", 0).empty());
    repairer.Close();
}

}  // namespace
