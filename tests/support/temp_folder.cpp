/*
 * Gives each TempFolder its own new folder under the system temp directory and removes it, with
 * everything beneath it, when the object goes. ReadText and FilesUnder read back what a test's
 * programs left there. Every filesystem call in the destructor and in FilesUnder takes an error
 * code, so a missing or unreadable entry is skipped instead of throwing.
 */
#include "temp_folder.h"

#include <fstream>

#include <Poco/UUIDGenerator.h>

namespace testsupport {

// A random UUID in the name keeps folders apart when tests run in parallel.
TempFolder::TempFolder()
    : path_(std::filesystem::temp_directory_path() /
            ("vrtest-" + Poco::UUIDGenerator::defaultGenerator().createRandom().toString()))
{
    std::filesystem::create_directories(path_);
}

TempFolder::~TempFolder()
{
    // Errors are collected and dropped so the destructor never throws.
    std::error_code ignored;
    // Repaired outputs may be read-only; make everything removable first.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ignored);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ignored))
        std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ignored);
    // This runs after owner permissions are added above, so read-only outputs do not block
    // removal.
    std::filesystem::remove_all(path_, ignored);
}

std::string ReadText(const std::filesystem::path& file)
{
    std::ifstream in(file);
    // A stream that failed to open yields no characters, which gives the empty string.
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::set<std::filesystem::path> FilesUnder(const std::filesystem::path& folder)
{
    std::set<std::filesystem::path> files;
    std::error_code ignored;
    for (auto it = std::filesystem::recursive_directory_iterator(folder, ignored);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ignored))
        if (!it->is_directory(ignored))
            files.insert(it->path());
    return files;
}

}  // namespace testsupport
