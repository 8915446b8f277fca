// The quick repair: copy every video and audio packet of the damaged file that
// can play, unchanged, into a new file, reading the file through its own index
// wherever that lies; what cannot be read or never was written is left out and
// the copy goes on to the end.
#pragma once

#include <string>

#include "DamagedFile.h"
#include "RepairReport.h"

namespace mp4engine {

// Repairs the damaged file into outFilePath. The output exists afterwards only
// when the result is kMp4Ok.
RepairReport RepairByStreamCopy(DamagedFile& damaged, const std::string& outFilePath);

}  // namespace mp4engine
