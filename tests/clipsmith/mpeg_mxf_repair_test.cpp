// Advanced repair of MPEG program streams and MXF files through the manager:
// ffmpeg-made clips damaged in typical ways, repaired, saved, and judged by
// decoding them again; bad inputs and unusable samples; no intermediate file
// left behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>

#include "clipsmith_session.h"
#include "media_fixtures.h"
#include "mxf_elements.h"
#include "temp_folder.h"

namespace {

namespace fs = std::filesystem;
using namespace testsupport;
using Bytes = std::vector<uint8_t>;

constexpr int kGop = 12;  // the fixtures' pictures per group
constexpr double kFrameRate = 25;

fs::path MadeFolder(const fs::path& path)
{
    fs::create_directories(path);
    return path;
}

int PicturesInside(const std::vector<MxfElement>& elements, uint64_t begin, uint64_t end)
{
    int count = 0;
    for (const auto& element : elements)
        count += element.picture && element.begin >= begin && element.end <= end;
    return count;
}

struct Format {
    const char* name;
    const char* extension;  // of the damaged copy
    std::function<ClipSpec()> clip;
    bool mxf;
};

void PrintTo(const Format& format, std::ostream* out)
{
    *out << format.name;
}

const Format kFormats[] = {
    {"MpegPs", "mpg", MpegPsMpeg2Mp2, false},
    {"Vob", "mpeg", VobMpeg2Mp2, false},
    {"Mxf", "mxf", MxfMpeg2Pcm, true},
};

// What a damage did and the pictures of the original that it left whole in
// an MXF file (for program streams the bound is looser, see below).
struct Damaged {
    Bytes bytes;
    int wholePictures = 0;
    bool lostData = true;
    // Program streams: pictures that the damage tore, which the repair leaves
    // out; -1 where a stretch of damage may take more (a GOP at most).
    int tornPictures = -1;
    // Every packet of the output decodes without a complaint; else it
    // complains no more than the damaged file as it is.
    bool cleanDecode = true;
};

// Offset of the nth (from 0) occurrence of pattern, or the end.
uint64_t NthOccurrence(const Bytes& bytes, const Bytes& pattern, int nth)
{
    auto at = bytes.begin();
    for (int i = 0; at != bytes.end(); ++i, ++at) {
        at = std::search(at, bytes.end(), pattern.begin(), pattern.end());
        if (at == bytes.end() || i == nth)
            break;
    }
    return static_cast<uint64_t>(at - bytes.begin());
}

// How a video (sound) packet begins: its PES start code, or its MXF element key.
Bytes PacketStart(const Format& format, bool sound)
{
    if (format.mxf)
        return {0x06, 0x0E, 0x2B, 0x34, 0x01, 0x02, 0x01, 0x01, 0x0D, 0x01, 0x03, 0x01, static_cast<uint8_t>(sound ? 0x16 : 0x15)};
    return {0x00, 0x00, 0x01, static_cast<uint8_t>(sound ? 0xC0 : 0xE0)};
}

uint64_t FirstEssenceKey(const Bytes& original)
{
    const auto elements = MxfElements(original);
    return elements.empty() ? 0 : elements.front().begin;
}

struct DamageCase {
    const char* name;
    std::function<Damaged(const Format&, const Bytes&)> apply;
};

const DamageCase kDamages[] = {
    {"MiddleStretchZeroed",
     [](const Format&, const Bytes& original) {
         const uint64_t begin = original.size() / 2, end = begin + 3000;
         Damaged damaged{original};
         std::fill(damaged.bytes.begin() + begin, damaged.bytes.begin() + end, 0);
         const auto elements = MxfElements(original);
         damaged.wholePictures = PicturesInside(elements, 0, begin) + PicturesInside(elements, end, original.size());
         return damaged;
     }},
    {"Truncated",
     [](const Format&, const Bytes& original) {
         const uint64_t cut = original.size() * 3 / 4;
         Damaged damaged{{original.begin(), original.begin() + cut}};
         damaged.wholePictures = PicturesInside(MxfElements(original), 0, cut);
         return damaged;
     }},
    // Program streams: the first pack, system header and the start of the
    // first picture; MXF: the whole header partition before the first element.
    {"HeaderZeroed",
     [](const Format& format, const Bytes& original) {
         const uint64_t end = format.mxf ? FirstEssenceKey(original) : 2048;
         Damaged damaged{original};
         std::fill(damaged.bytes.begin(), damaged.bytes.begin() + end, 0);
         damaged.wholePictures = PicturesInside(MxfElements(original), end, original.size());
         damaged.lostData = !format.mxf;
         return damaged;
     }},
    // The start code of a pack header in a program stream; no payload is
    // lost, so nothing may be: the damaged file plays every picture as it is.
    {"FourBytesZeroedAt2048",
     [](const Format&, const Bytes& original) {
         Damaged damaged{original};
         std::fill(damaged.bytes.begin() + 2048, damaged.bytes.begin() + 2052, 0);
         const auto elements = MxfElements(original);
         damaged.wholePictures = PicturesInside(elements, 0, 2048) + PicturesInside(elements, 2052, original.size());
         damaged.tornPictures = 0;
         return damaged;
     }},
    // The start code of the second video packet (the second picture
    // element): the first picture loses its middle. Its sequence and GOP
    // headers stay for the pictures behind it.
    {"SecondVideoPacketStartZeroed",
     [](const Format& format, const Bytes& original) {
         const uint64_t at = NthOccurrence(original, PacketStart(format, false), 1);
         Damaged damaged{original};
         std::fill(damaged.bytes.begin() + static_cast<std::ptrdiff_t>(at),
                   damaged.bytes.begin() + static_cast<std::ptrdiff_t>(at + 4), 0);
         const auto elements = MxfElements(original);
         damaged.wholePictures = PicturesInside(elements, 0, at) + PicturesInside(elements, at + 4, original.size());
         damaged.tornPictures = 1;
         // The first picture that plays is no I picture now.
         damaged.cleanDecode = format.mxf;
         return damaged;
     }},
    // Noise inside a sound packet (element) between two video ones: the
    // video runs on behind it, so no picture is lost.
    {"NoiseInsideASoundPacket",
     [](const Format& format, const Bytes& original) {
         const uint64_t at = NthOccurrence(original, PacketStart(format, true), 2) + 1000;
         Damaged damaged{original};
         const Bytes noise = Garbage(3000);
         damaged.bytes.insert(damaged.bytes.begin() + static_cast<std::ptrdiff_t>(at), noise.begin(), noise.end());
         damaged.wholePictures = PicturesInside(MxfElements(original), 0, original.size());
         damaged.tornPictures = 0;
         damaged.cleanDecode = false;
         return damaged;
     }},
    // The start of the second and third sound packets (elements): the
    // pictures are whole but two pictures' sound is lost. The sound is no
    // shorter than the pictures for it, so none of them is cut off the end.
    {"TwoSoundPacketStartsZeroed",
     [](const Format& format, const Bytes& original) {
         Damaged damaged{original};
         for (int nth : {1, 2}) {
             const uint64_t at = NthOccurrence(original, PacketStart(format, true), nth);
             std::fill(damaged.bytes.begin() + static_cast<std::ptrdiff_t>(at),
                       damaged.bytes.begin() + static_cast<std::ptrdiff_t>(at + 4), 0);
         }
         damaged.wholePictures = PicturesInside(MxfElements(original), 0, original.size());
         return damaged;
     }},
    {"GarbagePrepended",
     [](const Format&, const Bytes& original) {
         Damaged damaged{Garbage(5000)};
         damaged.bytes.insert(damaged.bytes.end(), original.begin(), original.end());
         damaged.wholePictures = PicturesInside(MxfElements(original), 0, original.size());
         damaged.lostData = false;
         return damaged;
     }},
};

void PrintTo(const DamageCase& damage, std::ostream* out)
{
    *out << damage.name;
}

// Inputs, work and log folders of one repair through the library.
template <class Param>
class RepairFolders : public ::testing::TestWithParam<Param> {
protected:
    TempFolder folder;
    fs::path inputs = MadeFolder(folder / "inputs");
    fs::path work = folder / "work";
    ManagerSession session{MadeFolder(folder / "logs"), work};
};

class MpegMxfRepairTest : public RepairFolders<std::tuple<Format, DamageCase>> {};

TEST_P(MpegMxfRepairTest, WhatSurvivesDecodesWithoutErrors)
{
    const auto& [format, damage] = GetParam();
    const auto original = ReadAll(MakeClip(format.clip()));
    const auto damaged = damage.apply(format, original);
    const auto sample = inputs / (std::string("sample.") + format.extension);
    const auto broken = inputs / (std::string("broken.") + format.extension);
    WriteAll(sample, original);
    WriteAll(broken, damaged.bytes);
    const auto brokenBefore = Fingerprint(broken);

    ASSERT_EQ(session.AdvanceRepair(broken, sample), 0);
    ASSERT_FALSE(session.delegate.events.empty());
    EXPECT_EQ(session.delegate.events.front(), "start");
    EXPECT_EQ(session.delegate.events.back(), "finish");
    // Progress comes when the percentage changes, not once per byte or element.
    int last = -1;
    for (size_t i = 1; i + 1 < session.delegate.events.size(); ++i) {
        int percent = -1;
        ASSERT_EQ(std::sscanf(session.delegate.events[i].c_str(), "notify 0 %d", &percent), 1);
        EXPECT_GT(percent, last);
        last = percent;
    }
    EXPECT_EQ(last, 100);
    const auto repaired = session.RepairedFile(broken);
    ASSERT_FALSE(repaired.empty());
    EXPECT_EQ(repaired.parent_path().parent_path(), work / "RepairedVideo");
    EXPECT_EQ(repaired.extension(), format.mxf ? ".mxf" : ".mpeg");
    EXPECT_EQ(fs::status(repaired).permissions() & fs::perms::owner_write, fs::perms::none)
        << "a finished output is read-only, so SaveAs can link it";
    const auto saved = folder / (std::string("saved") + repaired.extension().string());
    ASSERT_EQ(session.SaveAs(saved, broken), 0);
    EXPECT_EQ(Fingerprint(broken), brokenBefore) << "the damaged original is never changed";

    if (damaged.cleanDecode) {
        EXPECT_EQ(StrictDecodeErrors(saved), "") << "every packet decodes cleanly";
    } else {
        // A stream that opens with a P picture draws two lines from the
        // decoder: no key frame first, and the stand-in picture it shows.
        EXPECT_LE(DecodeErrorCount(saved), std::max(DecodeErrorCount(broken), 2)) << DecodeErrors(saved);
    }
    const auto whole = CountFrames(sample);
    const auto decoded = CountFrames(saved);
    EXPECT_GT(decoded.video, 0);
    EXPECT_GT(decoded.audio, 0);
    EXPECT_LE(decoded.video, whole.video);
    if (!damaged.lostData) {
        EXPECT_EQ(decoded.video, whole.video);
        EXPECT_EQ(decoded.audio, whole.audio);
    }
    if (format.mxf) {
        // Every whole picture element comes through but at most one, whose
        // following key the damage took; the length follows the pictures.
        EXPECT_GE(decoded.video, damaged.wholePictures - 1);
        EXPECT_LE(decoded.video, damaged.wholePictures);
        EXPECT_NEAR(ProbeDuration(saved), decoded.video / kFrameRate, 0.1);
    } else {
        // A program stream loses the picture that each damaged stretch tore
        // and is entered again at the next picture.
        const auto before = CountFrames(broken);
        EXPECT_GE(decoded.video, before.video - (damaged.tornPictures < 0 ? 2 * kGop : damaged.tornPictures));
        EXPECT_GE(decoded.audio, before.audio - 5);
    }
    // The raw streams stay for another GetRepairedVideo until the repairer closes.
    session->Uninit();
    EXPECT_FALSE(fs::exists(work / "Scratch")) << "intermediate files go with the repairer, their folder with the run";
}

INSTANTIATE_TEST_SUITE_P(Damage, MpegMxfRepairTest,
                         ::testing::Combine(::testing::ValuesIn(kFormats), ::testing::ValuesIn(kDamages)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
                         });

// A recording of 12 s whose head is lost: the repaired program stream keeps
// the time stamps that players seek by. Seeking to its middle, or to 10 s
// before its end, decodes from a key frame without a complaint and gives the
// frames that the original gives there.
class MpegSeekTest : public RepairFolders<Format> {};

TEST_P(MpegSeekTest, RepairedFileSeeksToTheOriginalsFrames)
{
    ClipSpec spec = GetParam().clip();
    spec.name += "-12s";
    spec.seconds = 12;
    const auto original = MakeClip(spec);
    const auto sample = CopyClip(original, inputs, std::string("sample.") + GetParam().extension);
    const auto broken = CopyClip(original, inputs, std::string("broken.") + GetParam().extension);
    ZeroRange(broken, 0, 65536);
    ASSERT_EQ(session.AdvanceRepair(broken, sample), 0);
    const auto repaired = session.RepairedFile(broken);

    // The same moment in both files: 6 s into the original, wherever each
    // file starts. Their timelines start apart (the repaired one at its first
    // whole picture), so the pictures are compared by their hashes; ffmpeg
    // says no more on the way than for the original (no "first frame is no
    // keyframe"; its decoder's word on its thread count is said for both).
    const double moment = ProbeStartTime(original) + 6;
    auto middle = [&](const fs::path& file) { return DecodeAfterSeek(file, moment - ProbeStartTime(file), 1); };
    const auto expected = middle(original);
    ASSERT_NE(expected.frames, "");
    const auto seeked = middle(repaired);
    EXPECT_EQ(seeked.messages.find("keyframe"), std::string::npos) << seeked.messages;
    EXPECT_LE(std::count(seeked.messages.begin(), seeked.messages.end(), '\n'),
              std::count(expected.messages.begin(), expected.messages.end(), '\n'))
        << seeked.messages;
    // The second's last picture may fall either side of its end.
    const std::string seekedHashes = HashColumn(seeked.frames);
    const std::string expectedHashes = HashColumn(expected.frames);
    const size_t lastLine = expectedHashes.rfind('\n', expectedHashes.size() - 2);
    ASSERT_NE(lastLine, std::string::npos);
    EXPECT_EQ(seekedHashes.substr(0, lastLine + 1), expectedHashes.substr(0, lastLine + 1));
    auto lastTenSeconds = [](const fs::path& file) { return HashColumn(FrameHashes(file, "v", {"-sseof", "-10"})); };
    EXPECT_EQ(lastTenSeconds(repaired), lastTenSeconds(original));
}

INSTANTIATE_TEST_SUITE_P(ProgramStreams, MpegSeekTest, ::testing::Values(kFormats[0], kFormats[1]),
                         [](const auto& info) { return std::string(info.param.name); });

class MpegMxfBadInputTest : public ::testing::Test {
protected:
    // Nothing beside the inputs, nothing in the work folder's scratch space.
    void ExpectNoLeftovers(size_t inputCount)
    {
        EXPECT_EQ(FilesIn(inputs).size(), inputCount) << "no output was written beside the inputs";
        EXPECT_TRUE(FilesUnder(work / "Scratch").empty()) << "no intermediate file is left";
    }

    TempFolder folder;
    fs::path inputs = MadeFolder(folder / "inputs");
    fs::path work = folder / "work";
    ManagerSession session{MadeFolder(folder / "logs"), work};
};

// The MPEG repairer learns from its sample and fails without a usable one;
// the MXF repairer goes on without it and keeps the raw video's own rate.
TEST_F(MpegMxfBadInputTest, UnusableSample)
{
    const auto mpeg = inputs / "broken.mpg";
    const auto mxf = inputs / "broken.mxf";
    const auto garbage = inputs / "garbage.mpg";
    const auto tiny = inputs / "tiny.mxf";
    WriteAll(mpeg, ReadAll(MakeClip(MpegPsMpeg2Mp2())));
    WriteAll(mxf, ReadAll(MakeClip(MxfMpeg2Pcm())));
    WriteAll(garbage, Garbage(4096));
    WriteAll(tiny, {0x06});

    for (const auto& sample : {garbage, tiny, inputs / "missing.mpg"}) {
        SCOPED_TRACE(sample.filename().string());
        EXPECT_EQ(session.AdvanceRepair(mpeg, sample), -1);
        EXPECT_TRUE(session.RepairedFile(mpeg).empty());
    }
    EXPECT_EQ(session.SaveAs(folder / "saved.mpeg", mpeg), -1);
    ExpectNoLeftovers(4);

    ASSERT_EQ(session.AdvanceRepair(mxf, garbage), 0);
    const auto repaired = session.RepairedFile(mxf);
    ASSERT_FALSE(repaired.empty());
    EXPECT_EQ(StrictDecodeErrors(repaired), "");
    const auto decoded = CountFrames(repaired);
    EXPECT_EQ(decoded.video, CountFrames(mxf).video) << "no frame rate was learnt, so nothing is cut";
    EXPECT_EQ(decoded.audio, 0) << "raw sound without its description is left out";
    session->Uninit();
    EXPECT_FALSE(fs::exists(work / "Scratch"));
}

// Lengths that point past the end of the file or cannot be read, a one-byte
// file, noise: a failure code, no output and no intermediate file.
TEST_F(MpegMxfBadInputTest, DamagedFilesWithNothingWholeFail)
{
    const auto mpegSample = inputs / "sample.mpg";
    const auto mxfSample = inputs / "sample.mxf";
    WriteAll(mpegSample, ReadAll(MakeClip(MpegPsMpeg2Mp2())));
    WriteAll(mxfSample, ReadAll(MakeClip(MxfMpeg2Pcm())));

    // A pack header, then video packets whose lengths run past the end.
    Bytes longPes = {0x00, 0x00, 0x01, 0xBA, 0x21, 0x00, 0x01, 0x00, 0x01, 0x80, 0x1B, 0x91};
    for (int i = 0; i < 50; ++i) {
        const Bytes packet = {0x00, 0x00, 0x01, 0xE0, 0xFF, 0xF0, 0x0F, 0x00, 0x00, 0x01, 0x00, 0x00, 0x08};
        longPes.insert(longPes.end(), packet.begin(), packet.end());
    }
    // Picture keys whose BER lengths take 9 bytes, or point past the end.
    const Bytes key = {0x06, 0x0E, 0x2B, 0x34, 0x01, 0x02, 0x01, 0x01, 0x0D, 0x01, 0x03, 0x01, 0x15, 0x01, 0x05, 0x01};
    Bytes longBer;
    for (int i = 0; i < 50; ++i) {
        longBer.insert(longBer.end(), key.begin(), key.end());
        const Bytes length = i % 2 ? Bytes{0x89, 0, 0, 0, 0, 0, 0, 0, 0x10, 0} : Bytes{0x83, 0x7F, 0xFF, 0xFF};
        longBer.insert(longBer.end(), length.begin(), length.end());
        longBer.insert(longBer.end(), 40, 0xAB);
    }
    struct Case {
        const char* name;
        Bytes bytes;
    } cases[] = {
        {"lengths past the end", {}},
        {"one byte", {0x00}},
        {"noise", Garbage(100000, 3)},
    };
    size_t files = 2;
    for (auto& c : cases) {
        for (const bool mxf : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (mxf ? " mxf" : " mpeg"));
            const auto broken = inputs / (std::string("broken") + std::to_string(files) + (mxf ? ".mxf" : ".mpeg"));
            WriteAll(broken, c.bytes.empty() ? (mxf ? longBer : longPes) : c.bytes);
            ++files;
            EXPECT_EQ(session.AdvanceRepair(broken, mxf ? mxfSample : mpegSample), -1);
            EXPECT_TRUE(session.RepairedFile(broken).empty());
        }
    }
    ExpectNoLeftovers(files);
}

// The merge's exit status decides. Picture elements that hold no
// video ffmpeg can read make the merge fail: the repair then writes no
// output, and the intermediate files are removed all the same.
TEST_F(MpegMxfBadInputTest, FailedMergeIsAFailureAndLeavesNothing)
{
    const Bytes key = {0x06, 0x0E, 0x2B, 0x34, 0x01, 0x02, 0x01, 0x01, 0x0D, 0x01, 0x03, 0x01, 0x15, 0x01, 0x05, 0x01};
    Bytes elements;
    const auto noise = Garbage(200, 5);
    for (int i = 0; i < 20; ++i) {
        elements.insert(elements.end(), key.begin(), key.end());
        elements.push_back(0x7F);  // short-form length: 127 bytes of noise follow
        elements.insert(elements.end(), noise.begin(), noise.begin() + 0x7F);
    }
    const auto broken = inputs / "broken.mxf";
    const auto sample = inputs / "sample.mxf";
    WriteAll(broken, elements);
    WriteAll(sample, ReadAll(MakeClip(MxfMpeg2Pcm())));
    EXPECT_EQ(session.AdvanceRepair(broken, sample), -1);
    EXPECT_TRUE(session.RepairedFile(broken).empty());
    EXPECT_EQ(session.SaveAs(folder / "saved.mxf", broken), -1);
    ExpectNoLeftovers(2);
}

// The merge writes a program stream whatever the input's extension was, and
// an MXF file for a ".klv" input.
TEST_F(MpegMxfBadInputTest, OutputExtensionsFollowTheWrittenContainer)
{
    const auto mpg = inputs / "clip.MPG";
    const auto klv = inputs / "clip.klv";
    WriteAll(mpg, ReadAll(MakeClip(MpegPsMpeg2Mp2())));
    WriteAll(klv, ReadAll(MakeClip(MxfMpeg2Pcm())));
    ASSERT_EQ(session.AdvanceRepair(mpg, mpg), 0);
    ASSERT_EQ(session.AdvanceRepair(klv, klv), 0);
    EXPECT_EQ(session.RepairedFile(mpg).extension(), ".mpeg");
    EXPECT_EQ(session.RepairedFile(klv).extension(), ".mxf");
    EXPECT_EQ(StrictDecodeErrors(session.RepairedFile(klv)), "");
}

}  // namespace
