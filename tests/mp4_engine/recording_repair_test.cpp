// Damaged phone and camera recordings (H.264/H.265 with AAC or PCM, MP4 and
// MOV) through both repairs: the file's own index wherever it lies, and the
// index rebuilt from a sample when it is lost. Judged by decoding the outputs
// against what of the recording survives the damage.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "damage.h"
#include "repair_session.h"
#include "test_process.h"

namespace fs = std::filesystem;
using namespace testsupport;

namespace {

constexpr double kFramesPerSecond = 25;  // the recordings' rate

// One packet of a file as ffprobe lists it, in file order.
struct ProbedPacket {
    bool video = false;
    double pts = 0;
    double duration = 0;
    uint64_t pos = 0;
    uint64_t size = 0;
    bool key = false;
};

std::vector<ProbedPacket> ProbePackets(const fs::path& file)
{
    const auto probe = RunProgram(VR_FFPROBE,
                                  {"-v", "quiet", "-show_entries",
                                   "packet=codec_type,pts_time,duration_time,pos,size,flags", "-of", "json",
                                   file.string()},
                                  false);
    std::vector<ProbedPacket> packets;
    const Json::Value root = ParseJson(probe.output);
    for (const Json::Value& entry : root["packets"]) {
        ProbedPacket packet;
        packet.video = entry["codec_type"].asString() == "video";
        packet.pts = std::stod(entry["pts_time"].asString());
        packet.duration = std::stod(entry["duration_time"].asString());
        packet.pos = std::stoull(entry["pos"].asString());
        packet.size = std::stoull(entry["size"].asString());
        packet.key = entry["flags"].asString().find('K') != std::string::npos;
        packets.push_back(packet);
    }
    std::sort(packets.begin(), packets.end(), [](const auto& a, const auto& b) { return a.pos < b.pos; });
    return packets;
}

// What of a recording can still play once the bytes in lost are gone: the
// pictures whose whole group (from its key frame on, in file order) survives,
// less the leading pictures of a key frame whose group before it is lost
// (shown before it, they refer to that group), and the seconds of sound that
// survive; when the first of those pictures and of that sound are shown, how
// long all of it spans, and whether the recording's last pictures and sound
// survive.
struct Surviving {
    int videoFrames = 0;
    double soundSeconds = 0;
    double firstPicture = 0;
    double firstSound = 0;
    double spanSeconds = 0;
    bool endSurvives = false;
};

Surviving WhatSurvives(const std::vector<ProbedPacket>& packets, const std::vector<ByteRange>& lost)
{
    auto survives = [&lost](const ProbedPacket& packet) {
        return std::none_of(lost.begin(), lost.end(), [&packet](const ByteRange& range) {
            return packet.pos < range.to && packet.pos + packet.size > range.from;
        });
    };
    Surviving surviving;
    bool groupWhole = false;
    double entryPoint = 0;  // the key frame that a run of whole groups starts at
    double firstShown = std::numeric_limits<double>::max();
    for (const ProbedPacket& packet : packets) {
        if (!packet.video)
            continue;
        if (packet.key && !groupWhole)
            entryPoint = packet.pts;
        groupWhole = (packet.key || groupWhole) && survives(packet);
        if (groupWhole && packet.pts >= entryPoint) {
            ++surviving.videoFrames;
            firstShown = std::min(firstShown, packet.pts);
        }
    }
    double firstSound = std::numeric_limits<double>::max();
    double end = 0;
    for (const ProbedPacket& packet : packets) {
        if (packet.video || !survives(packet))
            continue;
        surviving.soundSeconds += packet.duration;
        firstSound = std::min(firstSound, packet.pts);
        end = std::max(end, packet.pts + packet.duration);
    }
    groupWhole = false;
    bool lastVideoSurvives = false;
    bool lastSoundSurvives = true;
    for (const ProbedPacket& packet : packets) {
        (packet.video ? lastVideoSurvives : lastSoundSurvives) = survives(packet);
        groupWhole = packet.video ? (packet.key || groupWhole) && survives(packet) : groupWhole;
        if (packet.video && groupWhole)
            end = std::max(end, packet.pts + packet.duration);
    }
    surviving.firstPicture = firstShown;
    surviving.firstSound = std::min(firstSound, firstShown);
    surviving.spanSeconds = end - std::min(firstSound, firstShown);
    surviving.endSurvives = lastVideoSurvives && lastSoundSurvives;
    return surviving;
}

// Where each kind of stream starts and ends, as ffprobe reads the container.
struct StreamSpans {
    double videoStart = -1;
    double videoEnd = -1;
    double audioStart = -1;
    double audioEnd = -1;
};

StreamSpans ProbeSpans(const fs::path& file)
{
    const auto probe = RunProgram(
        VR_FFPROBE,
        {"-v", "quiet", "-show_entries", "stream=codec_type,start_time,duration", "-of", "json", file.string()},
        false);
    StreamSpans spans;
    const Json::Value root = ParseJson(probe.output);
    for (const Json::Value& stream : root["streams"]) {
        const double start = std::stod(stream["start_time"].asString());
        const double end = start + std::stod(stream["duration"].asString());
        const bool video = stream["codec_type"].asString() == "video";
        (video ? spans.videoStart : spans.audioStart) = start;
        (video ? spans.videoEnd : spans.audioEnd) = end;
    }
    return spans;
}

// The table's promise, per damage.
enum class Target {
    MostOfWhatSurvives,    // cut: 97 % of the frames and sound whose bytes survive
    AllThatSurvives,       // head lost: every frame after the lost stretch
    EveryFrame,            // only box headers lost: every frame of the recording
    AtLeastWhatPlaysAsIs   // garbage: never fewer frames than the damaged file plays
};

Target TargetOf(Damage damage)
{
    switch (damage) {
    case Damage::Truncated:
    case Damage::HeadZeroedAndCut: return Target::MostOfWhatSurvives;
    case Damage::GarbageBlocks: return Target::AtLeastWhatPlaysAsIs;
    case Damage::First48Zeroed: return Target::EveryFrame;
    default: return Target::AllThatSurvives;
    }
}

bool CutsTheIndexOff(Damage damage)
{
    return damage == Damage::Truncated || damage == Damage::HeadZeroedAndCut;
}

// Decodes a repaired file and holds it to a target.
void ExpectPlays(const fs::path& out, Target target, const Surviving& surviving, const Playable& asIs,
                 int originalFrames, const StreamSpans& recorded = {})
{
    ASSERT_TRUE(fs::exists(out));
    const Playable played = MeasurePlayable(out);
    switch (target) {
    case Target::MostOfWhatSurvives:
        EXPECT_GE(played.videoFrames, std::ceil(0.97 * surviving.videoFrames)) << "of " << surviving.videoFrames;
        EXPECT_GE(played.audioSeconds, 0.97 * surviving.soundSeconds) << "of " << surviving.soundSeconds;
        break;
    case Target::AllThatSurvives:
    case Target::EveryFrame:
        EXPECT_GE(played.videoFrames, target == Target::EveryFrame ? originalFrames : surviving.videoFrames);
        EXPECT_GE(played.audioSeconds, 0.97 * surviving.soundSeconds) << "of " << surviving.soundSeconds;
        break;
    case Target::AtLeastWhatPlaysAsIs:
        EXPECT_GE(played.videoFrames, asIs.videoFrames);
        EXPECT_GE(played.audioSeconds, asIs.audioSeconds - 0.05);
        break;
    }
    EXPECT_LE(played.videoFrames, originalFrames);
    if (target != Target::AtLeastWhatPlaysAsIs) {
        EXPECT_EQ(played.errorLines, 0) << played.errors;  // only samples that survived whole were kept
    }
    // The container's duration is that of what was kept (pictures lost in a
    // stretch of damage keep their time while the sound plays on), never
    // more than what survives spans unless sound that was lost is kept as
    // silence.
    const double content = std::max(played.videoFrames / kFramesPerSecond, played.audioSeconds);
    const double duration = ProbeDuration(out);
    EXPECT_GE(duration, content - 0.5);
    EXPECT_LE(duration, std::max(content, surviving.spanSeconds) + 0.5);
    const StreamSpans spans = ProbeSpans(out);
    if (spans.audioStart < 0 && played.audioSeconds == 0)
        return;
    // Sound and pictures stay in step: where the recording's end survives
    // (and is known) they end as they did in it, else they start as far
    // apart as the first sound and picture that survive.
    if (surviving.endSurvives && recorded.videoEnd >= 0) {
        EXPECT_NEAR(spans.audioEnd - spans.videoEnd, recorded.audioEnd - recorded.videoEnd, 0.1);
    } else {
        EXPECT_NEAR(spans.videoStart - spans.audioStart, surviving.firstPicture - surviving.firstSound, 0.15);
    }
}

struct Recording {
    const char* name;
    ClipSpec (*spec)();
};

const Recording kRecordings[] = {
    {"H264AacMp4", &Mp4H264AacRecording},
    {"H264PcmMov", &MovH264PcmRecording},
    {"H265AacMp4Hvc1", &Mp4H265AacRecording},
};

const Damage kTableDamages[] = {Damage::Truncated, Damage::HeadZeroed, Damage::First48Zeroed, Damage::GarbageBlocks,
                                Damage::HeadZeroedAndCut};

// One recording of a table, damaged, and what of it survives.
struct DamagedRecording {
    fs::path original;
    fs::path damaged;
    std::string before;  // the damaged file's fingerprint
    int originalFrames = 0;
    Surviving surviving;
    Target target = Target::AllThatSurvives;
    Playable asIs;  // what the damaged file plays, where the target needs it
    StreamSpans recorded;
};

class RecordingTable : public RepairSession,
                       public ::testing::WithParamInterface<std::tuple<Recording, Damage>> {
protected:
    DamagedRecording Damaged(const ClipSpec& spec, Damage damage)
    {
        DamagedRecording recording;
        recording.original = MakeClip(spec);
        recording.damaged = CopyClip(recording.original, folder.path(), "damaged." + spec.extension);
        ApplyDamage(recording.damaged, damage);
        recording.before = Fingerprint(recording.damaged);
        const auto packets = ProbePackets(recording.original);
        recording.originalFrames =
            static_cast<int>(std::count_if(packets.begin(), packets.end(), [](const auto& p) { return p.video; }));
        recording.surviving = WhatSurvives(packets, DamagedRanges(damage, fs::file_size(recording.original)));
        recording.target = TargetOf(damage);
        if (recording.target == Target::AtLeastWhatPlaysAsIs)
            recording.asIs = MeasurePlayable(recording.damaged);
        recording.recorded = ProbeSpans(recording.original);
        return recording;
    }

    // The quick repair keeps what survives of a file whose index survives;
    // without one, the client is sent on to the advanced repair.
    void ExpectQuickRepair(const DamagedRecording& recording, Damage damage, const std::string& extension)
    {
        const fs::path quick = folder / ("quick." + extension);
        const int32_t result = engine.generalRepair(Str(recording.damaged).c_str(), Str(quick).c_str());
        if (CutsTheIndexOff(damage)) {
            EXPECT_EQ(result, kMp4InputUnreadable);
            EXPECT_FALSE(fs::exists(quick));
            EXPECT_NE(Log().find("has no index (moov)"), std::string::npos);
        } else {
            ASSERT_EQ(result, kMp4Ok) << Log();
            ExpectPlays(quick, recording.target, recording.surviving, recording.asIs, recording.originalFrames,
                        recording.recorded);
        }
        EXPECT_EQ(Fingerprint(recording.damaged), recording.before);
    }
};

class DamageTable : public RecordingTable {};

TEST_P(DamageTable, BothRepairsKeepWhatSurvives)
{
    const auto& [recording, damage] = GetParam();
    const ClipSpec spec = recording.spec();
    const DamagedRecording damaged = Damaged(spec, damage);
    const fs::path sample = MakeClip(SampleOf(spec));
    const fs::path advanced = folder / ("advanced." + spec.extension);
    ASSERT_EQ(engine.advanceRepair(Str(damaged.damaged).c_str(), Str(sample).c_str(), Str(advanced).c_str()), kMp4Ok)
        << Log();
    ExpectPlays(advanced, damaged.target, damaged.surviving, damaged.asIs, damaged.originalFrames, damaged.recorded);
    if (CutsTheIndexOff(damage)) {
        EXPECT_TRUE(ParseJson(RepairInfo(damaged.damaged)).isMember("bytes_skipped")) << "the index was rebuilt";
    }
    ExpectQuickRepair(damaged, damage, spec.extension);
}

INSTANTIATE_TEST_SUITE_P(Recordings, DamageTable,
                         ::testing::Combine(::testing::ValuesIn(kRecordings),
                                            ::testing::ValuesIn(kTableDamages)),
                         NameAndDamage());

// Recordings made with the encoders' default settings (a key picture every
// 10 s; x265's open GOP) through the quick repair: a lost first 48 bytes
// (box headers and the first sample's length prefix) costs no picture, a lost
// head only the pictures before the next entry point, and the sound is kept
// from the start of what survives.
const Recording kDefaultSettingsRecordings[] = {
    {"H264AacMp4Defaults", &Mp4H264AacDefaultsRecording},
    {"H264PcmMovDefaults", &MovH264PcmDefaultsRecording},
    {"H265AacMp4Defaults", &Mp4H265AacDefaultsRecording},
};

const Damage kIndexKeepingDamages[] = {Damage::First48Zeroed, Damage::HeadZeroed, Damage::GarbageBlocks};

class QuickRepairTable : public RecordingTable {};

TEST_P(QuickRepairTable, KeepsWhatSurvives)
{
    const auto& [recording, damage] = GetParam();
    const ClipSpec spec = recording.spec();
    ExpectQuickRepair(Damaged(spec, damage), damage, spec.extension);
}

INSTANTIATE_TEST_SUITE_P(Recordings, QuickRepairTable,
                         ::testing::Combine(::testing::ValuesIn(kDefaultSettingsRecordings),
                                            ::testing::ValuesIn(kIndexKeepingDamages)),
                         NameAndDamage());

// An index before the media data loses its own header and its movie
// header's with the first 48 bytes; a lost head takes the whole index.
INSTANTIATE_TEST_SUITE_P(Faststart, QuickRepairTable,
                         ::testing::Combine(::testing::Values(Recording{"H264AacMp4FaststartDefaults",
                                                                        &Mp4H264AacFaststartDefaultsRecording}),
                                            ::testing::Values(Damage::First48Zeroed, Damage::GarbageBlocks)),
                         NameAndDamage());

// Sound of each kind a camera writes, in a recording cut at 70 %: the rebuild
// keeps the recording's own sound, unit for unit. AAC units carry no length,
// so each kept packet must be one of the recording's whole, in its order;
// PCM must decode to the recording's samples.
struct SoundSetting {
    const char* name;
    const char* extension;
    std::vector<std::string> args;
    bool aac;
};

const SoundSetting kSoundSettings[] = {
    {"AacMono44k", "mp4", {"-c:a", "aac", "-ac", "1", "-ar", "44100", "-b:a", "64k"}, true},
    {"AacStereo48k", "mp4", {"-c:a", "aac", "-ac", "2", "-ar", "48000", "-b:a", "128k"}, true},
    {"AacStereo44k", "mp4", {"-c:a", "aac", "-ac", "2", "-ar", "44100", "-b:a", "96k"}, true},
    {"AacMono48k", "mov", {"-c:a", "aac", "-ac", "1", "-ar", "48000", "-b:a", "48k"}, true},
    {"PcmMono48k", "mov", {"-c:a", "pcm_s16le", "-ac", "1", "-ar", "48000"}, false},
    {"PcmStereo44k", "mov", {"-c:a", "pcm_s16le", "-ac", "2", "-ar", "44100"}, false},
};

void PrintTo(const SoundSetting& setting, std::ostream* out)
{
    *out << setting.name;
}

// The packets of one kind (ffprobe's stream selector: "a", "v") of a file in
// file order: position, size and checksum.
struct HashedPacket {
    uint64_t pos = 0;
    uint64_t size = 0;
    std::string hash;
    std::string SizeAndHash() const { return std::to_string(size) + " " + hash; }
};

std::vector<HashedPacket> HashedPackets(const fs::path& file, const std::string& streams)
{
    const auto probe = RunProgram(VR_FFPROBE,
                                  {"-v", "quiet", "-select_streams", streams, "-show_entries",
                                   "packet=pos,size,data_hash", "-show_data_hash", "md5", "-of", "json", file.string()},
                                  false);
    std::vector<HashedPacket> packets;
    const Json::Value root = ParseJson(probe.output);
    for (const Json::Value& entry : root["packets"])
        packets.push_back({std::stoull(entry["pos"].asString()), std::stoull(entry["size"].asString()),
                           entry["data_hash"].asString()});
    std::sort(packets.begin(), packets.end(), [](const auto& a, const auto& b) { return a.pos < b.pos; });
    return packets;
}

// The sound packets of a file in file order, each as its size and checksum.
std::vector<std::string> SoundPackets(const fs::path& file)
{
    std::vector<std::string> kept;
    for (const HashedPacket& packet : HashedPackets(file, "a"))
        kept.push_back(packet.SizeAndHash());
    return kept;
}

// The first sound stream decoded to 16-bit samples.
std::string DecodedSound(const fs::path& file)
{
    return RunProgram(VR_FFMPEG, {"-v", "error", "-i", file.string(), "-map", "0:a:0", "-f", "s16le", "-"}, false)
        .output;
}

class SoundKinds : public RepairSession, public ::testing::WithParamInterface<SoundSetting> {};

TEST_P(SoundKinds, RebuildKeepsTheRecordingsOwnSound)
{
    const SoundSetting& setting = GetParam();
    ClipSpec spec{std::string("sound-") + setting.name, setting.extension,
                  {"-c:v", "libx264", "-preset", "ultrafast", "-g", "25", "-pix_fmt", "yuv420p"}, 6.0, "160x120"};
    spec.outputArgs.insert(spec.outputArgs.end(), setting.args.begin(), setting.args.end());
    const fs::path original = MakeClip(spec);
    const fs::path damaged = CopyClip(original, folder.path(), std::string("cut.") + setting.extension);
    ApplyDamage(damaged, Damage::Truncated);
    const fs::path rebuilt = folder / (std::string("rebuilt.") + setting.extension);
    ASSERT_EQ(engine.advanceRepair(Str(damaged).c_str(), Str(MakeClip(SampleOf(spec))).c_str(), Str(rebuilt).c_str()),
              kMp4Ok)
        << Log();
    const Surviving surviving =
        WhatSurvives(ProbePackets(original), DamagedRanges(Damage::Truncated, fs::file_size(original)));
    const Playable played = MeasurePlayable(rebuilt);
    EXPECT_GE(played.audioSeconds, 0.97 * surviving.soundSeconds) << "of " << surviving.soundSeconds;
    EXPECT_EQ(played.errorLines, 0) << played.errors;
    if (setting.aac) {
        const std::vector<std::string> recorded = SoundPackets(original);
        const std::vector<std::string> kept = SoundPackets(rebuilt);
        ASSERT_FALSE(kept.empty());
        EXPECT_NE(std::search(recorded.begin(), recorded.end(), kept.begin(), kept.end()), recorded.end())
            << "the rebuilt sound units are not a run of the recording's";
    } else {
        const std::string recorded = DecodedSound(original);
        const std::string kept = DecodedSound(rebuilt);
        ASSERT_FALSE(kept.empty());
        EXPECT_EQ(recorded.compare(0, kept.size(), kept), 0) << "the rebuilt samples differ from the recording's";
    }
}

INSTANTIATE_TEST_SUITE_P(Settings, SoundKinds, ::testing::ValuesIn(kSoundSettings),
                         [](const auto& info) { return std::string(info.param.name); });

// Pictures small and large, in a recording cut in the middle of its largest
// picture past half of it: the rebuilt pictures are the recording's own, byte
// for byte and in order, whether the scan read them whole or stepped over
// them to their end (their payloads are then copied from the file itself); the
// picture whose length runs past the cut is left out.
struct PictureSetting {
    const char* name;
    const char* size;
    const char* quality;  // x264's constant rate factor: lower, larger pictures
};

const PictureSetting kPictureSettings[] = {
    {"Small", "160x120", "23"},   // a few hundred bytes: the scan reads on
    {"Middle", "640x360", "23"},  // around the size the scan reads at a time
    {"Large", "1280x720", "8"},   // tens to hundreds of kilobytes: stepped over
};

void PrintTo(const PictureSetting& setting, std::ostream* out)
{
    *out << setting.name;
}

class PictureSizes : public RepairSession, public ::testing::WithParamInterface<PictureSetting> {};

TEST_P(PictureSizes, RebuildKeepsEveryWholePictureByteForByte)
{
    const PictureSetting& setting = GetParam();
    ClipSpec spec{std::string("pictures-") + setting.name, "mp4",
                  {"-c:v", "libx264", "-preset", "ultrafast", "-crf", setting.quality, "-g", "25", "-pix_fmt",
                   "yuv420p", "-c:a", "aac", "-b:a", "96k"},
                  3.0, setting.size};
    const fs::path original = MakeClip(spec);
    const std::vector<HashedPacket> recorded = HashedPackets(original, "v");
    ASSERT_GT(recorded.size(), 10u);
    // The cut: halfway into the largest picture of the second half.
    const auto cutPicture = std::max_element(recorded.begin() + static_cast<std::ptrdiff_t>(recorded.size() / 2),
                                             recorded.end(),
                                             [](const auto& a, const auto& b) { return a.size < b.size; });
    const uint64_t cut = cutPicture->pos + cutPicture->size / 2;
    const fs::path damaged = CopyClip(original, folder.path(), "cut.mp4");
    fs::resize_file(damaged, cut);
    const std::string before = Fingerprint(damaged);

    const fs::path rebuilt = folder / "rebuilt.mp4";
    ASSERT_EQ(engine.advanceRepair(Str(damaged).c_str(), Str(MakeClip(SampleOf(spec))).c_str(), Str(rebuilt).c_str()),
              kMp4Ok)
        << Log();
    std::vector<std::string> whole;
    for (auto packet = recorded.begin(); packet != cutPicture; ++packet)
        whole.push_back(packet->SizeAndHash());
    std::vector<std::string> kept;
    for (const HashedPacket& packet : HashedPackets(rebuilt, "v"))
        kept.push_back(packet.SizeAndHash());
    EXPECT_EQ(kept, whole) << "the rebuilt pictures differ from the recording's up to the cut";
    const Playable played = MeasurePlayable(rebuilt);
    EXPECT_EQ(played.videoFrames, static_cast<int>(whole.size()));
    EXPECT_EQ(played.errorLines, 0) << played.errors;
    EXPECT_EQ(Fingerprint(damaged), before);
}

INSTANTIATE_TEST_SUITE_P(Settings, PictureSizes, ::testing::ValuesIn(kPictureSettings),
                         [](const auto& info) { return std::string(info.param.name); });

ClipSpec FaststartRecording()
{
    ClipSpec spec = Mp4H264AacRecording();
    spec.name += "-faststart";
    spec.outputArgs.insert(spec.outputArgs.end(), {"-movflags", "+faststart"});
    return spec;
}

TEST_F(RepairSession, FaststartRecordingCutAt70PercentKeepsWhatWasWritten)
{
    const fs::path original = MakeClip(FaststartRecording());
    const fs::path damaged = CopyClip(original, folder.path(), "cut.mp4");
    ApplyDamage(damaged, Damage::Truncated);
    const Surviving surviving =
        WhatSurvives(ProbePackets(original), DamagedRanges(Damage::Truncated, fs::file_size(original)));
    const int originalFrames = CountFrames(original).video;
    // The index at the front names every sample; those past the cut are skipped.
    const fs::path quick = folder / "quick.mp4";
    ASSERT_EQ(engine.generalRepair(Str(damaged).c_str(), Str(quick).c_str()), kMp4Ok) << Log();
    ExpectPlays(quick, Target::MostOfWhatSurvives, surviving, {}, originalFrames);
    const fs::path advanced = folder / "advanced.mp4";
    ASSERT_EQ(engine.advanceRepair(Str(damaged).c_str(), Str(MakeClip(SampleOf(Mp4H264AacRecording()))).c_str(),
                                   Str(advanced).c_str()),
              kMp4Ok);
    ExpectPlays(advanced, Target::MostOfWhatSurvives, surviving, {}, originalFrames);
}

// A camera that shut down abruptly leaves stretches it never wrote: the scan
// skips each one and goes on, rather than stopping at the first.
TEST_F(RepairSession, LongRunsOfZerosInTheMediaDataAreSkippedAndTheScanGoesOn)
{
    const fs::path original = MakeClip(Mp4H264AacRecording());
    const fs::path damaged = CopyClip(original, folder.path(), "zeros.mp4");
    const uint64_t size = fs::file_size(original);
    constexpr uint64_t kRun = 40000;
    std::vector<ByteRange> lost;
    for (const uint64_t tenth : {3, 5, 7}) {
        ZeroRange(damaged, size * tenth / 10, kRun);
        lost.push_back({size * tenth / 10, size * tenth / 10 + kRun});
    }
    TruncateFile(damaged, size * 85 / 100);  // and the index is lost
    lost.push_back({size * 85 / 100, size});
    const Surviving surviving = WhatSurvives(ProbePackets(original), lost);
    const fs::path out = folder / "repaired.mp4";
    ASSERT_EQ(engine.advanceRepair(Str(damaged).c_str(), Str(MakeClip(SampleOf(Mp4H264AacRecording()))).c_str(),
                                   Str(out).c_str()),
              kMp4Ok)
        << Log();
    ExpectPlays(out, Target::MostOfWhatSurvives, surviving, {}, CountFrames(original).video);
    const Json::Value info = ParseJson(RepairInfo(damaged));
    EXPECT_GE(info["bytes_skipped"].asInt64(), static_cast<int64_t>(3 * kRun));
    EXPECT_TRUE(info["complete"].asBool());
    EXPECT_NE(Log().find("resynced at offset"), std::string::npos) << Log();
}

// A rebuild that leaves out more of the media data than it keeps plays what
// it kept, and says that it is not complete, in its repair information and
// in its log.
TEST_F(RepairSession, RebuildThatLeavesOutMoreThanItKeepsSaysItIsNotComplete)
{
    const fs::path original = MakeClip(Mp4H264AacRecording());
    const fs::path damaged = CopyClip(original, folder.path(), "mostly-lost.mp4");
    const uint64_t size = fs::file_size(original);
    const std::vector<ByteRange> lost{{size * 15 / 100, size * 75 / 100}, {size * 90 / 100, size}};
    ZeroRange(damaged, lost[0].from, lost[0].to - lost[0].from);
    TruncateFile(damaged, lost[1].from);
    const fs::path out = folder / "repaired.mp4";
    ASSERT_EQ(engine.advanceRepair(Str(damaged).c_str(), Str(MakeClip(SampleOf(Mp4H264AacRecording()))).c_str(),
                                   Str(out).c_str()),
              kMp4Ok)
        << Log();
    EXPECT_GE(CountFrames(out).video, std::ceil(0.97 * WhatSurvives(ProbePackets(original), lost).videoFrames));
    const Json::Value info = ParseJson(RepairInfo(damaged));
    EXPECT_FALSE(info["complete"].asBool()) << info;
    EXPECT_EQ(info["stop_reason"].asString(), "end of file");
    EXPECT_GT(info["bytes_skipped"].asInt64(), info["bytes_kept"].asInt64()) << info;
    EXPECT_NE(Log().find("% of the media data"), std::string::npos) << Log();
    EXPECT_NE(Log().find("[WARN]"), std::string::npos) << Log();
}

// An MP4 recording (H.264 without B-frames, AAC) of large pictures: quality
// is x264's rate setting, low for megabytes in a few seconds.
ClipSpec LargePictureRecording(const std::string& name, const char* size, std::vector<std::string> quality,
                               double seconds)
{
    std::vector<std::string> args{"-c:v", "libx264", "-preset", "ultrafast"};
    args.insert(args.end(), quality.begin(), quality.end());
    args.insert(args.end(), {"-g", "25", "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "96k"});
    return {name, "mp4", args, seconds, size};
}

// The checksums of a file's decoded pictures, in the order they are shown.
std::vector<std::string> DecodedPictures(const fs::path& file)
{
    const std::string text =
        RunProgram(VR_FFMPEG, {"-v", "error", "-i", file.string(), "-map", "0:v:0", "-f", "framemd5", "-"}, false)
            .output;
    std::vector<std::string> hashes;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
        if (!line.empty() && line[0] != '#')
            hashes.push_back(line.substr(line.rfind(' ') + 1));
    return hashes;
}

// The rebuild copies the samples from the damaged file in long runs, each one
// at its input's place within a 4 KiB page (the system copies those fastest):
// also the runs after a lost head and after a stretch lost in the middle,
// whose first picture carries a filler the decoder discards.
TEST_F(RepairSession, CopiedRunsLieAtTheirInputsPlaceWithinAPage)
{
    constexpr uint64_t kPage = 4096;
    const ClipSpec spec = LargePictureRecording("paged-recording", "640x360", {"-crf", "12"}, 6.0);
    const fs::path original = MakeClip(spec);
    const uint64_t size = fs::file_size(original);
    ASSERT_GT(size, 2u << 20) << "a recording of a few MiB";
    const fs::path damaged = CopyClip(original, folder.path(), "damaged.mp4");
    const std::vector<ByteRange> lost{{0, 65536}, {size / 2, size / 2 + 100000}, {size * 92 / 100, size}};
    for (const ByteRange& range : lost)
        ZeroRange(damaged, range.from, range.to - range.from);
    TruncateFile(damaged, lost.back().from);

    const fs::path rebuilt = folder / "rebuilt.mp4";
    ASSERT_EQ(engine.advanceRepair(Str(damaged).c_str(), Str(MakeClip(SampleOf(spec))).c_str(), Str(rebuilt).c_str()),
              kMp4Ok)
        << Log();
    const std::vector<uint8_t> input = ReadAll(original);
    const std::vector<uint8_t> output = ReadAll(rebuilt);
    // A page of the input from each run: after the lost head, and a second
    // after the lost middle (past the key frame the scan resumes at).
    for (const uint64_t at : {size / 4, size * 85 / 100}) {
        SCOPED_TRACE("input offset " + std::to_string(at));
        const auto probe = input.begin() + static_cast<std::ptrdiff_t>(at);
        const auto found = std::search(output.begin(), output.end(), probe, probe + kPage);
        ASSERT_NE(found, output.end()) << "the bytes are kept";
        EXPECT_EQ((static_cast<uint64_t>(found - output.begin()) - at) % kPage, 0u);
    }

    // The pictures decode as the recording's own, in its order.
    const std::vector<std::string> recorded = DecodedPictures(original);
    const std::vector<std::string> kept = DecodedPictures(rebuilt);
    auto next = recorded.begin();
    for (const std::string& picture : kept) {
        next = std::find(next, recorded.end(), picture);
        ASSERT_NE(next, recorded.end()) << "a picture the recording does not show, or out of its order";
        ++next;
    }
    const Surviving surviving = WhatSurvives(ProbePackets(original), lost);
    EXPECT_GE(kept.size(), std::ceil(0.97 * surviving.videoFrames)) << "of " << surviving.videoFrames;
    EXPECT_EQ(MeasurePlayable(rebuilt).errorLines, 0);
}

// A recording too large to search in one read, its head lost: its index, at
// the end, is found by searching the whole file backwards (a few threads take
// its parts), also when the index's own header is lost too; once the index is
// cut off, the search finds none and the rebuild takes over.
TEST_F(RepairSession, LargeRecordingWithALostHeadIsSearchedForItsIndex)
{
    const ClipSpec spec = LargePictureRecording("large-lossless-recording", "1280x720", {"-qp", "0"}, 12.0);
    const fs::path original = MakeClip(spec);
    const uint64_t size = fs::file_size(original);
    ASSERT_GT(size, 20u << 20) << "more than the search's first 16 MiB and its 4 MiB reads";
    const int64_t index = FindBytes(original, "moov");
    ASSERT_GT(index, static_cast<int64_t>(size / 2)) << "the index follows the media data";
    const fs::path damaged = CopyClip(original, folder.path(), "damaged.mp4");
    ApplyDamage(damaged, Damage::HeadZeroed);
    const Surviving surviving =
        WhatSurvives(ProbePackets(original), DamagedRanges(Damage::HeadZeroed, size));
    for (const bool indexHeaderLost : {false, true}) {
        SCOPED_TRACE(indexHeaderLost ? "index header lost too" : "head lost");
        if (indexHeaderLost)
            ZeroRange(damaged, static_cast<uint64_t>(index) - 4, 8);
        const fs::path quick = folder / (indexHeaderLost ? "quick-headerless.mp4" : "quick.mp4");
        ASSERT_EQ(engine.generalRepair(Str(damaged).c_str(), Str(quick).c_str()), kMp4Ok) << Log();
        EXPECT_NE(Log().find("the index (moov) was found at offset " + std::to_string(index - 4)), std::string::npos)
            << Log();
        if (!indexHeaderLost) {
            EXPECT_GE(MeasurePlayable(quick).videoFrames, surviving.videoFrames);
        }
    }
    TruncateFile(damaged, size * 70 / 100);
    const fs::path cut = folder / "cut.mp4";
    EXPECT_EQ(engine.generalRepair(Str(damaged).c_str(), Str(cut).c_str()), kMp4InputUnreadable);
    const fs::path rebuilt = folder / "rebuilt.mp4";
    EXPECT_EQ(engine.advanceRepair(Str(damaged).c_str(), Str(MakeClip(SampleOf(spec))).c_str(), Str(rebuilt).c_str()),
              kMp4Ok)
        << Log();
}

// Some cameras write the index first, for the recording they expect: when it
// stops, the index names twice the samples the file holds, the rest zeros.
TEST_F(RepairSession, IndexThatNamesTwiceTheSamplesHeldKeepsOnlyThoseThere)
{
    const fs::path original = MakeClip(FaststartRecording());
    const fs::path damaged = CopyClip(original, folder.path(), "preallocated.mp4");
    const uint64_t mdat = static_cast<uint64_t>(FindBytes(original, "mdat")) + 4;
    const uint64_t size = fs::file_size(original);
    const uint64_t half = mdat + (size - mdat) / 2;
    ZeroRange(damaged, half, size - half);
    const Surviving surviving = WhatSurvives(ProbePackets(original), {{half, size}});
    for (const bool advanced : {false, true}) {
        SCOPED_TRACE(advanced ? "advanced" : "quick");
        const fs::path out = folder / (advanced ? "advanced.mp4" : "quick.mp4");
        const std::string sample = Str(MakeClip(SampleOf(Mp4H264AacRecording())));
        ASSERT_EQ(advanced ? engine.advanceRepair(Str(damaged).c_str(), sample.c_str(), Str(out).c_str())
                           : engine.generalRepair(Str(damaged).c_str(), Str(out).c_str()),
                  kMp4Ok);
        const Playable played = MeasurePlayable(out);
        // The sample the recording stopped in may stay, in part.
        EXPECT_GE(played.videoFrames, surviving.videoFrames);
        EXPECT_LE(played.videoFrames, surviving.videoFrames + 1);
        EXPECT_NEAR(ProbeDuration(out), surviving.videoFrames / kFramesPerSecond, 0.5) << "not the index's 12 s";
    }
}

struct SampleCase {
    const char* name;
    ClipSpec sample;
    void (*alter)(const fs::path& sample) = nullptr;  // applied to a copy of the sample
};

// A sample whose index still parses but whose pictures are all lost: libavformat's
// reading refuses it, whatever the index tells.
void LoseTheMediaData(const fs::path& sample)
{
    const uint64_t mdat = static_cast<uint64_t>(FindBytes(sample, "mdat")) + 4;
    const uint64_t moov = static_cast<uint64_t>(FindBytes(sample, "moov", mdat)) - 4;
    ZeroRange(sample, mdat, moov - mdat);
}

void PrintTo(const SampleCase& c, std::ostream* out) { *out << c.name; }

ClipSpec Mp4H264AacRecordingOtherSize()
{
    ClipSpec spec = SampleOf(Mp4H264AacRecording());
    spec.name += "-small";
    spec.size = "320x240";
    return spec;
}

ClipSpec MkvH264AacRecordingSample()
{
    ClipSpec spec = SampleOf(Mp4H264AacRecording());
    spec.name = "mkv-h264-aac-recording-sample";
    spec.extension = "mkv";
    return spec;
}

class SampleOfAnotherKind : public RepairSession, public ::testing::WithParamInterface<SampleCase> {};

TEST_P(SampleOfAnotherKind, IsRefusedWithoutAnOutput)
{
    const fs::path damaged = CopyClip(MakeClip(Mp4H264AacRecording()), folder.path(), "cut.mp4");
    ApplyDamage(damaged, Damage::Truncated);
    TempFolder samples;
    fs::path sample = MakeClip(GetParam().sample);
    if (GetParam().alter != nullptr) {
        sample = CopyClip(sample, samples.path(), "sample.mp4");
        GetParam().alter(sample);
    }
    const fs::path out = folder / "repaired.mp4";
    EXPECT_EQ(engine.advanceRepair(Str(damaged).c_str(), Str(sample).c_str(), Str(out).c_str()), kMp4SampleUnusable);
    EXPECT_FALSE(fs::exists(out));
    EXPECT_EQ(ParseJson(RepairInfo(damaged))["stop_reason"].asString(), "sample unusable");
    EXPECT_NE(Log().find("[ERROR]"), std::string::npos);
    EXPECT_EQ(std::distance(fs::directory_iterator(folder.path()), fs::directory_iterator()), 2)
        << "only the damaged file and the log folder";
}

INSTANTIATE_TEST_SUITE_P(Samples, SampleOfAnotherKind,
                         ::testing::Values(SampleCase{"AnotherCodec", SampleOf(Mp4H265AacRecording())},
                                           SampleCase{"AnotherSize", Mp4H264AacRecordingOtherSize()},
                                           SampleCase{"AnotherContainer", MkvH264AacRecordingSample()},
                                           SampleCase{"PicturesLost", SampleOf(Mp4H264AacRecording()),
                                                      &LoseTheMediaData}),
                         [](const auto& info) { return std::string(info.param.name); });

// The scan of a file whose index is lost begins with what the sample's own
// index tells while libavformat learns the sample, and goes on only where
// libavformat agrees. Samples our box reader reads as libavformat does, reads
// otherwise, or does not follow: each rebuild keeps what survives the cut.
enum class EarlyStart { Kept, StartedAgain, NotBegun };

struct SampleReadingCase {
    const char* name;
    ClipSpec (*recording)();
    ClipSpec sample;
    void (*alter)(const fs::path& sample);
    EarlyStart start;
};

void PrintTo(const SampleReadingCase& c, std::ostream* out) { *out << c.name; }

// Where the last box of this type before offset starts (its size field).
size_t BoxBefore(const std::vector<uint8_t>& bytes, const std::string& type, size_t offset)
{
    for (size_t at = offset - 4; at >= 4; --at)
        if (std::equal(type.begin(), type.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at)))
            return at - 4;
    ADD_FAILURE() << "no " << type << " box";
    return 0;
}

// The sample's avcC holds its sequence parameter set twice; the boxes around
// it grow to match (the index lies after the media data, so no offset moves).
void RepeatTheSequenceSet(const fs::path& sample)
{
    std::vector<uint8_t> bytes = ReadAll(sample);
    const size_t avcc = static_cast<size_t>(FindBytes(sample, "avcC")) - 4;
    const size_t record = avcc + 8;
    ASSERT_EQ(bytes[record + 5] & 0x1F, 1) << "one sequence set to start with";
    const size_t length = size_t{bytes[record + 6]} << 8 | bytes[record + 7];
    const std::vector<uint8_t> set(bytes.begin() + static_cast<std::ptrdiff_t>(record + 6),
                                   bytes.begin() + static_cast<std::ptrdiff_t>(record + 8 + length));
    bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(record + 8 + length), set.begin(), set.end());
    bytes[record + 5] = static_cast<uint8_t>((bytes[record + 5] & 0xE0) | 2);
    std::vector<size_t> boxes{avcc};
    for (const std::string type : {"avc1", "stsd", "stbl", "minf", "mdia", "trak", "moov"})
        boxes.push_back(BoxBefore(bytes, type, boxes.back()));
    for (const size_t box : boxes) {
        uint32_t size = 0;
        for (size_t i = 0; i < 4; ++i)
            size = size << 8 | bytes[box + i];
        size += static_cast<uint32_t>(set.size());
        for (size_t i = 0; i < 4; ++i)
            bytes[box + i] = static_cast<uint8_t>(size >> (24 - 8 * i));
    }
    WriteAll(sample, bytes);
}

ClipSpec SampleWithOptions(const char* name, std::vector<std::string> options)
{
    ClipSpec spec = SampleOf(Mp4H264AacRecording());
    spec.name += name;
    spec.outputArgs.insert(spec.outputArgs.end(), options.begin(), options.end());
    return spec;
}

class SampleReadings : public RepairSession, public ::testing::WithParamInterface<SampleReadingCase> {};

TEST_P(SampleReadings, RebuildKeepsWhatSurvivesTheCut)
{
    const SampleReadingCase& c = GetParam();
    const ClipSpec spec = c.recording();
    const fs::path original = MakeClip(spec);
    const fs::path damaged = CopyClip(original, folder.path(), "cut.mp4");
    ApplyDamage(damaged, Damage::Truncated);
    fs::path sample = MakeClip(c.sample);
    if (c.alter != nullptr) {
        sample = CopyClip(sample, folder.path(), "sample.mp4");
        c.alter(sample);
    }
    const auto packets = ProbePackets(original);
    const int originalFrames =
        static_cast<int>(std::count_if(packets.begin(), packets.end(), [](const auto& p) { return p.video; }));
    const Surviving surviving = WhatSurvives(packets, DamagedRanges(Damage::Truncated, fs::file_size(original)));

    const fs::path out = folder / "rebuilt.mp4";
    ASSERT_EQ(engine.advanceRepair(Str(damaged).c_str(), Str(sample).c_str(), Str(out).c_str()), kMp4Ok) << Log();
    ExpectPlays(out, TargetOf(Damage::Truncated), surviving, {}, originalFrames);
    const std::string log = Log();
    EXPECT_EQ(log.find("began from the sample's own index") != std::string::npos, c.start == EarlyStart::Kept) << log;
    EXPECT_EQ(log.find("the scan starts again from libavformat's facts") != std::string::npos,
              c.start == EarlyStart::StartedAgain)
        << log;
}

INSTANTIATE_TEST_SUITE_P(
    Samples, SampleReadings,
    ::testing::Values(
        SampleReadingCase{"H264Aac", &Mp4H264AacRecording, SampleOf(Mp4H264AacRecording()), nullptr, EarlyStart::Kept},
        SampleReadingCase{"H265Hvc1", &Mp4H265AacRecording, SampleOf(Mp4H265AacRecording()), nullptr,
                          EarlyStart::Kept},
        SampleReadingCase{"PcmInMov", &MovH264PcmRecording, SampleOf(MovH264PcmRecording()), nullptr,
                          EarlyStart::Kept},
        SampleReadingCase{"AvcCWithTwoSequenceSets", &Mp4H264AacRecording, SampleOf(Mp4H264AacRecording()),
                          &RepeatTheSequenceSet, EarlyStart::Kept},
        // Sound and video in chunks of seconds: libavformat reads them in time
        // order, not in the order they lie, so the interleaving it learns differs.
        SampleReadingCase{"ChunksOfSeconds", &Mp4H264AacRecording,
                          SampleWithOptions("-chunks", {"-chunk_duration", "3000000"}), nullptr,
                          EarlyStart::StartedAgain},
        // Two sound tracks: which one libavformat takes is its own choice.
        SampleReadingCase{"TwoSoundTracks", &Mp4H264AacRecording,
                          SampleWithOptions("-two-sounds", {"-map", "0:v", "-map", "1:a", "-map", "1:a"}), nullptr,
                          EarlyStart::NotBegun}),
    [](const auto& info) { return std::string(info.param.name); });

// Where a box of a track starts (its size field): the first of its type
// after the handler box that names the track ("vide", "soun").
size_t TrackBox(const std::vector<uint8_t>& bytes, const std::string& handler, const std::string& type)
{
    const std::string hdlr = "hdlr";
    for (auto at = bytes.begin(); (at = std::search(at, bytes.end(), hdlr.begin(), hdlr.end())) != bytes.end(); ++at) {
        if (bytes.end() - at < 16 || !std::equal(handler.begin(), handler.end(), at + 12))
            continue;
        const auto box = std::search(at, bytes.end(), type.begin(), type.end());
        if (box != bytes.end())
            return static_cast<size_t>(box - bytes.begin()) - 4;
    }
    ADD_FAILURE() << "no " << type << " box in the " << handler << " track";
    return 0;
}

void PutBe32(std::vector<uint8_t>& bytes, size_t at, uint32_t value)
{
    for (size_t i = 0; i < 4; ++i)
        bytes[at + i] = static_cast<uint8_t>(value >> (24 - 8 * i));
}

uint32_t Be32(const std::vector<uint8_t>& bytes, size_t at)
{
    return uint32_t{bytes[at]} << 24 | uint32_t{bytes[at + 1]} << 16 | uint32_t{bytes[at + 2]} << 8 | bytes[at + 3];
}

// The second sound chunk's offset points past the end of the file.
void SoundChunkOffsetPastTheEnd(std::vector<uint8_t>& bytes)
{
    PutBe32(bytes, TrackBox(bytes, "soun", "stco") + 20, 0xFFFFFFFF);
}

// The first composition offset is out of all range: libavformat marks the
// first key frame to be discarded.
void FirstCompositionOffsetInvalid(std::vector<uint8_t>& bytes)
{
    PutBe32(bytes, TrackBox(bytes, "vide", "ctts") + 20, 0x7FFFFFFF);
}

// Random bytes over the slice header of the first key frame: it does not
// decode, the pictures after it still do.
void FirstKeyFrameSliceHeaderGarbled(std::vector<uint8_t>& bytes)
{
    const size_t picture = Be32(bytes, TrackBox(bytes, "vide", "stco") + 16);
    const std::vector<uint8_t> noise = RandomBytes(30, 5);
    std::copy(noise.begin(), noise.end(), bytes.begin() + static_cast<std::ptrdiff_t>(picture + 6));
}

// The sound track's box runs past the index box that holds it.
void SoundTrackRunsPastTheIndex(std::vector<uint8_t>& bytes)
{
    const size_t track = BoxBefore(bytes, "trak", TrackBox(bytes, "soun", "stbl"));
    PutBe32(bytes, track, Be32(bytes, track) + 5000);
}

// Damage inside an index that libavformat still reads, each patched into a
// healthy recording: both repairs read the file through it to its end and
// keep at least what the file plays as it is.
struct IndexDamage {
    const char* name;
    ClipSpec (*recording)();
    void (*patch)(std::vector<uint8_t>& bytes);
};

void PrintTo(const IndexDamage& damage, std::ostream* out) { *out << damage.name; }

class DamagedIndexes : public RepairSession, public ::testing::WithParamInterface<IndexDamage> {};

TEST_P(DamagedIndexes, ReadOnToTheEndKeepingWhatPlays)
{
    const IndexDamage& damage = GetParam();
    const ClipSpec spec = damage.recording();
    const fs::path damaged = CopyClip(MakeClip(spec), folder.path(), "damaged.mp4");
    std::vector<uint8_t> bytes = ReadAll(damaged);
    damage.patch(bytes);
    WriteAll(damaged, bytes);
    const Playable asIs = MeasurePlayable(damaged);
    ASSERT_GT(asIs.videoFrames, 0);
    for (const bool advanced : {false, true}) {
        SCOPED_TRACE(advanced ? "advanced" : "quick");
        const fs::path out = folder / (advanced ? "advanced.mp4" : "quick.mp4");
        const std::string sample = advanced ? Str(MakeClip(SampleOf(spec))) : "";
        ASSERT_EQ(advanced ? engine.advanceRepair(Str(damaged).c_str(), sample.c_str(), Str(out).c_str())
                           : engine.generalRepair(Str(damaged).c_str(), Str(out).c_str()),
                  kMp4Ok)
            << Log();
        const Playable played = MeasurePlayable(out);
        EXPECT_GE(played.videoFrames, asIs.videoFrames);
        EXPECT_GE(played.audioSeconds, asIs.audioSeconds - 0.05);
        const Json::Value info = ParseJson(RepairInfo(damaged));
        EXPECT_TRUE(info["complete"].asBool());
        EXPECT_EQ(info["stop_reason"].asString(), "end of file");
        EXPECT_FALSE(info.isMember("bytes_skipped")) << "the file's own index was read";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Damages, DamagedIndexes,
    ::testing::Values(IndexDamage{"SoundChunkOffsetPastTheEnd", &Mp4H264AacRecording, &SoundChunkOffsetPastTheEnd},
                      IndexDamage{"FirstCompositionOffsetInvalid", &Mp4H264AacRecording, &FirstCompositionOffsetInvalid},
                      IndexDamage{"FirstKeyFrameSliceHeaderGarbled", &Mp4H265AacDefaultsRecording,
                                  &FirstKeyFrameSliceHeaderGarbled},
                      IndexDamage{"SoundTrackRunsPastTheIndex", &Mp4H264AacRecording, &SoundTrackRunsPastTheIndex}),
    [](const auto& info) { return std::string(info.param.name); });

// A recording of more samples than the scan holds before the sample is
// learnt: the samples found before and after the hand-over are the
// recording's own, each once and in order.
TEST_F(RepairSession, ScanBegunBeforeTheSampleIsLearntHandsOverEverySampleOnce)
{
    const ClipSpec spec{"many-samples", "mp4",
                        {"-c:v", "libx264", "-preset", "ultrafast", "-g", "100", "-pix_fmt", "yuv420p", "-c:a", "aac",
                         "-ar", "96000", "-b:a", "64k"},
                        125.0, "64x64", 100};
    const fs::path original = MakeClip(spec);
    const std::vector<HashedPacket> recordedVideo = HashedPackets(original, "v");
    const std::vector<std::string> recordedSound = SoundPackets(original);
    ASSERT_GT(recordedVideo.size() * 7 / 10 + recordedSound.size() * 7 / 10, 16384u) << "more than the scan holds";
    // The cut: in the middle of a picture at about 70 %.
    const HashedPacket& cutPicture = recordedVideo[recordedVideo.size() * 7 / 10];
    const fs::path damaged = CopyClip(original, folder.path(), "cut.mp4");
    fs::resize_file(damaged, cutPicture.pos + cutPicture.size / 2);

    const fs::path rebuilt = folder / "rebuilt.mp4";
    ASSERT_EQ(engine.advanceRepair(Str(damaged).c_str(), Str(MakeClip(SampleOf(spec))).c_str(), Str(rebuilt).c_str()),
              kMp4Ok)
        << Log();
    EXPECT_NE(Log().find("began from the sample's own index"), std::string::npos) << Log();
    std::vector<std::string> whole;
    for (size_t i = 0; i < recordedVideo.size() * 7 / 10; ++i)
        whole.push_back(recordedVideo[i].SizeAndHash());
    std::vector<std::string> kept;
    for (const HashedPacket& packet : HashedPackets(rebuilt, "v"))
        kept.push_back(packet.SizeAndHash());
    EXPECT_EQ(kept, whole) << "the rebuilt pictures differ from the recording's up to the cut";
    const std::vector<std::string> keptSound = SoundPackets(rebuilt);
    EXPECT_GE(keptSound.size() * 1000, recordedSound.size() * 679) << "97 % of the sound before the cut";
    EXPECT_NE(std::search(recordedSound.begin(), recordedSound.end(), keptSound.begin(), keptSound.end()),
              recordedSound.end())
        << "the rebuilt sound units are not a run of the recording's";
}

// A sample that could not guide a rebuild still serves a file whose own index
// is read: the repair goes on without a word against the sample.
TEST_F(RepairSession, SampleOfAnotherContainerServesAFileWhoseIndexSurvives)
{
    const fs::path damaged = CopyClip(MakeClip(Mp4H264AacRecording()), folder.path(), "garbage.mp4");
    ApplyDamage(damaged, Damage::GarbageBlocks);
    const Playable asIs = MeasurePlayable(damaged);
    const fs::path out = folder / "repaired.mp4";
    ASSERT_EQ(engine.advanceRepair(Str(damaged).c_str(), Str(MakeClip(MkvH264AacRecordingSample())).c_str(),
                                   Str(out).c_str()),
              kMp4Ok)
        << Log();
    EXPECT_GE(MeasurePlayable(out).videoFrames, asIs.videoFrames);
    EXPECT_EQ(Log().find("cannot guide a rebuild"), std::string::npos) << Log();
}

// Every parser of the scan takes random bytes: spans of them written over the
// media data of a recording whose index is lost, at many places and seeds.
TEST_F(RepairSession, RandomBytesOverTheMediaDataNeverBreakTheRebuild)
{
    const fs::path original = MakeClip(Mp4H265AacRecording());
    const std::string sample = Str(MakeClip(SampleOf(Mp4H265AacRecording())));
    const uint64_t size = fs::file_size(original);
    const auto packets = ProbePackets(original);
    for (uint32_t seed = 1; seed <= 4; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        const fs::path damaged = CopyClip(original, folder.path(), "random.mp4");
        auto bytes = ReadAll(damaged);
        std::vector<ByteRange> lost{{size * 7 / 10, size}};
        for (uint32_t span = 0; span < 8; ++span) {
            const auto noise = RandomBytes(64 + (seed * 977 + span * 131) % 4000, seed * 100 + span);
            const uint64_t at = (size / 10) + (uint64_t{seed} * 7919 + span * 104729) % (size / 2);
            std::copy(noise.begin(), noise.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at));
            lost.push_back({at, at + noise.size()});
        }
        bytes.resize(size * 7 / 10);
        WriteAll(damaged, bytes);
        const fs::path out = folder / "repaired.mp4";
        fs::remove(out);
        const int32_t result = engine.advanceRepair(Str(damaged).c_str(), sample.c_str(), Str(out).c_str());
        ASSERT_EQ(result, kMp4Ok) << Log();
        EXPECT_GE(CountFrames(out).video, std::ceil(0.97 * WhatSurvives(packets, lost).videoFrames));
    }
}


// Recordings as users have them, their index lost to a cut or to damage that
// reaches it, rebuilt from a 4 s sample made with the same settings: the
// encoders' default settings (x264: B-frames, a key frame every 250 frames;
// x265: open GOP with CRA pictures) and camera-like groups of 30 or 60
// frames, small and 720p pictures, AAC mono and stereo at 44.1 and 48 kHz,
// PCM in MOV and no sound, 12 s and 60 s, the index last or first. Their
// pictures carry a sensor's noise, which makes them as large as a camera's.
ClipSpec RebuildRecording(const std::string& name, const std::string& extension, std::vector<std::string> video,
                          std::vector<std::string> sound, double seconds = 12.0, const char* size = "320x240")
{
    ClipSpec spec{"rebuild-" + name, extension, std::move(video), seconds, size};
    spec.outputArgs.insert(spec.outputArgs.end(), {"-vf", "noise=alls=20:allf=t", "-pix_fmt", "yuv420p"});
    spec.audio = !sound.empty();
    spec.outputArgs.insert(spec.outputArgs.end(), sound.begin(), sound.end());
    return spec;
}

const std::vector<std::string> kX264Defaults{"-c:v", "libx264"};
const std::vector<std::string> kX265Defaults{"-c:v", "libx265", "-x265-params", "log-level=error", "-tag:v", "hvc1"};
const std::vector<std::string> kAacStereo48k{"-c:a", "aac", "-ac", "2", "-ar", "48000"};
const std::vector<std::string> kAacStereo44k{"-c:a", "aac", "-ac", "2", "-ar", "44100"};

std::vector<std::string> Joined(std::vector<std::string> first, const std::vector<std::string>& second)
{
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

const ClipSpec kX264DefaultsRecording = RebuildRecording("x264-defaults", "mp4", kX264Defaults, kAacStereo48k);
const ClipSpec kX264Gop30Recording =
    RebuildRecording("x264-gop30", "mp4", Joined(kX264Defaults, {"-g", "30"}), kAacStereo44k);
const ClipSpec kX264Gop60At720pRecording = RebuildRecording(
    "x264-gop60-720p", "mp4", Joined(kX264Defaults, {"-g", "60"}), {"-c:a", "aac", "-ac", "1", "-ar", "48000"}, 12.0,
    "1280x720");
const ClipSpec kX265DefaultsRecording = RebuildRecording("x265-defaults", "mp4", kX265Defaults, kAacStereo48k);
const ClipSpec kX265ClosedGopRecording = RebuildRecording(
    "x265-closed-gop", "mp4",
    {"-c:v", "libx265", "-x265-params", "log-level=error:keyint=60:open-gop=0", "-tag:v", "hvc1"},
    {"-c:a", "aac", "-ac", "1", "-ar", "44100"});
const ClipSpec kX264PcmMovRecording = RebuildRecording("x264-pcm", "mov", Joined(kX264Defaults, {"-g", "30"}),
                                                       {"-c:a", "pcm_s16le", "-ac", "2", "-ar", "48000"});
const ClipSpec kX264SilentRecording = RebuildRecording("x264-silent", "mp4", Joined(kX264Defaults, {"-g", "30"}), {});
const ClipSpec kX264FaststartRecording = RebuildRecording(
    "x264-faststart", "mp4", Joined(kX264Defaults, {"-g", "30"}), Joined(kAacStereo44k, {"-movflags", "+faststart"}));
const ClipSpec kX264Defaults60sRecording =
    RebuildRecording("x264-defaults-60s", "mp4", kX264Defaults, kAacStereo48k, 60.0);

// A damage of the rebuild table: what it does to a copy of size bytes, and
// the bytes it loses.
struct RebuildDamage {
    const char* name;
    std::vector<ByteRange> (*apply)(const fs::path& file, uint64_t size);
    Target target;
};

std::vector<ByteRange> CutAt(const fs::path& file, uint64_t size, uint64_t percent)
{
    TruncateFile(file, size * percent / 100);
    return {{size * percent / 100, size}};
}

// Damage of the shared kinds, applied as every table applies it.
std::vector<ByteRange> Applied(const fs::path& file, uint64_t size, Damage damage)
{
    ApplyDamage(file, damage);
    return DamagedRanges(damage, size);
}

const RebuildDamage kCut30{"CutAt30", [](const fs::path& f, uint64_t s) { return CutAt(f, s, 30); },
                           Target::MostOfWhatSurvives};
const RebuildDamage kCut50{"CutAt50", [](const fs::path& f, uint64_t s) { return CutAt(f, s, 50); },
                           Target::MostOfWhatSurvives};
const RebuildDamage kCut70{"CutAt70", [](const fs::path& f, uint64_t s) { return CutAt(f, s, 70); },
                           Target::MostOfWhatSurvives};
const RebuildDamage kCut90{"CutAt90", [](const fs::path& f, uint64_t s) { return CutAt(f, s, 90); },
                           Target::MostOfWhatSurvives};
const RebuildDamage kHeadZeroedAndCut{
    "HeadZeroedAndCut", [](const fs::path& f, uint64_t s) { return Applied(f, s, Damage::HeadZeroedAndCut); },
    Target::MostOfWhatSurvives};
// Four runs of 16 KiB of zeros in the media data (a card that lost blocks),
// and the cut at 70 %.
const RebuildDamage kZeroRunsAndCut{"ZeroRunsAndCut",
                                    [](const fs::path& f, uint64_t s) {
                                        std::vector<ByteRange> lost;
                                        for (const uint64_t tenth : {2, 3, 4, 5}) {
                                            ZeroRange(f, s * tenth / 10, 16384);
                                            lost.push_back({s * tenth / 10, s * tenth / 10 + 16384});
                                        }
                                        lost.push_back(CutAt(f, s, 70).front());
                                        return lost;
                                    },
                                    Target::MostOfWhatSurvives};
// Of a recording whose index comes first, the box headers and the index's head.
const RebuildDamage kFirst48Zeroed{
    "First48Zeroed", [](const fs::path& f, uint64_t s) { return Applied(f, s, Damage::First48Zeroed); },
    Target::EveryFrame};
const RebuildDamage kHeadZeroed{"HeadZeroed",
                                [](const fs::path& f, uint64_t s) { return Applied(f, s, Damage::HeadZeroed); },
                                Target::AllThatSurvives};

struct RebuildCase {
    const char* recordingName;
    const ClipSpec* recording;
    RebuildDamage damage;
};

void PrintTo(const RebuildCase& c, std::ostream* out) { *out << c.recordingName << "_" << c.damage.name; }

class RebuildTable : public RepairSession, public ::testing::WithParamInterface<RebuildCase> {};

// Every picture and every second of sound whose bytes survive, as far as
// the damage leaves them decodable, and nothing that is not the recording's.
TEST_P(RebuildTable, KeepsWhatSurvives)
{
    const RebuildCase& c = GetParam();
    const ClipSpec& spec = *c.recording;
    const fs::path original = MakeClip(spec);
    const fs::path damaged = CopyClip(original, folder.path(), "damaged." + spec.extension);
    const std::vector<ByteRange> lost = c.damage.apply(damaged, fs::file_size(original));
    const auto packets = ProbePackets(original);
    const int originalFrames =
        static_cast<int>(std::count_if(packets.begin(), packets.end(), [](const auto& p) { return p.video; }));
    const Surviving surviving = WhatSurvives(packets, lost);
    ASSERT_GT(surviving.videoFrames, 0) << "a case that keeps something";

    const fs::path out = folder / ("rebuilt." + spec.extension);
    ASSERT_EQ(engine.advanceRepair(Str(damaged).c_str(), Str(MakeClip(SampleOf(spec))).c_str(), Str(out).c_str()),
              kMp4Ok)
        << Log();
    // A cut leaves the index of a recording that holds it first: the repair
    // reads it, found by its own header or, that lost, by its first track's.
    auto lostAt = [&lost](uint64_t at) {
        return std::any_of(lost.begin(), lost.end(), [at](const ByteRange& range) {
            return at < range.to && at + 4 > range.from;
        });
    };
    const bool indexLost = lostAt(static_cast<uint64_t>(FindBytes(original, "moov"))) &&
                           lostAt(static_cast<uint64_t>(FindBytes(original, "trak")));
    EXPECT_EQ(ParseJson(RepairInfo(damaged)).isMember("bytes_skipped"), indexLost) << "the index was rebuilt";
    ExpectPlays(out, c.damage.target, surviving, {}, originalFrames);
}

// A covering set: every recording kind and every damage, and the recordings
// and damages that lost most of what survives before the scan confirmed its
// pictures (an AAC unit's tail taken for a NAL length, its run cut short
// there; a resync dropping every picture up to the next key frame).
INSTANTIATE_TEST_SUITE_P(
    Recordings, RebuildTable,
    ::testing::Values(RebuildCase{"X264Gop30", &kX264Gop30Recording, kCut70},
                      RebuildCase{"X264Gop30", &kX264Gop30Recording, kHeadZeroedAndCut},
                      RebuildCase{"X264Gop30", &kX264Gop30Recording, kZeroRunsAndCut},
                      RebuildCase{"X264Gop30", &kX264Gop30Recording, kCut30},
                      RebuildCase{"X264Defaults", &kX264DefaultsRecording, kCut50},
                      RebuildCase{"X264Defaults", &kX264DefaultsRecording, kCut90},
                      RebuildCase{"X264Defaults", &kX264DefaultsRecording, kZeroRunsAndCut},
                      RebuildCase{"X264Gop60At720p", &kX264Gop60At720pRecording, kCut70},
                      RebuildCase{"X264Gop60At720p", &kX264Gop60At720pRecording, kZeroRunsAndCut},
                      RebuildCase{"X264Gop60At720p", &kX264Gop60At720pRecording, kHeadZeroedAndCut},
                      RebuildCase{"X265Defaults", &kX265DefaultsRecording, kCut70},
                      RebuildCase{"X265Defaults", &kX265DefaultsRecording, kCut30},
                      RebuildCase{"X265Defaults", &kX265DefaultsRecording, kCut90},
                      RebuildCase{"X265ClosedGop", &kX265ClosedGopRecording, kCut50},
                      RebuildCase{"X265ClosedGop", &kX265ClosedGopRecording, kZeroRunsAndCut},
                      RebuildCase{"X265ClosedGop", &kX265ClosedGopRecording, kHeadZeroedAndCut},
                      RebuildCase{"X264PcmMov", &kX264PcmMovRecording, kCut70},
                      RebuildCase{"X264PcmMov", &kX264PcmMovRecording, kCut90},
                      RebuildCase{"X264PcmMov", &kX264PcmMovRecording, kZeroRunsAndCut},
                      RebuildCase{"X264PcmMov", &kX264PcmMovRecording, kHeadZeroedAndCut},
                      RebuildCase{"X264Silent", &kX264SilentRecording, kCut70},
                      RebuildCase{"X264Silent", &kX264SilentRecording, kZeroRunsAndCut},
                      RebuildCase{"X264Faststart", &kX264FaststartRecording, kFirst48Zeroed},
                      RebuildCase{"X264Faststart", &kX264FaststartRecording, kHeadZeroed},
                      RebuildCase{"X264Faststart", &kX264FaststartRecording, kCut70},
                      RebuildCase{"X264Defaults60s", &kX264Defaults60sRecording, kCut70},
                      RebuildCase{"X264Defaults60s", &kX264Defaults60sRecording, kZeroRunsAndCut}),
    [](const auto& info) { return std::string(info.param.recordingName) + "_" + info.param.damage.name; });

}  // namespace
