// Shared helpers of the container repair library.
#include "ClipsmithHelpers.h"

#include <filesystem>

#include <Poco/UUIDGenerator.h>

#include "platform/module_path.h"
#include "platform/text_encoding.h"

namespace fs = std::filesystem;

namespace {

std::u16string FileNameOf(const std::u16string& path)
{
    // Only '/' counts as a separator, so a name with '\\' stays whole.
    const auto slash = path.find_last_of(u'/');
    return slash == std::u16string::npos ? path : path.substr(slash + 1);
}

// Base name and extension split at the file name's last "."; no dot means no extension.
std::pair<std::u16string, std::u16string> SplitFileName(const std::u16string& fileName)
{
    const auto dot = fileName.find_last_of(u'.');
    if (dot == std::u16string::npos)
        return {fileName, {}};
    return {fileName.substr(0, dot), fileName.substr(dot + 1)};
}

char16_t LowerAscii(char16_t c)
{
    // Only ASCII letters are folded; other characters must match exactly.
    return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c - u'A' + u'a') : c;
}

}  // namespace

std::string MakeUuidString()
{
    try {
        // An empty string stands for a failed generator.
        return Poco::UUIDGenerator::defaultGenerator().createRandom().toString();
    } catch (...) {
        return {};
    }
}

// Three cases: with no output place the file goes beside the input; with a folder it goes inside
// that folder; otherwise outputPlace is the file path itself. Any exception yields an empty path.
std::string MakeRepairedFilePath(const std::u16string& input, const std::u16string& outputPlace, int keepName)
{
    try {
        const fs::path inputPath(platform::Utf16ToUtf8(input));
        const auto [base, extension] = SplitFileName(FileNameOf(input));
        const std::string dotExtension = extension.empty() ? "" : "." + platform::Utf16ToUtf8(extension);

        if (outputPlace.empty()) {
            const fs::path folder = inputPath.has_parent_path() ? inputPath.parent_path() : fs::path(".");
            // For example, "/v/clip.mp4" with keepName becomes "/v/clip_repaired.mp4"; without
            // keepName the base is a random UUID.
            const std::string name = keepName ? platform::Utf16ToUtf8(base) + "_repaired" : MakeUuidString();
            const fs::path result = folder / (name + dotExtension);
            // A file without folder part stays relative to the current folder.
            return inputPath.has_parent_path() ? result.string() : fs::path(name + dotExtension).string();
        }

        const fs::path place(platform::Utf16ToUtf8(outputPlace));
        if (fs::is_directory(place)) {
            if (keepName)
                return (place / inputPath.filename()).string();
            return (place / (MakeUuidString() + "." + platform::Utf16ToUtf8(extension))).string();
        }
        return place.string();
    } catch (...) {
        return {};
    }
}

std::string WideToMultiByte(const std::u16string& text)
{
    // The text is cut at the first NUL; with none, npos keeps the whole string.
    const auto nul = text.find(u'\0');
    return platform::Utf16ToUtf8(std::u16string_view(text).substr(0, nul));
}

std::u16string GetModuleFolder()
{
    return platform::Utf8ToUtf16(platform::ExecutableFolder().string());
}

std::u16string GetFfmpegPath()
{
    return GetModuleFolder() + u"/" + platform::Utf8ToUtf16(platform::ProgramFileName("ffmpeg"));
}

void ReplaceAll(std::u16string& text, const std::u16string& searched, const std::u16string& replacement)
{
    // An empty search string would match at every position, so nothing is replaced.
    if (searched.empty())
        return;
    // Each search starts again from the beginning of the text.
    for (auto at = text.find(searched); at != std::u16string::npos; at = text.find(searched))
        text.replace(at, searched.size(), replacement);
}

std::u16string GetFileExtension(const std::u16string& path)
{
    return SplitFileName(FileNameOf(path)).second;
}

void RemoveFileQuietly(const std::string& utf8Path)
{
    if (utf8Path.empty())
        return;
    std::error_code ignored;
    // Only regular files are removed, and errors are swallowed.
    if (fs::is_regular_file(utf8Path, ignored))
        fs::remove(utf8Path, ignored);
}

bool EqualsIgnoreCase(const std::u16string& left, const std::u16string& right)
{
    if (left.size() != right.size())
        return false;
    for (size_t i = 0; i < left.size(); ++i)
        if (LowerAscii(left[i]) != LowerAscii(right[i]))
            return false;
    return true;
}

bool MadeFolders::Make(const fs::path& folder, bool privateToUser)
{
    std::error_code error;
    std::vector<fs::path> missing;
    // Walks up from folder and collects each missing ancestor until it reaches one that exists;
    // the root is its own parent, which ends the walk.
    for (fs::path at = folder; !at.empty() && !fs::exists(at, error); at = at.parent_path()) {
        missing.push_back(at);
        if (at == at.parent_path())
            break;
    }
    // Folders are created from the top down, and only those this call created are recorded, so
    // RemoveEmpty deletes no folder it did not make.
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        // A false result with no error means the folder already exists.
        if (!fs::create_directory(*it, error)) {
            if (error)
                return false;
            continue;  // made by someone else meanwhile: not ours to remove
        }
        made_.push_back(*it);
        if (privateToUser)
            fs::permissions(*it, fs::perms::owner_all, fs::perm_options::replace, error);
    }
    return fs::is_directory(folder, error);
}

void MadeFolders::RemoveEmpty()
{
    // Works deepest first; the first folder that cannot be removed stops the loop, since its
    // parents are not empty either.
    for (auto it = made_.rbegin(); it != made_.rend(); ++it) {
        std::error_code error;
        if (!fs::remove(*it, error))
            break;  // not empty, or gone: what lies above it stays too
    }
    made_.clear();
}
