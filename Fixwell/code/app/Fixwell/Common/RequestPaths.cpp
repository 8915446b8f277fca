// Path checks of requests, by the kinds that the method table gives each member.
#include "RequestPaths.h"

#include <filesystem>
#include <system_error>

#include "MessageHanding/MethodTable.h"

namespace fs = std::filesystem;

namespace {

std::string CheckOne(const RequestMember& member, const std::string& path)
{
    const std::string where = std::string(member.name) + " " + path;
    if (path.find('\0') != std::string::npos)
        return std::string(member.name) + " holds a NUL character";
    // A relative path would be taken from the service's working folder, which
    // is no folder of the request's.
    if (!path.empty() && !fs::path(path).is_absolute())
        return where + " is not an absolute path";
    std::error_code error;
    // status follows links and opens nothing, so a pipe cannot block it.
    const fs::file_status status = fs::status(path, error);
    const bool exists = fs::exists(status);
    switch (member.kind) {
    case MemberKind::InputFile:
        return fs::is_regular_file(status) ? "" : where + " is not a regular file";
    case MemberKind::InputFolder:
        return fs::is_directory(status) ? "" : where + " is not a folder";
    case MemberKind::OutputFile:
        if (exists)
            return fs::is_regular_file(status) ? "" : where + " exists and is not a regular file";
        if (path.empty())
            return {};
        // Nothing makes the folder of an output: a missing one is refused
        // before anything is written.
        if (!fs::path(path).has_filename())
            return where + " names a folder, not a file";
        if (!fs::is_directory(fs::path(path).parent_path(), error))
            return where + " lies in a folder that does not exist";
        return {};
    case MemberKind::OutputFolder:
    case MemberKind::WorkFolder:
        return !exists || fs::is_directory(status) ? "" : where + " exists and is not a folder";
    case MemberKind::NotOpened:
    case MemberKind::Number:
        return {};
    }
    return {};
}

// The path with "." and ".." worked out in its text, as the request wrote it:
// a ".." never makes the folder before it, which the system would need to
// exist. A folder loses a trailing separator; a file keeps it, which then
// refuses it. Relative paths and paths with a NUL stay as they are (refused).
std::string NormalPath(const std::string& path, MemberKind kind)
{
    if (path.find('\0') != std::string::npos || !fs::path(path).is_absolute())
        return path;
    fs::path normal = fs::path(path).lexically_normal();
    if (kind != MemberKind::OutputFile && !normal.has_filename() && normal.has_relative_path())
        normal = normal.parent_path();
    return normal.string();
}

}  // namespace

void normalise_written_paths(RepairTask& task)
{
    const MethodRow* row = FindMethod(task.method);
    if (row == nullptr)
        return;
    for (const auto& member : row->members)
        if (member.kind == MemberKind::OutputFile || member.kind == MemberKind::OutputFolder ||
            member.kind == MemberKind::WorkFolder)
            task.*member.text = NormalPath(task.*member.text, member.kind);
}

std::string refused_path_reason(const RepairTask& task)
{
    const MethodRow* row = FindMethod(task.method);
    if (row == nullptr)
        return {};
    std::vector<std::string> inputs;
    for (const auto& member : row->members) {
        if (member.kind == MemberKind::NotOpened || member.kind == MemberKind::Number)
            continue;
        const std::string& path = task.*member.text;
        if (std::string reason = CheckOne(member, path); !reason.empty())
            return reason;
        if (member.kind == MemberKind::InputFile)
            inputs.push_back(path);
    }
    if (const std::string output = output_file_of(task); !output.empty())
        return refused_target_reason(output, inputs);
    return {};
}

std::string refused_target_reason(const std::string& target, const std::vector<std::string>& inputs)
{
    std::error_code error;
    if (!fs::exists(target, error))
        return {};
    for (const auto& input : inputs)
        if (fs::equivalent(target, input, error))
            return "the target is the repaired file or the damaged original: " + target;
    if ((fs::status(target, error).permissions() & fs::perms::owner_write) == fs::perms::none)
        return std::make_error_code(std::errc::permission_denied).message() + ": " + target;
    return {};
}

std::string output_file_of(const RepairTask& task)
{
    if (const MethodRow* row = FindMethod(task.method))
        for (const auto& member : row->members)
            if (member.kind == MemberKind::OutputFile)
                return task.*member.text;
    return {};
}
