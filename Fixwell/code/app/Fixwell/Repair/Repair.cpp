// Repair routing: by the damaged file's extension to the container repair
// library, otherwise by extension and content to a repair plug-in.
#include "Repair.h"

#include <filesystem>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "Common/ServiceFolders.h"
#include "Common/ServiceState.h"
#include "Common/ServiceText.h"
#include "platform/file_io.h"
#include "util/log.h"

namespace fs = std::filesystem;

namespace {

using Table = std::map<std::string, std::string>;

struct Row {
    std::vector<const char*> names;
    const char* value;
};

// Rows of (names, value) flattened into a lookup table.
Table MakeTable(std::initializer_list<std::vector<Row>> parts)
{
    Table table;
    for (const auto& rows : parts)
        for (const auto& [names, value] : rows)
            for (const char* name : names)
                table.emplace(name, value);
    return table;
}

// The video rows: the same for both kinds of repair.
const std::vector<Row> kVideoRows = {
    {{"mp4", "mov", "insv", "dat"}, "mp4"},
    {{"wmv", "asf"}, "wmv"},
    {{"mpeg", "mpg"}, "mpeg"},
    {{"mxf", "rsv", "klv"}, "mxf"},
    {{"rm", "rmvb"}, "rmvb"},
    {{"m2ts", "mts", "ts"}, "mts"},
    {{"mkv", "webm"}, "mkv"},
};

const std::vector<const char*> kJpegNames = {"jpeg", "jpg", "arw", "crw", "cr2", "erf", "nef", "pef",
                                                        "orf",  "raw", "raf", "srw", "dng", "cr3", "sr2"};
const std::vector<const char*> kDocxNames = {"docx", "xlsx", "pptx", "docm", "xlsm",
                                                        "pptm", "dotm", "xltm", "potm"};
const std::vector<const char*> kRawNames = {"dng", "cr2", "nef", "cr3", "arw", "raw", "orf", "raf", "sr2"};

const Table& CanonicalGeneral()
{
    static const Table table = MakeTable({kVideoRows, {
        {kJpegNames, "jpeg"},
        {{"tiff", "tif"}, "tiff"},
        {{"svg"}, "svg"},
        {kDocxNames, "docx"},
        {{"psd", "psb"}, "ps"},
        {{"pdf", "ai"}, "pdf"},
        {{"doc", "xls", "ppt"}, "cfb"},
        {{"key", "numbers", "pages"}, "zip"},
    }});
    return table;
}

const Table& CanonicalAdvanced()
{
    static const Table table = MakeTable({kVideoRows, {
        {{"jpeg", "jpg"}, "jpeg"},
        {kRawNames, "raw"},
        {{"psd", "psb"}, "ps"},
    }});
    return table;
}

const Table& FamilyGeneral()
{
    static const Table table = MakeTable({{
        {kJpegNames, "jpeg"},
        {{"tiff", "tif"}, "tiff"},
        {{"svg"}, "svg"},
        {kDocxNames, "docx"},
        {{"psd", "psb"}, "ps"},
        {{"pdf", "ai"}, "pdf"},
        {{"mp3", "aac"}, "mp3"},
        {{"doc", "xls", "ppt"}, "cfb"},
        {{"key", "numbers", "pages"}, "zip"},
    }});
    return table;
}

const Table& FamilyAdvanced()
{
    static const Table table = MakeTable({{
        {kRawNames, "raw"},
        {{"psd", "psb"}, "ps"},
        {{"mp3", "aac"}, "mp3"},
    }});
    return table;
}

std::string Lookup(const Table& table, const std::string& extension)
{
    const auto lower = to_lower_copy(extension);
    const auto found = table.find(lower);
    return found != table.end() ? found->second : lower;
}

// The folder of the content copies in a request's temporary folder; each
// service keeps its copies in its own locked folder there.
constexpr const char* kContentCopiesFolder = ".fixwell";

// Copies of a user's files for the plug-in road: private to the user, in the
// service's own folder under the request's temporary folder, removed when the
// request ends (or, when the service was killed, by a later request).
class ContentCopies {
public:
    explicit ContentCopies(const std::string& tempPath) : tempPath_(tempPath) {}
    ContentCopies(const ContentCopies&) = delete;
    ContentCopies& operator=(const ContentCopies&) = delete;

    // The copy's path, or the source path when no copy could be made.
    std::string copy_and_rename(const std::string& source, const std::string& extension)
    {
        std::error_code error;
        if (!folder_) {
            // A folder of this user's own, or none: never one that someone
            // else made or linked under that name.
            folder_ = service_folders::Hold(tempPath_, kContentCopiesFolder, error);
            if (!folder_) {
                UTIL_LOG_ERROR("copy_and_rename", "no folder for the copy under %s: %s", tempPath_.c_str(),
                               error.message().c_str());
                return source;
            }
        }
        // Copies of the damaged file and the sample may share a stem: each gets its own name.
        std::string stem = fs::path(source).stem().string();
        if (stem.empty() || stem == "." || stem == "..")
            stem = fs::path(source).filename().string();
        const fs::path& folder = folder_->path();
        fs::path target = folder / (stem + "." + extension);
        for (int n = 2; fs::exists(target, error); ++n)
            target = folder / (stem + "_" + std::to_string(n) + "." + extension);
        UTIL_LOG_ERROR("copy_and_rename", "start copy file from %s to %s! ", source.c_str(), target.c_str());
        copies_.emplace_back(target.string());  // also a partial copy goes with the request
        if (!platform::CopyToNewPrivateFile(source, target, error))
            return source;
        return target.string();
    }

private:
    std::string tempPath_;
    std::shared_ptr<const platform::OwnedFolder> folder_;  // let go after the copies went
    std::list<service_state::Leftover> copies_;
};

void route_repair(ReplyChannel& channel, const std::string& extension, RepairTask task, bool advanced)
{
    // Content copies that killed services left in this temporary folder go,
    // whichever road this request takes.
    service_folders::RemoveLeftoversOfEndedServices(task.tempPath, kContentCopiesFolder);
    const std::string canonical =
        advanced ? canonical_extension_advanced(extension) : canonical_extension_general(extension);
    if (is_clipsmith_extension(canonical))
        return process_clipsmith(channel, std::move(task), advanced);

    const std::string decidingPath = advanced ? task.samplePath : task.damagedPath;
    const std::string contentExtension = get_extension_by_file_content(canonical, decidingPath);
    PluginRoute route{task, task.outFilePath, {}, contentExtension};
    ContentCopies copies(task.tempPath);
    if (contentExtension != canonical) {
        UTIL_LOG_INFO("general_file_repair",
                      "before copy_and_rename,task.damagedPath is %s,task.tempPath is %s,extension is %s",
                      task.damagedPath.c_str(), task.tempPath.c_str(), contentExtension.c_str());
        route.task.damagedPath = copies.copy_and_rename(task.damagedPath, contentExtension);
        if (advanced)
            route.task.samplePath = copies.copy_and_rename(task.samplePath, contentExtension);
        route.task.outFilePath = replace_extension(task.outFilePath, contentExtension);
        // The plug-in writes under the content's extension before the output is
        // moved where the client looks: a file already there is never overwritten.
        std::error_code error;
        if (route.task.outFilePath != task.outFilePath && fs::exists(route.task.outFilePath, error)) {
            UTIL_LOG_ERROR("general_file_repair", "SaveAs copy failed: the output under the content's extension exists: %s",
                           route.task.outFilePath.c_str());
            channel.Send(Reply(kReplyFailed, task.method), "general_file_repair");
            return;
        }
    }
    // What the plug-in wrote under the content's extension is moved where the
    // client looks, or goes with the request: never left under a name nobody asked for.
    service_state::Leftover contentOutput;
    if (route.task.outFilePath != task.outFilePath)
        contentOutput.Track(route.task.outFilePath);
    route.family = advanced ? plugin_family_advanced(contentExtension) : plugin_family_general(contentExtension);
    run_plugin_repair(channel, route, advanced);
}

}  // namespace

std::string canonical_extension_general(const std::string& extension)
{
    return Lookup(CanonicalGeneral(), extension);
}

std::string canonical_extension_advanced(const std::string& extension)
{
    return Lookup(CanonicalAdvanced(), extension);
}

std::string plugin_family_general(const std::string& extension)
{
    return Lookup(FamilyGeneral(), extension);
}

std::string plugin_family_advanced(const std::string& extension)
{
    return Lookup(FamilyAdvanced(), extension);
}

bool is_clipsmith_extension(const std::string& canonical)
{
    static const std::set<std::string> extensions = {
        "avi", "mkv", "mpg", "mpeg", "wmv",  "asf", "3gp", "3g2",  "rsv", "mts", "ts", "flv",
        "m4v", "webm", "m2ts", "swf", "mxf", "rmvb", "rm", "klv", "aep", "360", "m4a"};
    return extensions.count(canonical) != 0;
}

bool is_known_plugin_family(const std::string& family)
{
    static const std::set<std::string> families = [] {
        std::set<std::string> named = {"mp4"};
        for (const Table* table : {&CanonicalGeneral(), &CanonicalAdvanced(), &FamilyGeneral(), &FamilyAdvanced()})
            for (const auto& [name, value] : *table) {
                named.insert(name);
                named.insert(value);
            }
        return named;
    }();
    return families.count(family) != 0;
}

std::string get_extension_by_file_content(const std::string& keep, const std::string& path)
{
    // Regular files only: a pipe or a device would block the read or never end.
    std::error_code error;
    const auto file = platform::ReadOnlyFile::Open(path, error);
    if (!file)
        UTIL_LOG_INFO("get_extension_by_file_content", "can't open%s", path.c_str());
    char head[1024] = {};
    const bool read = file && file->ReadAt(0, head, sizeof(head)) == sizeof(head);
    if (!read)
        UTIL_LOG_INFO("get_extension_by_file_content", "read file content size %d failed!", 1024);
    UTIL_LOG_INFO("get_extension_by_file_content", "[get_extension_by_file_content] start get_extension_by_file_content!!!");
    const std::string signature(head + 4, 4);
    const bool mp4 = read && (signature == "ftyp" || signature == "mdat" || signature == "pnot");
    const std::string result = mp4 ? "mp4" : keep;
    UTIL_LOG_INFO("get_extension_by_file_content",
                  "[get_extension_by_file_content] end get_extension_by_file_content,extension is %s!!!", result.c_str());
    return result;
}

std::string replace_extension(const std::string& path, const std::string& extension)
{
    // Only the file name's dot counts: one in a folder name would move the
    // output into another folder.
    const fs::path original(path);
    const std::string name = original.filename().string();
    const auto dot = name.find_last_of('.');
    if (dot == std::string::npos)
        return path;
    return (original.parent_path() / (name.substr(0, dot + 1) + extension)).string();
}

void general_file_repair(ReplyChannel& channel, const std::string& extension, RepairTask task)
{
    route_repair(channel, extension, std::move(task), false);
}

void advance_file_repair(ReplyChannel& channel, const std::string& extension, RepairTask task)
{
    route_repair(channel, extension, std::move(task), true);
}
