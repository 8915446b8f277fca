// MPEG program-stream repair: learn the sample's packet layout, walk the
// damaged file's packets, write raw video and audio streams cut at whole
// pictures and frames, and let ffmpeg merge them into a new ".mpeg" file.
#include "MpegAdvanceRepair.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <system_error>

#include "ClipsmithHelpers.h"
#include "MpegAudioFrames.h"
#include "ProcessRunner.h"
#include "ScratchFile.h"
#include "platform/text_encoding.h"

namespace fs = std::filesystem;
using namespace program_stream;

namespace {

// The walk looks at windows that always hold a whole packet and the start
// code behind it when the file has them.
constexpr size_t kWalkLookahead = kLongestPesPacket + 4;
// How much of the sample the prefix learning looks at, and of the streams
// that ffmpeg extracted from it.
constexpr int64_t kLearnSampleBytes = 4 << 20;
constexpr size_t kLearnStreamBytes = 1 << 20;
constexpr size_t kLearnMatchBytes = 20;
// Where a sound stream resumes after damage, its first whole frame lies this close.
constexpr int64_t kFrameSearchBytes = 16 << 10;
// Resync lines per walk; the rest are counted only.
constexpr int kMaxResyncLines = 50;

bool IsStartCodePrefix(const uint8_t* bytes)
{
    return bytes[0] == 0 && bytes[1] == 0 && bytes[2] == 1;
}

// Offset of the next possible start code in bytes[from, count), or count - 2
// when none can begin before the last two bytes.
size_t NextStartCodeCandidate(const uint8_t* bytes, size_t count, size_t from)
{
    for (size_t i = from; i + 3 <= count; ++i) {
        if (bytes[i + 2] > 1) {
            i += 2;
            continue;
        }
        if (IsStartCodePrefix(bytes + i))
            return i;
    }
    return count > from + 2 ? count - 2 : from;
}

std::string ReadHead(const std::string& path, int64_t from, size_t count)
{
    std::error_code error;
    auto file = platform::ReadOnlyFile::Open(path, error);
    if (!file || from >= file->Size())
        return {};
    std::string bytes(static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(count), file->Size() - from)), '\0');
    bytes.resize(file->ReadAt(from, bytes.data(), bytes.size()));
    return bytes;
}

// The elementary-stream bytes of a run of packets, read at stream positions.
class RunBytes {
public:
    RunBytes(RandomAccessReader& reader, const std::vector<MpegAdvanceRepair::CopyStretch>& stretches)
        : reader_(reader), stretches_(stretches)
    {
        int64_t total = 0;
        for (const auto& stretch : stretches_) {
            starts_.push_back(total);
            total += stretch.length;
        }
        total_ = total;
    }

    int64_t Total() const { return total_; }

    bool Read(int64_t position, uint8_t* out, size_t count)
    {
        if (position < 0 || position + static_cast<int64_t>(count) > total_)
            return false;
        auto index = static_cast<size_t>(std::upper_bound(starts_.begin(), starts_.end(), position) - starts_.begin() - 1);
        while (count > 0 && index < stretches_.size()) {
            const int64_t within = position - starts_[index];
            const auto piece = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(count), stretches_[index].length - within));
            if (reader_.Peek(stretches_[index].offset + within, out, piece) != piece)
                return false;
            out += piece;
            position += static_cast<int64_t>(piece);
            count -= piece;
            ++index;
        }
        return count == 0;
    }

    // The stretches that hold stream bytes [begin, end).
    std::vector<MpegAdvanceRepair::CopyStretch> Slice(int64_t begin, int64_t end) const
    {
        std::vector<MpegAdvanceRepair::CopyStretch> slice;
        for (size_t i = 0; i < stretches_.size(); ++i) {
            const int64_t from = std::max(begin, starts_[i]);
            const int64_t to = std::min(end, starts_[i] + stretches_[i].length);
            if (from < to)
                slice.push_back({stretches_[i].offset + (from - starts_[i]), to - from});
        }
        return slice;
    }

private:
    RandomAccessReader& reader_;
    const std::vector<MpegAdvanceRepair::CopyStretch>& stretches_;
    std::vector<int64_t> starts_;
    int64_t total_ = 0;
};

// Length of the frame at position when it is whole and the stream goes on
// behind it (another frame of the same stream, or the end of the run).
int32_t WholeFrameAt(RunBytes& run, int64_t position)
{
    uint8_t header[mpeg_audio::kHeaderSize];
    if (!run.Read(position, header, sizeof(header)))
        return 0;
    const int32_t length = mpeg_audio::FrameLength(header);
    if (length <= 0 || position + length > run.Total())
        return 0;
    if (position + length == run.Total())
        return length;
    uint8_t next[mpeg_audio::kHeaderSize];
    if (!run.Read(position + length, next, sizeof(next)) || mpeg_audio::FrameLength(next) <= 0 ||
        !mpeg_audio::SameStream(header, next))
        return 0;
    return length;
}

}  // namespace

std::u16string MpegAdvanceRepair::OutputNameFor(const std::u16string& input) const
{
    // The merge always writes a program stream: "clip.mpg" -> "clip.mpeg".
    const std::u16string extension = GetFileExtension(input);
    std::u16string named = input.substr(0, input.size() - extension.size());
    if (named.empty() || named.back() != u'.')
        named += u".";
    return named + u"mpeg";
}

void MpegAdvanceRepair::ForgetRun()
{
    video_.clear();
    audio_.clear();
    endMark_ = 0;
}

int32_t MpegAdvanceRepair::RunRepair()
{
    if (ParseSampleVideo() < 0) {
        ZK_LOG(logger_, LOG_INFO, "[Sprt] parse Sample video failed.", "MpegAdvanceRepair::Repair");
        return -1;
    }
    WalkDamagedFile();
    ReportPacketLists();
    ReportProgress(100);
    if (PlanVideo(video_, endMark_).empty()) {
        ZK_LOG(logger_, LOG_ERROR, "[MPEG] no whole video from an I picture on in:", DamagedPathUtf8());
        return -1;
    }
    return 0;
}

int32_t MpegAdvanceRepair::ParseSampleVideo()
{
    const std::string& samplePath = SamplePathUtf8();
    const std::string ffmpeg = WideToMultiByte(GetFfmpegPath());
    // An absolute path keeps ffmpeg from reading a name such as "pipe:0" as a protocol.
    std::error_code error;
    const std::string input = fs::absolute(samplePath, error).string();

    ScratchFile videoFile("_sample_video.m2v");
    if (RunCommand(ffmpeg, {"-nostdin", "-y", "-v", "error", "-i", input, "-an", "-c:v", "copy", "-f", "rawvideo",
                            videoFile.Path()},
                   kExtractSeconds, logger_) != 0 ||
        videoFile.Size() == 0) {
        ZK_LOG(logger_, LOG_INFO, "[MpegAdvanceRepair] ffmpeg extracted no video from the sample:", samplePath);
        return -1;
    }
    videoPrefix_ = LearnPrefix(Sample(), kVideoStreamId, videoFile.Path(), 0);
    ZK_LOG(logger_, LOG_INFO, "[MpegAdvanceRepair] Video prefix bytes:", static_cast<unsigned>(videoPrefix_));

    // A second run may bring a sample with sound after one without.
    noAudio_ = false;
    audioPrefix_ = 0;
    ScratchFile audioFile("_sample_audio.wav");
    uint32_t dataSize = 0;
    int64_t dataStart = -1;
    if (RunCommand(ffmpeg, {"-nostdin", "-y", "-v", "error", "-i", input, "-vn", "-acodec", "copy", audioFile.Path()},
                   kExtractSeconds, logger_) == 0) {
        const std::string head = ReadHead(audioFile.Path(), 0, 64 << 10);
        dataStart = FindWavDataChunk(reinterpret_cast<const uint8_t*>(head.data()), head.size(), dataSize);
    }
    if (dataStart < 0 || dataSize == 0) {
        noAudio_ = true;
        ZK_LOG(logger_, LOG_INFO, "[MpegAdvanceRepair] the sample has no usable sound; sound packets are left out", -1);
        return 0;
    }
    audioPrefix_ = LearnPrefix(Sample(), kAudioStreamId, audioFile.Path(), dataStart);
    ZK_LOG(logger_, LOG_INFO, "[MpegAdvanceRepair] Audio prefix bytes:", static_cast<unsigned>(audioPrefix_));
    return 0;
}

uint8_t MpegAdvanceRepair::LearnPrefix(RandomAccessReader& sample, uint8_t streamId, const std::string& extracted,
                                       int64_t dataStart)
{
    const std::string stream = ReadHead(extracted, dataStart, kLearnStreamBytes);
    if (stream.size() < kLearnMatchBytes)
        return 0;
    const int64_t end = std::min(sample.Size(), kLearnSampleBytes);
    for (int64_t offset = 0; offset < end && !IsStopped();) {
        size_t available = 0;
        const uint8_t* bytes = sample.Window(offset, available, kWalkLookahead);
        if (bytes == nullptr || available < 4)
            break;
        if (!IsStartCodePrefix(bytes)) {
            offset += static_cast<int64_t>(NextStartCodeCandidate(bytes, available, 1));
            continue;
        }
        const bool fileEnd = offset + static_cast<int64_t>(available) >= sample.Size();
        const auto packet = ParsePesPacket(bytes, available, fileEnd, offset, true);
        if (packet.valid && bytes[3] == streamId && packet.payloadLength >= static_cast<int64_t>(kLearnMatchBytes)) {
            // The packet's first payload bytes must be found in the stream that
            // ffmpeg extracted; then its header was read as ffmpeg reads it.
            const auto payload = reinterpret_cast<const char*>(bytes + (packet.payloadOffset - offset));
            if (stream.find(std::string_view(payload, kLearnMatchBytes)) != std::string::npos)
                return static_cast<uint8_t>(packet.payloadOffset - offset - 4);
        }
        if (packet.valid) {
            offset += packet.packetLength;
        } else {
            const int64_t step = SystemStructureLength(bytes, available, fileEnd);
            offset += step > 0 ? step : 1;
        }
        HoldWhilePaused();
    }
    return 0;
}

void MpegAdvanceRepair::WalkDamagedFile()
{
    RandomAccessReader& damaged = Damaged();
    const int64_t size = damaged.Size();
    uint32_t damageMark = 0;
    bool inDamage = false;
    int64_t damageStart = 0;
    int resyncLines = 0;
    auto markDamage = [&](int64_t offset) {
        if (!inDamage) {
            inDamage = true;
            ++damageMark;
            damageStart = offset;
        }
    };
    auto resynced = [&](int64_t offset) {
        if (!inDamage)
            return;
        inDamage = false;
        if (resyncLines++ < kMaxResyncLines)
            ZK_LOG(logger_, LOG_INFO, "[MPEG] resynced behind damaged bytes, from/to:",
                   std::to_string(damageStart) + "/" + std::to_string(offset));
    };

    int64_t offset = 0;
    while (offset < size) {
        ReportProgressOf(offset, size, 0, 100);
        size_t available = 0;
        const uint8_t* bytes = damaged.Window(offset, available, kWalkLookahead);
        if (bytes == nullptr)
            break;
        if (available < 4 || !IsStartCodePrefix(bytes)) {
            markDamage(offset);
            offset += available < 4 ? static_cast<int64_t>(available)
                                    : static_cast<int64_t>(NextStartCodeCandidate(bytes, available, 1));
            continue;
        }
        const bool fileEnd = offset + static_cast<int64_t>(available) >= size;
        const auto packet = ParsePesPacket(bytes, available, fileEnd, offset, !noAudio_);
        if (packet.valid) {
            resynced(offset);
            const WalkedPacket walked{packet.payloadOffset, static_cast<int32_t>(packet.payloadLength),
                                      static_cast<int32_t>(packet.pictureEntry), packet.pictureType, damageMark};
            (packet.stream == PesStream::Video ? video_ : audio_).push_back(walked);
            offset += packet.packetLength;
        } else if (const int64_t length = SystemStructureLength(bytes, available, fileEnd); length > 0) {
            resynced(offset);
            offset += length;
        } else {
            markDamage(offset);
            offset += 1;
        }
        if (HoldWhilePaused())
            break;
    }
    if (inDamage && resyncLines < kMaxResyncLines)
        ZK_LOG(logger_, LOG_INFO, "[MPEG] damaged bytes up to the end of the file from:", damageStart);
    endMark_ = damageMark;
}

void MpegAdvanceRepair::ReportPacketLists()
{
    auto report = [this](const std::vector<WalkedPacket>& list, const char* countText, const char* lineFormat) {
        ZK_LOG(logger_, LOG_INFO, countText, list.size());
        for (size_t i = 0; i < list.size() && i < 10; ++i) {
            char line[160];
            std::snprintf(line, sizeof(line), lineFormat, static_cast<int>(i + 1),
                          static_cast<long long>(list[i].payloadOffset), static_cast<long long>(list[i].payloadLength));
            ZK_LOG(logger_, LOG_INFO, "result size: ", line);
        }
    };
    report(video_, "[MPEG] Video samples counts is: ", "[MPEG] Video sample Sequence %d: offset:%lld, size:%lld");
    report(audio_, "[MPEG] Audio samples counts is: ", "[MPEG] Audio sample Sequence %d: offset:%lld, size:%lld");
}

std::vector<MpegAdvanceRepair::CopyStretch> MpegAdvanceRepair::PlanVideo(const std::vector<WalkedPacket>& video,
                                                                         uint32_t endMark)
{
    std::vector<CopyStretch> plan;
    bool entered = false;
    // Where the last picture began: the plan's size then, and the bytes of
    // that packet which belong to the picture before it.
    size_t lastEntryIndex = 0;
    CopyStretch lastEntryHead{0, 0};
    uint32_t lastMark = 0;
    auto cutAtLastEntry = [&] {
        plan.resize(lastEntryIndex);
        if (lastEntryHead.length > 0)
            plan.push_back(lastEntryHead);
        entered = false;
    };
    for (const auto& packet : video) {
        if (entered && packet.damageMark != lastMark)
            cutAtLastEntry();
        lastMark = packet.damageMark;
        if (!entered) {
            if (packet.pictureType != PictureType::I || packet.pictureEntry < 0)
                continue;
            lastEntryIndex = plan.size();
            lastEntryHead = {packet.payloadOffset, 0};
            plan.push_back({packet.payloadOffset + packet.pictureEntry, packet.payloadLength - packet.pictureEntry});
            entered = true;
            continue;
        }
        if (packet.pictureEntry >= 0) {
            lastEntryIndex = plan.size();
            lastEntryHead = {packet.payloadOffset, packet.pictureEntry};
        }
        plan.push_back({packet.payloadOffset, packet.payloadLength});
    }
    if (entered && endMark != lastMark)
        cutAtLastEntry();
    return plan;
}

std::vector<MpegAdvanceRepair::CopyStretch> MpegAdvanceRepair::PlanAudio()
{
    // Packets without damage between them form one run of the sound stream;
    // each run is cut to whole frames, so a frame that a damaged stretch tore
    // never reaches the decoder.
    std::vector<CopyStretch> plan;
    std::vector<CopyStretch> run;
    auto flushRun = [&] {
        RunBytes bytes(Damaged(), run);
        int64_t begin = -1;
        for (int64_t position = 0; position < std::min(bytes.Total(), kFrameSearchBytes); ++position) {
            if (WholeFrameAt(bytes, position) > 0) {
                begin = position;
                break;
            }
        }
        if (begin >= 0) {
            int64_t end = begin;
            for (int32_t length; (length = WholeFrameAt(bytes, end)) > 0;)
                end += length;
            const auto slice = bytes.Slice(begin, end);
            plan.insert(plan.end(), slice.begin(), slice.end());
        }
        run.clear();
    };
    for (size_t i = 0; i < audio_.size(); ++i) {
        if (i > 0 && audio_[i].damageMark != audio_[i - 1].damageMark)
            flushRun();
        run.push_back({audio_[i].payloadOffset, audio_[i].payloadLength});
    }
    if (!run.empty())
        flushRun();
    return plan;
}

bool MpegAdvanceRepair::WriteRepairedVideo(RepairOutputFile& output)
{
    ScratchFile videoFile("_video.m2v");
    const auto videoPlan = PlanVideo(video_, endMark_);
    if (videoPlan.empty() || !WriteStreamFile(videoPlan, videoFile)) {
        ZK_LOG(logger_, LOG_ERROR, "[CTRL] Extract video frames failed, code:", -1);
        return false;
    }
    ZK_LOG(logger_, LOG_INFO, "[MPEG] GetRepairedVideo,Extract video complete,video file:", videoFile.Path());

    ScratchFile audioFile("_audio.mpa");
    bool haveAudio = false;
    if (!audio_.empty()) {
        const auto audioPlan = PlanAudio();
        haveAudio = !audioPlan.empty() && WriteStreamFile(audioPlan, audioFile);
        if (haveAudio)
            ZK_LOG(logger_, LOG_INFO, "[MPEG] GetRepairedVideo,Extract Audio complete,Audio file:", audioFile.Path());
        else
            ZK_LOG(logger_, LOG_ERROR, "[CTRL] Extract audio frames failed, code:", -1);
    }
    if (IsStopped())
        return false;
    output.CloseForOtherWriter();
    return MergeStreams(videoFile.Path(), haveAudio ? audioFile.Path() : std::string(), output.Path()) == 0;
}

bool MpegAdvanceRepair::WriteStreamFile(const std::vector<CopyStretch>& plan, ScratchFile& file)
{
    if (plan.empty() || !file.Create())
        return false;
    for (const auto& stretch : plan) {
        if (HoldWhilePaused() || !file.AppendFrom(Damaged(), stretch.offset, stretch.length)) {
            file.Finish();
            return false;
        }
    }
    return file.Finish();
}

int32_t MpegAdvanceRepair::MergeStreams(const std::string& video, const std::string& audio, const std::string& output)
{
    const std::string ffmpeg = WideToMultiByte(GetFfmpegPath());
    std::error_code error;
    const int64_t merged = static_cast<int64_t>(fs::file_size(video, error)) +
                           (audio.empty() ? 0 : static_cast<int64_t>(fs::file_size(audio, error)));
    const int limit = kMergeSeconds + static_cast<int>(merged / kMergeBytesPerSecond);

    std::vector<std::string> args = {"-nostdin", "-y", "-v", "error", "-i", video};
    if (!audio.empty())
        args.insert(args.end(), {"-i", audio, "-map", "0:v:0", "-map", "1:a:0", "-acodec", "copy"});
    args.insert(args.end(), {"-c:v", "copy", "-f", "mpeg", output});
    int32_t result = RunCommand(ffmpeg, args, limit, logger_);
    if (result != 0 && !audio.empty()) {
        ZK_LOG(logger_, LOG_INFO, "[MPEG] merge with sound failed; merging the video alone, code:", result);
        result = RunCommand(ffmpeg, {"-nostdin", "-y", "-v", "error", "-i", video, "-c:v", "copy", "-f", "mpeg", output},
                            limit, logger_);
    }
    return result == 0 ? 0 : -1;
}
