// The advanced repair of an MP4/MOV whose index (moov) is lost: the media data
// is scanned for the samples that the sample file's settings describe, and a
// new file is written from them through libavformat's muxer, which writes the
// index. Reads the damaged file once, at copy speed.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "DamagedFile.h"
#include "RepairReport.h"
#include "SampleProfile.h"

namespace mp4engine {

// A scan of the media data begun with what the sample's own index tells,
// while libavformat still learns the sample: the samples it found are held as
// small records (where they lie, their kind and picture facts), never their bytes.
struct EarlyScan;
struct EarlyScanDeleter {
    void operator()(EarlyScan* scan) const;
};
using EarlyScanPtr = std::unique_ptr<EarlyScan, EarlyScanDeleter>;

// Begins a scan of damaged's media data from the sample's own index; null
// when the index cannot be followed (the rebuild then scans from libavformat's facts).
EarlyScanPtr BeginEarlyScan(DamagedFile& damaged, const std::string& samplePath);
// Scans on until stop is set, the data ends or the records reach their bound.
void ContinueEarlyScan(EarlyScan& scan, const std::atomic<bool>& stop);

// Rebuilds damaged into outFilePath with what the sample teaches. An early
// scan goes on only when libavformat's facts agree with those it began with.
// The output exists afterwards only when the result is kMp4Ok.
RepairReport RebuildIndex(DamagedFile& damaged, const SampleReading& sample, const std::string& outFilePath,
                          EarlyScanPtr early = {});

}  // namespace mp4engine
