// Every export with inputs that are not videos: missing paths, folders, other
// files, null pointers and empty texts get a clear code and write nothing.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "damage.h"
#include "media_fixtures.h"
#include "mp4_engine_session.h"
#include "repair_session.h"
#include "temp_folder.h"

namespace fs = std::filesystem;
using namespace testsupport;

namespace {

// One export called with the given input and outputs inside folder "out".
using Call = std::function<int32_t(const char* input, const fs::path& out)>;

// The name is shown in SCOPED_TRACE and also picks the expectation: the loop below compares it
// with "pics_to_video", so that label must stay spelled exactly so.
struct ExportCase {
    const char* name;
    Call call;
};

// Each lambda captures the engine by reference, so the vector is only usable while the object
// returned by StagedMp4Engine stays alive.
std::vector<ExportCase> Exports()
{
    const auto& e = StagedMp4Engine();
    return {
        {"extract_first_frame_scale",
         [&e](const char* in, const fs::path& out) { return e.extractFirstFrameScale(in, Str(out / "a.jpg").c_str(), 2); }},
        {"extract_video_info",
         [&e](const char* in, const fs::path&) {
             // Zero-initialised so the checks below show that a refused input leaves width at 0
             // and manufacture as an empty string, with no partial data written.
             VideoInfo info{};
             const int32_t result = e.extractVideoInfo(in, &info);
             EXPECT_EQ(info.width, 0);
             EXPECT_EQ(info.manufacture[0], '\0');
             return result;
         }},
        {"extract_video_frames",
         [&e](const char* in, const fs::path& out) { return e.extractVideoFrames(in, 3, Str(out / "a.mp4").c_str()); }},
        {"video_to_pics",
         [&e](const char* in, const fs::path& out) { return e.videoToPics(in, 3, Str(out / "pics").c_str()); }},
        {"pics_to_video",  // the input is the picture folder
         [&e](const char* in, const fs::path& out) {
             // The folder under test is the picture source, and a freshly made clip is the second
             // argument, so only the folder can cause the failure.
             return e.picsToVideo(in, Str(MakeClip(Mp4H264Aac())).c_str(), Str(out / "a.mp4").c_str());
         }},
        {"extract_metadata_info",
         [&e](const char* in, const fs::path&) {
             // After a refusal the buffer must hold exactly the text "{}", so the export has to
             // write that even when it fails.
             auto buffer = std::make_unique<char[]>(kMp4MetadataBufferSize);
             const int32_t result = e.extractMetadataInfo("", in, buffer.get());
             EXPECT_STREQ(buffer.get(), "{}");
             return result;
         }},
        {"NvxMp4GeneralRepair",
         [&e](const char* in, const fs::path& out) { return e.generalRepair(in, Str(out / "a.mp4").c_str()); }},
        {"NvxMp4AdvanceRepair",
         [&e](const char* in, const fs::path& out) {
             // The bad input is the damaged file and a made clip is the second argument, so any
             // failure comes from the first input alone.
             return e.advanceRepair(in, Str(MakeClip(Mp4H264Aac())).c_str(), Str(out / "a.mp4").c_str());
         }},
    };
}

// Returns false if "out" was deleted or replaced by a file, so an export that removes the folder
// fails the check as well as one that writes into it.
bool IsEmptyFolder(const fs::path& folder)
{
    return fs::is_directory(folder) && fs::is_empty(folder);
}

TEST(BadInput, EveryExportRefusesWhatIsNoVideo)
{
    TempFolder folder;
    const fs::path notVideo = folder / "notes.mp4";
    // The name ends in ".mp4" but the content is 3000 bytes of Garbage, so the extension alone
    // cannot make an export accept it.
    WriteAll(notVideo, Garbage(3000));
    struct Input {
        const char* what;
        const char* path;
        int32_t expected;
        int32_t expectedForPictures;  // pics_to_video reads a folder, not a video
    };
    // Kept as named strings because the inputs table holds their c_str() pointers, which must stay
    // valid through both loops.
    const std::string missing = Str(folder / "missing.mp4");
    const std::string directory = Str(folder.path());
    const std::string notVideoText = Str(notVideo);
    // A folder is kMp4InputUnreadable where a video is expected, but pics_to_video accepts a
    // folder and finds nothing decodable in it: only notes.mp4 and the empty "out" are there.
    const Input inputs[] = {
        {"null", nullptr, kMp4InvalidArgument, kMp4InvalidArgument},
        {"empty", "", kMp4InvalidArgument, kMp4InvalidArgument},
        {"missing", missing.c_str(), kMp4InputUnreadable, kMp4InputUnreadable},
        {"folder", directory.c_str(), kMp4InputUnreadable, kMp4NothingDecodable},
        {"not a video", notVideoText.c_str(), kMp4InputUnreadable, kMp4InputUnreadable},
    };
    for (const auto& exported : Exports()) {
        for (const auto& input : inputs) {
            SCOPED_TRACE(std::string(exported.name) + " with " + input.what);
            // "out" is made fresh for each export and input and then removed, so files left by one
            // pair cannot affect the check for the next; it also sits inside the folder passed as
            // the "folder" input.
            const fs::path out = folder / "out";
            fs::create_directory(out);
            const bool pictures = std::string(exported.name) == "pics_to_video";
            EXPECT_EQ(exported.call(input.path, out), pictures ? input.expectedForPictures : input.expected);
            // A refusal must write nothing, and "out" must still exist as a folder.
            EXPECT_TRUE(IsEmptyFolder(out));
            fs::remove_all(out);
        }
    }
}

TEST(BadInput, NullBuffersAndOutputsAreRefused)
{
    const auto& e = StagedMp4Engine();
    const std::string clip = Str(MakeClip(Mp4H264Aac()));
    EXPECT_EQ(e.extractVideoInfo(clip.c_str(), nullptr), kMp4InvalidArgument);
    EXPECT_EQ(e.extractMetadataInfo("", clip.c_str(), nullptr), kMp4InvalidArgument);
    EXPECT_EQ(e.getRepairInfo(clip.c_str(), nullptr), kMp4InvalidArgument);
    auto buffer = std::make_unique<char[]>(kMp4RepairInfoBufferSize);
    EXPECT_EQ(e.getRepairInfo(nullptr, buffer.get()), kMp4InvalidArgument);
    EXPECT_STREQ(buffer.get(), "{}");
    EXPECT_EQ(e.extractFirstFrameScale(clip.c_str(), nullptr, 2), kMp4InvalidArgument);
    EXPECT_EQ(e.extractVideoFrames(clip.c_str(), 3, nullptr), kMp4InvalidArgument);
    EXPECT_EQ(e.videoToPics(clip.c_str(), 3, nullptr), kMp4InvalidArgument);
    EXPECT_EQ(e.picsToVideo("/tmp", nullptr, "/tmp/x.mp4"), kMp4InvalidArgument);
    EXPECT_EQ(e.picsToVideo("/tmp", clip.c_str(), nullptr), kMp4InvalidArgument);
    EXPECT_EQ(e.generalRepair(clip.c_str(), nullptr), kMp4InvalidArgument);
    EXPECT_EQ(e.advanceRepair(clip.c_str(), nullptr, "/tmp/x.mp4"), kMp4InvalidArgument);
    EXPECT_EQ(e.advanceRepair(clip.c_str(), clip.c_str(), nullptr), kMp4InvalidArgument);
}

TEST(BadInput, OutputsThatCannotBeWrittenAreReported)
{
    const auto& e = StagedMp4Engine();
    TempFolder folder;
    const std::string clip = Str(MakeClip(Mp4H264Aac()));
    const std::string inMissingFolder = Str(folder / "no/such/folder/out.mp4");
    EXPECT_EQ(e.extractFirstFrameScale(clip.c_str(), Str(folder / "no/such/thumb.jpg").c_str(), 2), kMp4OutputFailed);
    EXPECT_EQ(e.extractVideoFrames(clip.c_str(), 3, inMissingFolder.c_str()), kMp4OutputFailed);
    EXPECT_EQ(e.generalRepair(clip.c_str(), inMissingFolder.c_str()), kMp4OutputFailed);
    // An output path that is a folder is never replaced.
    fs::create_directory(folder / "taken.mp4");
    EXPECT_EQ(e.generalRepair(clip.c_str(), Str(folder / "taken.mp4").c_str()), kMp4OutputFailed);
    EXPECT_TRUE(fs::is_directory(folder / "taken.mp4"));
    // A file in the way of the picture folder.
    WriteAll(folder / "blocked", {'x'});
    EXPECT_EQ(e.videoToPics(clip.c_str(), 2, Str(folder / "blocked").c_str()), kMp4OutputFailed);
    EXPECT_FALSE(fs::exists(folder / "no"));
}

// Files that are no recording at all, given to both repairs (or as the sample
// of an advanced one): a failure code and a log line within seconds, nothing
// left behind, no input changed.
struct HostileInput {
    const char* name;
    void (*make)(const fs::path& file);
    bool asSample;  // the hostile file is the sample; the damaged file is a cut recording
};

void PrintTo(const HostileInput& input, std::ostream* out) { *out << input.name; }

class HostileRepairInput : public RepairSession, public ::testing::WithParamInterface<HostileInput> {
protected:
    // What identifies the file's content without reading gigabytes of it.
    static std::string Stamp(const fs::path& file)
    {
        // fs::status needs no open, so a FIFO or a missing path gives "not a regular file" without
        // reading it; opening a FIFO for reading would block until a writer appears.
        const auto status = fs::status(file);
        if (status.type() != fs::file_type::regular)
            return "not a regular file";
        // The stamp is the size plus write-time ticks. A fingerprint is added only below 64 << 20
        // = 67108864 bytes, so the 4 GiB sparse case is compared by size and time alone.
        const uint64_t size = fs::file_size(file);
        return std::to_string(size) + "@" + std::to_string(fs::last_write_time(file).time_since_epoch().count()) +
               (size < (64u << 20) ? "#" + Fingerprint(file) : "");
    }
};

TEST_P(HostileRepairInput, FailsWithinSecondsAndLeavesNothingBehind)
{
    const HostileInput& input = GetParam();
    const fs::path hostile = folder / "hostile.mp4";
    input.make(hostile);
    // By default the hostile file is the damaged input, and a sample of a recording serves as the
    // advanced repair's sample.
    fs::path damaged = hostile;
    fs::path sample = MakeClip(SampleOf(Mp4H264AacRecording()));
    // For sample cases the damaged input is a truncated copy of a recording in the test folder,
    // and the hostile file becomes the sample.
    if (input.asSample) {
        damaged = CopyClip(MakeClip(Mp4H264AacRecording()), folder.path(), "cut.mp4");
        ApplyDamage(damaged, Damage::Truncated);
        sample = hostile;
    }
    // Taken before any repair runs and compared at the end to show that neither repair changed the
    // hostile file.
    const std::string before = Stamp(hostile);
    const fs::path outputs = folder / "out";
    fs::create_directory(outputs);
    // Quick repair runs first, then advanced. Sample cases skip the quick run because
    // generalRepair takes no sample.
    for (const bool advanced : {false, true}) {
        if (input.asSample && !advanced)
            continue;
        SCOPED_TRACE(advanced ? "advanced repair" : "quick repair");
        // The log offset limits the "[ERROR]" search to lines written during this call.
        const size_t logBefore = Log().size();
        const auto started = std::chrono::steady_clock::now();
        const int32_t result =
            advanced ? engine.advanceRepair(Str(damaged).c_str(), Str(sample).c_str(), Str(outputs / "out.mp4").c_str())
                     : engine.generalRepair(Str(damaged).c_str(), Str(outputs / "out.mp4").c_str());
        const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        EXPECT_LT(result, 0);
        EXPECT_LT(seconds, 20.0) << "a 4 GB file is read once at most, under the sanitizers";
        EXPECT_NE(Log().substr(logBefore).find("[ERROR]"), std::string::npos) << Log().substr(logBefore);
        // Both runs share "outputs", which must still be empty after each one.
        EXPECT_TRUE(fs::is_empty(outputs));
    }
    EXPECT_EQ(Stamp(hostile), before);
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, HostileRepairInput,
    ::testing::Values(
        HostileInput{"OneByte", [](const fs::path& file) { WriteAll(file, {0x42}); }, false},
        HostileInput{"Fifo", [](const fs::path& file) { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }, false},
        HostileInput{"Zeros", [](const fs::path& file) { WriteAll(file, std::vector<uint8_t>(1 << 20, 0)); }, false},
        HostileInput{"RandomBytes", [](const fs::path& file) { WriteAll(file, RandomBytes(1 << 20, 7)); }, false},
        HostileInput{"SparseFourGigabytes",
                     [](const fs::path& file) {
                         // The file is created empty and then extended to 4ull << 30 = 4294967296
                         // bytes; resize_file fills the extension with zeros.
                         WriteAll(file, {});
                         fs::resize_file(file, 4ull << 30);
                     },
                     false},
        HostileInput{"SampleThatIsNoVideo", [](const fs::path& file) { WriteAll(file, RandomBytes(1 << 20, 9)); },
                     true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
