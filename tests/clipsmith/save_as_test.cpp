// Saving a repaired file: targets, callbacks and never destroying the
// repaired file or the damaged original.
#include <gtest/gtest.h>

#include <fstream>

#include "clipsmith_session.h"
#include "media_fixtures.h"
#include "temp_folder.h"

namespace {

namespace fs = std::filesystem;
using namespace testsupport;

// Fixture in which each test starts from one finished repair: SetUp builds an MPEG-4/PCM AVI,
// copies it in as inputs/clip.avi, repairs it through the session and records where the repaired
// file lies.
class SaveAsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        fs::create_directories(folder / "inputs");
        damaged = CopyClip(MakeClip(AviMpeg4Pcm()), folder / "inputs", "clip.avi");
        ASSERT_EQ(session.Repair(damaged), 0);
        repaired = session.RepairedFile(damaged);
        ASSERT_FALSE(repaired.empty());
        // Repair's own delegate events are dropped here, so each test's event checks see only what
        // SaveAs reported.
        session.delegate.events.clear();
    }

    // Creates the log folder before the session is built. Members initialise in declaration order,
    // so folder exists before session's initializer calls this.
    static fs::path MadeFolder(const fs::path& path)
    {
        fs::create_directories(path);
        return path;
    }

    TempFolder folder;
    ManagerSession session{MadeFolder(folder / "logs"), folder / "work"};
    fs::path damaged;
    fs::path repaired;
};

TEST_F(SaveAsTest, IntoAnExistingFolderUsesTheDamagedFilesName)
{
    const auto out = folder / "out";
    fs::create_directories(out);
    ASSERT_EQ(session.SaveAs(out, damaged), 0);
    EXPECT_EQ(Fingerprint(out / "clip.avi"), Fingerprint(repaired));
    // A plain SaveAs reports through the delegate exactly once, as type 1 with progress 100.
    const std::vector<std::string> once = {"notify 1 100"};
    EXPECT_EQ(session.delegate.events, once);
}

TEST_F(SaveAsTest, CreatesMissingFoldersAndReplacesAnExistingTargetWithACompleteCopy)
{
    const auto target = folder / "a" / "b" / "saved.avi";
    ASSERT_EQ(session.SaveAs(target, damaged), 0);
    EXPECT_EQ(Fingerprint(target), Fingerprint(repaired));

    // The stale content is twice the repaired size. A save that overwrote in place without
    // truncating would leave a tail and change the fingerprint.
    WriteAll(target, std::vector<uint8_t>(fs::file_size(repaired) * 2, 0x55));  // longer stale content
    ASSERT_EQ(session.SaveAs(target, damaged), 0);
    EXPECT_EQ(Fingerprint(target), Fingerprint(repaired));
    // Only saved.avi may remain in a/b after two saves to the same target.
    EXPECT_EQ(FilesIn(target.parent_path()).size(), 1u) << "no temporary file is left behind";
}

// The target is taken as its text names it: "." and ".." are worked out, so no
// folder before a ".." is made, and a trailing slash names a folder, which must
// exist. Missing folders are made only for a save that can be made.
TEST_F(SaveAsTest, TargetMakesOnlyTheFoldersItsTextNames)
{
    const auto out = folder / "out";
    fs::create_directories(out);
    struct Row {
        const char* name;
        std::string target;
        fs::path damagedFile;
        int32_t result;
        fs::path saved;  // where the copy is then, if anywhere
    };
    // In the first row "nosuch/../o.avi" resolves to out/o.avi, so nosuch must never be created.
    // In the last row the damaged file was never repaired, so m1/m2 must not appear.
    const Row rows[] = {
        {"'..' past a missing folder", out.string() + "/nosuch/../o.avi", damaged, 0, out / "o.avi"},
        {"'..' past missing folders into a new one", out.string() + "/a/b/../../c/o.avi", damaged, 0, out / "c" / "o.avi"},
        {"an existing folder with a trailing slash", out.string() + "/", damaged, 0, out / "clip.avi"},
        {"a missing folder with a trailing slash", out.string() + "/newdir/", damaged, -1, {}},
        {"missing folders for a save that cannot be made", out.string() + "/m1/m2/x.avi", folder / "unknown.avi", -1, {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(session.SaveAs(fs::path(row.target), row.damagedFile), row.result);
        if (!row.saved.empty()) {
            EXPECT_EQ(Fingerprint(row.saved), Fingerprint(repaired));
            fs::remove(row.saved);
            // When the copy landed in a newly made folder such as out/c, that folder must exist
            // and be empty, so removing it succeeds.
            if (row.saved.parent_path() != out) {
                EXPECT_TRUE(fs::remove(row.saved.parent_path())) << "the folder the target names is made";
            }
        }
        // Each row has to leave out empty, which proves that no folder the text passes through,
        // and no partial copy, was left.
        EXPECT_TRUE(fs::is_empty(out)) << "left in the target's folder: " << FilesIn(out).front();
    }
}

TEST_F(SaveAsTest, WithProgressCallbackReportsOneAndHundredInsteadOfNotify)
{
    std::vector<std::pair<int, int>> calls;
    // The raw interface takes UTF-16 C strings. Keeping target in a variable holds its buffer
    // alive for the whole call.
    const auto target = U16(folder / "p.avi");
    ASSERT_EQ(session->SaveAsWithProgress(target.c_str(), U16(damaged).c_str(),
                                          [&calls](int32_t type, int32_t progress) {
                                              calls.emplace_back(type, progress);
                                          }),
              0);
    // With a progress callback the save reports type 1 at 1 and then at 100, and the delegate
    // receives nothing.
    const std::vector<std::pair<int, int>> expected = {{1, 1}, {1, 100}};
    EXPECT_EQ(calls, expected);
    EXPECT_TRUE(session.delegate.events.empty());
}

TEST_F(SaveAsTest, RefusesToSaveOntoTheRepairedFileOrTheDamagedOriginal)
{
    const auto repairedBefore = Fingerprint(repaired);
    const auto damagedBefore = Fingerprint(damaged);
    EXPECT_EQ(session.SaveAs(repaired, damaged), -1);
    EXPECT_EQ(session.SaveAs(damaged, damaged), -1);
    // Saving into the original's folder would name it inputs/clip.avi, which is the damaged file
    // itself.
    EXPECT_EQ(session.SaveAs(damaged.parent_path(), damaged), -1) << "the folder of the original resolves to it";
    EXPECT_EQ(Fingerprint(repaired), repairedBefore);
    EXPECT_EQ(Fingerprint(damaged), damagedBefore);
    EXPECT_TRUE(session.delegate.events.empty());
    // The session was given folder/logs, so the refusal is expected to be logged there.
    std::ifstream log(folder / "logs" / "ZkClipsmith.log");
    const std::string text{std::istreambuf_iterator<char>(log), std::istreambuf_iterator<char>()};
    EXPECT_NE(text.find("SaveAs copy failed:"), std::string::npos);
}

// A save onto the sample, the damaged file or a hard link of either is
// refused: it would replace the user's own file with the repaired one.
TEST_F(SaveAsTest, RefusesEveryInputOfTheRepairAsTargetHardLinksIncluded)
{
    const auto inputs = folder / "inputs";
    const auto sample = CopyClip(MakeClip(AviMpeg4Pcm()), inputs, "sample.avi");
    const auto broken = CopyClip(MakeClip(AviMpeg4Pcm()), inputs, "broken.avi");
    // Cutting the file to four fifths of its length makes the damaged input, which is repaired
    // with the intact sample.
    TruncateFile(broken, fs::file_size(broken) * 4 / 5);
    ASSERT_EQ(session.AdvanceRepair(broken, sample), 0);
    const auto sampleLink = folder / "sample-link.avi";
    fs::create_hard_link(sample, sampleLink);
    const auto sampleBefore = Fingerprint(sample);
    const auto brokenBefore = Fingerprint(broken);

    // Every target resolves to an input: the link shares the sample's file, and the inputs folder
    // names inputs/broken.avi.
    for (const auto& target : {sample, sampleLink, broken, inputs})
        EXPECT_EQ(session.SaveAs(target, broken), -1) << target;
    EXPECT_EQ(Fingerprint(sample), sampleBefore);
    EXPECT_EQ(Fingerprint(broken), brokenBefore);

    const auto saved = folder / "saved.avi";
    ASSERT_EQ(session.SaveAs(saved, broken), 0);
    EXPECT_EQ(Fingerprint(saved), Fingerprint(session.RepairedFile(broken)));
    // A successful save is expected to leave the copy without owner write permission.
    EXPECT_EQ(fs::status(saved).permissions() & fs::perms::owner_write, fs::perms::none);
    // Expected entries: the inputs, logs and work folders, the hard link and saved.avi. A leftover
    // temporary file would make six.
    EXPECT_EQ(FilesIn(folder.path()).size(), 5u) << "no temporary file is left behind";
}

TEST_F(SaveAsTest, ReadOnlyTargetIsKept)
{
    const auto target = folder / "readonly.avi";
    WriteAll(target, {1, 2, 3});
    // The target is made owner-read-only, and the save must fail without touching its three bytes.
    fs::permissions(target, fs::perms::owner_read, fs::perm_options::replace);
    EXPECT_EQ(session.SaveAs(target, damaged), -1);
    EXPECT_EQ(ReadAll(target), (std::vector<uint8_t>{1, 2, 3}));
}

TEST_F(SaveAsTest, InvalidArgumentsAndUnknownInputsFail)
{
    // Null paths passed through the raw interface fail with -1 instead of being dereferenced.
    EXPECT_EQ(session->SaveAs(nullptr, U16(damaged).c_str()), -1);
    EXPECT_EQ(session->SaveAs(U16(folder / "x.avi").c_str(), nullptr), -1);
    EXPECT_EQ(session.SaveAs(folder / "x.avi", folder / "other.avi"), -1);
    // Once the repaired file is gone, even a known damaged input has nothing to copy, and no
    // target may be created.
    fs::remove(repaired);
    EXPECT_EQ(session.SaveAs(folder / "x.avi", damaged), -1);
    EXPECT_FALSE(fs::exists(folder / "x.avi"));
}

}  // namespace
