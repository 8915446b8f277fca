// Where the running program and its libraries live, and how a base name becomes
// a file name on this system.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace platform {

// Folder of the running program's executable (not of the library asking).
std::filesystem::path ExecutableFolder();

// Full path of the shared library (or program) that contains the given address.
std::filesystem::path ModuleFileOf(const void* addressInModule);

// "NVXCommunicationSDK" -> "NVXCommunicationSDK.so"; no prefix is added.
std::string SharedLibraryFileName(std::string_view baseName);

// "Fixwell" -> "Fixwell".
std::string ProgramFileName(std::string_view baseName);

}  // namespace platform
