// The service's own folders for the files it makes per request (content copies,
// ASCII aliases): "<parent>/<process tag>", locked by the service while it
// keeps files there (platform::OwnedFolder), so that what a service killed
// outright left is told from what a live one uses, and is swept later.
#pragma once

#include <filesystem>
#include <memory>
#include <system_error>

#include "platform/owned_folder.h"

namespace service_folders {

// This service's folder in base/below, base/below being made private to the
// user as platform::CreateOwnFolder makes it. Shared by whatever lives in it
// at one time: when the last holder lets go, the folder goes if it is empty,
// and base/below with it if that is empty too. Null with error when it cannot
// be had.
std::shared_ptr<const platform::OwnedFolder> Hold(const std::filesystem::path& base,
                                                  const std::filesystem::path& below, std::error_code& error);

// Removes the folders that ended services left in base/below, and base/below
// when that is empty then; nothing unless base/below is the user's own private
// folder. The number of folders removed.
int RemoveLeftoversOfEndedServices(const std::filesystem::path& base, const std::filesystem::path& below);

// For an ending signal, after the files in them went: the held folders that
// are empty go, with their parents when those are empty.
void RemoveEmptyHeldFolders();

}  // namespace service_folders
