// The four-character codes of RIFF AVI (with its OpenDML extension) and RIFF
// WAVE, named once for the AVI repairer and the AVI and WAV writers; each is
// the little-endian word that the file stores.
#pragma once

#include <cstdint>

#include "ByteHelpers.h"

namespace riff {

inline constexpr uint32_t kRiff = bytes::FourCcLe("RIFF");
inline constexpr uint32_t kList = bytes::FourCcLe("LIST");
inline constexpr uint32_t kJunk = bytes::FourCcLe("JUNK");

// AVI: the form, its header lists and chunks, the media list and the index.
inline constexpr uint32_t kAvi = bytes::FourCcLe("AVI ");
inline constexpr uint32_t kHdrl = bytes::FourCcLe("hdrl");
inline constexpr uint32_t kAvih = bytes::FourCcLe("avih");
inline constexpr uint32_t kStrl = bytes::FourCcLe("strl");
inline constexpr uint32_t kStrh = bytes::FourCcLe("strh");
inline constexpr uint32_t kStrf = bytes::FourCcLe("strf");
inline constexpr uint32_t kVids = bytes::FourCcLe("vids");
inline constexpr uint32_t kAuds = bytes::FourCcLe("auds");
inline constexpr uint32_t kMovi = bytes::FourCcLe("movi");
inline constexpr uint32_t kRec = bytes::FourCcLe("rec ");
inline constexpr uint32_t kIdx1 = bytes::FourCcLe("idx1");

// OpenDML: the RIFF forms that continue a recording past its first, the super
// index of a stream (in its strl), the extended header with the whole frame count.
inline constexpr uint32_t kAvix = bytes::FourCcLe("AVIX");
inline constexpr uint32_t kIndx = bytes::FourCcLe("indx");
inline constexpr uint32_t kOdml = bytes::FourCcLe("odml");
inline constexpr uint32_t kDmlh = bytes::FourCcLe("dmlh");

// WAVE.
inline constexpr uint32_t kWave = bytes::FourCcLe("WAVE");
inline constexpr uint32_t kFmt = bytes::FourCcLe("fmt ");
inline constexpr uint32_t kData = bytes::FourCcLe("data");

}  // namespace riff
