// Environment lookups and the user's folders.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

namespace platform {

// The variable's value, or nothing when it is not set.
std::optional<std::string> EnvironmentValue(const char* name);

// $TMPDIR when set and absolute, else /tmp.
std::filesystem::path UserTempFolder();

// Creates the folder and its missing parents; the folders created here are
// private to the user (0700) because they hold users' videos.
bool CreatePrivateFolders(const std::filesystem::path& folder, std::error_code& error);

// True when folder is a real folder (not a link) of this user that nobody else
// may enter. A folder that fails this could be read or swapped by another
// local user, so users' videos never go there. error says why it failed.
bool IsOwnPrivateFolder(const std::filesystem::path& folder, std::error_code& error);

// The folder base/below, with each missing folder below base created private
// (0700). Every folder below base, made now or earlier, must pass
// IsOwnPrivateFolder; base itself may be shared (the temporary folder) and must
// exist. Returns base/below, or an empty path with error set.
std::filesystem::path CreateOwnFolder(const std::filesystem::path& base, const std::filesystem::path& below,
                                      std::error_code& error);

// This user's own folder under the temporary folder ("<temp>/korvana-<uid>"),
// created when missing and refused when someone else made it first.
std::filesystem::path OwnTempFolder(std::error_code& error);
// The path of that folder, neither created nor checked (for names and messages).
std::filesystem::path OwnTempFolderPath();

}  // namespace platform
