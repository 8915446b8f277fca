// Advanced repair of WMV and ASF files through the manager: ffmpeg-made
// WMV2/WMA2 clips damaged in typical ways, repaired, saved and judged by
// decoding them: the video frames that survive hash equal to the original's.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <sstream>

#include "ByteHelpers.h"
#include "clipsmith_session.h"
#include "media_fixtures.h"
#include "temp_folder.h"
#include "test_process.h"

namespace {

namespace fs = std::filesystem;
using namespace testsupport;

fs::path MadeFolder(const fs::path& path)
{
    fs::create_directories(path);
    return path;
}

// The hash of every decoded video frame, in order.
std::vector<std::string> VideoFrameHashes(const fs::path& file)
{
    const auto result =
        RunProgram(VR_FFMPEG, {"-v", "error", "-i", file.string(), "-map", "0:v", "-f", "framemd5", "-"}, false);
    std::vector<std::string> hashes;
    std::istringstream lines(result.output);
    for (std::string line; std::getline(lines, line);)
        if (!line.empty() && line[0] != '#')
            hashes.push_back(line.substr(line.rfind(',') + 1));
    return hashes;
}

// Codec name and channel count of the first sound stream.
std::string SoundCodec(const fs::path& file)
{
    return RunProgram(VR_FFPROBE, {"-v", "error", "-select_streams", "a:0", "-show_entries",
                                   "stream=codec_name,channels", "-of", "csv=p=0", file.string()},
                      false)
        .output;
}

// How many leading entries two lists share.
size_t CommonPrefix(const std::vector<std::string>& left, const std::vector<std::string>& right)
{
    size_t n = 0;
    while (n < left.size() && n < right.size() && left[n] == right[n])
        ++n;
    return n;
}

std::vector<uint8_t> ClipBytes(const ClipSpec& spec)
{
    return ReadAll(MakeClip(spec));
}

uint64_t FirstPacket(const std::vector<uint8_t>& bytes)
{
    const uint8_t start[] = {0x82, 0x00, 0x00};
    return static_cast<uint64_t>(std::search(bytes.begin(), bytes.end(), start, start + 3) - bytes.begin());
}

// Every packet is as long as the File Properties Object's minimum packet size says.
uint64_t PacketSize(const std::vector<uint8_t>& bytes)
{
    const uint8_t fileProperties[] = {0xA1, 0xDC, 0xAB, 0x8C, 0x47, 0xA9, 0xCF, 0x11,
                                      0x8E, 0xE4, 0x00, 0xC0, 0x0C, 0x20, 0x53, 0x65};
    const auto at = std::search(bytes.begin(), bytes.end(), std::begin(fileProperties), std::end(fileProperties));
    return at == bytes.end() ? 0 : bytes::ReadLe32(&*at + 92);
}

// The header of the second packet zeroed: the first key frame, which runs
// over the first three packets, loses its middle.
std::vector<uint8_t> FirstKeyFrameTorn(std::vector<uint8_t> bytes)
{
    const auto second = bytes.begin() + static_cast<std::ptrdiff_t>(FirstPacket(bytes) + PacketSize(bytes));
    std::fill(second, second + 16, 0);
    return bytes;
}

ClipSpec LargerWmv()
{
    auto spec = WmvWmv2Wmav2();
    spec.name = "wmv-wmv2-wmav2-larger";
    spec.size = "320x240";
    return spec;
}

struct DamageCase {
    const char* name;
    const char* extension;
    // The damaged file made from the original.
    std::function<std::vector<uint8_t>(const std::vector<uint8_t>&)> damage;
    std::function<std::vector<uint8_t>()> sample;
    // Leading and trailing video frames of the original that must come
    // through unchanged; negative: all of them, in order.
    int leadingFrames;
    int trailingFrames = 0;
    // The damaged file still plays as it is, though not as the original: the
    // repair plays at least its frames, with no more error lines.
    bool playsAsItIs = false;
    // Cut short: the repair lasts as long as the pictures the damaged file still holds.
    bool cut = false;
};

const DamageCase kDamages[] = {
    {"HeaderZeroed", "wmv",
     [](std::vector<uint8_t> bytes) {
         std::fill(bytes.begin(), bytes.begin() + FirstPacket(bytes), 0);
         return bytes;
     },
     [] { return ClipBytes(WmvWmv2Wmav2()); }, -1},
    {"HeaderZeroedAsf", "asf",
     [](std::vector<uint8_t> bytes) {
         std::fill(bytes.begin(), bytes.begin() + FirstPacket(bytes), 0);
         return bytes;
     },
     [] { return ClipBytes(WmvWmv2Wmav2()); }, -1},
    {"GarbageInserted", "wmv",
     [](std::vector<uint8_t> bytes) {
         const auto garbage = Garbage(5000, 3);
         bytes.insert(bytes.begin() + bytes.size() / 2, garbage.begin(), garbage.end());
         return bytes;
     },
     [] { return ClipBytes(WmvWmv2Wmav2()); }, 15, 10},
    {"TruncatedMidPacket", "wmv",
     [](std::vector<uint8_t> bytes) {
         bytes.resize(bytes.size() * 3 / 4 + 1601);
         return bytes;
     },
     [] { return ClipBytes(WmvWmv2Wmav2()); }, 30, 0, false, true},
    // A player drops the torn first key frame and decodes the pictures behind
    // it; so must the repair. From the second key frame (the 13th of 50
    // pictures) on, they are the original's.
    {"FirstKeyFrameTorn", "wmv", FirstKeyFrameTorn, [] { return ClipBytes(WmvWmv2Wmav2()); }, 0, 38, true},
    // The same cut short before the second key frame: no whole key frame is left.
    {"FirstKeyFrameTornAndCutShort", "wmv",
     [](std::vector<uint8_t> bytes) {
         bytes = FirstKeyFrameTorn(bytes);
         bytes.resize(FirstPacket(bytes) + 8 * PacketSize(bytes));
         return bytes;
     },
     [] { return ClipBytes(WmvWmv2Wmav2()); }, 0, 0, true},
    // The damaged file's own header decides size and streams.
    {"SampleOfAnotherResolution", "wmv", [](std::vector<uint8_t> bytes) { return bytes; },
     [] { return ClipBytes(LargerWmv()); }, -1},
};

void PrintTo(const DamageCase& damage, std::ostream* out)
{
    *out << damage.name;
}

class WmvRepairTest : public ::testing::TestWithParam<DamageCase> {
protected:
    TempFolder folder;
    fs::path inputs = MadeFolder(folder / "inputs");
    fs::path work = MadeFolder(folder / "work");
    ManagerSession session{MadeFolder(folder / "logs"), work};
};

TEST_P(WmvRepairTest, SurvivingVideoFramesComeThroughUnchanged)
{
    const auto& damage = GetParam();
    const auto original = ClipBytes(WmvWmv2Wmav2());
    const auto sample = inputs / "sample.wmv";
    const auto broken = inputs / (std::string("broken.") + damage.extension);
    WriteAll(sample, damage.sample());
    WriteAll(broken, damage.damage(original));
    const auto brokenBefore = Fingerprint(broken);

    ASSERT_EQ(session.AdvanceRepair(broken, sample), 0);
    const auto repaired = session.RepairedFile(broken);
    ASSERT_FALSE(repaired.empty());
    EXPECT_EQ(repaired.extension(), broken.extension());
    EXPECT_EQ(fs::status(repaired).permissions() & fs::perms::owner_write, fs::perms::none)
        << "a finished output is read-only, so SaveAs can link it";
    const auto saved = folder / (std::string("saved.") + damage.extension);
    ASSERT_EQ(session.SaveAs(saved, broken), 0);
    EXPECT_EQ(Fingerprint(broken), brokenBefore) << "the damaged original is never changed";

    if (damage.playsAsItIs) {
        EXPECT_GE(CountFrames(saved).video, CountFrames(broken).video);
        EXPECT_TRUE(DecodesNoWorseThan(saved, broken)) << DecodeErrors(saved);
    } else {
        EXPECT_EQ(StrictDecodeErrors(saved), "") << "no torn frame, no frame before the first key frame";
    }
    EXPECT_EQ(ProbeVideoSize(saved).width, 160);
    const auto originalFrames = VideoFrameHashes(MakeClip(WmvWmv2Wmav2()));
    const auto outputFrames = VideoFrameHashes(saved);
    if (damage.leadingFrames < 0) {
        EXPECT_EQ(outputFrames, originalFrames);
    } else {
        EXPECT_GE(CommonPrefix(outputFrames, originalFrames), static_cast<size_t>(damage.leadingFrames));
        const std::vector<std::string> outputTail(outputFrames.rbegin(), outputFrames.rend());
        const std::vector<std::string> originalTail(originalFrames.rbegin(), originalFrames.rend());
        EXPECT_GE(CommonPrefix(outputTail, originalTail), static_cast<size_t>(damage.trailingFrames));
        EXPECT_LE(outputFrames.size(), originalFrames.size() + 1);
    }
    EXPECT_GT(CountFrames(saved).audio, 0);
    // The sound is copied as it was, never re-encoded: same codec, same channels.
    EXPECT_EQ(SoundCodec(saved), SoundCodec(MakeClip(WmvWmv2Wmav2())));
    const double seconds = damage.playsAsItIs || damage.cut ? CountFrames(broken).video / 25.0
                                                             : ProbeDuration(MakeClip(WmvWmv2Wmav2()));
    EXPECT_NEAR(ProbeDuration(saved), seconds, 0.6);

    // Nothing but the output is left behind: no intermediate in the work
    // root, nothing beside the inputs. The raw video and WAV stay for another
    // GetRepairedVideo until the repairer closes.
    EXPECT_EQ(FilesIn(inputs).size(), 2u);
    EXPECT_EQ(FilesIn(repaired.parent_path()), std::vector<fs::path>{repaired});
    session->Uninit();
    EXPECT_FALSE(fs::exists(work / "Scratch")) << "intermediate files go with the repairer, their folder with the run";
    for (const auto& entry : FilesIn(work))
        EXPECT_TRUE(fs::is_directory(entry)) << entry;
}

INSTANTIATE_TEST_SUITE_P(Damage, WmvRepairTest, ::testing::ValuesIn(kDamages),
                         [](const auto& info) { return std::string(info.param.name); });

class WmvBadInputTest : public ::testing::Test {
protected:
    void ExpectFailureWithoutLeftovers(const std::vector<uint8_t>& damaged, const std::vector<uint8_t>& sample,
                                       const char* what)
    {
        SCOPED_TRACE(what);
        const auto broken = inputs / "broken.wmv";
        const auto samplePath = inputs / "sample.wmv";
        WriteAll(broken, damaged);
        WriteAll(samplePath, sample);
        EXPECT_EQ(session.AdvanceRepair(broken, samplePath), -1);
        EXPECT_TRUE(session.RepairedFile(broken).empty());
        EXPECT_EQ(FilesIn(inputs).size(), 2u) << "no output beside the inputs";
        EXPECT_TRUE(FilesUnder(work / "RepairedVideo").empty());
        EXPECT_TRUE(FilesUnder(work / "Scratch").empty()) << "no intermediate left";
    }

    TempFolder folder;
    fs::path inputs = MadeFolder(folder / "inputs");
    fs::path work = MadeFolder(folder / "work");
    ManagerSession session{MadeFolder(folder / "logs"), work};
};

// Zeroes every occurrence of a GUID's first bytes.
std::vector<uint8_t> WithoutObject(std::vector<uint8_t> bytes, const std::vector<uint8_t>& guidStart)
{
    for (auto at = std::search(bytes.begin(), bytes.end(), guidStart.begin(), guidStart.end()); at != bytes.end();
         at = std::search(at, bytes.end(), guidStart.begin(), guidStart.end()))
        std::fill(at, at + guidStart.size(), 0);
    return bytes;
}

TEST_F(WmvBadInputTest, SampleThatCannotTeachTheLayoutFails)
{
    const auto clip = ClipBytes(WmvWmv2Wmav2());
    ExpectFailureWithoutLeftovers(clip, WithoutObject(clip, {0xA1, 0xDC, 0xAB, 0x8C}), "no file properties");
    ExpectFailureWithoutLeftovers(clip, WithoutObject(clip, {0x36, 0x26, 0xB2, 0x75}), "no data object");
    ExpectFailureWithoutLeftovers(clip, Garbage(70000), "no header");
    ExpectFailureWithoutLeftovers(clip, {}, "empty sample");
}

// A sample whose Data Object declares 0 packets (the packet size would be a
// division by zero), or whose packet size is 0 (the scan would never move).
TEST_F(WmvBadInputTest, ZeroPacketsOrZeroPacketSizeFails)
{
    auto clip = ClipBytes(WmvWmv2Wmav2());
    const uint64_t dataObject = FirstPacket(clip) - 50;
    auto noPackets = clip;
    std::fill(noPackets.begin() + dataObject + 40, noPackets.begin() + dataObject + 48, 0);
    ExpectFailureWithoutLeftovers(clip, noPackets, "0 packets");
    auto tinySize = clip;
    // Object size 50 + 0: packet size 0.
    std::fill(tinySize.begin() + dataObject + 16, tinySize.begin() + dataObject + 24, 0);
    tinySize[dataObject + 16] = 50;
    ExpectFailureWithoutLeftovers(clip, tinySize, "packet size 0");
}

// A damaged file without a single packet gives no video to write.
TEST_F(WmvBadInputTest, DamagedFileWithoutPacketsFails)
{
    const auto clip = ClipBytes(WmvWmv2Wmav2());
    ExpectFailureWithoutLeftovers(Garbage(200000, 9), clip, "garbage only");
}

// Hostile header objects, sizes and counts in the damaged file or the sample:
// a failure or a repair, never a crash, hang or over-read, and nothing left
// beside the inputs.
TEST_F(WmvBadInputTest, HostileHeadersNeverCrash)
{
    const auto clip = ClipBytes(WmvWmv2Wmav2());
    const uint64_t header = FirstPacket(clip);
    uint32_t state = 11;
    for (int round = 0; round < 4; ++round) {
        auto hostile = clip;
        for (int i = 0; i < 40; ++i) {
            state = state * 1664525u + 1013904223u;
            hostile[(state >> 8) % header] = static_cast<uint8_t>(state >> 24);
        }
        const bool hostileSample = round % 2 == 1;
        const auto broken = inputs / "broken.wmv";
        const auto sample = inputs / "sample.wmv";
        WriteAll(broken, hostileSample ? clip : hostile);
        WriteAll(sample, hostileSample ? hostile : clip);
        const int32_t result = session.AdvanceRepair(broken, sample);
        EXPECT_TRUE(result == 0 || result == -1) << result;
        EXPECT_EQ(FilesIn(inputs).size(), 2u);
    }
}

}  // namespace
