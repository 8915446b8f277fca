// Environment and user folders on POSIX systems.
#include "platform/user_folders.h"

#include <cstdlib>

namespace platform {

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
    if (tmpdir && !tmpdir->empty() && std::filesystem::path(*tmpdir).is_absolute())
        return *tmpdir;
    return "/tmp";
}

bool CreatePrivateFolders(const std::filesystem::path& folder, std::error_code& error)
{
    error.clear();
    if (std::filesystem::is_directory(folder, error))
        return true;
    if (folder.has_parent_path() && folder.parent_path() != folder &&
        !CreatePrivateFolders(folder.parent_path(), error))
        return false;
    const bool created = std::filesystem::create_directory(folder, error);
    if (error)
        return false;
    if (created)  // never loosen or tighten a folder that someone else made
        std::filesystem::permissions(folder, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::replace, error);
    return !error;
}

}  // namespace platform
