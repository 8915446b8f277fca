// Environment and user folders on POSIX systems.
#include "platform/user_folders.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace platform {

// A null from getenv means the variable is unset; a variable that is set but empty gives an empty
// string, not nullopt.
std::optional<std::string> EnvironmentValue(const char* name)
{
    const char* value = std::getenv(name);
    if (value == nullptr)
        return std::nullopt;
    return std::string(value);
}

std::filesystem::path UserTempFolder()
{
    const auto tmpdir = EnvironmentValue("TMPDIR");
    // TMPDIR is used only when it is set, non-empty and absolute; a relative value falls back to
    // /tmp like an unset one.
    if (tmpdir && !tmpdir->empty() && std::filesystem::path(*tmpdir).is_absolute())
        return *tmpdir;
    return "/tmp";
}

// Creates folder and every missing ancestor, handling the parent first by recursion; returns true
// at once if folder already is a directory.
bool CreatePrivateFolders(const std::filesystem::path& folder, std::error_code& error)
{
    error.clear();
    if (std::filesystem::is_directory(folder, error))
        return true;
    // The parent_path() != folder test ends the recursion at the root, whose parent is itself.
    if (folder.has_parent_path() && folder.parent_path() != folder &&
        !CreatePrivateFolders(folder.parent_path(), error))
        return false;
    const bool created = std::filesystem::create_directory(folder, error);
    if (error)
        return false;
    // Replace sets the mode to exactly owner read, write and search (0700), not merged with the
    // earlier bits.
    if (created)  // never loosen or tighten a folder that someone else made
        std::filesystem::permissions(folder, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::replace, error);
    return !error;
}

// lstat does not follow a final symbolic link, so a link to a directory fails the S_ISDIR test
// below.
bool IsOwnPrivateFolder(const std::filesystem::path& folder, std::error_code& error)
{
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0) {
        error.assign(errno, std::generic_category());
        return false;
    }
    // A folder qualifies only if it is a real directory owned by the effective user with no group
    // or other permission bits at all.
    const bool own = S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() && (info.st_mode & 077) == 0;
    if (!own)
        error = std::make_error_code(std::errc::permission_denied);
    return own;
}

// Builds base/below one component at a time with mode 0700 and checks each step's ownership and
// privacy; any failure returns an empty path with error set.
std::filesystem::path CreateOwnFolder(const std::filesystem::path& base, const std::filesystem::path& below,
                                      std::error_code& error)
{
    error.clear();
    // When is_directory failed with its own error, that error is kept; otherwise a bad argument
    // reports invalid_argument.
    if (!base.is_absolute() || below.is_absolute() || !std::filesystem::is_directory(base, error)) {
        if (!error)
            error = std::make_error_code(std::errc::invalid_argument);
        return {};
    }
    std::filesystem::path folder = base;
    // lexically_normal drops "." parts and folds inner "..", but a leading ".." or a bare "."
    // survives and is refused here, as is the empty part a trailing slash leaves.
    for (const auto& part : below.lexically_normal()) {
        if (part.empty() || part == "." || part == "..") {
            error = std::make_error_code(std::errc::invalid_argument);
            return {};
        }
        folder /= part;
        // EEXIST is accepted, so an existing folder is reused, but only if the ownership check
        // below passes for it.
        if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
            error.assign(errno, std::generic_category());
            return {};
        }
        if (!IsOwnPrivateFolder(folder, error))
            return {};
    }
    return folder;
}

std::filesystem::path OwnTempFolder(std::error_code& error)
{
    // The folder named by OwnTempFolderPath, created directly under the user temp folder.
    return CreateOwnFolder(UserTempFolder(), OwnTempFolderPath().filename(), error);
}

std::filesystem::path OwnTempFolderPath()
{
    // For example, effective uid 1000 gives <temp folder>/korvana-1000.
    return UserTempFolder() / ("korvana-" + std::to_string(::geteuid()));
}

}  // namespace platform
