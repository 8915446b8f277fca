// What the media-data scan needs of the sample, read from the sample's own
// index (moov) with the engine's box reader: the video codec and its avcC/hvcC
// record, the sound's kind and parameters, and how the first samples
// interleave. It lets the scan begin before libavformat has learnt the sample;
// libavformat's reading stays the authority, and the scan's start is kept only
// when the two agree.
#pragma once

#include <string>

#include "SampleProfile.h"

namespace mp4engine {

// Fills the scan's fields of profile (parameterSets, video codec and
// extradata, sound, audio for AAC, sampleRate, pcmBlockAlign and the
// interleaving) from the sample's index. False when the index is missing or
// holds anything this reader does not follow: the scan then waits for libavformat.
bool ReadSampleIndex(const std::string& samplePath, SampleProfile& profile);

// Whether a scan begun with early behaves exactly as one with learned would:
// every field the scan reads is equal. Otherwise difference names the first that is not.
bool ScanFactsAgree(const SampleProfile& early, const SampleProfile& learned, std::string& difference);

}  // namespace mp4engine
