// MXF repair: read the sample's stream description from ffmpeg, scan the
// damaged file for essence elements, copy picture and first-track sound values
// into raw streams and let ffmpeg merge them into a new MXF file.
#include "MxfAdvanceRepair.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "ClipsmithHelpers.h"
#include "ProcessRunner.h"
#include "ScratchFile.h"

namespace fs = std::filesystem;

namespace {

// Every SMPTE universal label, so every KLV key, begins with these bytes (SMPTE 298M).
constexpr std::array<uint8_t, 4> kUniversalLabelStart = {0x06, 0x0E, 0x2B, 0x34};
// A key and the longest BER length field that is accepted.
constexpr size_t kLongestKlvHeader = mxf::kKeySize + 9;
// Per list, the first and last elements that the report names.
constexpr size_t kReportedElements = 10;

bool StartsWithLabel(const uint8_t* bytes, size_t count)
{
    return count >= kUniversalLabelStart.size() &&
           std::equal(kUniversalLabelStart.begin(), kUniversalLabelStart.end(), bytes);
}

std::string AbsolutePath(const std::string& path)
{
    std::error_code error;
    const auto absolute = fs::absolute(path, error);
    return error ? path : absolute.string();
}

}  // namespace

// ---- Set-up.

std::u16string MxfAdvanceRepair::OutputNameFor(const std::u16string& input) const
{
    // A ".klv" essence file comes back as an MXF file.
    if (GetFileExtension(input) == u"klv")
        return input.substr(0, input.size() - 3) + u"mxf";
    return input;
}

void MxfAdvanceRepair::ForgetRun()
{
    pictures_.clear();
    sounds_.clear();
}

// ---- Sample learning and scan.

int32_t MxfAdvanceRepair::RunRepair()
{
    // The sample is described afresh on every run; without one the merge
    // keeps the raw video's own frame rate and reads no raw sound.
    description_ = SampleDescription();
    if (!SamplePathUtf8().empty() && AnalyzeSampleVideo() < 0)
        ZK_LOG(logger_, LOG_ERROR, "[AnalyzeSampleVideo]Analysize audio codec info by ffmpeg failed.", -1);

    ScanDamagedFile();
    ReportSampleLists();
    ReportProgress(100);
    if (pictures_.empty()) {
        ZK_LOG(logger_, LOG_ERROR, "[mxf] no picture element found in:", DamagedPathUtf8());
        return -1;
    }
    return 0;
}

int32_t MxfAdvanceRepair::AnalyzeSampleVideo()
{
    CommandOptions options;
    options.timeLimitSeconds = kAnalyzeSeconds;
    options.pollInterval = std::chrono::milliseconds(100);
    options.onOutputLine = [this](const std::string& line) { ReadSampleDescriptionLine(description_, line); };
    // ffmpeg describes its input and then ends with 1 for want of an output:
    // only a run that could not be made or finished counts as a failure.
    const int result = RunCommand(WideToMultiByte(GetFfmpegPath()),
                                  {"-nostdin", "-hide_banner", "-i", AbsolutePath(SamplePathUtf8())}, options, logger_);
    ZK_LOG(logger_, LOG_INFO, "[mxf] sample frame rate:", description_.frameRate);
    ZK_LOG(logger_, LOG_INFO, "[mxf] sample sound tracks:", description_.soundTrackCount);
    return result < 0 ? result : 0;
}

bool MxfAdvanceRepair::KeyOrEndAt(uint64_t offset)
{
    const auto size = static_cast<uint64_t>(Damaged().Size());
    if (offset == size)
        return true;
    uint8_t label[kUniversalLabelStart.size()];
    return Damaged().Peek(static_cast<int64_t>(offset), label, sizeof(label)) == sizeof(label) &&
           StartsWithLabel(label, sizeof(label));
}

void MxfAdvanceRepair::ScanDamagedFile()
{
    RandomAccessReader& damaged = Damaged();
    const auto size = static_cast<uint64_t>(damaged.Size());
    uint64_t offset = 0;
    uint64_t skipped = 0;
    while (offset < size) {
        ReportProgressOf(static_cast<int64_t>(offset), static_cast<int64_t>(size), 0, 100);
        size_t available = 0;
        const uint8_t* bytes = damaged.Window(static_cast<int64_t>(offset), available, kLongestKlvHeader);
        if (bytes == nullptr)
            break;
        uint64_t step = 1;
        if (bytes[0] != kUniversalLabelStart[0]) {
            // No key can begin before the next 0x06.
            const auto* next = static_cast<const uint8_t*>(std::memchr(bytes + 1, kUniversalLabelStart[0], available - 1));
            step = next != nullptr ? static_cast<uint64_t>(next - bytes) : available;
        } else if (StartsWithLabel(bytes, available) && available > mxf::kKeySize) {
            // An element counts only when its value lies inside the file and
            // the next key (or the end of the file) follows it: a length field
            // or a key that damage made up leads nowhere.
            const auto element = mxf::ParseKlvPacket(bytes, available);
            const auto length = element.found ? mxf::BerLength{element.length, element.headerSize - mxf::kKeySize}
                                              : mxf::DecodeBerLength(bytes + mxf::kKeySize, available - mxf::kKeySize);
            const uint64_t header = mxf::kKeySize + length.fieldSize;
            if (length.length > 0 && header <= size - offset && length.length <= size - offset - header &&
                KeyOrEndAt(offset + header + length.length)) {
                if (element.found) {
                    auto& list = element.kind == mxf::EssenceKind::Picture ? pictures_ : sounds_;
                    list.push_back({1, length.length, offset + header, element.kind});
                }
                offset += header + length.length;  // other packets (partitions, metadata, fill) are stepped over
                if (HoldWhilePaused())
                    break;
                continue;
            }
        }
        offset += step;
        skipped += step;
        if (skipped > kMaxSkippedBytes) {
            ZK_LOG(logger_, LOG_INFO, "[MXF] Unused size exceed, offset:.", offset);
            break;
        }
        if (HoldWhilePaused())
            break;
    }
    ZK_LOG(logger_, LOG_INFO, "[MXF] bytes outside every packet:", skipped);
}

void MxfAdvanceRepair::ReportSampleLists()
{
    auto report = [this](const std::vector<mxf::KlvElement>& list, const char* countText, const char* heading,
                         const char* lineFormat) {
        ZK_LOG(logger_, LOG_INFO, countText, list.size());
        for (size_t i = 1; i <= list.size(); ++i) {
            if (i >= kReportedElements && i + kReportedElements <= list.size())
                continue;
            char line[160];
            std::snprintf(line, sizeof(line), lineFormat, static_cast<int>(i),
                          static_cast<long long>(list[i - 1].offset), static_cast<long long>(list[i - 1].length));
            ZK_LOG(logger_, LOG_INFO, heading, line);
        }
    };
    report(pictures_, "[mxf] Video samples counts is: ", "Video Frame Info: ",
           "[mxf] Video sample Sequence %d: offset:%lld, size:%lld");
    report(sounds_, "[mxf] Audio samples counts is: ", "Audio Frame Info:",
           "[mxf] Audio sample Sequence %d: offset:%lld, size:%lld");
    auto percentOf = [this](const std::vector<mxf::KlvElement>& list) {
        uint64_t sum = 0;
        for (const auto& element : list)
            sum += element.length;
        const auto size = Damaged().Size();
        return size > 0 ? static_cast<double>(sum) / static_cast<double>(size) * 100 : 0.0;
    };
    char line[160];
    std::snprintf(line, sizeof(line), "[mxf] Video Repair Percent is %f,Audio Repair Percent is %f",
                  percentOf(pictures_), percentOf(sounds_));
    ZK_LOG(logger_, LOG_INFO, "Repair Percent:", line);
}

// ---- Write.

bool MxfAdvanceRepair::WriteRepairedVideo(RepairOutputFile& output)
{
    RandomAccessReader& source = Damaged();
    ScratchFile video("_video.dat");
    if (!video.Create()) {
        ZK_LOG(logger_, LOG_ERROR, "[mxf] cannot create a raw file in the work folder:", video.Path());
        return false;
    }
    for (const auto& element : pictures_)
        if (HoldWhilePaused() || !video.AppendFrom(source, static_cast<int64_t>(element.offset),
                                                   static_cast<int64_t>(element.length)))
            return false;
    if (!video.Finish())
        return false;

    // When the tracks' elements alternate, every track-count-th one is the first track's.
    ScratchFile audio("_audio.dat");
    const size_t trackStep = static_cast<size_t>(std::max(description_.soundTrackCount, 1));
    const bool haveAudio = !sounds_.empty();
    if (haveAudio) {
        if (!audio.Create())
            return false;
        for (size_t i = 0; i < sounds_.size(); i += trackStep)
            if (HoldWhilePaused() || !audio.AppendFrom(source, static_cast<int64_t>(sounds_[i].offset),
                                                       static_cast<int64_t>(sounds_[i].length)))
                return false;
        if (!audio.Finish())
            return false;
    }
    output.CloseForOtherWriter();
    if (MergeAudioVideo(video.Path(), haveAudio ? audio.Path() : std::string(), output.Path()) != 0) {
        ZK_LOG(logger_, LOG_ERROR, "[GetRepairedVideo]merge audio and video file by ffmpeg failed.", -1);
        return false;
    }
    return true;
}

int32_t MxfAdvanceRepair::MergeAudioVideo(const std::string& video, const std::string& audio,
                                          const std::string& output)
{
    const std::string ffmpeg = WideToMultiByte(GetFfmpegPath());
    if (CheckCommand(ffmpeg, logger_) != 0)
        return -1;
    std::error_code error;
    const int64_t merged = static_cast<int64_t>(fs::file_size(video, error)) +
                           (audio.empty() ? 0 : static_cast<int64_t>(fs::file_size(audio, error)));
    CommandOptions options;
    options.timeLimitSeconds = kMergeSeconds + static_cast<int>(merged / kMergeBytesPerSecond);
    options.pollInterval = kMergePoll;

    // The output is cut to the pictures found at the sample's frame rate;
    // without a known rate the raw video's own rate stands and nothing is cut.
    std::vector<std::string> tail = {"-vcodec", "copy"};
    if (description_.frameRateFound) {
        char duration[64];
        std::snprintf(duration, sizeof(duration), "%f", static_cast<double>(pictures_.size()) / description_.frameRate);
        tail.insert(tail.end(), {"-t", duration});
    }
    tail.insert(tail.end(), {"-f", "mxf", output});

    std::vector<std::string> args = {"-nostdin", "-y", "-v", "error", "-i", video};
    if (!audio.empty()) {
        std::vector<std::string> withAudio = args;
        withAudio.insert(withAudio.end(), description_.audioInputOptions.begin(), description_.audioInputOptions.end());
        withAudio.insert(withAudio.end(), {"-i", audio, "-map", "0:v:0", "-map", "1:a:0"});
        withAudio.insert(withAudio.end(), tail.begin(), tail.end());
        if (RunCommand(ffmpeg, withAudio, options, logger_) == 0)
            return 0;
        // Raw sound that ffmpeg cannot read (no PCM description, a rate that
        // MXF does not take) must not cost the pictures.
        ZK_LOG(logger_, LOG_INFO, "[MXF_MAV] merge with sound failed; merging the pictures alone", -1);
    }
    args.insert(args.end(), tail.begin(), tail.end());
    return RunCommand(ffmpeg, args, options, logger_) == 0 ? 0 : -1;
}
