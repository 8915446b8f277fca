// Advanced repair of FLV and transport-stream files through the manager:
// ffmpeg-made clips damaged in typical ways, repaired, saved, and judged by
// their structure and by decoding them again.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <sstream>

#include "clipsmith_session.h"
#include "container_units.h"
#include "media_fixtures.h"
#include "temp_folder.h"
#include "test_process.h"

namespace {

namespace fs = std::filesystem;
using namespace testsupport;

constexpr uint64_t kFlvHeaderSize = 13;
constexpr uint8_t kAudioTag = 8;
constexpr uint8_t kVideoTag = 9;
constexpr uint8_t kScriptTag = 18;

fs::path MadeFolder(const fs::path& path)
{
    fs::create_directories(path);
    return path;
}

// One container and codec pair, as a clip file named for the repairer.
struct Format {
    const char* name;
    const char* extension;  // what the damaged copy is called
    size_t packetSize;      // 0 for FLV
    std::function<std::vector<uint8_t>()> clip;
};

void PrintTo(const Format& format, std::ostream* out)
{
    *out << format.name;
}

std::vector<uint8_t> ClipBytes(const ClipSpec& spec)
{
    return ReadAll(MakeClip(spec));
}

const Format kFormats[] = {
    {"FlvFlv1Mp3", "flv", 0, [] { return ClipBytes(FlvFlv1Mp3()); }},
    {"FlvH264Aac", "flv", 0, [] { return ClipBytes(FlvH264Aac()); }},
    {"TsMpeg2", "mts", 188, [] { return ClipBytes(TsMpeg2()); }},
    {"M2tsH264", "m2ts", 192, [] { return ClipBytes(M2tsH264()); }},
    {"Ts204Mpeg2", "mts", 204, [] { return With204BytePackets(ClipBytes(TsMpeg2())); }},
};

// What a damage did: the file to repair and the units of the original that
// were left whole and must all come through.
struct Damaged {
    std::vector<uint8_t> bytes;
    std::vector<Unit> survivors;
    // Frames of the picture that a cut tore, which the damaged file still
    // counts: ffprobe counts a transport stream's twice (its program lists
    // the stream again).
    int tornPictures = 0;
};

// The packets of a transport stream in front of the last payload unit start
// of their own stream: a cut inside a packet tears the last unit of a stream,
// whose packets the repair may leave out.
std::vector<Unit> BeforeLastUnitStarts(const std::vector<Unit>& packets, size_t packetSize)
{
    const size_t sync = packetSize == 192 ? 4 : 0;
    const auto byte = [sync](const Unit& packet, size_t at) { return static_cast<uint8_t>(packet.bytes[sync + at]); };
    const auto pid = [&byte](const Unit& packet) { return (byte(packet, 1) & 0x1F) << 8 | byte(packet, 2); };
    std::map<int, uint64_t> lastStart;
    for (const auto& packet : packets)
        if ((byte(packet, 1) & 0x40) != 0)
            lastStart[pid(packet)] = packet.offset;
    std::vector<Unit> kept;
    for (const auto& packet : packets) {
        const auto start = lastStart.find(pid(packet));
        if (start == lastStart.end() || packet.offset < start->second)
            kept.push_back(packet);
    }
    return kept;
}

std::vector<Unit> UnitsOf(const Format& format, const std::vector<uint8_t>& bytes)
{
    return format.packetSize == 0 ? FlvTags(bytes) : TsPackets(bytes, format.packetSize);
}

// The middle of the unit that holds offset.
uint64_t MiddleOfUnitAt(const std::vector<Unit>& units, uint64_t offset)
{
    for (const auto& unit : units)
        if (offset < unit.offset + unit.bytes.size())
            return unit.offset + unit.bytes.size() / 2;
    return offset;
}

struct DamageCase {
    const char* name;
    std::function<Damaged(const Format&, const std::vector<uint8_t>&)> apply;
};

const DamageCase kDamages[] = {
    // FLV: the file header zeroed; TS: garbage in front of the first packet.
    {"HeaderLost",
     [](const Format& format, const std::vector<uint8_t>& original) {
         Damaged damaged{original, UnitsOf(format, original)};
         if (format.packetSize == 0) {
             std::fill(damaged.bytes.begin(), damaged.bytes.begin() + kFlvHeaderSize, 0);
         } else {
             const auto garbage = Garbage(1000);
             damaged.bytes.insert(damaged.bytes.begin(), garbage.begin(), garbage.end());
         }
         return damaged;
     }},
    {"MiddleStretchZeroed",
     [](const Format& format, const std::vector<uint8_t>& original) {
         const uint64_t begin = original.size() / 2, end = begin + 3000;
         Damaged damaged{original, UnitsOutside(UnitsOf(format, original), begin, end)};
         std::fill(damaged.bytes.begin() + begin, damaged.bytes.begin() + end, 0);
         return damaged;
     }},
    {"TruncatedMidUnit",
     [](const Format& format, const std::vector<uint8_t>& original) {
         const auto units = UnitsOf(format, original);
         const uint64_t cut = MiddleOfUnitAt(units, original.size() * 3 / 4);
         const auto whole = UnitsWithin(units, 0, cut);
         if (format.packetSize == 0)
             return Damaged{{original.begin(), original.begin() + cut}, whole};
         return Damaged{{original.begin(), original.begin() + cut}, BeforeLastUnitStarts(whole, format.packetSize), 2};
     }},
};

void PrintTo(const DamageCase& damage, std::ostream* out)
{
    *out << damage.name;
}

class FlvTsRepairTest : public ::testing::TestWithParam<std::tuple<Format, DamageCase>> {
protected:
    TempFolder folder;
    fs::path inputs = MadeFolder(folder / "inputs");
    ManagerSession session{MadeFolder(folder / "logs"), folder / "work"};
};

TEST_P(FlvTsRepairTest, EveryWholeUnitThatSurvivesComesThroughInOrderAndDecodes)
{
    const auto& [format, damage] = GetParam();
    const auto original = format.clip();
    const auto damaged = damage.apply(format, original);
    const auto sample = inputs / (std::string("sample.") + format.extension);
    const auto broken = inputs / (std::string("broken.") + format.extension);
    WriteAll(sample, original);
    WriteAll(broken, damaged.bytes);
    const auto brokenBefore = Fingerprint(broken);

    ASSERT_EQ(session.AdvanceRepair(broken, sample), 0);
    const std::vector<std::string> events = {"start", "notify 0 20", "notify 0 100", "finish"};
    EXPECT_EQ(session.delegate.events, events);
    const auto repaired = session.RepairedFile(broken);
    ASSERT_FALSE(repaired.empty());
    EXPECT_EQ(repaired.parent_path().parent_path(), folder / "work" / "RepairedVideo");
    EXPECT_EQ(repaired.extension(), broken.extension());
    EXPECT_EQ(fs::status(repaired).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    const auto saved = folder / (std::string("saved.") + format.extension);
    ASSERT_EQ(session.SaveAs(saved, broken), 0);
    EXPECT_EQ(Fingerprint(broken), brokenBefore) << "the damaged original is never changed";

    const auto output = ReadAll(saved);
    const auto originalUnits = UnitsOf(format, original);
    std::vector<Unit> outputUnits;
    if (format.packetSize == 0) {
        ASSERT_GE(output.size(), kFlvHeaderSize);
        EXPECT_TRUE(std::equal(output.begin(), output.begin() + kFlvHeaderSize, original.begin()))
            << "the sample's header leads";
        outputUnits = FlvTags(output);
        uint64_t walked = kFlvHeaderSize;
        for (const auto& tag : outputUnits)
            walked += tag.bytes.size();
        EXPECT_EQ(walked, output.size()) << "the output is whole tags only";
    } else {
        EXPECT_EQ(output.size() % format.packetSize, 0u) << "the output is whole packets only";
        outputUnits = TsPackets(output, format.packetSize);
    }
    // The onMetaData tag of a file that lost tags is restated for what was kept.
    const auto media = [](std::vector<Unit> units) {
        std::erase_if(units, [](const Unit& unit) { return unit.kind == kScriptTag; });
        return units;
    };
    EXPECT_TRUE(IsInOrderSubsequence(media(damaged.survivors), media(outputUnits))) << "every surviving unit, in order";
    EXPECT_TRUE(IsInOrderSubsequence(media(outputUnits), media(originalUnits))) << "nothing but units of the original";

    EXPECT_TRUE(DecodesNoWorseThan(saved, broken)) << DecodeErrors(saved);
    const auto decoded = CountFrames(saved);
    if (format.packetSize == 0) {
        // Every lost tag costs at most its own frame.
        const auto whole = CountFrames(sample);
        EXPECT_GE(decoded.video, whole.video - (CountKind(originalUnits, kVideoTag) -
                                                CountKind(damaged.survivors, kVideoTag)));
        EXPECT_GE(decoded.audio, whole.audio - (CountKind(originalUnits, kAudioTag) -
                                                CountKind(damaged.survivors, kAudioTag)));
    } else {
        // At least what the damaged file itself gives (but for a torn picture),
        // and all of it when no packet was lost.
        const auto before = CountFrames(broken);
        EXPECT_GE(decoded.video, before.video - damaged.tornPictures);
        EXPECT_GE(decoded.audio, before.audio);
        if (damaged.survivors.size() == originalUnits.size()) {
            const auto whole = CountFrames(sample);
            EXPECT_EQ(decoded.video, whole.video);
            EXPECT_EQ(decoded.audio, whole.audio);
        }
    }
    EXPECT_GT(decoded.video, 0);
    EXPECT_GT(decoded.audio, 0);
}

INSTANTIATE_TEST_SUITE_P(Damage, FlvTsRepairTest, ::testing::Combine(::testing::ValuesIn(kFormats),
                                                                      ::testing::ValuesIn(kDamages)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
                         });

class FlvTsBadInputTest : public ::testing::Test {
protected:
    TempFolder folder;
    fs::path inputs = MadeFolder(folder / "inputs");
    ManagerSession session{MadeFolder(folder / "logs"), folder / "work"};
};

// A sample that is no media file cannot teach the layout: TS answers -2,
// FLV (which has no such code) -1, and neither writes an output.
TEST_F(FlvTsBadInputTest, UnusableSampleFailsWithoutOutput)
{
    struct Case {
        const char* extension;
        std::vector<uint8_t> damaged;
        int32_t expected;
    };
    const Case cases[] = {
        {"flv", ClipBytes(FlvFlv1Mp3()), -1},
        {"mts", ClipBytes(TsMpeg2()), -2},
        {"m2ts", ClipBytes(M2tsH264()), -2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.extension);
        const auto broken = inputs / (std::string("broken.") + c.extension);
        const auto garbageSample = inputs / (std::string("garbage.") + c.extension);
        WriteAll(broken, c.damaged);
        WriteAll(garbageSample, Garbage(4096));
        EXPECT_EQ(session.AdvanceRepair(broken, garbageSample), c.expected);
        EXPECT_EQ(session.AdvanceRepair(broken, inputs / "missing.bin"), c.expected);
        EXPECT_TRUE(session.RepairedFile(broken).empty());
        EXPECT_EQ(session.SaveAs(folder / "saved", broken), -1);
    }
    EXPECT_EQ(FilesIn(inputs).size(), 6u) << "no output was written beside the inputs";
}

// A damaged file without a single tag or packet chain fails: no header-only
// or empty output passes for a repair.
TEST_F(FlvTsBadInputTest, NothingRecoverableIsAFailureNotAnEmptyOutput)
{
    struct Case {
        const char* extension;
        std::vector<uint8_t> sample;
    };
    const Case cases[] = {{"flv", ClipBytes(FlvFlv1Mp3())}, {"mts", ClipBytes(TsMpeg2())}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.extension);
        const auto broken = inputs / (std::string("broken.") + c.extension);
        const auto sample = inputs / (std::string("sample.") + c.extension);
        WriteAll(broken, Garbage(300000, 7));
        WriteAll(sample, c.sample);
        EXPECT_EQ(session.AdvanceRepair(broken, sample), -1);
        EXPECT_TRUE(session.RepairedFile(broken).empty());
    }
    EXPECT_EQ(FilesIn(inputs).size(), 4u);
}

// Both transport-stream extensions reach the same repairer, which answers to
// the damaged file's own extension afterwards, so each extension keeps its own.
TEST_F(FlvTsBadInputTest, TransportStreamRepairerServesMtsAndM2tsInTurn)
{
    const auto ts = inputs / "clip.MTS";
    const auto m2ts = inputs / "clip.m2ts";
    WriteAll(ts, ClipBytes(TsMpeg2()));
    WriteAll(m2ts, ClipBytes(M2tsH264()));
    for (const auto& file : {ts, m2ts, ts}) {
        SCOPED_TRACE(file.filename().string());
        ASSERT_EQ(session.AdvanceRepair(file, file), 0);
        const auto repaired = session.RepairedFile(file);
        ASSERT_FALSE(repaired.empty());
        EXPECT_EQ(repaired.extension(), file.extension());
        EXPECT_EQ(ReadAll(repaired), ReadAll(file)) << "an undamaged stream comes through whole";
    }
}

// An H.264 FLV whose decoder configuration tags were lost: the sample's go
// first, and every later tag stays.
TEST_F(FlvTsBadInputTest, LostH264ConfigurationTagsComeFromTheSampleAndEveryLaterTagStays)
{
    const auto original = ClipBytes(FlvH264Aac());
    const auto tags = FlvTags(original);
    ASSERT_GE(tags.size(), 4u);
    ASSERT_EQ(tags[1].kind, kVideoTag) << "the AVC sequence header follows the script tag";
    const uint64_t lostUpTo = tags[3].offset;  // header, script tag and both sequence headers
    auto damaged = original;
    std::fill(damaged.begin(), damaged.begin() + lostUpTo, 0);
    const auto broken = inputs / "broken.flv";
    const auto sample = inputs / "sample.flv";
    WriteAll(broken, damaged);
    WriteAll(sample, original);

    ASSERT_EQ(session.AdvanceRepair(broken, sample), 0);
    const auto repaired = session.RepairedFile(broken);
    const auto output = ReadAll(repaired);
    EXPECT_EQ(FlvTags(output).size(), tags.size() - 1) << "both sequence headers are back, the script tag is not";
    EXPECT_TRUE(IsInOrderSubsequence(UnitsWithin(tags, lostUpTo, original.size()), FlvTags(output)));
    EXPECT_EQ(CountFrames(repaired).video, CountFrames(sample).video);
    EXPECT_EQ(DecodeErrors(repaired), "");
}

// The kernel copies a stretch fastest when it lies at the same place within
// a 4096-byte page in the input and the output; a repair puts a filler that
// players pass over in front of a long stretch to get it there.
constexpr int64_t kPageBytes = 4096;
constexpr int64_t kProbeBytes = 4096;
constexpr uint16_t kNullPid = 0x1FFF;

// Clips of about 12 MiB (lossless pictures, each its own key frame), so that
// each stretch a damage leaves is long enough for a filler to pay.
ClipSpec LargeClip(std::string name, std::string extension, std::vector<std::string> args)
{
    ClipSpec spec{std::move(name), std::move(extension), std::move(args)};
    spec.seconds = 6;
    spec.size = "1280x720";
    return spec;
}

struct CongruenceCase {
    const char* name;
    const char* extension;
    size_t packetSize;  // 0 for FLV
    ClipSpec clip;
    // FLV can pad in front of its first coded frame only (libavformat takes a
    // script tag met later for a subtitle stream): a stretch behind a damage
    // in the middle keeps its place.
    bool middleStretchCongruent;
};

void PrintTo(const CongruenceCase& c, std::ostream* out)
{
    *out << c.name;
}

const std::vector<std::string> kLosslessH264 = {"-c:v", "libx264", "-preset", "ultrafast", "-qp", "0", "-g", "1",
                                                "-pix_fmt", "yuv420p", "-c:a", "aac"};

std::vector<std::string> With(std::vector<std::string> args, std::initializer_list<std::string> more)
{
    args.insert(args.end(), more);
    return args;
}

const CongruenceCase kCongruenceCases[] = {
    {"FlvH264Aac", "flv", 0, LargeClip("large-flv-h264-aac", "flv", kLosslessH264), false},
    {"M2tsH264Aac", "m2ts", 192,
     LargeClip("large-m2ts-h264-aac", "m2ts", With(kLosslessH264, {"-f", "mpegts", "-mpegts_m2ts_mode", "1"})), true},
    {"TsMpeg2Mp2", "mts", 188,
     LargeClip("large-ts-mpeg2-mp2", "ts", {"-c:v", "mpeg2video", "-q:v", "1", "-g", "1", "-c:a", "mp2", "-f", "mpegts"}),
     true},
};

// Decoded frames of one stream kind ("v" or "a"), as framemd5 lines. One
// decoding thread: how threads conceal a damaged picture varies from run to run.
std::vector<std::string> DecodedFrames(const fs::path& file, const std::string& kind)
{
    const auto result = RunProgram(
        VR_FFMPEG, {"-v", "error", "-threads", "1", "-i", file.string(), "-map", "0:" + kind, "-f", "framemd5", "-"},
        false);
    std::vector<std::string> frames;
    std::istringstream lines(result.output);
    for (std::string line; std::getline(lines, line);)
        if (!line.empty() && line[0] != '#')
            frames.push_back(line);
    return frames;
}

// Warning lines that ffmpeg prints while it decodes the whole file.
size_t WarningLines(const fs::path& file)
{
    const auto output = RunProgram(VR_FFMPEG, {"-v", "warning", "-i", file.string(), "-f", "null", "-"}).output;
    return static_cast<size_t>(std::count(output.begin(), output.end(), '\n'));
}

// The output without the fillers the repair put in: FLV padding tags (an
// onMetaData whose one property is "padding"), or null packets (a stream's
// own go too: an M2TS muxer ends the file with some; players drop them alike).
std::vector<uint8_t> WithoutFillers(const std::vector<uint8_t>& output, size_t packetSize)
{
    std::vector<uint8_t> kept;
    const auto keep = [&kept](const Unit& unit) { kept.insert(kept.end(), unit.bytes.begin(), unit.bytes.end()); };
    if (packetSize == 0) {
        const std::string paddingProperty("\x00\x07padding\x0A", 10);
        kept.assign(output.begin(), output.begin() + std::min<size_t>(kFlvHeaderSize, output.size()));
        for (const auto& tag : FlvTags(output))
            if (tag.kind != kScriptTag || tag.bytes.find(paddingProperty) == std::string::npos)
                keep(tag);
        return kept;
    }
    const size_t sync = packetSize == 192 ? 4 : 0;
    for (const auto& packet : TsPackets(output, packetSize)) {
        const auto pid = (static_cast<uint8_t>(packet.bytes[sync + 1]) & 0x1F) << 8 |
                         static_cast<uint8_t>(packet.bytes[sync + 2]);
        if (pid != kNullPid)
            keep(packet);
    }
    return kept;
}

// Where the kProbeBytes of input at inputOffset lie in output, or -1.
int64_t OutputOffsetOf(const std::vector<uint8_t>& output, const std::vector<uint8_t>& input, int64_t inputOffset)
{
    const auto probe = input.begin() + inputOffset;
    const auto found = std::search(output.begin(), output.end(), probe, probe + kProbeBytes);
    return found == output.end() ? -1 : found - output.begin();
}

// The same session as the bad-input tests.
class FillerTest : public FlvTsBadInputTest {};
class PageCongruentCopyTest : public FillerTest, public ::testing::WithParamInterface<CongruenceCase> {};

// The head and a stretch in the middle damaged: each long stretch that the
// repair copies lies in the output at its place within a page in the
// damaged file, and the output decodes the same frames as without fillers.
TEST_P(PageCongruentCopyTest, LongStretchesLieAtTheirInputsPlaceWithinAPageAndDecodeTheSame)
{
    const auto& c = GetParam();
    const auto original = ReadAll(MakeClip(c.clip));
    ASSERT_GT(original.size(), 10u << 20) << "each stretch must outgrow what a filler needs";
    auto damaged = original;
    // FLV: the first 64 KiB (and with them the decoder configuration);
    // TS: 20 packets at the head and 30 in the middle, so that a few dozen
    // null packets mend both offsets.
    const size_t unit = c.packetSize == 0 ? 1 : c.packetSize;
    const size_t headLost = c.packetSize == 0 ? 64 << 10 : 20 * unit;
    const size_t middle = original.size() / 2 / unit * unit;
    const size_t middleLost = c.packetSize == 0 ? 3000 : 30 * unit;
    std::fill(damaged.begin(), damaged.begin() + headLost, 0);
    std::fill(damaged.begin() + middle, damaged.begin() + middle + middleLost, 0);
    const auto broken = inputs / (std::string("broken.") + c.extension);
    const auto sample = inputs / (std::string("sample.") + c.extension);
    WriteAll(broken, damaged);
    WriteAll(sample, original);

    ASSERT_EQ(session.AdvanceRepair(broken, sample), 0);
    const auto repaired = session.RepairedFile(broken);
    ASSERT_FALSE(repaired.empty());
    const auto output = ReadAll(repaired);

    const int64_t firstProbe = static_cast<int64_t>(headLost) + (1 << 20);
    const int64_t firstAt = OutputOffsetOf(output, damaged, firstProbe);
    ASSERT_GE(firstAt, 0);
    EXPECT_EQ((firstAt - firstProbe) % kPageBytes, 0) << "the stretch behind the lost head";
    const int64_t secondProbe = static_cast<int64_t>(middle + middleLost) + (1 << 20);
    const int64_t secondAt = OutputOffsetOf(output, damaged, secondProbe);
    ASSERT_GE(secondAt, 0);
    if (c.middleStretchCongruent) {
        EXPECT_EQ((secondAt - secondProbe) % kPageBytes, 0) << "the stretch behind the damage in the middle";
    }

    if (c.packetSize == 0) {
        // Whole tags, each with its PreviousTagSize, up to the end.
        uint64_t walked = kFlvHeaderSize;
        for (const auto& tag : FlvTags(output)) {
            const auto size = tag.bytes.size();
            const auto trailer = reinterpret_cast<const uint8_t*>(tag.bytes.data()) + size - 4;
            EXPECT_EQ(uint64_t{trailer[0]} << 24 | trailer[1] << 16 | trailer[2] << 8 | trailer[3], size - 4);
            walked += size;
        }
        EXPECT_EQ(walked, output.size());
    } else {
        EXPECT_EQ(output.size() % c.packetSize, 0u);
        // Null packets in front of a stretch arrive with its first packet:
        // arrival time stamps never step back.
        const auto packets = TsPackets(output, c.packetSize);
        const auto isNull = [](const Unit& packet) {
            return WithoutFillers(std::vector<uint8_t>(packet.bytes.begin(), packet.bytes.end()), 192).empty();
        };
        for (size_t i = 0, nullsFrom = 0; c.packetSize == 192 && i < packets.size(); ++i) {
            if (isNull(packets[i]))
                continue;
            for (; nullsFrom < i; ++nullsFrom)
                EXPECT_EQ(packets[nullsFrom].bytes.substr(0, 4), packets[i].bytes.substr(0, 4)) << "packet " << nullsFrom;
            nullsFrom = i + 1;
        }
    }

    const auto withoutFillers = folder / (std::string("without-fillers.") + c.extension);
    WriteAll(withoutFillers, WithoutFillers(output, c.packetSize));
    const auto fillers = output.size() - fs::file_size(withoutFillers);
    EXPECT_GT(fillers, 0u);
    EXPECT_LE(fillers * 256, output.size()) << "fillers stay small beside what they precede";
    for (const std::string kind : {"v", "a"}) {
        SCOPED_TRACE(kind);
        const auto frames = DecodedFrames(withoutFillers, kind);
        EXPECT_GT(frames.size(), 0u);
        EXPECT_EQ(DecodedFrames(repaired, kind), frames);
    }
    EXPECT_EQ(WarningLines(repaired), WarningLines(withoutFillers)) << "fillers bring no warning";
    EXPECT_EQ(ProbeDuration(repaired), ProbeDuration(withoutFillers));
}

INSTANTIATE_TEST_SUITE_P(Formats, PageCongruentCopyTest, ::testing::ValuesIn(kCongruenceCases),
                         [](const auto& info) { return std::string(info.param.name); });

// 188 and 4096 share only the factor 4, so a stretch of 188-byte packets
// may need up to 1023 null packets (190 KB) to reach its place within a page:
// a filler over 64 KiB is left out, and the stretch is copied where it falls.
TEST_F(FillerTest, NullPacketsBeyondTheFillerLimitAreLeftOut)
{
    const auto& ts = kCongruenceCases[2];
    ASSERT_EQ(ts.packetSize, 188u);
    const auto original = ReadAll(MakeClip(ts.clip));
    auto damaged = original;
    const size_t headLost = 400 * ts.packetSize;  // 400 null packets (75200 bytes) would mend it
    std::fill(damaged.begin(), damaged.begin() + headLost, 0);
    const auto broken = inputs / "broken.mts";
    const auto sample = inputs / "sample.mts";
    WriteAll(broken, damaged);
    WriteAll(sample, original);

    ASSERT_EQ(session.AdvanceRepair(broken, sample), 0);
    const auto output = ReadAll(session.RepairedFile(broken));
    EXPECT_TRUE(std::equal(output.begin(), output.end(), damaged.begin() + headLost, damaged.end()))
        << "every packet behind the lost head, and nothing else";
    EXPECT_EQ(output.size(), original.size() - headLost);
}

}  // namespace
