// The advanced repair of an MP4/MOV whose index (moov) is lost: the media data
// is scanned for the samples that the sample file's settings describe, and a
// new file is written from them through libavformat's muxer, which writes the
// index. Reads the damaged file once, at copy speed.
#pragma once

#include <string>

#include "DamagedFile.h"
#include "RepairReport.h"
#include "SampleProfile.h"

namespace mp4engine {

// Rebuilds damaged into outFilePath with what the sample teaches. The output
// exists afterwards only when the result is kMp4Ok.
RepairReport RebuildIndex(DamagedFile& damaged, const SampleReading& sample, const std::string& outFilePath);

}  // namespace mp4engine
