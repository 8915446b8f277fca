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
    state = state * 1664525u + 1013904223u;
    return state;
}

void ZeroHead(const fs::path& file)
{
    const uint64_t size = fs::file_size(file);
    ZeroRange(file, 0, std::min(kHeadBytes, size / 4));
}

void CutAt70Percent(const fs::path& file)
{
    TruncateFile(file, fs::file_size(file) * 7 / 10);
}

void WriteGarbageBlocks(const fs::path& file, uint32_t seed)
{
    auto bytes = ReadAll(file);
    const uint64_t from = bytes.size() / 5;
    const uint64_t span = bytes.size() * 3 / 5;
    if (span <= kGarbageBlockSize)
        return;
    uint32_t state = seed;
    for (int block = 0; block < kGarbageBlocks; ++block) {
        const uint64_t at = from + NextRandom(state) % (span - kGarbageBlockSize);
        const auto garbage = RandomBytes(kGarbageBlockSize, seed * 131 + block);
        std::copy(garbage.begin(), garbage.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at));
    }
    WriteAll(file, bytes);
}

int CountLines(const std::string& text)
{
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
    case Damage::CutInsideHeader: TruncateFile(file, std::max<uint64_t>(1, headerBytes / 2)); break;
    }
}

std::vector<uint8_t> RandomBytes(size_t size, uint32_t seed)
{
    std::vector<uint8_t> bytes(size);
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
    playable.audioSeconds = static_cast<double>(sound.output.size()) / (2.0 * kAudioCheckRate);
    playable.errors = DecodeErrors(file);
    playable.errorLines = CountLines(playable.errors);
    if (playable.errors.size() > 2000)
        playable.errors.resize(2000);
    return playable;
}

}  // namespace testsupport
