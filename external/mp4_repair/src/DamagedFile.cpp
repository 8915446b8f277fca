// Opening the damaged input.
#include "DamagedFile.h"

#include "EngineLog.h"
#include "mp4_engine.h"

namespace mp4engine {

int32_t OpenDamagedFile(const std::string& path, DamagedFile& damaged)
{
    std::error_code error;
    // The path is stored before opening, so the struct names the input even when the open fails.
    damaged.path = path;
    damaged.file = platform::ReadOnlyFile::Open(path, error);
    if (!damaged.file) {
        EngineLog::Instance().Error("cannot open " + path + ": " + error.message());
        return kMp4InputUnreadable;
    }
    // Reached only with an open file, and kMp4Ok follows whatever layout comes back.
    damaged.layout = ReadMp4Layout(*damaged.file);
    return kMp4Ok;
}

}  // namespace mp4engine
