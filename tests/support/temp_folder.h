// A fresh folder per test, removed with everything in it afterwards, and
// reading back the text files written there.
#pragma once

#include <filesystem>
#include <set>
#include <string>

namespace testsupport {

class TempFolder {
public:
    TempFolder();
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// A whole text file (a log a test's programs wrote), empty when it cannot be read.
std::string ReadText(const std::filesystem::path& file);

// Everything anywhere under a folder that is not a folder itself (files, links,
// pipes): what a test expects to find gone, or never made.
std::set<std::filesystem::path> FilesUnder(const std::filesystem::path& folder);

}  // namespace testsupport
