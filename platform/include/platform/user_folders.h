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

}  // namespace platform
