// What every repairer promises, whatever its container: the common slots, the
// output guard, non-regular inputs, files closed between runs, a full disk,
// pause and stop, and an output that decodes. A repairer joins with one line
// in ContractRepairers below.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <latch>
#include <thread>
#include <type_traits>

#include "AviAdvanceRepair.h"
#include "FlvAdvanceRepair.h"
#include "MkvAdvanceRepair.h"
#include "MpegAdvanceRepair.h"
#include "MtsAdvanceRepair.h"
#include "MxfAdvanceRepair.h"
#include "WmvAdvanceRepair.h"
#include "media_fixtures.h"
#include "repairer_unit_support.h"
#include "temp_folder.h"

namespace fs = std::filesystem;
using namespace testsupport;

namespace {

// Damage that every repairer mends: the last fifth of the recording is lost.
void CutTail(const fs::path& file)
{
    TruncateFile(file, fs::file_size(file) * 4 / 5);
}

// Damage that only a sample can mend: the head is zeroed.
void ZeroHead(const fs::path& file)
{
    ZeroRange(file, 0, 4096);
}

// Damage that breaks a Matroska cluster chain: the header of the Cluster
// nearest the middle of the file is zeroed (the MKV body rebuild).
void ZeroMiddleClusterHeader(const fs::path& file)
{
    const auto cluster = FindBytes(file, "\x1F\x43\xB6\x75", fs::file_size(file) / 2);
    ASSERT_GT(cluster, 0);
    ZeroRange(file, static_cast<uint64_t>(cluster), 32);
}

// One repairer under contract: its class, a clip recipe that it repairs, the
// damage done to the copy that it gets, and whether it needs a sample at all.
template <class RepairerType, ClipSpec (*Recipe)(), void (*DamageFn)(const fs::path&) = CutTail,
          bool SampleRequired = true>
struct RepairerCase {
    using Repairer = RepairerType;
    static constexpr bool kNeedsSample = SampleRequired;
    static constexpr void (*kDamage)(const fs::path&) = DamageFn;
    static ClipSpec Clip() { return Recipe(); }
    static void Damage(const fs::path& file) { DamageFn(file); }
};

// Cases whose whole output is written during the run: GetRepairedVideo then
// only gives it its name. The MKV repairer writes so in a head transplant,
// when the cluster chain holds; the MPEG, MXF and WMV repairers' merges run
// beside their scans.
template <class Case>
constexpr bool kWritesWhileScanning =
    std::is_same_v<typename Case::Repairer, AviAdvanceRepair> ||
    std::is_same_v<typename Case::Repairer, MpegAdvanceRepair> ||
    std::is_same_v<typename Case::Repairer, MxfAdvanceRepair> ||
    std::is_same_v<typename Case::Repairer, WmvAdvanceRepair> ||
    std::is_same_v<typename Case::Repairer, FlvAdvanceRepair> ||
    std::is_same_v<typename Case::Repairer, MtsAdvanceRepair> ||
    (std::is_same_v<typename Case::Repairer, MkvAdvanceRepair> && Case::kDamage != &ZeroMiddleClusterHeader);

size_t FileCount(const fs::path& folder)
{
    return static_cast<size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

template <class Case>
class RepairerContract : public ::testing::Test {
protected:
    void SetUp() override
    {
        const ClipSpec spec = Case::Clip();
        const fs::path clip = MakeClip(spec);
        fs::create_directories(inputs);
        fs::create_directories(outputs);
        sample = CopyClip(clip, inputs, "sample." + spec.extension);
        damaged = CopyClip(clip, inputs, "damaged." + spec.extension);
        Case::Damage(damaged);
        damagedBefore = Fingerprint(damaged);
        sampleBefore = Fingerprint(sample);
        output = outputs / ("out." + spec.extension);
        repairer.SetVideoPath(Wide(damaged), Wide(sample));
    }

    void TearDown() override
    {
        repairer.Close();
        EXPECT_EQ(Fingerprint(damaged), damagedBefore) << "the damaged file is never changed";
        EXPECT_EQ(Fingerprint(sample), sampleBefore) << "the sample is never changed";
    }

    std::u16string Write(const fs::path& place, int32_t keepName = 0)
    {
        return repairer.GetRepairedVideo(Wide(damaged), Wide(place), keepName);
    }

    // Runs fn on another thread and waits up to limit for it; false when it did not end in time.
    template <class Result>
    static bool EndsWithin(std::future<Result>& running, std::chrono::milliseconds limit)
    {
        return running.wait_for(limit) == std::future_status::ready;
    }

    TempFolder folder;
    fs::path inputs = folder / "inputs";
    fs::path outputs = folder / "outputs";
    fs::path damaged;
    fs::path sample;
    fs::path output;
    std::string damagedBefore;
    std::string sampleBefore;
    typename Case::Repairer repairer;
};

using ContractRepairers = ::testing::Types<RepairerCase<AviAdvanceRepair, AviMpeg4Pcm>,
                                           RepairerCase<AviAdvanceRepair, AviMpeg4Pcm, ZeroHead>,
                                           RepairerCase<FlvAdvanceRepair, FlvH264Aac>,
                                           RepairerCase<FlvAdvanceRepair, FlvH264Aac, ZeroHead>,
                                           RepairerCase<MtsAdvanceRepair, M2tsH264>,
                                           RepairerCase<MkvAdvanceRepair, MkvH264Aac>,
                                           RepairerCase<MkvAdvanceRepair, MkvH264Aac, ZeroHead>,
                                           RepairerCase<MkvAdvanceRepair, MkvH264Aac, ZeroMiddleClusterHeader>,
                                           RepairerCase<MpegAdvanceRepair, VobMpeg2Mp2>,
                                           RepairerCase<MxfAdvanceRepair, MxfMpeg2Pcm, CutTail, false>,
                                           RepairerCase<WmvAdvanceRepair, WmvWmv2Wmav2, ZeroHead>>;
TYPED_TEST_SUITE(RepairerContract, ContractRepairers);

TYPED_TEST(RepairerContract, CommonSlotsAnswerAlike)
{
    auto& repairer = this->repairer;
    EXPECT_FALSE(repairer.GetFormatName().empty());
    EXPECT_EQ(repairer.ExtraCommand(u"video", u"command", nullptr, 0), -1);
    EXPECT_EQ(repairer.ReservedCall(), -1);
    EXPECT_TRUE(this->Write(this->output).empty()) << "nothing to write before a repair";
    repairer.SetMode(2);
    const RepairerParams params = {u"a", u"b", u"c", u"d"};
    repairer.SetParams(&params);
    repairer.Stop(0);  // forgotten by the next run
    ASSERT_EQ(repairer.Repair(), 0);

    bool called = false;
    const auto written = repairer.GetRepairedVideoWithProgress(
        Wide(this->damaged), Wide(this->output), 0, [&called](int32_t, int32_t) { called = true; });
    EXPECT_EQ(written, Wide(this->output));
    EXPECT_FALSE(called);

    repairer.SetVideoPath(u"", Wide(this->sample));
    EXPECT_EQ(repairer.Repair(), -1);
}

// A repairer that needs no sample repairs without one, whether the path is
// empty, names nothing or names no regular file; the others fail.
TYPED_TEST(RepairerContract, SampleIsNeededOnlyByTheRepairersThatNeedOne)
{
    const fs::path missing = this->folder / ("missing" + this->sample.extension().string());
    for (const fs::path& sample : {fs::path(), missing, this->folder.path()}) {
        SCOPED_TRACE(sample.string());
        this->repairer.SetVideoPath(Wide(this->damaged), Wide(sample));
        const int32_t result = this->repairer.Repair();
        if (TypeParam::kNeedsSample) {
            EXPECT_NE(result, 0);
        } else {
            ASSERT_EQ(result, 0);
            const auto written = this->Write(this->outputs);
            ASSERT_FALSE(written.empty());
            EXPECT_GT(CountFrames(platform::Utf16ToUtf8(written)).video, 0);
        }
    }
    this->repairer.SetVideoPath(Wide(this->damaged), Wide(this->sample));
}

TYPED_TEST(RepairerContract, OutputDecodesAndProgressRisesToOneHundred)
{
    std::vector<int32_t> progress;
    this->repairer.SetProgressCallback([&progress](int32_t percent) { progress.push_back(percent); });
    ASSERT_EQ(this->repairer.Repair(), 0);
    ASSERT_FALSE(progress.empty());
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
    EXPECT_EQ(std::adjacent_find(progress.begin(), progress.end()), progress.end()) << "each value once";
    EXPECT_EQ(progress.back(), 100);

    const auto written = this->Write(this->outputs);
    ASSERT_FALSE(written.empty());
    const fs::path repaired = platform::Utf16ToUtf8(written);
    EXPECT_EQ(repaired.parent_path(), this->outputs);
    EXPECT_GT(CountFrames(repaired).video, 0);
    EXPECT_TRUE(Decodes(repaired)) << DecodeErrors(repaired);
}

TYPED_TEST(RepairerContract, NeverWritesOverAnInput)
{
    ASSERT_EQ(this->repairer.Repair(), 0);
    const fs::path alias = this->folder / ("alias" + this->damaged.extension().string());
    fs::create_hard_link(this->damaged, alias);
    const fs::path symlink = this->folder / ("symlink" + this->sample.extension().string());
    fs::create_symlink(this->sample, symlink);
    for (const fs::path& place : {this->damaged, this->sample, alias, symlink})
        EXPECT_TRUE(this->Write(place).empty()) << place;
    // Keeping the name into the input's own folder names the input itself.
    EXPECT_TRUE(this->Write(this->inputs, 1).empty());
    EXPECT_TRUE(this->repairer.GetRepairedVideo(Wide(this->sample), Wide(this->inputs), 1).empty());
    EXPECT_EQ(FileCount(this->inputs), 2u);
}

TYPED_TEST(RepairerContract, ExistingOutputIsTruncatedAndAReadOnlyOneIsKept)
{
    ASSERT_EQ(this->repairer.Repair(), 0);
    const fs::path fresh = this->outputs / ("fresh" + this->output.extension().string());
    ASSERT_FALSE(this->Write(fresh).empty());

    WriteAll(this->output, std::vector<uint8_t>(fs::file_size(fresh) * 2 + 1000, 0xAA));
    ASSERT_EQ(this->Write(this->output), Wide(this->output));
    // Judged by size and decoding: a muxer may name each file it writes anew.
    EXPECT_EQ(fs::file_size(this->output), fs::file_size(fresh));
    EXPECT_EQ(CountFrames(this->output).video, CountFrames(fresh).video);

    const fs::path locked = this->outputs / ("locked" + this->output.extension().string());
    WriteAll(locked, {1, 2, 3});
    fs::permissions(locked, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    EXPECT_TRUE(this->Write(locked).empty());
    EXPECT_EQ(ReadAll(locked), (std::vector<uint8_t>{1, 2, 3}));
}

TYPED_TEST(RepairerContract, NonRegularInputsAreRefusedWithinTwoSeconds)
{
    const fs::path fifo = this->folder / ("fifo" + this->damaged.extension().string());
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const fs::path zero = this->folder / ("zero" + this->damaged.extension().string());
    fs::create_symlink("/dev/zero", zero);
    const fs::path folderInput = this->folder / ("folder" + this->damaged.extension().string());
    fs::create_directories(folderInput);

    for (const fs::path& bad : {fifo, zero, folderInput}) {
        for (const bool asSample : {false, true}) {
            SCOPED_TRACE(bad.string() + (asSample ? " as sample" : " as damaged file"));
            auto& repairer = this->repairer;
            if (asSample)
                repairer.SetVideoPath(Wide(this->damaged), Wide(bad));
            else
                repairer.SetVideoPath(Wide(bad), Wide(this->sample));
            auto running = std::async(std::launch::async, [&repairer] { return repairer.Repair(); });
            // A repairer that needs no sample does its whole repair, which may
            // include its merge: it gets the time of a repair, not of a refusal.
            const bool repairs = asSample && !TypeParam::kNeedsSample;
            if (!this->EndsWithin(running, repairs ? std::chrono::seconds(60) : std::chrono::seconds(2))) {
                // Left hanging: end it so the test can report instead of waiting for ever.
                repairer.Stop(0);
                if (!asSample && bad == fifo)
                    std::ofstream(fifo).close();
                ADD_FAILURE() << "Repair did not return in time";
                running.wait();
                continue;
            }
            // A repairer that needs no sample goes on without one that is no file.
            if (repairs) {
                EXPECT_EQ(running.get(), 0);
            } else {
                EXPECT_NE(running.get(), 0);
            }
        }
    }
    this->repairer.SetVideoPath(Wide(this->damaged), Wide(this->sample));
}

TYPED_TEST(RepairerContract, SecondRunClosesTheFilesOfTheFirst)
{
    ASSERT_EQ(this->repairer.Repair(), 0);
    ASSERT_FALSE(this->Write(this->outputs).empty());
    const size_t open = OpenDescriptorCount();
    for (int run = 0; run < 3; ++run) {
        ASSERT_EQ(this->repairer.Repair(), 0);
        ASSERT_FALSE(this->Write(this->outputs).empty());
    }
    EXPECT_EQ(OpenDescriptorCount(), open);
    this->repairer.Close();
    EXPECT_LT(OpenDescriptorCount(), open);
}

// A write that fails for want of space gives no output path and leaves no
// file, whether it fails while the run writes or afterwards. The file size
// limit of this process stands in for a full disk.
TYPED_TEST(RepairerContract, FullDiskGivesNoOutputAndLeavesNoFile)
{
    for (const bool duringRun : {false, true}) {
        SCOPED_TRACE(duringRun ? "full from the start of the run" : "full after the run");
        if (!duringRun) {
            ASSERT_EQ(this->repairer.Repair(), 0);
        }
        rlimit before{};
        ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
        const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit small = before;
        small.rlim_cur = 2048;
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
        // A run that writes intermediate files may fail by itself.
        const bool repaired = !duringRun || this->repairer.Repair() == 0;
        const auto written = repaired ? this->Write(this->output) : std::u16string();
        ::setrlimit(RLIMIT_FSIZE, &before);
        std::signal(SIGXFSZ, oldHandler);
        if (!duringRun && kWritesWhileScanning<TypeParam>) {
            // Written whole during the run, it needed no more room.
            EXPECT_EQ(written, Wide(this->output));
            EXPECT_TRUE(Decodes(this->output));
            fs::remove(this->output);
            continue;
        }
        EXPECT_TRUE(written.empty());
        EXPECT_FALSE(fs::exists(this->output));
    }
}

TYPED_TEST(RepairerContract, PauseHoldsTheRepairAndStopWhilePausedFailsIt)
{
    auto& repairer = this->repairer;
    for (const bool stop : {false, true}) {
        SCOPED_TRACE(stop ? "stopped" : "resumed");
        std::latch paused(1);
        PauseAtFirstProgress(repairer, paused);
        auto running = std::async(std::launch::async, [&repairer] { return repairer.Repair(); });
        paused.wait();
        EXPECT_FALSE(this->EndsWithin(running, std::chrono::milliseconds(700))) << "a paused repair waits";
        if (stop)
            repairer.Stop(0);
        else
            repairer.Resume(0);
        ASSERT_TRUE(this->EndsWithin(running, std::chrono::seconds(30)));
        const int32_t result = running.get();
        if (stop) {
            EXPECT_NE(result, 0);
            EXPECT_TRUE(this->Write(this->output).empty()) << "a stopped run has nothing to write";
        } else {
            EXPECT_EQ(result, 0);
        }
    }
    repairer.SetProgressCallback({});
}

// A stop while the output is written fails the write and removes the output.
TYPED_TEST(RepairerContract, PauseHoldsTheWriteAndStopWhileWritingRemovesTheOutput)
{
    auto& repairer = this->repairer;
    for (const bool stop : {false, true}) {
        SCOPED_TRACE(stop ? "stopped" : "resumed");
        ASSERT_EQ(repairer.Repair(), 0);
        repairer.Pause(0);
        auto running = std::async(std::launch::async, [this] { return this->Write(this->output); });
        EXPECT_FALSE(this->EndsWithin(running, std::chrono::milliseconds(700))) << "a paused write waits";
        EXPECT_TRUE(fs::exists(this->output)) << "the write had begun";
        if (stop)
            repairer.Stop(0);
        else
            repairer.Resume(0);
        ASSERT_TRUE(this->EndsWithin(running, std::chrono::seconds(30)));
        const auto written = running.get();
        if (stop) {
            EXPECT_TRUE(written.empty());
            EXPECT_FALSE(fs::exists(this->output));
        } else {
            EXPECT_EQ(written, Wide(this->output));
            EXPECT_TRUE(Decodes(this->output));
            fs::remove(this->output);
        }
    }
}

}  // namespace
