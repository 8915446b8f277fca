/*
 * Builds test clips with ffmpeg from its synthetic test pattern and tone, following ClipSpec
 * recipes that are either written out or derived from another recipe by editing its argument list.
 * MakeClip caches each clip under VR_TEST_MEDIA_DIR, named after a hash of the whole command, so
 * tests copy it with CopyClip before damaging it. The byte helpers read, write, truncate, zero,
 * insert and search whole files. The decode and probe helpers run ffmpeg or ffprobe and parse
 * their text output into frame hashes, counts, durations and error counts; these let tests compare
 * an output file with its source or with a damaged copy.
 */
#include "media_fixtures.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <Poco/UUIDGenerator.h>

#include "test_process.h"

namespace fs = std::filesystem;

namespace testsupport {

ClipSpec AviMpeg4Pcm()
{
    // Fields after the argument list keep their ClipSpec defaults; the longer recipes below set
    // seconds and size too.
    return {"avi-mpeg4-pcm", "avi", {"-c:v", "mpeg4", "-q:v", "5", "-g", "12", "-c:a", "pcm_s16le"}};
}

ClipSpec AviMpeg4PcmLong()
{
    return {"avi-mpeg4-pcm-long",
            "avi",
            {"-c:v", "mpeg4", "-q:v", "2", "-g", "12", "-c:a", "pcm_s16le"},
            6.0,
            "640x480"};
}

ClipSpec MkvH264AacLong()
{
    auto spec = MkvH264Aac();
    spec.name += "-long";
    // Index 6 is just after "-g", "10" in MkvH264Aac's argument list, so reordering that list
    // moves "-crf" elsewhere.
    spec.outputArgs.insert(spec.outputArgs.begin() + 6, {"-crf", "10"});
    spec.seconds = 8.0;
    spec.size = "640x480";
    return spec;
}

ClipSpec MkvH264Aac()
{
    return {"mkv-h264-aac",
            "mkv",
            {"-c:v", "libx264", "-preset", "ultrafast", "-g", "10", "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a",
             "64k", "-cluster_time_limit", "250"}};
}

ClipSpec MkvH264AacNoCrc()
{
    auto spec = MkvH264Aac();
    spec.name = "mkv-h264-aac-nocrc";
    // Appended last, so it applies to the output that MakeClip names after these arguments.
    spec.outputArgs.insert(spec.outputArgs.end(), {"-write_crc32", "0"});
    return spec;
}

ClipSpec MkvH264BFramesAac()
{
    auto spec = MkvH264Aac();
    spec.name = "mkv-h264-bframes-aac";
    // Index 4 is just after "-preset", "ultrafast" in MkvH264Aac's list.
    spec.outputArgs.insert(spec.outputArgs.begin() + 4, {"-bf", "3"});
    return spec;
}

ClipSpec FlvFlv1Mp3()
{
    return {"flv-flv1-mp3", "flv", {"-c:v", "flv1", "-c:a", "libmp3lame", "-ar", "44100"}};
}

ClipSpec FlvH264Aac()
{
    return {"flv-h264-aac",
            "flv",
            {"-c:v", "libx264", "-preset", "ultrafast", "-g", "10", "-pix_fmt", "yuv420p", "-c:a", "aac"}};
}

ClipSpec TsMpeg2()
{
    return {"ts-mpeg2-mp2", "ts", {"-c:v", "mpeg2video", "-c:a", "mp2", "-f", "mpegts"}};
}

ClipSpec MpegPsMpeg2Mp2()
{
    return {"mpegps-mpeg2-mp2", "mpg", {"-c:v", "mpeg2video", "-g", "12", "-c:a", "mp2", "-f", "mpeg"}};
}

ClipSpec VobMpeg2Mp2()
{
    return {"vob-mpeg2-mp2", "mpeg", {"-c:v", "mpeg2video", "-g", "12", "-c:a", "mp2", "-f", "vob"}};
}

ClipSpec MxfMpeg2Pcm()
{
    return {"mxf-mpeg2-pcm", "mxf", {"-c:v", "mpeg2video", "-g", "12", "-c:a", "pcm_s16le", "-ar", "48000", "-f", "mxf"}};
}

ClipSpec M2tsH264()
{
    return {"m2ts-h264-aac",
            "m2ts",
            {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac", "-f", "mpegts",
             "-mpegts_m2ts_mode", "1"}};
}

ClipSpec WmvWmv2Wmav2()
{
    return {"wmv-wmv2-wmav2", "wmv", {"-c:v", "wmv2", "-g", "12", "-c:a", "wmav2", "-b:a", "64k"}};
}

ClipSpec Mp4H264Aac()
{
    return {"mp4-h264-aac",
            "mp4",
            {"-c:v", "libx264", "-preset", "ultrafast", "-g", "10", "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a",
             "64k"}};
}

namespace {

// The same recording with its index moved ahead of the media data.
ClipSpec WithIndexFirst(ClipSpec spec, const char* name)
{
    spec.name = name;
    // "+faststart" makes the muxer move the index after writing, ahead of the media data.
    spec.outputArgs.insert(spec.outputArgs.end(), {"-movflags", "+faststart"});
    return spec;
}

}  // namespace

ClipSpec Mp4H264AacFaststart()
{
    return WithIndexFirst(Mp4H264Aac(), "mp4-h264-aac-faststart");
}

ClipSpec MovH264Aac()
{
    return {"mov-h264-aac",
            "mov",
            {"-c:v", "libx264", "-preset", "ultrafast", "-g", "10", "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a",
             "64k", "-metadata", std::string("make=") + kFixtureMake, "-metadata",
             std::string("model=") + kFixtureModel}};
}

ClipSpec Mp4H264AacRecording()
{
    return {"mp4-h264-aac-recording",
            "mp4",
            {"-c:v", "libx264", "-preset", "ultrafast", "-bf", "2", "-g", "25", "-pix_fmt", "yuv420p", "-c:a", "aac",
             "-ac", "2", "-ar", "48000", "-b:a", "96k"},
            12.0,
            "160x120"};
}

ClipSpec MovH264PcmRecording()
{
    return {"mov-h264-pcm-recording",
            "mov",
            {"-c:v", "libx264", "-preset", "ultrafast", "-g", "25", "-pix_fmt", "yuv420p", "-c:a", "pcm_s16le"},
            12.0,
            "160x120"};
}

ClipSpec Mp4H265AacRecording()
{
    return {"mp4-h265-aac-recording",
            "mp4",
            {"-c:v", "libx265", "-preset", "ultrafast", "-x265-params", "log-level=error:keyint=25:bframes=3",
             "-tag:v", "hvc1", "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "64k"},
            12.0,
            "160x120"};
}

ClipSpec Mp4H264AacDefaultsRecording()
{
    return {"mp4-h264-aac-defaults-recording", "mp4", {"-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac"}, 12.0,
            "320x240"};
}

ClipSpec MovH264PcmDefaultsRecording()
{
    return {"mov-h264-pcm-defaults-recording", "mov", {"-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "pcm_s16le"},
            12.0, "320x240"};
}

ClipSpec Mp4H264AacFaststartDefaultsRecording()
{
    // The derived name keeps the cache key and file name apart from the plain defaults recording.
    return WithIndexFirst(Mp4H264AacDefaultsRecording(), "mp4-h264-aac-faststart-defaults-recording");
}

ClipSpec FlvH264Aac720pDefaultsRecording()
{
    return {"flv-h264-aac-720p-defaults-recording",
            "flv",
            {"-c:v", "libx264", "-g", "50", "-pix_fmt", "yuv420p", "-c:a", "aac"},
            12.0,
            "1280x720"};
}

ClipSpec M2tsH264Aac720pDefaultsRecording()
{
    // Only the name, extension and container options change; codecs, size and length are those of
    // the FLV recording.
    auto spec = FlvH264Aac720pDefaultsRecording();
    spec.name = "m2ts-h264-aac-720p-defaults-recording";
    spec.extension = "m2ts";
    spec.outputArgs.insert(spec.outputArgs.end(), {"-f", "mpegts", "-mpegts_m2ts_mode", "1"});
    return spec;
}

ClipSpec Mp4H265AacDefaultsRecording()
{
    return {"mp4-h265-aac-defaults-recording",
            "mp4",
            {"-c:v", "libx265", "-x265-params", "log-level=error", "-tag:v", "hvc1", "-pix_fmt", "yuv420p", "-c:a",
             "aac"},
            12.0,
            "320x240"};
}

// Same recipe cut to 4 seconds; the changed duration also changes the cache hash.
ClipSpec SampleOf(ClipSpec recording)
{
    recording.name += "-sample";
    recording.seconds = 4.0;
    return recording;
}

namespace {

uint64_t Fnv1a(const uint8_t* bytes, size_t size)
{
    // The standard 64-bit FNV-1a offset basis and prime.
    uint64_t hash = 1469598103934665603ull;
    for (size_t i = 0; i < size; ++i)
        hash = (hash ^ bytes[i]) * 1099511628211ull;
    return hash;
}

// A hash of text as a hexadecimal file-name part.
std::string HashText(const std::string& text)
{
    // Sixteen hex digits plus the terminating zero.
    char name[17];
    std::snprintf(name, sizeof name, "%016llx",
                  static_cast<unsigned long long>(Fnv1a(reinterpret_cast<const uint8_t*>(text.data()), text.size())));
    return name;
}

}  // namespace

fs::path MakeClip(const ClipSpec& spec)
{
    const fs::path cache(VR_TEST_MEDIA_DIR);
    fs::create_directories(cache);

    // std::to_string on a double gives six decimals, e.g. "6.000000", which then appears in both
    // the filter text and the cache key.
    const std::string seconds = std::to_string(spec.seconds);
    std::vector<std::string> args = {"-v", "error", "-y", "-f", "lavfi", "-i",
                                     "testsrc2=size=" + spec.size + ":rate=" + std::to_string(spec.rate) +
                                         ":duration=" + seconds};
    if (spec.audio) {
        // The tone is a second lavfi input, added only when the spec asks for sound.
        for (const char* arg : {"-f", "lavfi", "-i"})
            args.push_back(arg);
        args.push_back("sine=frequency=440:sample_rate=44100:duration=" + seconds);
    }
    args.insert(args.end(), spec.outputArgs.begin(), spec.outputArgs.end());

    // Keyed on the whole command, so a changed recipe never finds an old clip.
    std::string recipe = spec.extension;
    for (const std::string& arg : args)
        recipe += '\n' + arg;
    const fs::path clip = cache / (spec.name + "-" + HashText(recipe) + "." + spec.extension);
    // A cached clip is returned as is, without checking its contents.
    if (fs::exists(clip))
        return clip;

    // Made under a unique name and renamed into place, so parallel tests never
    // see a half-written clip.
    const fs::path partial =
        cache / (Poco::UUIDGenerator::defaultGenerator().createRandom().toString() + ".part." + spec.extension);
    args.push_back(partial.string());
    const auto made = RunProgram(VR_FFMPEG, args);
    if (made.exitCode != 0) {
        // The partial file is removed on failure, so a failed run leaves nothing in the cache.
        fs::remove(partial);
        throw std::runtime_error("ffmpeg could not make " + spec.name + ": " + made.output);
    }
    fs::rename(partial, clip);
    return clip;
}

fs::path CopyClip(const fs::path& clip, const fs::path& folder, const std::string& name)
{
    const fs::path copy = folder / name;
    // An existing copy is replaced; owner read and write are added so tests can damage the copy
    // even when the cached clip lacks them.
    fs::copy_file(clip, copy, fs::copy_options::overwrite_existing);
    fs::permissions(copy, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::add);
    return copy;
}

std::vector<uint8_t> ReadAll(const fs::path& file)
{
    // Read in one piece: byte by byte costs minutes for a 720p clip under the sanitizers.
    std::error_code error;
    // The error_code overload avoids throwing, so a missing or unreadable file gives an empty
    // vector.
    const uintmax_t size = fs::file_size(file, error);
    std::ifstream in(file, std::ios::binary);
    if (error || !in)
        return {};
    std::vector<uint8_t> bytes(static_cast<size_t>(size));
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // If fewer bytes arrive than the size reported earlier, the vector shrinks to what was read.
    bytes.resize(static_cast<size_t>(in.gcount()));
    return bytes;
}

void WriteAll(const fs::path& file, const std::vector<uint8_t>& bytes)
{
    // The file is replaced whole; a failed open or write is not reported.
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

void TruncateFile(const fs::path& file, uint64_t size)
{
    // std::filesystem::resize_file also lengthens a file, filling with zeros, when size is larger.
    fs::resize_file(file, size);
}

void ZeroRange(const fs::path& file, uint64_t offset, uint64_t length)
{
    // In place, within the file's size.
    const uint64_t size = fs::file_size(file);
    // An offset at or past the end changes nothing.
    if (offset >= size)
        return;
    // The length is clamped to the end, so nothing is appended: size 100, offset 90, length 48
    // writes 10 zeros.
    const std::vector<char> zeros(static_cast<size_t>(std::min(length, size - offset)), 0);
    std::fstream out(file, std::ios::binary | std::ios::in | std::ios::out);
    out.seekp(static_cast<std::streamoff>(offset));
    out.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
}

void InsertBytes(const fs::path& file, uint64_t offset, const std::vector<uint8_t>& inserted)
{
    auto bytes = ReadAll(file);
    // An offset past the end appends the bytes.
    bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(std::min<uint64_t>(offset, bytes.size())),
                 inserted.begin(), inserted.end());
    WriteAll(file, bytes);
}

std::vector<uint8_t> Garbage(size_t size, uint32_t seed)
{
    // Bytes in 0xC0..0xFE: no ASCII fourcc, no 0x47 sync byte, no EBML or start-code prefix.
    std::vector<uint8_t> bytes(size);
    uint32_t state = seed * 2654435761u + 1;
    for (auto& byte : bytes) {
        state = state * 1664525u + 1013904223u;
        // The top byte modulo 63 gives 0..62; e.g. 255 % 63 = 3, giving 0xC3.
        byte = static_cast<uint8_t>(0xC0 + (state >> 24) % 0x3F);
    }
    return bytes;
}

int64_t FindBytes(const fs::path& file, const std::string& text, uint64_t from)
{
    // The whole file is read on every call; a start past its end yields -1.
    const auto bytes = ReadAll(file);
    const std::string_view haystack(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    const auto at = haystack.find(text, from);
    return at == std::string_view::npos ? -1 : static_cast<int64_t>(at);
}

// Reports where the 256 bytes at inputOffset in input landed in output, relative to their old
// position and modulo a 4096-byte page. It returns -1 when the input is too short, when those
// bytes also appear elsewhere in input, or when output lacks them.
int64_t PagePlacement(const fs::path& input, const fs::path& output, uint64_t inputOffset)
{
    constexpr size_t kProbeBytes = 256;
    constexpr int64_t kPageBytes = 4096;
    const auto bytes = ReadAll(input);
    if (inputOffset + kProbeBytes > bytes.size())
        return -1;
    const std::string probe(bytes.begin() + static_cast<std::ptrdiff_t>(inputOffset),
                            bytes.begin() + static_cast<std::ptrdiff_t>(inputOffset + kProbeBytes));
    const auto at = FindBytes(output, probe);
    const bool unique =
        FindBytes(input, probe) == static_cast<int64_t>(inputOffset) && FindBytes(input, probe, inputOffset + 1) < 0;
    if (at < 0 || !unique)
        return -1;
    // C++ % keeps the sign, hence the added page: inputOffset 1000 found at 600 gives -400, then
    // 3696; found at 9192 it gives 0.
    return ((at - static_cast<int64_t>(inputOffset)) % kPageBytes + kPageBytes) % kPageBytes;
}

std::string FrameHashes(const fs::path& file, const std::string& kind, const std::vector<std::string>& inputOptions)
{
    std::vector<std::string> args = {"-v", "error", "-nostdin"};
    args.insert(args.end(), inputOptions.begin(), inputOptions.end());
    // The stream is chosen as "0:<kind>:0", so kind is an ffmpeg type letter such as "v" or "a".
    args.insert(args.end(), {"-i", file.string(), "-map", "0:" + kind + ":0", "-f", "framemd5", "-"});
    const auto run = RunProgram(VR_FFMPEG, args);
    std::istringstream lines(run.output);
    std::string frames;
    for (std::string line; std::getline(lines, line);)
        if (!line.empty() && line[0] != '#')  // the header names the file's streams, not its frames
            frames += line + "\n";
    // On failure the exit code and output are returned instead, so a comparison with a good file
    // fails and shows why.
    return run.exitCode == 0 ? frames : "exit " + std::to_string(run.exitCode) + ": " + run.output;
}

std::string HashColumn(const std::string& frameHashes)
{
    std::istringstream in(frameHashes);
    std::string hashes;
    for (std::string line; std::getline(in, line);)
        hashes += line.substr(line.rfind(',') + 1) + "\n";
    return hashes;
}

std::vector<std::string> PictureHashes(const fs::path& file)
{
    std::istringstream hashes(HashColumn(FrameHashes(file, "v", {"-threads", "1"})));
    std::vector<std::string> pictures;
    for (std::string hash; std::getline(hashes, hash);)
        pictures.push_back(hash);
    return pictures;
}

std::vector<std::string> PicturesOfTheRecording(const fs::path& file, const std::set<std::string>& recording)
{
    std::vector<std::string> pictures = PictureHashes(file);
    // Order and repeats are kept; only hashes absent from the recording are dropped.
    std::erase_if(pictures, [&recording](const std::string& hash) { return recording.count(hash) == 0; });
    return pictures;
}

SeekedDecode DecodeAfterSeek(const fs::path& file, double seconds, double length)
{
    // With "-ss" before "-i", ffmpeg seeks the input before decoding; "-v warning" lets warnings
    // reach the messages.
    const auto run = RunProgram(VR_FFMPEG, {"-v", "warning", "-nostdin", "-ss", std::to_string(seconds), "-i",
                                            file.string(), "-map", "0:v:0", "-t", std::to_string(length), "-f",
                                            "framemd5", "-"});
    SeekedDecode decode;
    std::istringstream lines(run.output);
    for (std::string line; std::getline(lines, line);) {
        if (line.empty() || line[0] == '#')
            continue;
        // framemd5 lines begin with the output stream's number; messages with a word or "[".
        (std::isdigit(static_cast<unsigned char>(line[0])) != 0 ? decode.frames : decode.messages) += line + "\n";
    }
    // A failed run is recorded among the messages even when it printed nothing.
    if (run.exitCode != 0)
        decode.messages += "exit " + std::to_string(run.exitCode) + "\n";
    return decode;
}

// gtest calls PrintTo to show a value in assertion messages; the frames appear only as a count.
void PrintTo(const SeekedDecode& decode, std::ostream* out)
{
    std::istringstream frames(decode.frames);
    int count = 0;
    for (std::string line; std::getline(frames, line);)
        ++count;
    *out << count << " frames, messages:\n" << decode.messages;
}

namespace {

FrameCounts CountWithProbe(const fs::path& file, const char* countOption, const char* field)
{
    // With "csv=p=0", each stream prints a line such as "video,250".
    const auto probe = RunProgram(VR_FFPROBE,
                                  {"-v", "quiet", countOption, "-show_entries",
                                   std::string("stream=codec_type,") + field, "-of", "csv=p=0", file.string()},
                                  false);
    FrameCounts counts;
    std::istringstream lines(probe.output);
    for (std::string line; std::getline(lines, line);) {
        const auto comma = line.find(',');
        if (comma == std::string::npos)
            continue;
        const std::string kind = line.substr(0, comma);
        // A count that is not a number, such as "N/A", reads as 0.
        const int count = std::atoi(line.c_str() + comma + 1);
        // Counts from several streams of one type are summed.
        if (kind == "video")
            counts.video += count;
        else if (kind == "audio")
            counts.audio += count;
    }
    return counts;
}

}  // namespace

FrameCounts CountFrames(const fs::path& file)
{
    return CountWithProbe(file, "-count_frames", "nb_read_frames");
}

FrameCounts CountPackets(const fs::path& file)
{
    return CountWithProbe(file, "-count_packets", "nb_read_packets");
}

std::string DecodeErrors(const fs::path& file)
{
    return RunProgram(VR_FFMPEG, {"-v", "error", "-i", file.string(), "-f", "null", "-"}).output;
}

std::string StrictDecodeErrors(const fs::path& file)
{
    // "-xerror" makes ffmpeg stop at the first error, which then shows as a nonzero exit.
    const auto run = RunProgram(VR_FFMPEG, {"-v", "error", "-xerror", "-i", file.string(), "-f", "null", "-"});
    return run.exitCode == 0 ? run.output : "exit " + std::to_string(run.exitCode) + ": " + run.output;
}

int DecodeErrorCount(const fs::path& file)
{
    const auto run = RunProgram(VR_FFMPEG, {"-v", "error", "-nostdin", "-i", file.string(), "-f", "null", "-"});
    int lines = 0;
    std::istringstream text(run.output);
    for (std::string line; std::getline(text, line);)
        lines += line.empty() ? 0 : 1;
    // A nonzero exit adds one, so a file ffmpeg cannot open at all never counts as clean.
    return lines + (run.exitCode != 0 ? 1 : 0);
}

bool Decodes(const fs::path& file)
{
    return DecodeErrorCount(file) == 0;
}

bool DecodesNoWorseThan(const fs::path& output, const fs::path& damaged)
{
    // Equal counts pass, so an output that stays as broken as the damaged input still passes.
    return DecodeErrorCount(output) <= DecodeErrorCount(damaged);
}

VideoSize ProbeVideoSize(const fs::path& file)
{
    const auto probe = RunProgram(VR_FFPROBE,
                                  {"-v", "quiet", "-select_streams", "v:0", "-show_entries", "stream=width,height",
                                   "-of", "csv=p=0", file.string()},
                                  false);
    VideoSize size;
    // Anything but "width,height" gives a zero size.
    if (std::sscanf(probe.output.c_str(), "%d,%d", &size.width, &size.height) != 2)
        return {};
    return size;
}

namespace {

// entries: "format=<field>", or "stream=<field>" behind a stream selection.
double ProbeSeconds(const fs::path& file, const std::vector<std::string>& entries)
{
    std::vector<std::string> args = {"-v", "quiet"};
    args.insert(args.end(), entries.begin(), entries.end());
    args.insert(args.end(), {"-of", "csv=p=0", file.string()});
    const auto probe = RunProgram(VR_FFPROBE, args, false);
    try {
        // Empty or "N/A" output throws, and any exception gives -1.
        return std::stod(probe.output);
    } catch (...) {
        return -1;
    }
}

}  // namespace

double ProbeDuration(const fs::path& file)
{
    return ProbeSeconds(file, {"-show_entries", "format=duration"});
}

double ProbeStartTime(const fs::path& file)
{
    return ProbeSeconds(file, {"-show_entries", "format=start_time"});
}

double ProbeVideoStartTime(const fs::path& file)
{
    return ProbeSeconds(file, {"-select_streams", "v:0", "-show_entries", "stream=start_time"});
}

std::string Fingerprint(const fs::path& file)
{
    const auto bytes = ReadAll(file);
    // The size and the decimal FNV-1a hash of the contents; equal strings mean, barring a
    // collision, unchanged bytes.
    return std::to_string(bytes.size()) + ":" + std::to_string(Fnv1a(bytes.data(), bytes.size()));
}

}  // namespace testsupport
