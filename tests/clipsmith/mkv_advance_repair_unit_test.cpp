// The MKV repairer driven directly: its interface answers, the stop flag, a
// second run on other damage, the head scan's last window and the output
// written during the run. What every repairer promises (inputs, outputs,
// pause and stop) is the contract suite's.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <latch>

#include "Logger.h"
#include "MkvAdvanceRepair.h"
#include "media_fixtures.h"
#include "repairer_unit_support.h"
#include "platform/text_encoding.h"
#include "temp_folder.h"
#include "wait_until.h"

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

// A copy of the file whose DocTypeReadVersion asks more than any FFmpeg
// reads: our own head walk takes it, libavformat refuses to open it.
fs::path RefusedByLibavformat(const fs::path& file)
{
    auto bytes = ReadAll(file);
    const std::vector<uint8_t> readVersion = {0x42, 0x85, 0x81};
    const auto at = std::search(bytes.begin(), bytes.begin() + 64, readVersion.begin(), readVersion.end());
    EXPECT_NE(at, bytes.begin() + 64) << "no DocTypeReadVersion in the EBML header";
    if (at != bytes.begin() + 64)
        at[3] = 9;
    WriteAll(file, bytes);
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

// The head transplant writes its output from the moment the head is chosen,
// while libavformat's look at the sample runs beside it. A pause holds that
// writing with its scratch file in place; a stop, or a sample that
// libavformat refuses, then fails the run and leaves nothing behind.
TEST_F(MkvAdvanceRepairTest, OutputWrittenDuringTheRunHoldsOnPauseAndGoesWhenTheRunFails)
{
    using namespace std::chrono_literals;
    struct Case {
        const char* name;
        bool refusedSample;
        bool stop;
        int32_t expected;
        const char* logLine;
    } cases[] = {
        {"resumed", false, false, 0, "Repaired Mkv Head"},
        {"stopped", false, true, -1, "repair stopped"},
        {"sample refused", true, false, -2, "sample cannot be opened as media"},
    };
    const auto clip = MakeClip(MkvH264Aac());
    const auto damaged = Copy(MkvH264Aac(), "damaged.mkv");
    ZeroRange(damaged, 0, 200);
    const auto refused = RefusedByLibavformat(Copy(MkvH264Aac(), "refused.mkv"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto log = folder / (std::string(c.name) + ".log");
        Logger logger{LOG_DEBUG, log.string(), 1};
        repairer.SetLogger(&logger);
        repairer.SetVideoPath(U16(damaged), U16(c.refusedSample ? refused : clip));
        // Paused at its first progress step, when the head is chosen.
        std::latch paused(1);
        PauseAtFirstProgress(repairer, paused);
        auto running = std::async(std::launch::async, [this] { return repairer.Repair(); });
        paused.wait();
        EXPECT_TRUE(WaitUntil([] { return OwnScratchFiles() == 1; }, 10s)) << "the writing had begun";
        EXPECT_EQ(running.wait_for(300ms), std::future_status::timeout) << "a paused run waits";
        if (c.stop)
            repairer.Stop(0);
        else
            repairer.Resume(0);
        ASSERT_EQ(running.wait_for(30s), std::future_status::ready);
        EXPECT_EQ(running.get(), c.expected);
        repairer.SetProgressCallback({});

        const auto output = folder / (std::string(c.name) + ".mkv");
        const auto written = repairer.GetRepairedVideo(U16(damaged), U16(output), 0);
        EXPECT_EQ(OwnScratchFiles(), 0u);
        if (c.expected == 0) {
            EXPECT_EQ(written, U16(output));
            EXPECT_EQ(CountFrames(output).video, CountFrames(clip).video);
        } else {
            EXPECT_TRUE(written.empty());
            EXPECT_FALSE(fs::exists(output));
        }
        repairer.SetLogger(nullptr);
        EXPECT_NE(ReadText(log).find(c.logLine), std::string::npos) << ReadText(log);
    }
}

// A sample that neither libavformat nor our head walk can read is refused
// for what libavformat says, as when the walk came after it.
TEST_F(MkvAdvanceRepairTest, TextFileSampleIsRefusedByLibavformatsAnswer)
{
    const auto damaged = Copy(MkvH264Aac(), "damaged.mkv");
    ZeroRange(damaged, 0, 200);
    const auto sample = folder / "notes.mkv";
    WriteAll(sample, std::vector<uint8_t>(2000, 'a'));
    const auto log = folder / "repair.log";
    Logger logger{LOG_DEBUG, log.string(), 1};
    repairer.SetLogger(&logger);

    const auto outcome = RunRepairer(repairer, damaged, sample, folder / "out.mkv");
    EXPECT_EQ(outcome.result, -2);
    EXPECT_EQ(OwnScratchFiles(), 0u);
    repairer.SetLogger(nullptr);
    const auto text = ReadText(log);
    EXPECT_NE(text.find("sample cannot be opened as media"), std::string::npos) << text;
    EXPECT_EQ(text.find("Sample has no Matroska"), std::string::npos) << text;
}

}  // namespace
