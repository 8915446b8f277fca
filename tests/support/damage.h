// The damage that recordings suffer, applied to copies in place, and what a
// file plays once damaged or repaired, measured by decoding it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

namespace testsupport {

enum class Damage {
    Truncated,         // cut at 70 % (the recording stopped: battery, card pulled)
    HeadZeroed,        // the first 64 KiB zeroed, at most a quarter of the file
    First48Zeroed,     // only the first 48 bytes zeroed
    GarbageBlocks,     // 20 blocks of 512 random bytes written over the middle 20-80 %
    HeadZeroedAndCut,  // HeadZeroed, then Truncated
    CutInsideHeader,   // cut at half of headerBytes (the container's own header)
};

const char* DamageName(Damage damage);

// Test names for tables of (something with a name, Damage): "Name_Damage".
struct NameAndDamage {
    template <class ParamInfo>
    std::string operator()(const ParamInfo& info) const
    {
        return std::string(std::get<0>(info.param).name) + "_" + DamageName(std::get<1>(info.param));
    }
};

// Applies damage to file; headerBytes is the size of the container's header,
// used only by CutInsideHeader. seed varies the garbage.
void ApplyDamage(const std::filesystem::path& file, Damage damage, uint64_t headerBytes = 0, uint32_t seed = 1);

// The bytes that ApplyDamage overwrites or cuts off in a file of fileSize bytes.
struct ByteRange {
    uint64_t from = 0;
    uint64_t to = 0;  // one past the last
};
std::vector<ByteRange> DamagedRanges(Damage damage, uint64_t fileSize, uint64_t headerBytes = 0, uint32_t seed = 1);

// Uniformly random bytes (any value, container signatures included), the same for a seed.
std::vector<uint8_t> RandomBytes(size_t size, uint32_t seed);

// What a file plays: video frames and seconds of sound that decode, and the
// error lines the decoder prints on the way (ffmpeg -v error).
struct Playable {
    int videoFrames = 0;
    double audioSeconds = 0;
    int errorLines = 0;
    std::string errors;  // the first error lines, for messages
};
Playable MeasurePlayable(const std::filesystem::path& file);

}  // namespace testsupport
