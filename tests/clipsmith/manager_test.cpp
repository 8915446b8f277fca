// The repair manager: quick repair by ffmpeg stream copy, its callbacks, its
// refusals and its handling of bad input.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <thread>

#include <Poco/Process.h>

#include "clipsmith_session.h"
#include "media_fixtures.h"
#include "platform/processes.h"
#include "temp_folder.h"
#include "test_process.h"
#include "wait_until.h"

namespace {

namespace fs = std::filesystem;
using namespace testsupport;

const std::vector<std::string> kQuickSuccess = {"start", "notify 0 5", "notify 0 100", "finish"};
const std::vector<std::string> kQuickFailure = {"start", "notify 0 5", "notify 0 99", "finish"};


class ManagerTest : public ::testing::Test {
protected:
    fs::path logFile() const { return logs / "ZkClipsmith.log"; }
    fs::path repairedFolder() const { return work / "RepairedVideo"; }

    TempFolder folder;
    fs::path logs = folder / "logs";
    fs::path work = folder / "work";
    fs::path inputs = folder / "inputs";

    void SetUp() override
    {
        fs::create_directories(logs);
        fs::create_directories(inputs);
    }
};

struct QuickRepairCase {
    const char* name;
    std::function<ClipSpec()> clip;
    std::function<void(const fs::path&)> damage;
    double minimumVideoShare;  // of the clip's frames that must decode from the saved copy
};

void PrintTo(const QuickRepairCase& c, std::ostream* out)
{
    *out << c.name;
}

void CutAtIndex(const fs::path& file)
{
    const auto index = FindBytes(file, "idx1");
    ASSERT_GT(index, 0);
    TruncateFile(file, static_cast<uint64_t>(index));
}

void TruncateAtSeventyPercent(const fs::path& file)
{
    TruncateFile(file, fs::file_size(file) * 7 / 10);
}

class QuickRepair : public ManagerTest, public ::testing::WithParamInterface<QuickRepairCase> {};

TEST_P(QuickRepair, RemuxesWhatSurvivesAndSavesADecodableCopy)
{
    const auto& c = GetParam();
    const auto clip = MakeClip(c.clip());
    const auto damaged = CopyClip(clip, inputs, std::string("damaged.") + c.clip().extension);
    c.damage(damaged);
    const auto before = Fingerprint(damaged);

    ManagerSession session(logs, work);
    ASSERT_EQ(session.initResult(), 0);
    ASSERT_EQ(session.Repair(damaged), 0);
    EXPECT_EQ(session.delegate.events, kQuickSuccess);

    const auto repaired = session.RepairedFile(damaged);
    EXPECT_EQ(repaired.parent_path().parent_path(), repairedFolder());
    EXPECT_EQ(repaired.extension(), damaged.extension());
    EXPECT_EQ(repaired.stem().string().size(), 36u);  // a UUID

    const auto saved = folder / ("saved." + c.clip().extension);
    ASSERT_EQ(session.SaveAs(saved, damaged), 0);
    EXPECT_EQ(session.delegate.events.back(), "notify 1 100");
    EXPECT_LE(DecodeErrorCount(saved), DecodeErrorCount(damaged)) << DecodeErrors(saved);
    const auto original = CountFrames(clip);
    const auto recovered = CountFrames(saved);
    EXPECT_GE(recovered.video, static_cast<int>(original.video * c.minimumVideoShare));
    EXPECT_GT(recovered.audio, 0);
    EXPECT_EQ(Fingerprint(damaged), before) << "the input must never change";

    const auto log = ReadText(logFile());
    EXPECT_NE(log.find("FfmpegRepair command:"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Damage, QuickRepair,
    ::testing::Values(QuickRepairCase{"AviIndexCutOff", AviMpeg4Pcm, CutAtIndex, 0.95},
                      QuickRepairCase{"MkvTruncatedMidCluster", MkvH264Aac, TruncateAtSeventyPercent, 0.5}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ManagerTest, UnreadableInputFailsWithNinetyNineAndLeavesNoOutput)
{
    const auto damaged = CopyClip(MakeClip(MkvH264Aac()), inputs, "headless.mkv");
    ZeroRange(damaged, 0, fs::file_size(damaged));
    ManagerSession session(logs, work);
    EXPECT_EQ(session.Repair(damaged), -1);
    EXPECT_EQ(session.delegate.events, kQuickFailure);
    EXPECT_TRUE(FilesUnder(repairedFolder()).empty());
    EXPECT_EQ(session.RepairedFile(damaged), fs::path());
    EXPECT_NE(ReadText(logFile()).find("FfmpegRepair failed, ret:"), std::string::npos);

    EXPECT_EQ(session.SaveAs(folder / "out.mkv", damaged), -1);
    EXPECT_NE(ReadText(logFile()).find("SaveAs failed, repair record not found:"), std::string::npos);
}

TEST_F(ManagerTest, BadInputsFailWithALogLineAndChangeNothing)
{
    const auto missing = inputs / "missing.avi";
    const auto empty = inputs / "empty.avi";
    std::ofstream(empty).close();
    const auto text = inputs / "notes.avi";
    std::ofstream(text) << "this is not a video at all\n";
    const auto directory = inputs / "folder.avi";
    fs::create_directories(directory);
    const auto protocol = inputs / "pipe:0.avi";  // must be read as a file name, never as a protocol
    std::ofstream(protocol) << "not a video";

    for (const auto& input : {missing, empty, text, directory, protocol}) {
        const auto before = fs::exists(input) && fs::is_regular_file(input) ? Fingerprint(input) : "";
        ManagerSession session(logs, work);
        EXPECT_EQ(session.Repair(input), -1) << input;
        EXPECT_EQ(session.delegate.events, kQuickFailure) << input;
        if (!before.empty()) {
            EXPECT_EQ(Fingerprint(input), before) << input;
        }
    }
    EXPECT_TRUE(FilesUnder(repairedFolder()).empty());
    EXPECT_EQ(FilesIn(inputs).size(), 4u) << "nothing is written beside the inputs";
    const auto log = ReadText(logFile());
    size_t failures = 0;
    for (auto at = log.find("FfmpegRepair failed, ret:"); at != std::string::npos;
         at = log.find("FfmpegRepair failed, ret:", at + 1))
        ++failures;
    EXPECT_EQ(failures, 5u);
}

TEST_F(ManagerTest, Mp4FamilyIsRefusedInBothModesWithoutCallbacks)
{
    for (const char* name : {"a.mp4", "a.MOV", "a.3gp", "a.3g2", "a.m4v", "a.insv", "a.360", "a.M4A"}) {
        const auto file = inputs / name;
        std::ofstream(file) << "x";
        ManagerSession session(logs, work);
        EXPECT_EQ(session.Repair(file), -1) << name;
        EXPECT_EQ(session.AdvanceRepair(file, file), -1) << name;
        EXPECT_TRUE(session.delegate.events.empty()) << name;
    }
}

TEST_F(ManagerTest, AdvanceRepairWithoutARepairerForTheExtensionFails)
{
    for (const char* name : {"a.webm", "a.txt", "noextension"}) {
        const auto file = inputs / name;
        std::ofstream(file) << "x";
        ManagerSession session(logs, work);
        EXPECT_EQ(session.AdvanceRepair(file, file), -1) << name;
    }
}

TEST_F(ManagerTest, FileWithoutExtensionIsRemuxedIntoANameEndingInADot)
{
    const auto damaged = CopyClip(MakeClip(MkvH264Aac()), inputs, "noextension");
    ManagerSession session(logs, work);
    session.Repair(damaged);  // ffmpeg cannot choose a muxer for such a name; the name is what counts here
    const auto log = ReadText(logFile());
    const auto at = log.find("FfmpegRepair command:");
    ASSERT_NE(at, std::string::npos);
    const auto line = log.substr(at, log.find('\n', at) - at);
    EXPECT_NE(line.find(".\""), std::string::npos) << line;
}

TEST_F(ManagerTest, InitRefusesANullDelegateAndUninitForgetsRecords)
{
    auto init = StagedClipsmith().FindFunction<InitZkClipsmithLibFunction>(kInitZkClipsmithLibName);
    EXPECT_EQ(init(nullptr), -1);
    IClipsmithManager* manager = nullptr;
    ASSERT_EQ(init(&manager), 0);
    EXPECT_EQ(manager->AdvanceRepair(u"/a.avi", u"/b.avi"), -1) << "no Init yet";
    EXPECT_EQ(manager->Init(nullptr, nullptr, nullptr), -1);

    const auto damaged = CopyClip(MakeClip(AviMpeg4Pcm()), inputs, "clip.avi");
    RecordingDelegate delegate;
    const auto log = U16(logs);
    const auto workRoot = U16(work);
    ASSERT_EQ(manager->Init(&delegate, log.c_str(), workRoot.c_str()), 0);
    ASSERT_EQ(manager->Repair(U16(damaged).c_str()), 0);

    char16_t small[8];
    std::fill(std::begin(small), std::end(small), u'#');
    EXPECT_EQ(manager->GetRepairedFile(small, 4, U16(damaged).c_str()), -1) << "the path does not fit";
    EXPECT_EQ(small[4], u'#');
    char16_t buffer[4096];
    // Records match the input without regard to case.
    auto upper = U16(damaged);
    upper.replace(upper.size() - 3, 3, u"AVI");
    EXPECT_EQ(manager->GetRepairedFile(buffer, 4096, upper.c_str()), 0);

    manager->Uninit();
    EXPECT_EQ(manager->GetRepairedFile(buffer, 4096, U16(damaged).c_str()), -1);
    EXPECT_EQ(manager->SaveAs(U16(folder / "x.avi").c_str(), U16(damaged).c_str()), -1);
}

TEST_F(ManagerTest, ModeParamsAndStateCallbacks)
{
    ManagerSession session(logs, work);
    EXPECT_EQ(session->SetMode(3), -1);
    EXPECT_EQ(session->SetMode(0), 0);
    EXPECT_EQ(session->SetParams(nullptr, u"b", nullptr, nullptr), 0);
    EXPECT_EQ(session->ReservedCall(), -1);
    int data = 0;
    EXPECT_EQ(session->ExtraCommand(u"/a.avi", u"cmd", 1, &data), -1);
    session->Pause(0);
    session->Resume(0);
    session->Stop(0);
    const std::vector<std::string> expected = {"pause", "resume", "stop"};
    EXPECT_EQ(session.delegate.events, expected);
}

TEST_F(ManagerTest, MissingFfmpegBesideTheProgramFailsWithoutProgress)
{
    // A copy of the driver in a folder without ffmpeg; the log folder does not
    // exist, so the log goes beside the program.
    const auto programFolder = folder / "bin";
    fs::create_directories(programFolder);
    const auto driver = programFolder / "clipsmith_driver";
    fs::copy_file(VR_CLIPSMITH_DRIVER, driver);
    const auto damaged = CopyClip(MakeClip(AviMpeg4Pcm()), inputs, "clip.avi");

    const auto run = RunProgram(driver.string(), {StagedClipsmithPath().string(), "quick", damaged.string(),
                                                  (folder / "out.avi").string(), work.string(),
                                                  (folder / "no-such-log-folder").string()});
    EXPECT_EQ(run.exitCode, 1) << run.output;
    EXPECT_NE(run.output.find("repair -1"), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("notify"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("start\nfinish"), std::string::npos) << run.output;
    const auto log = ReadText(programFolder / "ZkClipsmith.log");
    EXPECT_NE(log.find("FfmpegRepair failed, ffmpeg missing:"), std::string::npos) << log;
    EXPECT_FALSE(fs::exists(folder / "out.avi"));
}

TEST_F(ManagerTest, WorkRootFallsBackToTheUserTempFolderWithoutAProfile)
{
    const auto programFolder = folder / "bin";
    fs::create_directories(programFolder);
    fs::copy_file(VR_CLIPSMITH_DRIVER, programFolder / "clipsmith_driver");
    fs::create_symlink(VR_FFMPEG, programFolder / "ffmpeg");
    const auto damaged = CopyClip(MakeClip(AviMpeg4Pcm()), inputs, "clip.avi");
    const auto tmp = folder / "tmp";
    fs::create_directories(tmp);

    // No work folder, no USERPROFILE: the library's work root is <temp>/XW.
    const auto run = RunProgram("/usr/bin/env", {"-u", "USERPROFILE", "TMPDIR=" + tmp.string(),
                                                 (programFolder / "clipsmith_driver").string(),
                                                 StagedClipsmithPath().string(), "quick", damaged.string(),
                                                 (folder / "out.avi").string(), "-"});
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_EQ(DecodeErrorCount(folder / "out.avi"), 0);
    const auto fallback = tmp / "XW";
    EXPECT_EQ(FilesUnder(fallback / "RepairedVideo").size(), 1u);
    EXPECT_EQ(fs::status(fallback).permissions() & fs::perms::all, fs::perms::owner_all) << "work root is private";
}

}  // namespace

namespace {

// Advanced outputs go to the work root, never beside the damaged original
// (a write-protected card can still be repaired), and a repairer that could
// write nothing fails the repair.
TEST_F(ManagerTest, AdvancedOutputGoesToTheWorkRootAndAnUnwrittenOutputFailsTheRepair)
{
    const auto clip = MakeClip(FlvH264Aac());
    const auto sample = CopyClip(clip, inputs, "sample.flv");
    const auto damaged = CopyClip(clip, inputs, "damaged.flv");
    ZeroRange(damaged, 0, 13);
    {
        ManagerSession session(logs, work);
        ASSERT_EQ(session.AdvanceRepair(damaged, sample), 0);
        EXPECT_EQ(session.RepairedFile(damaged).parent_path().parent_path(), repairedFolder());
        EXPECT_EQ(FilesIn(inputs).size(), 2u) << "nothing is written beside the inputs";
    }
    // The output folder cannot be made: a file holds its name.
    const auto blockedWork = folder / "blocked";
    fs::create_directories(blockedWork);
    std::ofstream(blockedWork / "RepairedVideo") << "not a folder";
    ManagerSession session(logs, blockedWork);
    EXPECT_EQ(session.AdvanceRepair(damaged, sample), -1);
    EXPECT_EQ(session.RepairedFile(damaged), fs::path());
    EXPECT_EQ(FilesIn(inputs).size(), 2u);
}

}  // namespace

namespace {

// The work folder is taken as its text names it: "." and ".." are worked out,
// so no folder before a ".." is made, and a trailing slash changes nothing.
// What the library made for a run goes at its end when nothing is left in it,
// so a refused repair leaves no folder behind.
TEST_F(ManagerTest, WorkFolderIsMadeAsItsTextNamesItAndGoesWhenNothingIsLeft)
{
    fs::create_directories(work);
    const auto avi = CopyClip(MakeClip(AviMpeg4Pcm()), inputs, "clip.avi");
    const auto refused = CopyClip(MakeClip(AviMpeg4Pcm()), inputs, "clip.3gp");  // the MP4 family is refused
    struct Row {
        const char* name;
        std::string workText;
        fs::path named;
    };
    const Row rows[] = {
        {"'..' past a missing folder", (work / "nosuch").string() + "/../w1", work / "w1"},
        {"a trailing slash", (work / "w2").string() + "/", work / "w2"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        {
            ManagerSession session(logs, fs::path(row.workText));
            ASSERT_EQ(session.initResult(), 0);
            ASSERT_EQ(session.Repair(avi), 0);
            const auto repaired = session.RepairedFile(avi);
            EXPECT_EQ(repaired.parent_path().parent_path(), row.named / "RepairedVideo");
            ASSERT_EQ(session.SaveAs(folder / "saved.avi", avi), 0);
            fs::remove(repaired);  // as the service does once it is saved
        }
        EXPECT_TRUE(fs::is_empty(work)) << "left in the work folder: " << FilesIn(work).front();
        {
            ManagerSession session(logs, fs::path(row.workText));
            EXPECT_EQ(session.Repair(refused), -1);
        }
        EXPECT_TRUE(fs::is_empty(work)) << "left in the work folder: " << FilesIn(work).front();
    }
}

// Whether some process holds the lock of folder (flock -n cannot take it).
bool LockHeld(const fs::path& folder)
{
    return RunProgram("flock", {"-n", folder.string(), "true"}).exitCode != 0;
}

// A process that holds the lock of folder until it is killed, as a live
// process holds its own folders.
std::unique_ptr<BackgroundProgram> HoldLock(const fs::path& folder)
{
    auto holder = std::make_unique<BackgroundProgram>(
        "/bin/sh", std::vector<std::string>{"-c", "exec 9<\"$0\" && flock -x 9 && exec sleep 600", folder.string()});
    EXPECT_TRUE(WaitUntil([&] { return LockHeld(folder); }, std::chrono::seconds(30)));
    return holder;
}

// What a process killed in the middle of a repair left stays in the work
// folder's "Scratch" and "RepairedVideo" folders, in a folder of that
// process's own that it locked while it lived. The next Init removes those
// that nobody holds (also one whose process id a live process has been given
// since), and the scratch files that earlier versions named by process id
// when that process has ended; a live process's folders and names the library
// did not make stay.
TEST_F(ManagerTest, LeftoversOfEndedProcessesAreRemovedAtInit)
{
    const auto scratch = work / "Scratch";
    const auto outputs = work / "RepairedVideo";
    const std::string ended = "2147480000";  // beyond any process id the system hands out
    const auto stale = scratch / (ended + "-0f1e2d3c_video.m2v");
    const auto staleFolder = scratch / (ended + "-4b5a6978");
    const auto live = scratch / "1-8c9dab0e_audio.wav";  // the init process runs for good
    const auto foreign = scratch / "notes.txt";
    const auto held = scratch / "2147480001-52";
    const auto heldOutputs = outputs / "2147480001-52";
    const auto killed = outputs / "2147480002-53";
    const auto reusedId = scratch / "1-1";  // process 1 runs, but did not start at tick 1
    for (const auto& folder : {held, heldOutputs, killed, reusedId}) {
        fs::create_directories(folder);
        fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
        std::ofstream(folder / "left.mpg") << "x";
    }
    for (const auto& file : {stale, live, foreign})
        std::ofstream(file) << "x";
    fs::create_directories(staleFolder / "inner");
    const auto holder = HoldLock(held);
    const auto outputsHolder = HoldLock(heldOutputs);
    auto victim = HoldLock(killed);
    victim->Kill();

    ManagerSession session(logs, work);
    ASSERT_EQ(session.initResult(), 0);
    for (const auto& gone : {stale, staleFolder, killed, reusedId})
        EXPECT_FALSE(fs::exists(gone)) << gone;
    for (const auto& kept : {live, foreign, held / "left.mpg", heldOutputs / "left.mpg"})
        EXPECT_TRUE(fs::exists(kept)) << kept;
    EXPECT_NE(ReadText(logFile()).find("Init removed scratch entries left by ended processes: 4"), std::string::npos);
}

// A repair killed outright while its ffmpeg runs: ffmpeg ends with it instead
// of writing on for minutes, and what it wrote is swept at the next Init.
// The program beside the driver stands in for a long remux: the real ffmpeg,
// writing in real time into the output that the library gave it.
TEST_F(ManagerTest, KilledRepairLeavesNoFfmpegRunningAndItsOutputIsSweptAtInit)
{
    const auto programFolder = folder / "bin";
    fs::create_directories(programFolder);
    const auto driver = programFolder / "clipsmith_driver";
    fs::copy_file(VR_CLIPSMITH_DRIVER, driver);
    const auto standIn = programFolder / "ffmpeg";
    std::ofstream(standIn) << "#!/bin/sh\nfor output; do :; done\nexec \"" << VR_FFMPEG
                           << "\" -nostdin -v error -re -f lavfi -i testsrc2=size=160x120:rate=25 -t 600 -f mpeg -y "
                              "\"$output\"\n";
    fs::permissions(standIn, fs::perms::owner_all);
    const auto damaged = CopyClip(MakeClip(AviMpeg4Pcm()), inputs, "clip.avi");

    Poco::ProcessHandle repair = Poco::Process::launch(
        driver.string(), {StagedClipsmithPath().string(), "quick", damaged.string(), (folder / "out.avi").string(),
                          work.string(), logs.string()});
    int64_t remux = -1;
    const bool writing = WaitUntil(
        [&] {
            const auto children = ChildProcesses(repair.id());
            remux = children.empty() ? -1 : children.front();
            return remux > 0 && !FilesIn(work / "Scratch").empty();
        },
        std::chrono::minutes(2));
    Poco::Process::kill(repair);
    repair.wait();
    ASSERT_TRUE(writing) << "ffmpeg never began writing";

    const bool ended = WaitUntil([&] { return !platform::ProcessAlive(remux); }, std::chrono::minutes(1));
    if (!ended)
        Poco::Process::kill(static_cast<Poco::Process::PID>(remux));
    EXPECT_TRUE(ended) << "ffmpeg outlived the repair that started it";
    EXPECT_TRUE(FilesIn(repairedFolder()).empty()) << "ffmpeg writes into the scratch space until it has finished";
    ManagerSession next(logs, work);
    ASSERT_EQ(next.initResult(), 0);
    EXPECT_TRUE(FilesIn(work / "Scratch").empty()) << "what the killed repair's ffmpeg wrote is swept";
}

// Counts callbacks from any thread.
class CountingDelegate : public ClipsmithDelegate {
public:
    int32_t OnNotify(int32_t, uint32_t, int32_t, void*) override { return 0; }
    void OnStart() override {}
    void OnStop() override { ++stops; }
    void OnPause() override {}
    void OnResume() override {}
    void OnFinish() override {}
    std::atomic<int> stops{0};
};

// Stop comes from the service's reader thread while the worker's advanced
// repairs add repairers to the manager's list ("klv" gets a new one on every
// call); the sanitizers see any access to the list that races the other.
TEST_F(ManagerTest, StopFromAnotherThreadWhileRepairersAreMadeIsSafe)
{
    auto init = StagedClipsmith().FindFunction<InitZkClipsmithLibFunction>(kInitZkClipsmithLibName);
    IClipsmithManager* manager = nullptr;
    ASSERT_EQ(init(&manager), 0);
    CountingDelegate delegate;
    const auto log = U16(logs);
    const auto workRoot = U16(work);
    ASSERT_EQ(manager->Init(&delegate, log.c_str(), workRoot.c_str()), 0);

    std::atomic<bool> repairing{true};
    std::thread stopper([&] {
        while (repairing)
            manager->Stop(0);
    });
    const auto missing = U16(inputs / "missing.klv");
    for (int i = 0; i < 300; ++i)
        EXPECT_EQ(manager->AdvanceRepair(missing.c_str(), missing.c_str()), -1);
    repairing = false;
    stopper.join();
    EXPECT_GT(delegate.stops.load(), 0);
    manager->Uninit();
}

}  // namespace
