// ASCII-alias copies of awkward input paths.
#include "AsciiAlias.h"

#include <atomic>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include <Poco/NumberParser.h>
#include <Poco/Process.h>

#include "Common/ServiceFolders.h"
#include "platform/file_io.h"
#include "platform/text_encoding.h"
#include "platform/user_folders.h"
#include "util/log.h"

namespace fs = std::filesystem;

namespace {

std::atomic<uint32_t> g_aliasCounter{0};

constexpr const char* kAliasPrefix = "repair_input_";
constexpr const char* kAliasFolder = "Korvana/Reelfix";
// Each service keeps its aliases in its own locked folder in here.
constexpr const char* kServiceAliases = "Aliases";
// PUBLIC counts when it is 1 to 259 UTF-16 units long.
constexpr size_t kMaxPublicUnits = 259;

// PUBLIC when it counts; else the alias folder lies in the user's own
// temporary folder.
std::optional<fs::path> UsablePublic()
{
    const auto value = platform::EnvironmentValue("PUBLIC");
    if (!value)
        return std::nullopt;
    const size_t units = platform::Utf8ToUtf16(*value).size();
    return units >= 1 && units <= kMaxPublicUnits ? std::optional<fs::path>(*value) : std::nullopt;
}

// The service's alias folder stays held while an alias lies in it.
struct HeldForAliases {
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<const platform::OwnedFolder>> byAlias;
};

HeldForAliases& Held()
{
    static HeldForAliases held;
    return held;
}

}  // namespace

std::string alias_extension(const std::string& extension)
{
    std::string alias = extension.empty() ? "mp4" : extension;
    for (char& c : alias)
        if (!std::isalnum(static_cast<unsigned char>(c)))
            c = '_';
    return alias;
}

std::u16string public_data_dir()
{
    const fs::path base = UsablePublic().value_or(platform::OwnTempFolderPath());
    return platform::Utf8ToUtf16((base / kAliasFolder).string());
}

fs::path own_alias_folder(std::error_code& error)
{
    error.clear();
    const auto publicBase = UsablePublic();
    const fs::path base = publicBase ? *publicBase : platform::OwnTempFolder(error);
    return base.empty() ? fs::path() : platform::CreateOwnFolder(base, kAliasFolder, error);
}

bool needs_ascii_alias(const std::string& path)
{
    for (const unsigned char c : path)
        if (c < 0x21 || c > 0x7E || c == '"' || c == '&' || c == '\'' || c == '(' || c == ')')
            return true;
    return false;
}

std::string make_ascii_alias(const std::string& sourcePath, const std::string& extension)
{
    if (!needs_ascii_alias(sourcePath))
        return sourcePath;
    // Users' videos are copied only into a folder of the user's own.
    std::error_code error;
    const fs::path aliases = own_alias_folder(error);
    const auto folder = aliases.empty() ? nullptr : service_folders::Hold(aliases, kServiceAliases, error);
    if (!folder) {
        UTIL_LOG_ERROR("make_ascii_alias", "make ascii alias failed, source:%s, error:%s", sourcePath.c_str(),
                       error.message().c_str());
        return sourcePath;
    }
    const uint32_t number = ++g_aliasCounter;
    const auto ticks = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now().time_since_epoch())
                           .count();
    const fs::path alias = folder->path() / (kAliasPrefix + std::to_string(Poco::Process::id()) + "_" +
                                             std::to_string(ticks) + "_" + std::to_string(number) + "." +
                                             alias_extension(extension));
    // A new private file: an existing file of the same name is never replaced.
    if (!platform::CopyToNewPrivateFile(sourcePath, alias, error)) {
        UTIL_LOG_ERROR("make_ascii_alias", "make ascii alias failed, source:%s, error:%s", sourcePath.c_str(),
                       error.message().c_str());
        return sourcePath;
    }
    {
        std::lock_guard<std::mutex> lock(Held().mutex);
        Held().byAlias[alias.string()] = folder;
    }
    UTIL_LOG_INFO("make_ascii_alias", "use ascii alias for repair input, source:%s, alias:%s", sourcePath.c_str(),
                  alias.c_str());
    return alias.string();
}

void remove_alias_if_needed(const std::string& originalPath, const std::string& handedOnPath)
{
    if (originalPath == handedOnPath)
        return;
    std::error_code error;
    fs::remove(handedOnPath, error);
    if (error)
        UTIL_LOG_ERROR("remove_alias_if_needed", "remove ascii alias failed, path:%s, error:%s", handedOnPath.c_str(),
                       error.message().c_str());
    std::shared_ptr<const platform::OwnedFolder> folder;  // let go outside the lock
    std::lock_guard<std::mutex> lock(Held().mutex);
    if (const auto found = Held().byAlias.find(handedOnPath); found != Held().byAlias.end()) {
        folder = std::move(found->second);
        Held().byAlias.erase(found);
    }
}

int remove_orphaned_aliases()
{
    const fs::path folder(platform::Utf16ToUtf8(public_data_dir()));
    std::error_code error;
    // Nothing is removed from a folder that is not the user's own.
    if (!platform::IsOwnPrivateFolder(folder, error))
        return 0;
    int removed = service_folders::RemoveLeftoversOfEndedServices(folder, kServiceAliases);
    // Aliases of earlier versions lie in the folder itself, named by their service.
    for (auto it = fs::directory_iterator(folder, error); !error && it != fs::directory_iterator(); it.increment(error)) {
        // repair_input_<process id>_<ticks>_<counter>.<extension>
        const std::string name = it->path().filename().string();
        if (name.rfind(kAliasPrefix, 0) != 0 || !it->is_regular_file(error))
            continue;
        const std::string rest = name.substr(std::char_traits<char>::length(kAliasPrefix));
        int owner = 0;
        if (!Poco::NumberParser::tryParse(rest.substr(0, rest.find('_')), owner) || owner <= 0 ||
            owner == static_cast<int>(Poco::Process::id()) || Poco::Process::isRunning(owner))
            continue;
        std::error_code ignored;
        if (fs::remove(it->path(), ignored)) {
            ++removed;
            UTIL_LOG_INFO("remove_orphaned_aliases", "removed the alias %s of a service that is gone", name.c_str());
        }
    }
    return removed;
}
