// Media made at test time by the real ffmpeg program, cached by recipe, plus
// the damage and decoding checks that media tests share.
#pragma once

#include <cstdint>
#include <filesystem>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "temp_folder.h"  // ReadText

namespace testsupport {

// One clip: a test pattern with a tone, encoded by outputArgs into a file of
// the given extension.
struct ClipSpec {
    std::string name;                     // unique per recipe, used in the cache file name
    std::string extension;                // "avi", "mkv", ...
    std::vector<std::string> outputArgs;  // codecs and muxer options
    double seconds = 2.0;
    std::string size = "160x120";
    int rate = 25;
    bool audio = true;
};

// Common recipes.
ClipSpec AviMpeg4Pcm();
// Recordings of a few MiB, whose long runs of media a repaired file copies in large pieces.
ClipSpec AviMpeg4PcmLong();
ClipSpec MkvH264AacLong();
ClipSpec MkvH264Aac();
// The same without CRC-32 elements (the first child of each Cluster is then its Timestamp).
ClipSpec MkvH264AacNoCrc();
// The same with B-frames: block timestamps within a Cluster do not rise in file order.
ClipSpec MkvH264BFramesAac();
ClipSpec FlvFlv1Mp3();
ClipSpec FlvH264Aac();
ClipSpec TsMpeg2();
// MPEG-1 system stream of MPEG-2 video and MP2 sound (PES headers of 1 to 10 bytes).
ClipSpec MpegPsMpeg2Mp2();
// MPEG-2 program stream (DVD style, MPEG-2 PES headers) of the same.
ClipSpec VobMpeg2Mp2();
// MXF (OP1a) of MPEG-2 video and 16-bit PCM at 48 kHz.
ClipSpec MxfMpeg2Pcm();
ClipSpec M2tsH264();
// Windows Media: WMV2 video and WMA2 audio in ASF.
ClipSpec WmvWmv2Wmav2();
// MP4 with its index (moov) after the media data, as cameras write it.
ClipSpec Mp4H264Aac();
// MP4 with its index before the media data ("faststart").
ClipSpec Mp4H264AacFaststart();
// QuickTime MOV carrying a device make and model (kFixtureMake, kFixtureModel).
ClipSpec MovH264Aac();
inline constexpr const char* kFixtureMake = "Fixture Devices";
inline constexpr const char* kFixtureModel = "Cam 7";

// Recordings as phones and cameras make them, 12 s long, and 4 s samples made
// with the same settings (recording.seconds = 4): one key frame a second.
// H.264 with B-frames and stereo 48 kHz AAC in MP4, the index after the data.
ClipSpec Mp4H264AacRecording();
// H.264 and 16-bit PCM in QuickTime MOV.
ClipSpec MovH264PcmRecording();
// H.265 with B-frames, tagged hvc1 (as Apple devices need), and AAC in MP4.
ClipSpec Mp4H265AacRecording();
// The same kinds made with the encoders' default settings, 320x240: x264's
// B-frames and a key frame every 250 frames, x265's open GOP (CRA pictures,
// 250 frames apart).
ClipSpec Mp4H264AacDefaultsRecording();
ClipSpec MovH264PcmDefaultsRecording();
ClipSpec Mp4H265AacDefaultsRecording();
// The H.264 one with its index before the media data ("faststart").
ClipSpec Mp4H264AacFaststartDefaultsRecording();
// x264's defaults (B-frames) with a key frame every 2 s, as cameras set it,
// and AAC, at 1280x720 in FLV and in BDAV MPEG-TS (m2ts).
ClipSpec FlvH264Aac720pDefaultsRecording();
ClipSpec M2tsH264Aac720pDefaultsRecording();
// The sample of a recording recipe: the same settings, 4 s long.
ClipSpec SampleOf(ClipSpec recording);

// Path of the cached clip, made on first use (safe when tests run in parallel).
std::filesystem::path MakeClip(const ClipSpec& spec);

// Copy of a clip in a folder under a new name; the copy is what tests damage.
std::filesystem::path CopyClip(const std::filesystem::path& clip, const std::filesystem::path& folder,
                               const std::string& name);

// Bytes of a whole file, and writing them back.
std::vector<uint8_t> ReadAll(const std::filesystem::path& file);
void WriteAll(const std::filesystem::path& file, const std::vector<uint8_t>& bytes);

// Damage in place.
void TruncateFile(const std::filesystem::path& file, uint64_t size);
void ZeroRange(const std::filesystem::path& file, uint64_t offset, uint64_t length);
void InsertBytes(const std::filesystem::path& file, uint64_t offset, const std::vector<uint8_t>& bytes);
// Deterministic noise that contains no container signatures by design.
std::vector<uint8_t> Garbage(size_t size, uint32_t seed = 1);
// Offset of the first occurrence of text in the file, or -1.
int64_t FindBytes(const std::filesystem::path& file, const std::string& text, uint64_t from = 0);

// Where the 256 bytes at inputOffset of input lie in output, against their
// place in input, within a 4096-byte memory page: 0 when at the same place;
// -1 when output lacks them, or input holds them twice (a steady tone's
// sound repeats), or ends first.
int64_t PagePlacement(const std::filesystem::path& input, const std::filesystem::path& output, uint64_t inputOffset);

// Frames that decode, counted by ffprobe (-count_frames), per stream kind.
struct FrameCounts {
    int video = 0;
    int audio = 0;
};
FrameCounts CountFrames(const std::filesystem::path& file);

// Packets per stream kind as ffprobe demuxes them (-count_packets).
FrameCounts CountPackets(const std::filesystem::path& file);

// The decoded frames of the first stream of a kind ("v" or "a") as ffmpeg's
// framemd5 lists them: timestamp, duration, size and hash of each, and any
// error line that ffmpeg printed among them. Two files whose lists are equal
// decode to the same frames at the same times. inputOptions stand in front of
// the input ("-ss", "6", "-t", "1").
std::string FrameHashes(const std::filesystem::path& file, const std::string& kind,
                        const std::vector<std::string>& inputOptions = {});

// The last field of every line of a FrameHashes list: the frames' hashes
// alone (and any error line whole), for files whose timelines start apart.
std::string HashColumn(const std::string& frameHashes);

// The hashes of the pictures of the first video stream, decoded on one
// thread, in the order they play. On frame threads FFmpeg's H.264 decoder
// carries a blemish from a picture whose data it could not read to the
// picture that the same thread decodes next (as many pictures later as it
// has threads, one more than the machine's cores): which pictures of a
// damaged file decode whole would depend on the machine.
std::vector<std::string> PictureHashes(const std::filesystem::path& file);

// Those of them that are pictures of the recording (its PictureHashes): the
// ones that play exactly as they were recorded. A picture that damage tore
// decodes otherwise (so does one that refers to it), whether it plays as it
// is or a repair leaves it out, so neither counts.
std::vector<std::string> PicturesOfTheRecording(const std::filesystem::path& file,
                                                const std::set<std::string>& recording);

// What ffmpeg makes of the first video stream when it seeks to `seconds` (as
// a player does, by the file's index) and decodes `length` seconds from
// there: the frames as FrameHashes lists them, and what it says on the way
// (-v warning), such as "first frame is no keyframe" when the index sent it
// to a picture that needs the ones before it.
struct SeekedDecode {
    std::string frames;
    std::string messages;
    bool operator==(const SeekedDecode&) const = default;
};
SeekedDecode DecodeAfterSeek(const std::filesystem::path& file, double seconds, double length);
void PrintTo(const SeekedDecode& decode, std::ostream* out);

// What `ffmpeg -v error -i file -f null -` prints; empty when it decodes cleanly.
std::string DecodeErrors(const std::filesystem::path& file);

// What `ffmpeg -v error -xerror -i file -f null -` says; empty when every packet decodes cleanly.
std::string StrictDecodeErrors(const std::filesystem::path& file);

// Error lines that ffmpeg prints while it decodes the whole file (-v error),
// one more when it cannot decode it at all: what judges an output, against 0
// or against the damaged file as it is (a cut tears its last frame in both).
int DecodeErrorCount(const std::filesystem::path& file);

// Whether ffmpeg decodes the whole file without a single error line.
bool Decodes(const std::filesystem::path& file);

// Whether output, made from damaged, decodes with no more error lines than
// damaged does as it is: the damage's own errors in what a repair keeps may
// stay, none may be added.
bool DecodesNoWorseThan(const std::filesystem::path& output, const std::filesystem::path& damaged);

// Width and height of the first video stream (also of a picture), or 0x0.
struct VideoSize {
    int width = 0;
    int height = 0;
};
VideoSize ProbeVideoSize(const std::filesystem::path& file);

// Container duration in seconds as ffprobe reports it, or -1.
double ProbeDuration(const std::filesystem::path& file);
// Container start time in seconds (of its earliest packet), or -1.
double ProbeStartTime(const std::filesystem::path& file);
// Start time in seconds of the first video stream (its first picture), or -1.
double ProbeVideoStartTime(const std::filesystem::path& file);

// Hex-free fingerprint of a file's bytes (size and a FNV-1a hash), for "unchanged" checks.
std::string Fingerprint(const std::filesystem::path& file);

}  // namespace testsupport
