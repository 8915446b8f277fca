// The user's own folders: created private, and refused when another user, a
// link or an open mode could let someone else read or swap what goes there.
#include "platform/user_folders.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include "temp_folder.h"

namespace fs = std::filesystem;

namespace {

// symlink_status reports a link's own mode, not its target's, and masking with perms::all keeps
// only the nine read, write and execute bits.
fs::perms ModeOf(const fs::path& folder)
{
    return fs::symlink_status(folder).permissions() & fs::perms::all;
}

TEST(OwnFolder, MissingFoldersAreCreatedPrivate)
{
    testsupport::TempFolder base;
    std::error_code error;
    // The relative part has two levels; both are made, and each is checked below to be mode 0700.
    const fs::path made = platform::CreateOwnFolder(base.path(), "Korvana/Reelfix", error);
    ASSERT_FALSE(error) << error.message();
    EXPECT_EQ(made, base.path() / "Korvana" / "Reelfix");
    EXPECT_EQ(ModeOf(base.path() / "Korvana"), fs::perms::owner_all);
    EXPECT_EQ(ModeOf(made), fs::perms::owner_all);

    // A second call finds them and takes them as they are.
    EXPECT_EQ(platform::CreateOwnFolder(base.path(), "Korvana/Reelfix", error), made);
    EXPECT_FALSE(error);
}

// One way the folder could have been prepared beforehand; its name labels the case's failures.
struct RefusedCase {
    const char* name;
    // Prepares base/"Korvana" (and below) the way somebody else might have.
    std::function<void(const fs::path& base)> prepare;
};

TEST(OwnFolder, FoldersThatOthersCouldReachAreRefused)
{
    const RefusedCase cases[] = {
        {"open to others", [](const fs::path& base) {
             fs::create_directory(base / "Korvana");
             // Mode 0755: group and others may list and enter it.
             fs::permissions(base / "Korvana", fs::perms::owner_all | fs::perms::group_read |
                                                   fs::perms::group_exec | fs::perms::others_read |
                                                   fs::perms::others_exec);
         }},
         {"a link to a private folder", [](const fs::path& base) {
             fs::create_directory(base / "elsewhere");
             fs::permissions(base / "elsewhere", fs::perms::owner_all);
             // Korvana itself is a link, even though the folder it points to is private.
             fs::create_directory_symlink(base / "elsewhere", base / "Korvana");
         }},
         {"a link below an own folder", [](const fs::path& base) {
             fs::create_directory(base / "Korvana");
             fs::permissions(base / "Korvana", fs::perms::owner_all);
             fs::create_directory(base / "elsewhere");
             fs::permissions(base / "elsewhere", fs::perms::owner_all);
             // The first level is a real private folder and only the second level is a link.
             fs::create_directory_symlink(base / "elsewhere", base / "Korvana" / "Reelfix");
         }},
         {"a file in the folder's place", [](const fs::path& base) {
             std::ofstream(base / "Korvana") << "x";
         }},
    };
    for (const RefusedCase& refused : cases) {
        SCOPED_TRACE(refused.name);
        // Each case gets a fresh base so no case sees another's leftovers.
        testsupport::TempFolder base;
        refused.prepare(base.path());
        std::error_code error;
        EXPECT_TRUE(platform::CreateOwnFolder(base.path(), "Korvana/Reelfix", error).empty());
        EXPECT_TRUE(error);
        // For the link cases, Reelfix would appear under elsewhere had the link been followed.
        EXPECT_FALSE(fs::exists(base.path() / "elsewhere" / "Reelfix")) << "nothing made through the link";
    }
}

TEST(OwnFolder, AnotherUsersFolderIsRefused)
{
    testsupport::TempFolder base;
    fs::path foreign;
    // Running as root, the temp folder is root's own, so a folder is handed to another owner with
    // chown; anyone else cannot chown and uses root's home instead.
    if (::geteuid() == 0) {
        foreign = base.path() / "Korvana";
        fs::create_directory(foreign);
        fs::permissions(foreign, fs::perms::owner_all);
        ASSERT_EQ(::chown(foreign.c_str(), 4242, 4242), 0);
    } else {
        foreign = "/root";  // root's own private folder, present on every Debian system
    }
    std::error_code error;
    // The folder's own name is the relative part and its parent is the base.
    EXPECT_TRUE(platform::CreateOwnFolder(foreign.parent_path(), foreign.filename(), error).empty());
    EXPECT_EQ(error, std::errc::permission_denied);
}

TEST(OwnFolder, PathsThatLeaveTheBaseAreRefused)
{
    testsupport::TempFolder base;
    // Each path ends outside the base: by a step up, by being absolute, or by stepping up past the
    // one level it went down.
    for (const char* below : {"../escape", "/absolute", "a/../../escape"}) {
        SCOPED_TRACE(below);
        std::error_code error;
        EXPECT_TRUE(platform::CreateOwnFolder(base.path(), below, error).empty());
        EXPECT_TRUE(error);
    }
    std::error_code error;
    // A base that is not absolute is refused too.
    EXPECT_TRUE(platform::CreateOwnFolder("relative/base", "x", error).empty());
    EXPECT_TRUE(error);
}

TEST(OwnFolder, OwnTempFolderIsTheUsersAndPrivate)
{
    testsupport::TempFolder temp;
    ::setenv("TMPDIR", temp.path().c_str(), 1);
    std::error_code error;
    const fs::path own = platform::OwnTempFolder(error);
    ASSERT_FALSE(error) << error.message();
    // OwnTempFolder makes its folder directly inside TMPDIR, set above to this test's temp folder.
    EXPECT_EQ(own.parent_path(), temp.path());
    EXPECT_EQ(ModeOf(own), fs::perms::owner_all);
    ::unsetenv("TMPDIR");
}

}  // namespace
