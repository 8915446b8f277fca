// Path checks of requests.
#include "RequestPaths.h"

#include <filesystem>
#include <system_error>

namespace fs = std::filesystem;

namespace {

enum class Kind { InputFile, InputFolder, OutputFile, OutputFolder, WorkFolder };

struct NamedPath {
    const char* member;
    const std::string* path;
    Kind kind;
};

std::vector<NamedPath> PathsOf(const RepairTask& task)
{
    switch (task.method) {
    case REPAIR_GENERAL:
    case REPAIR_ADVANCED: {
        std::vector<NamedPath> paths = {{"damagedPath", &task.damagedPath, Kind::InputFile},
                                        {"outFilePath", &task.outFilePath, Kind::OutputFile},
                                        {"logPath", &task.logPath, Kind::WorkFolder},
                                        {"config", &task.config, Kind::WorkFolder},
                                        {"tempPath", &task.tempPath, Kind::WorkFolder}};
        if (task.method == REPAIR_ADVANCED)
            paths.push_back({"samplePath", &task.samplePath, Kind::InputFile});
        return paths;
    }
    case EXTRACT_FIRST_FRAME_SCALE:
        return {{"videoPath", &task.videoPath, Kind::InputFile}, {"photoPath", &task.photoPath, Kind::OutputFile}};
    case EXTRACT_VIDEO_INFO:
        return {{"videoPath", &task.videoPath, Kind::InputFile}};
    case EXTRACT_VIDEO_FRAMES:
        return {{"videoPath", &task.videoPath, Kind::InputFile}, {"outFilePath", &task.outFilePath, Kind::OutputFile}};
    case VIDEO_IS_GOOD_OR_BAD:
        return {{"filePath", &task.filePath, Kind::InputFile}};
    case VIDEO_TO_PICS:
        return {{"videoPath", &task.videoPath, Kind::InputFile}, {"outFolder", &task.outFolder, Kind::OutputFolder}};
    case PICS_TO_VIDEO:
        return {{"picsFolder", &task.picsFolder, Kind::InputFolder},
                {"videoPath", &task.videoPath, Kind::InputFile},
                {"outFilePath", &task.outFilePath, Kind::OutputFile}};
    case EXTRACT_METADATA_INFO:
        return {{"videoPath", &task.videoPath, Kind::InputFile},
                {"logPath", &task.logPath, Kind::WorkFolder},
                {"config", &task.config, Kind::WorkFolder},
                {"tempPath", &task.tempPath, Kind::WorkFolder}};
    default:
        return {};
    }
}

std::string CheckOne(const NamedPath& named)
{
    const std::string& path = *named.path;
    const std::string where = std::string(named.member) + " " + path;
    if (path.find('\0') != std::string::npos)
        return std::string(named.member) + " holds a NUL character";
    std::error_code error;
    // status follows links and opens nothing, so a pipe cannot block it.
    const fs::file_status status = fs::status(path, error);
    const bool exists = fs::exists(status);
    switch (named.kind) {
    case Kind::InputFile:
        return fs::is_regular_file(status) ? "" : where + " is not a regular file";
    case Kind::InputFolder:
        return fs::is_directory(status) ? "" : where + " is not a folder";
    case Kind::OutputFile:
        return !exists || fs::is_regular_file(status) ? "" : where + " exists and is not a regular file";
    case Kind::OutputFolder:
    case Kind::WorkFolder:
        return !exists || fs::is_directory(status) ? "" : where + " exists and is not a folder";
    }
    return {};
}

}  // namespace

std::string refused_path_reason(const RepairTask& task)
{
    for (const auto& named : PathsOf(task))
        if (std::string reason = CheckOne(named); !reason.empty())
            return reason;
    std::vector<std::string> inputs;
    for (const auto& named : PathsOf(task))
        if (named.kind == Kind::InputFile)
            inputs.push_back(*named.path);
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
    switch (task.method) {
    case REPAIR_GENERAL:
    case REPAIR_ADVANCED:
    case EXTRACT_VIDEO_FRAMES:
    case PICS_TO_VIDEO:
        return task.outFilePath;
    case EXTRACT_FIRST_FRAME_SCALE:
        return task.photoPath;
    default:
        return {};
    }
}
