// A damaged input opened once for both repairs: the file (regular files only)
// and the layout of its boxes.
#pragma once

#include <memory>
#include <string>

#include "Mp4Layout.h"
#include "platform/file_io.h"

namespace mp4engine {

struct DamagedFile {
    std::string path;
    std::unique_ptr<platform::ReadOnlyFile> file;
    Mp4Layout layout;
};

// kMp4Ok, or kMp4InputUnreadable with a log line (missing, a folder, a pipe, unreadable).
int32_t OpenDamagedFile(const std::string& path, DamagedFile& damaged);

}  // namespace mp4engine
