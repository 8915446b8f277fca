// A held file lock tells a live holder from an ended one across processes:
// held while its holder runs, free the moment the holder is killed, and never
// taken over by a file put in its place.
#include "platform/held_file_lock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "platform/child_process.h"
#include "temp_folder.h"
#include "wait_until.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class HeldFileLockTest : public ::testing::Test {
protected:
    // Whether the lock could be taken now; a lock taken is given back at once.
    bool Abandoned()
    {
        std::error_code error;
        return platform::HeldFileLock::TakeAbandoned(file, error) != nullptr;
    }

    testsupport::TempFolder folder;
    const fs::path file = folder / "client.lock";
};

TEST_F(HeldFileLockTest, HeldWhileItsHolderRunsAndFreeOnceTheHolderIsKilled)
{
    // Another process holds the lock (flock(1) keeps it while it waits for its command).
    std::ofstream(file).put('\n');
    std::error_code error;
    auto holder = platform::ChildProcess::Start("/usr/bin/flock", {"--close", file.string(), "sleep", "60"}, error);
    ASSERT_NE(holder, nullptr) << error.message();
    ASSERT_TRUE(testsupport::WaitUntil([&] { return !Abandoned(); }, 20s));
    EXPECT_EQ(platform::HeldFileLock::TakeAbandoned(file, error), nullptr);
    EXPECT_EQ(error, std::make_error_code(std::errc::resource_unavailable_try_again));

    ASSERT_TRUE(holder->EndGroup());  // SIGKILL: no chance to give anything back
    // flock's own child may not yet have closed its copy of the descriptor when
    // it was killed; the lock is free once that process has finished dying.
    std::unique_ptr<platform::HeldFileLock> taken;
    ASSERT_TRUE(testsupport::WaitUntil(
        [&] { return (taken = platform::HeldFileLock::TakeAbandoned(file, error)) != nullptr; }, 60s))
        << error.message();
    EXPECT_TRUE(taken->RemoveFile(error)) << error.message();
    EXPECT_FALSE(fs::exists(file));
}

TEST_F(HeldFileLockTest, NewLockIsHeldUntilItGoes)
{
    std::error_code error;
    auto lock = platform::HeldFileLock::CreateNew(file, error);
    ASSERT_NE(lock, nullptr) << error.message();
    EXPECT_EQ((fs::status(file).permissions() & fs::perms::all), fs::perms::owner_read | fs::perms::owner_write);
    // A second holder of the same name, in this process or another, is refused.
    EXPECT_EQ(platform::HeldFileLock::CreateNew(file, error), nullptr);
    EXPECT_EQ(error, std::make_error_code(std::errc::file_exists));
    EXPECT_FALSE(Abandoned());
    lock.reset();
    EXPECT_TRUE(Abandoned());
}

TEST_F(HeldFileLockTest, FilePutInPlaceOfARemovedLockIsNotTheLock)
{
    std::error_code error;
    auto lock = platform::HeldFileLock::CreateNew(file, error);
    ASSERT_NE(lock, nullptr) << error.message();
    fs::remove(file);
    std::ofstream(file).put('\n');  // same name, another file
    EXPECT_FALSE(lock->RemoveFile(error));
    EXPECT_TRUE(fs::exists(file));  // not the lock's file: left alone
    EXPECT_EQ(platform::HeldFileLock::TakeAbandoned(folder / "missing.lock", error), nullptr);
    // A link is never followed to a lock elsewhere, and a pipe is no lock file.
    fs::create_symlink(file, folder / "link.lock");
    EXPECT_EQ(platform::HeldFileLock::TakeAbandoned(folder / "link.lock", error), nullptr);
    ASSERT_EQ(::mkfifo((folder / "pipe.lock").c_str(), 0600), 0);
    EXPECT_EQ(platform::HeldFileLock::TakeAbandoned(folder / "pipe.lock", error), nullptr);
    EXPECT_EQ(error, std::make_error_code(std::errc::invalid_argument));
}

}  // namespace
