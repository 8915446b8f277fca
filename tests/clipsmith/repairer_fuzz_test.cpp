// Advanced repair of randomly mutated recordings of every container, through
// the library as the service drives it, under the sanitizers: no crash, no
// hang, no input changed, nothing left behind, no success that plays nothing,
// and none that leaves out a picture of the recording that the damaged file
// plays as it is (its last one aside). Each case runs one shard of seeds so
// that the shards spread over the machine's cores; a failure names its seed,
// and the same seed makes the same file again. A shard of the formats whose repair runs ffmpeg (MPEG,
// MXF, WMV) takes up to a minute on a busy machine: every file costs a merge
// and, on success, a decode.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "clipsmith_session.h"
#include "media_fixtures.h"
#include "temp_folder.h"

namespace {

namespace fs = std::filesystem;
using namespace testsupport;
using Bytes = std::vector<uint8_t>;

constexpr int kShards = 10;
constexpr int kFilesPerShard = 20;
// A repair of a clip this small ends within seconds; far beyond that it hangs.
constexpr auto kRepairTimeLimit = std::chrono::seconds(90);

struct FuzzFormat {
    const char* name;
    const char* extension;
    ClipSpec (*clip)();
};

const FuzzFormat kFormats[] = {
    {"Avi", "avi", AviMpeg4Pcm},       {"Flv", "flv", FlvH264Aac},    {"Ts", "m2ts", M2tsH264},
    {"Mkv", "mkv", MkvH264Aac},        {"Mpeg", "mpeg", VobMpeg2Mp2}, {"Mxf", "mxf", MxfMpeg2Pcm},
    {"Wmv", "wmv", WmvWmv2Wmav2},
};

// How many pictures of the recording the damaged file plays and the repair
// does not. Its last picture is let go: where the file ends in the middle of
// the next packet, the repair cannot tell whether that picture is whole.
size_t PicturesLost(const fs::path& damaged, const fs::path& repaired, const std::set<std::string>& recording)
{
    std::vector<std::string> played = PicturesOfTheRecording(damaged, recording);
    if (!played.empty())
        played.pop_back();
    std::set<std::string> lost(played.begin(), played.end());
    for (const auto& hash : PicturesOfTheRecording(repaired, recording))
        lost.erase(hash);
    return lost.size();
}

void PrintTo(const FuzzFormat& format, std::ostream* out)
{
    *out << format.name;
}

// One second of the format's usual clip: small files keep a few hundred repairs quick.
fs::path ShortClip(const FuzzFormat& format)
{
    ClipSpec spec = format.clip();
    spec.name += "-1s";
    spec.seconds = 1.0;
    return MakeClip(spec);
}

// One to three of the damages that recordings and careless tools cause, at
// random places: bytes flipped, a stretch zeroed or overwritten with noise,
// bytes inserted or removed, a stretch repeated, the file cut.
Bytes Mutate(Bytes bytes, std::mt19937& random)
{
    auto below = [&random](size_t bound) { return bound == 0 ? size_t{0} : random() % bound; };
    const int steps = 1 + static_cast<int>(below(3));
    for (int step = 0; step < steps && !bytes.empty(); ++step) {
        const size_t at = below(bytes.size());
        const size_t span = 1 + below(std::max<size_t>(bytes.size() / 10, 1));
        const size_t end = std::min(bytes.size(), at + span);
        switch (below(7)) {
        case 0:
            for (size_t flips = 1 + below(40); flips > 0; --flips)
                bytes[below(bytes.size())] ^= static_cast<uint8_t>(1 + below(255));
            break;
        case 1: std::fill(bytes.begin() + at, bytes.begin() + end, uint8_t{0}); break;
        case 2:
            for (size_t i = at; i < end; ++i)
                bytes[i] = static_cast<uint8_t>(random());
            break;
        case 3: {
            Bytes noise(1 + below(4096));
            for (auto& byte : noise)
                byte = static_cast<uint8_t>(random());
            bytes.insert(bytes.begin() + at, noise.begin(), noise.end());
            break;
        }
        case 4: bytes.erase(bytes.begin() + at, bytes.begin() + end); break;
        case 5: {
            const Bytes stretch(bytes.begin() + at, bytes.begin() + end);
            bytes.insert(bytes.begin() + below(bytes.size()), stretch.begin(), stretch.end());
            break;
        }
        default: bytes.resize(at); break;
        }
    }
    return bytes;
}

std::vector<fs::path> EntriesBelow(const fs::path& folder)
{
    std::vector<fs::path> entries;
    std::error_code ignored;
    for (auto it = fs::recursive_directory_iterator(folder, ignored); it != fs::recursive_directory_iterator();
         it.increment(ignored))
        if (!it->is_directory(ignored))
            entries.push_back(it->path());
    return entries;
}

class RepairerFuzz : public ::testing::TestWithParam<std::tuple<FuzzFormat, int>> {
protected:
    TempFolder folder;
};

TEST_P(RepairerFuzz, NoFalseSuccessNoCrashNoHangNoInputChangedNothingLeftBehind)
{
    const auto& [format, shard] = GetParam();
    const Bytes original = ReadAll(ShortClip(format));
    const fs::path inputs = folder / "inputs";
    const fs::path work = folder / "work";
    fs::create_directories(inputs);
    fs::create_directories(folder / "logs");
    const fs::path sample = inputs / (std::string("sample.") + format.extension);
    WriteAll(sample, original);
    const auto recordingPictures = PictureHashes(ShortClip(format));
    const std::set<std::string> recording(recordingPictures.begin(), recordingPictures.end());

    int successes = 0;
    auto session = std::make_unique<ManagerSession>(folder / "logs", work);
    for (int index = 0; index < kFilesPerShard; ++index) {
        const uint32_t seed = static_cast<uint32_t>(shard * kFilesPerShard + index + 1);
        SCOPED_TRACE(std::string(format.name) + " seed " + std::to_string(seed));
        std::mt19937 random(seed);
        // Now and then the sample is damaged too: it is read by parsers as well.
        const bool badSample = random() % 8 == 0;
        WriteAll(sample, badSample ? Mutate(original, random) : original);
        const fs::path damaged = inputs / ("fuzz-" + std::to_string(seed) + "." + format.extension);
        WriteAll(damaged, Mutate(original, random));
        const std::string damagedBefore = Fingerprint(damaged);
        const std::string sampleBefore = Fingerprint(sample);

        auto running = std::async(std::launch::async, [&] { return session->AdvanceRepair(damaged, sample); });
        if (running.wait_for(kRepairTimeLimit) != std::future_status::ready) {
            ADD_FAILURE() << "the repair hangs";
            (*session)->Stop(0);
            if (running.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
                std::fprintf(stderr, "%s seed %u: the repair hangs even after Stop\n", format.name, seed);
                std::abort();
            }
        }
        const int32_t answer = running.get();
        EXPECT_EQ(Fingerprint(damaged), damagedBefore) << "the damaged file is never changed";
        EXPECT_EQ(Fingerprint(sample), sampleBefore) << "the sample is never changed";
        if (answer == 0) {
            ++successes;
            const fs::path repaired = session->RepairedFile(damaged);
            ASSERT_FALSE(repaired.empty());
            // A transport stream whose pictures were lost may keep its sound alone.
            const auto played = CountFrames(repaired);
            EXPECT_TRUE(played.video >= 1 || played.audio >= 1) << "a success that plays nothing";
            EXPECT_EQ(PicturesLost(damaged, repaired, recording), 0u)
                << "the repair leaves out pictures of the recording that the damaged file plays as it is";
            fs::remove(repaired);
        } else {
            EXPECT_TRUE(session->RepairedFile(damaged).empty());
        }
        EXPECT_TRUE(FilesUnder(work / "RepairedVideo").empty()) << "an output left behind";
        fs::remove(damaged);
        EXPECT_EQ(FilesIn(inputs).size(), 1u) << "written beside the inputs";
        if (::testing::Test::HasFailure())
            break;  // the seed in the trace tells which file; the rest add nothing
    }
    // A repairer may keep its intermediate files for another save until it is closed.
    session.reset();
    const auto left = EntriesBelow(work);
    EXPECT_TRUE(left.empty()) << "left behind: " << left.front();
    std::printf("%s shard %d: %d of %d repairs answered success\n", format.name, shard, successes, kFilesPerShard);
}

INSTANTIATE_TEST_SUITE_P(Formats, RepairerFuzz,
                         ::testing::Combine(::testing::ValuesIn(kFormats), ::testing::Range(0, kShards)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) + "_shard" +
                                    std::to_string(std::get<1>(info.param));
                         });

}  // namespace
