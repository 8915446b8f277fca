// Small helpers shared by the manager and the repairers.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

// 36 lower-case characters; empty when the generator fails.
std::string MakeUuidString();

// Output path (UTF-8) for a repaired copy of input:
// - empty outputPlace: the input's folder, named <base>_repaired.<ext> (keepName) or <uuid>.<ext>;
// - an existing folder: that folder with the input's file name (keepName) or <uuid>.<ext>;
// - anything else: outputPlace itself.
// Empty on failure.
std::string MakeRepairedFilePath(const std::u16string& input, const std::u16string& outputPlace, int keepName);

// Narrow path for the C runtime's file functions (UTF-8 here), up to the first NUL.
std::string WideToMultiByte(const std::u16string& text);

// Folder of the running program, "/" separated, no trailing "/".
std::u16string GetModuleFolder();

// GetModuleFolder() + "/ffmpeg".
std::u16string GetFfmpegPath();

// Replaces every occurrence of searched; replacement must not contain searched.
void ReplaceAll(std::u16string& text, const std::u16string& searched, const std::u16string& replacement);

// Text after the last "." of the path's file name, in its own case; empty when none.
std::u16string GetFileExtension(const std::u16string& path);

// Removes a file when it exists; swallows every failure.
void RemoveFileQuietly(const std::string& utf8Path);

// ASCII case-insensitive comparison of two UTF-16 texts.
bool EqualsIgnoreCase(const std::u16string& left, const std::u16string& right);

// Makes a folder and its missing parents, remembering which it made, so that
// those can go again while they are empty.
class MadeFolders {
public:
    // False when folder cannot be made (or is no folder). privateToUser: the
    // folders made are the user's alone (0700).
    bool Make(const std::filesystem::path& folder, bool privateToUser);
    // Removes the folders made, deepest first, while they are empty; forgets them.
    void RemoveEmpty();

private:
    std::vector<std::filesystem::path> made_;  // outermost first
};
