// Temporary outputs beside their targets, committed by rename.
#include "PendingFile.h"

#include <Poco/UUIDGenerator.h>

#include "EngineLog.h"
#include "mp4_engine.h"

namespace fs = std::filesystem;

namespace mp4engine {

PendingFile::PendingFile(fs::path target) : target_(std::move(target))
{
    // Hidden, unique and in the same folder, so the rename never crosses file
    // systems; not derived from the target's name, which may be as long as a name can be.
    const std::string unique = Poco::UUIDGenerator::defaultGenerator().createRandom().toString();
    temp_ = target_.parent_path() / (".mp4engine-" + unique + ".partial");
}

PendingFile::~PendingFile()
{
    if (!committed_) {
        std::error_code ignored;
        fs::remove(temp_, ignored);
    }
}

bool PendingFile::Commit()
{
    std::error_code error;
    fs::rename(temp_, target_, error);
    if (error) {
        EngineLog::Instance().Error("cannot move the finished output onto " + target_.string() + ": " +
                                    error.message());
        fs::remove(temp_, error);
        return false;
    }
    committed_ = true;
    return true;
}

int32_t CheckOutputTarget(const fs::path& target, std::initializer_list<fs::path> inputs)
{
    if (target.empty() || !target.has_filename())
        return kMp4InvalidArgument;
    std::error_code error;
    for (const auto& input : inputs) {
        if (!input.empty() && fs::equivalent(target, input, error)) {
            EngineLog::Instance().Error("refusing to write over the input " + input.string());
            return kMp4InvalidArgument;
        }
    }
    const fs::path folder = target.parent_path().empty() ? fs::path(".") : target.parent_path();
    if (!fs::is_directory(folder, error) || fs::is_directory(target, error)) {
        EngineLog::Instance().Error("cannot write an output at " + target.string());
        return kMp4OutputFailed;
    }
    return kMp4Ok;
}

}  // namespace mp4engine
