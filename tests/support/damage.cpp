/*
 * Applies each Damage kind to a file in place, and separately reports the byte ranges that kind
 * would overwrite or cut off, without touching any file. Both paths share the size helpers and the
 * seeded garbage offsets, so DamagedRanges matches ApplyDamage when given the undamaged file's
 * size and the same headerBytes and seed. MeasurePlayable decodes a file with ffmpeg and ffprobe
 * to count its video frames, seconds of sound and decoder error lines. All randomness comes from a
 * linear congruential step, so a seed gives the same offsets and bytes on every run.
 */
#include "damage.h"

#include <algorithm>
#include <sstream>

#include "media_fixtures.h"
#include "test_process.h"

namespace fs = std::filesystem;

namespace testsupport {

namespace {

constexpr uint64_t kHeadBytes = 64 * 1024;
constexpr int kGarbageBlocks = 20;
constexpr size_t kGarbageBlockSize = 512;
constexpr int kAudioCheckRate = 8000;  // decoded sound is counted as 16-bit mono at this rate

uint32_t NextRandom(uint32_t& state)
{
    // Unsigned arithmetic wraps modulo 2^32, which the generator relies on.
    state = state * 1664525u + 1013904223u;
    return state;
}

uint64_t HeadBytes(uint64_t size)
{
    // For a 100 KiB file this gives 25600 bytes (a quarter); from 256 KiB upward it gives the full
    // 65536.
    return std::min(kHeadBytes, size / 4);
}

uint64_t CutSize(uint64_t size)
{
    // Multiplying before dividing keeps the fraction: 1000 bytes become 700, and 9 bytes become 6.
    return size * 7 / 10;
}

void ZeroHead(const fs::path& file)
{
    ZeroRange(file, 0, HeadBytes(fs::file_size(file)));
}

void CutAt70Percent(const fs::path& file)
{
    TruncateFile(file, CutSize(fs::file_size(file)));
}

// Where the garbage blocks go, in the middle 20-80 % of the file.
std::vector<uint64_t> GarbageBlockOffsets(uint64_t size, uint32_t seed)
{
    const uint64_t from = size / 5;
    const uint64_t span = size * 3 / 5;
    std::vector<uint64_t> offsets;
    // The span must exceed one block, or the modulo below would be by zero or wrap around. Files
    // of about 853 bytes or fewer get no blocks, so GarbageBlocks leaves them unchanged and
    // reports no ranges.
    if (span <= kGarbageBlockSize)
        return offsets;
    uint32_t state = seed;
    for (int block = 0; block < kGarbageBlocks; ++block)
        offsets.push_back(from + NextRandom(state) % (span - kGarbageBlockSize));
    return offsets;
}

void WriteGarbageBlocks(const fs::path& file, uint32_t seed)
{
    auto bytes = ReadAll(file);
    const auto offsets = GarbageBlockOffsets(bytes.size(), seed);
    for (size_t block = 0; block < offsets.size(); ++block) {
        // Each block gets its own bytes from the seed and its index; DamagedRanges needs only the
        // offsets, not these bytes.
        const auto garbage = RandomBytes(kGarbageBlockSize, seed * 131 + static_cast<uint32_t>(block));
        std::copy(garbage.begin(), garbage.end(), bytes.begin() + static_cast<std::ptrdiff_t>(offsets[block]));
    }
    WriteAll(file, bytes);
}

int CountLines(const std::string& text)
{
    // A last line without a trailing newline still counts: "a\nb" gives 2, "" gives 0.
    return static_cast<int>(std::count(text.begin(), text.end(), '\n')) +
           (!text.empty() && text.back() != '\n' ? 1 : 0);
}

}  // namespace

const char* DamageName(Damage damage)
{
    switch (damage) {
    case Damage::Truncated: return "Truncated";
    case Damage::HeadZeroed: return "HeadZeroed";
    case Damage::First48Zeroed: return "First48Zeroed";
    case Damage::GarbageBlocks: return "GarbageBlocks";
    case Damage::HeadZeroedAndCut: return "HeadZeroedAndCut";
    case Damage::CutInsideHeader: return "CutInsideHeader";
    }
    return "?";
}

void ApplyDamage(const fs::path& file, Damage damage, uint64_t headerBytes, uint32_t seed)
{
    switch (damage) {
    case Damage::Truncated: CutAt70Percent(file); break;
    case Damage::HeadZeroed: ZeroHead(file); break;
    case Damage::First48Zeroed: ZeroRange(file, 0, 48); break;
    case Damage::GarbageBlocks: WriteGarbageBlocks(file, seed); break;
    case Damage::HeadZeroedAndCut:
        ZeroHead(file);
        CutAt70Percent(file);
        break;
    // The floor of 1 keeps one byte when headerBytes is 0 or 1; 1000 header bytes cut the file to
    // 500.
    case Damage::CutInsideHeader: TruncateFile(file, std::max<uint64_t>(1, headerBytes / 2)); break;
    }
}

std::vector<ByteRange> DamagedRanges(Damage damage, uint64_t fileSize, uint64_t headerBytes, uint32_t seed)
{
    switch (damage) {
    case Damage::Truncated: return {{CutSize(fileSize), fileSize}};
    case Damage::HeadZeroed: return {{0, HeadBytes(fileSize)}};
    // Only this case needs clamping; HeadBytes already stays within a quarter of the file.
    case Damage::First48Zeroed: return {{0, std::min<uint64_t>(48, fileSize)}};
    case Damage::GarbageBlocks: {
        std::vector<ByteRange> ranges;
        for (const uint64_t at : GarbageBlockOffsets(fileSize, seed))
            ranges.push_back({at, at + kGarbageBlockSize});
        return ranges;
    }
    case Damage::HeadZeroedAndCut: return {{0, HeadBytes(fileSize)}, {CutSize(fileSize), fileSize}};
    case Damage::CutInsideHeader: return {{std::max<uint64_t>(1, headerBytes / 2), fileSize}};
    }
    return {};
}

std::vector<uint8_t> RandomBytes(size_t size, uint32_t seed)
{
    std::vector<uint8_t> bytes(size);
    // The seed is scrambled so that neighbouring seeds start far apart. Only the top byte is used,
    // because the low bits of a power-of-two LCG repeat with short periods.
    uint32_t state = seed * 2654435761u + 7;
    for (auto& byte : bytes)
        byte = static_cast<uint8_t>(NextRandom(state) >> 24);
    return bytes;
}

Playable MeasurePlayable(const fs::path& file)
{
    Playable playable;
    playable.videoFrames = CountFrames(file).video;
    // The sound is decoded to raw 16-bit mono and its bytes counted; the
    // decoder's complaints about the whole file come with it on standard error.
    const auto sound = RunProgram(VR_FFMPEG,
                                  {"-v", "error", "-nostdin", "-i", file.string(), "-map", "0:a:0?", "-ac", "1", "-ar",
                                   std::to_string(kAudioCheckRate), "-f", "s16le", "-"},
                                  false);
    // Two bytes per sample at 8000 per second: 32000 bytes of output give 2.0 seconds. "0:a:0?"
    // makes the audio optional, so a file without sound gives 0 rather than a failure.
    playable.audioSeconds = static_cast<double>(sound.output.size()) / (2.0 * kAudioCheckRate);
    playable.errors = DecodeErrors(file);
    // Lines are counted before the text is cut to 2000 characters, so errorLines reflects every
    // error.
    playable.errorLines = CountLines(playable.errors);
    if (playable.errors.size() > 2000)
        playable.errors.resize(2000);
    return playable;
}

}  // namespace testsupport
