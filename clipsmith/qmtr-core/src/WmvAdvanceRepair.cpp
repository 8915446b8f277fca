// WMV/ASF repair: sample header and packet walk, damaged-file packet scan
// kept to whole media objects and written into a Matroska video stream and a
// WAV as it goes,
// which ffmpeg merges into the damaged file's own container.
#include "WmvAdvanceRepair.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>

#include "ByteHelpers.h"
#include "ClipsmithHelpers.h"
#include "FfmpegStep.h"
#include "MatroskaVideoGenerator.h"
#include "PipedMerge.h"
#include "ScratchFile.h"
#include "WavGenerator.h"

namespace {

// Offset of the Header Object's size: the end of the header.
constexpr uint64_t kHeaderSizeOffset = 16;
// Payload lists reported in the log, first entries only.
constexpr size_t kReportedPayloads = 10;
// Progress of a run: the sample walk, then the damaged scan.
constexpr int32_t kSampleShare = 10;

// First packet start (82 00 00) among the first `count` bytes, searched at
// every position that still has its two following bytes loaded; -1 when none.
int64_t FindPacketStart(const uint8_t* bytes, uint64_t count)
{
    if (count < sizeof wmv::kPacketStart)
        return -1;
    const uint8_t* end = bytes + count - 2;
    for (const uint8_t* at = bytes; at < end;) {
        const auto* hit = static_cast<const uint8_t*>(std::memchr(at, wmv::kPacketStart[0], end - at));
        if (hit == nullptr)
            return -1;
        if (hit[1] == 0 && hit[2] == 0)
            return hit - bytes;
        at = hit + 1;
    }
    return -1;
}

}  // namespace

WmvAdvanceRepair::WmvAdvanceRepair() : AdvanceClipsmithBase(u"wmv", "WmvAdvanceRepair")
{
}

WmvAdvanceRepair::~WmvAdvanceRepair() = default;

// ---- Set-up: both inputs, opened by the skeleton, behind byte readers of kBufferCapacity.

namespace {

StreamBuffer::StreamReader ReadFrom(RandomAccessReader& file)
{
    const auto size = static_cast<uint64_t>(file.Size());
    return [&file, size](uint64_t offset, uint8_t* destination, uint64_t length) -> int32_t {
        if (offset >= size)
            return 0;
        const auto count = static_cast<size_t>(std::min<uint64_t>(length, size - offset));
        return static_cast<int32_t>(file.Peek(static_cast<int64_t>(offset), destination, count));
    };
}

std::shared_ptr<StreamBuffer> BufferOver(RandomAccessReader& file)
{
    return std::make_shared<StreamBuffer>(WmvAdvanceRepair::kBufferCapacity, 0, ReadFrom(file),
                                          static_cast<uint64_t>(file.Size()));
}

}  // namespace

WmvAdvanceRepair::Reader WmvAdvanceRepair::OpenDamagedStream()
{
    return BufferOver(Damaged());
}

WmvAdvanceRepair::Reader WmvAdvanceRepair::OpenSampleStream()
{
    return BufferOver(Sample());
}

// ---- Sample learning: header objects, then the video frames of its packets.

int32_t WmvAdvanceRepair::RunRepair()
{
    if (ParseSampleVideo() < 0) {
        ZK_LOG(logger_, LOG_INFO, "[Sprt] parse Sample video failed.", "WmvAdvanceRepair::Repair");
        return -1;
    }
    Reader reader = OpenDamagedStream();
    reader->Refill();
    ReadDamagedHeader(*reader);

    chosenVideo_ = damagedVideo_.streamNumber != 0 ? damagedVideo_ : sampleVideo_;
    chosenVideo_.frameRate = sampleVideo_.frameRate;
    chosenAudio_ = damagedAudio_.streamNumber != 0 ? damagedAudio_ : sampleAudio_;

    const bool scanned = ScanDamagedPackets(*reader, PlanMerge(reader->Offset()));
    ReportPayloadLists();
    ReportProgress(100);
    if (IsStopped()) {
        ZK_LOG(logger_, LOG_INFO, "[Wmv] repair stopped, offset:", reader->Offset());
        ForgetRun();
        return -1;
    }
    // Without a whole picture to start from there is nothing to write a video from.
    if (!scanned || videoFrames_ == 0) {
        if (scanned)
            ZK_LOG(logger_, LOG_INFO, "[Wmv] no whole key frame found in:", DamagedPathUtf8());
        ForgetRun();
        return -1;
    }
    return 0;
}

int32_t WmvAdvanceRepair::ParseSampleVideo()
{
    Reader reader = OpenSampleStream();
    if (Sample().Size() == 0) {
        ZK_LOG(logger_, LOG_INFO, "[Sprt] create sample file stream failed.", "WmvAdvanceRepair::ParseSampleVideo");
        return -1;
    }
    wmv::WmvAsfInfoParser parser;
    reader->Refill();
    const int64_t header =
        wmv::WmvAsfInfoParser::FindGuid(reader->Data(), reader->Available(), wmv::kHeaderObjectGuid);
    if (header < 0 || static_cast<uint64_t>(header) + 24 > static_cast<uint64_t>(reader->Available())) {
        ZK_LOG(logger_, LOG_INFO, "[Sprt] search sample headObject failed.", "WmvAdvanceRepair::ParseSampleVideo");
        return -1;
    }
    const uint64_t headerEnd = header + bytes::ReadLe64(reader->Data() + header + kHeaderSizeOffset);

    // Without file properties there is no duration to turn frames into a rate.
    const int64_t fileProperties =
        wmv::WmvAsfInfoParser::FindGuid(reader->Data(), reader->Available(), wmv::kFilePropertiesGuid);
    if (fileProperties <= 0) {
        ZK_LOG(logger_, LOG_INFO, "[Sprt] search sample file properties failed.",
               "WmvAdvanceRepair::ParseSampleVideo");
        return -1;
    }
    reader->Consume(static_cast<uint64_t>(fileProperties));
    const uint64_t filePropertiesSize = parser.ParseFileProperties(*reader);
    if (filePropertiesSize == 0)
        return -1;
    reader->Consume(filePropertiesSize);

    // Stream Properties Objects in front of the File Properties Object are not read.
    int64_t found = wmv::WmvAsfInfoParser::FindGuid(reader->Data(), reader->Available(), wmv::kStreamPropertiesGuid);
    while (reader->Offset() < headerEnd && found >= 0 && !IsStopped()) {
        reader->Consume(static_cast<uint64_t>(found));
        const uint64_t size = parser.ParseStreamProperties(*reader, reader->Available());
        if (size == 0)
            return -1;
        sampleVideo_ = parser.GetVideoInfo();
        sampleAudio_ = parser.GetAudioInfo();
        reader->Consume(size);
        found = wmv::WmvAsfInfoParser::FindGuid(reader->Data(), reader->Available(), wmv::kStreamPropertiesGuid);
        if (sampleVideo_.streamNumber != 0 && sampleAudio_.streamNumber != 0)
            break;
    }

    const uint32_t frames = ScanSamplePackets(*reader);
    if (sampleVideo_.duration != 0)
        sampleVideo_.frameRate = static_cast<double>(frames) / sampleVideo_.duration;
    // No rate means no duration for the merge; the sample cannot be used.
    if (packetSize_ == 0 || !(sampleVideo_.frameRate > 0.0) || !std::isfinite(sampleVideo_.frameRate)) {
        ZK_LOG(logger_, LOG_INFO, "[Sprt] sample gives no packet size or frame rate, frames:", frames);
        return -1;
    }
    return 0;
}

uint32_t WmvAdvanceRepair::ScanSamplePackets(StreamBuffer& reader)
{
    packetSize_ = 0;
    const int64_t dataObject =
        wmv::WmvAsfInfoParser::FindGuid(reader.Data(), reader.Available(), wmv::kDataObjectGuid);
    if (dataObject < 0) {
        ZK_LOG(logger_, LOG_INFO, "[WMV] search data object failed, offset:.", reader.Offset());
        return 0;
    }
    reader.Consume(static_cast<uint64_t>(dataObject));
    const uint64_t packetSize = wmv::WmvAsfInfoParser::GetPacketSize(reader);
    // A packet size of 0 never moves the walk; one beyond the scan window cannot be searched for.
    if (packetSize == 0 || packetSize > kLargestPacketSize) {
        ZK_LOG(logger_, LOG_INFO, "[WMV] unusable packet size:", packetSize);
        return 0;
    }
    packetSize_ = packetSize;
    reader.Consume(wmv::kDataObjectHeaderSize);

    wmv::AsfDataPacketParser parser(packetSize_, sampleVideo_.streamNumber, sampleAudio_.streamNumber,
                                    [this] { return IsStopped(); });
    // Frames: runs of equal media object numbers among the video payloads.
    uint32_t frames = 0;
    int32_t frameNumber = 0;
    const auto sampleSize = static_cast<uint64_t>(Sample().Size());
    while (!HoldWhilePaused() && reader.Offset() < sampleSize) {
        ReportProgressOf(static_cast<int64_t>(reader.Offset()), static_cast<int64_t>(sampleSize), 0, kSampleShare);
        reader.Ensure(std::min<uint64_t>(packetSize_, reader.Remaining() + reader.Available()));
        const uint64_t packetStart = reader.Offset();
        const auto payloads = parser.ParseDataPacket(reader);
        for (const auto& payload : payloads) {
            if (payload.streamNumber != sampleVideo_.streamNumber)
                continue;
            if (frames == 0 || payload.mediaObjectNumber != frameNumber)
                ++frames;
            frameNumber = payload.mediaObjectNumber;
        }
        // Every packet of the sample is packetSize long: the walk goes on at
        // the next one whatever the parse consumed.
        const uint64_t next = packetStart + packetSize_;
        if (reader.Offset() < next)
            reader.Consume(next - reader.Offset());
        else if (reader.Offset() > next)
            reader.Unread(reader.Offset() - next);
    }
    return frames;
}

// ---- Scan: the damaged file's own header, then its packets.

void WmvAdvanceRepair::ReadDamagedHeader(StreamBuffer& reader)
{
    wmv::WmvAsfInfoParser parser;
    int64_t found = wmv::WmvAsfInfoParser::FindGuid(reader.Data(), reader.Available(), wmv::kStreamPropertiesGuid);
    while (found >= 0) {
        reader.Consume(static_cast<uint64_t>(found));
        const uint64_t size = parser.ParseStreamProperties(reader, reader.Available());
        if (size == 0)
            return;
        damagedVideo_ = parser.GetVideoInfo();
        damagedAudio_ = parser.GetAudioInfo();
        reader.Consume(size);
        if (damagedVideo_.streamNumber != 0 && damagedAudio_.streamNumber != 0)
            return;
        found = wmv::WmvAsfInfoParser::FindGuid(reader.Data(), reader.Available(), wmv::kStreamPropertiesGuid);
    }
}

void WmvAdvanceRepair::PayloadTally::Add(const wmv::AsfPayload& payload)
{
    if (first.size() < kReportedPayloads)
        first.push_back(payload);
    ++count;
}

std::string WmvAdvanceRepair::VideoStreamPath() const
{
    return videoStream_ ? videoStream_->Path() : std::string();
}

std::string WmvAdvanceRepair::AudioStreamPath() const
{
    return audioWav_ && haveAudio_ ? audioWav_->Path() : std::string();
}

WmvAdvanceRepair::MergePlan WmvAdvanceRepair::PlanMerge(uint64_t scanStart)
{
    // The scan's own walk over a reader of its own, counting instead of
    // writing: what the WAV's header and the merge's arguments need before
    // the scan has found it. The scan's result judges the plan.
    MergePlan plan;
    Reader reader = std::make_shared<StreamBuffer>(kBufferCapacity, scanStart, ReadFrom(Damaged()),
                                                   static_cast<uint64_t>(Damaged().Size()));
    reader->Refill();
    const auto size = static_cast<uint64_t>(Damaged().Size());
    wmv::WholeMediaObjects videoObjects(StartsAtKeyFrame(), [&](const wmv::AsfPayload*, size_t count) {
        plan.videoFrames += count > 0 ? 1 : 0;
        return true;
    });
    wmv::WholeMediaObjects audioObjects(false, [&](const wmv::AsfPayload* payloads, size_t count) {
        for (size_t i = 0; i < count; ++i)
            plan.soundBytes += wmv::BytesInFile(payloads[i], size);
        plan.sound = plan.sound || count > 0;
        return true;
    });
    bool stopped = false;
    WalkPackets(*reader, videoObjects, audioObjects, false, stopped);
    videoObjects.Finish();
    audioObjects.Finish();
    plan.usable = !stopped;
    return plan;
}

// A damaged file whose own header survived plays as it is from its first
// whole picture on, key frame or not: a player drops a torn first key frame
// and decodes the pictures behind it, and the repair keeps them as well.
// Without its header the file plays nothing, and the video starts where a
// decoder can, at the first whole key frame.
bool WmvAdvanceRepair::StartsAtKeyFrame() const
{
    return damagedVideo_.streamNumber == 0;
}

bool WmvAdvanceRepair::WalkPackets(StreamBuffer& reader, wmv::WholeMediaObjects& videoObjects,
                                   wmv::WholeMediaObjects& audioObjects, bool scanning, bool& stopped)
{
    // Payloads are wanted by the stream numbers that decide the lists, the
    // damaged file's own when its header survived.
    wmv::AsfDataPacketParser parser(packetSize_, chosenVideo_.streamNumber, chosenAudio_.streamNumber,
                                    [this] { return IsStopped(); });
    bool videoGood = true;
    uint64_t failedStarts = 0;
    const auto damagedSize = static_cast<uint64_t>(Damaged().Size());
    stopped = false;
    while (videoGood && !(stopped = HoldWhilePaused()) && reader.Offset() < damagedSize) {
        if (scanning)
            ReportProgressOf(static_cast<int64_t>(reader.Offset()), static_cast<int64_t>(damagedSize), kSampleShare,
                             100);
        if (!reader.Ensure(std::min<uint64_t>(reader.Remaining(), kScanWindow)) || reader.Available() <= 0)
            break;
        const int64_t hit = FindPacketStart(reader.Data(), static_cast<uint64_t>(reader.Available()));
        if (hit < 0) {
            // The last two bytes may begin a start whose rest is not loaded yet.
            const auto available = static_cast<uint64_t>(reader.Available());
            reader.Consume(reader.Remaining() > 0 && available > 2 ? available - 2 : available);
            continue;
        }
        reader.Consume(static_cast<uint64_t>(hit));
        const uint64_t packetStart = reader.Offset();
        const auto payloads = parser.ParseDataPacket(reader);
        for (const auto& payload : payloads) {
            if (payload.streamNumber == chosenAudio_.streamNumber)
                audioObjects.Add(payload);
            else if (payload.streamNumber == chosenVideo_.streamNumber)
                videoGood = videoObjects.Add(payload) && videoGood;
        }
        if (!payloads.empty())
            continue;
        // Not a packet after all: search on from the byte behind its start.
        if (reader.Offset() > packetStart + 1)
            reader.Unread(reader.Offset() - packetStart - 1);
        else
            reader.Consume(packetStart + 1 - reader.Offset());
        if (++failedStarts > kMostFailedPacketStarts) {
            if (scanning)
                ZK_LOG(logger_, LOG_INFO, "[MXF] Unused size exceed, offset:.", reader.Offset());
            break;
        }
    }
    return videoGood;
}

bool WmvAdvanceRepair::ScanDamagedPackets(StreamBuffer& reader, const MergePlan& plan)
{
    // Intermediates live in the library's work folder, never beside the
    // user's file (which may lie on read-only media).
    videoStream_ = std::make_unique<ScratchFile>(".mkv");
    audioWav_ = std::make_unique<ScratchFile>(".wav");
    MatroskaVideoGenerator video(Damaged(), videoStream_->Path(), chosenVideo_);
    WavGenerator audio(Damaged(), audioWav_->Path(), chosenAudio_);
    if (videoStream_->Path().empty() || !video.Begin(InputIdentities())) {
        ZK_LOG(logger_, LOG_ERROR, "[WMV] cannot create the raw video in the work folder:", videoStream_->Path());
        return false;
    }
    bool audioGood = audio.Begin(InputIdentities());
    if (!audioGood)
        ZK_LOG(logger_, LOG_ERROR, "[WMV] cannot create the raw sound in the work folder:", audioWav_->Path());

    // With a plan, the WAV carries its final header from the start (the
    // video stream needs none) and the merge reads both as they grow.
    const bool withSound = plan.sound && audioGood;
    std::unique_ptr<PipedMerge> merge;
    if (plan.usable) {
        audio.Expect(plan.soundBytes);
        merge = StartPipedMerge(plan, withSound);
    }

    // A frame that lost a payload (or the end of its last one) never reaches
    // the decoder (see StartsAtKeyFrame for where the video starts).
    const auto stopped = [this] { return IsStopped(); };
    // Payloads still in the scan's buffer are copied from there, not read again.
    const auto size = static_cast<uint64_t>(Damaged().Size());
    const auto loaded = [&reader, size](const wmv::AsfPayload& payload) {
        return reader.Loaded(payload.offset, wmv::BytesInFile(payload, size));
    };
    wmv::WholeMediaObjects videoObjects(StartsAtKeyFrame(), [&](const wmv::AsfPayload* payloads, size_t count) {
        if (!video.AddFrame(payloads, count, stopped, loaded))
            return false;
        for (size_t i = 0; i < count; ++i)
            videoTally_.Add(payloads[i]);
        if (merge)
            merge->Published(0, video.SettledBytes());
        return true;
    });
    wmv::WholeMediaObjects audioObjects(false, [&](const wmv::AsfPayload* payloads, size_t count) {
        for (size_t i = 0; i < count && audioGood; ++i) {
            audioGood = audio.Add(payloads[i], stopped, loaded(payloads[i]));
            if (audioGood)
                audioTally_.Add(payloads[i]);
        }
        // The sound is small beside the video: held back until a gathering
        // fills, it would keep the merge waiting for it long after the video.
        if (merge && withSound && audioGood) {
            audioGood = audio.Flush();
            merge->Published(1, audio.SettledBytes());
        }
        return audioGood;
    });

    bool walkStopped = false;
    bool videoGood = WalkPackets(reader, videoObjects, audioObjects, true, walkStopped);
    videoGood = videoObjects.Finish() && videoGood;
    audioObjects.Finish();
    ZK_LOG(logger_, LOG_INFO, "[Wmv] payloads of torn or leading media objects left out, video/audio:",
           std::to_string(videoObjects.PayloadsSeen() - videoTally_.count) + "/" +
               std::to_string(audioObjects.PayloadsSeen() - audioTally_.count));
    videoFrames_ = video.Frames();
    videoGood = video.Finish() == 0 && videoGood;
    // Sound that could not be written costs the sound only.
    haveAudio_ = audio.Finish() == 0 && audioGood && audioTally_.count > 0;
    if (merge) {
        // The merge read the WAV header and the duration of the plan: it
        // stands only when the files came out as planned; else the save
        // merges the files.
        const bool asPlanned =
            video.Frames() == plan.videoFrames && haveAudio_ == withSound && (!withSound || audio.AsExpected());
        const bool scanned = videoGood && !walkStopped && !IsStopped();
        if (merge->Finish(scanned && asPlanned) != 0) {
            DropEarlyOutput();
            if (scanned && !IsStopped())
                ZK_LOG(logger_, LOG_INFO, "[Wmv] the intermediates are merged after the scan:", videoStream_->Path());
        }
    }
    if (!videoGood && !IsStopped())
        ZK_LOG(logger_, LOG_ERROR, "[CTRL] Extract video frames failed, code:", -1);
    if (!haveAudio_)
        ZK_LOG(logger_, LOG_ERROR, "[Wmv] no sound written, payloads:", audioTally_.count);
    return videoGood;
}

std::unique_ptr<PipedMerge> WmvAdvanceRepair::StartPipedMerge(const MergePlan& plan, bool withSound)
{
    if (plan.videoFrames == 0)
        return nullptr;
    std::optional<FfmpegStep> step;
    EarlyOutput* output = StartEarlyOutput();
    if (output != nullptr) {
        output->File().CloseForOtherWriter();
        step = MergeStep(videoStream_->Path(), withSound ? audioWav_->Path() : std::string(), output->File().Path(),
                         plan.videoFrames);
    }
    if (!step) {
        DropEarlyOutput();
        return nullptr;
    }
    auto merge = std::make_unique<PipedMerge>(ChildControl(), logger_);
    if (!merge->Start(*step, Damaged().Size(), true)) {
        merge.reset();
        DropEarlyOutput();
    }
    return merge;
}

void WmvAdvanceRepair::ReportPayloadLists()
{
    const auto report = [this](const PayloadTally& tally, const char* counts, const char* format) {
        ZK_LOG(logger_, LOG_INFO, counts, tally.count);
        for (size_t i = 0; i < tally.first.size(); ++i) {
            char line[160];
            std::snprintf(line, sizeof line, format, static_cast<int>(i + 1),
                          static_cast<long long>(tally.first[i].offset), static_cast<long long>(tally.first[i].length));
            ZK_LOG(logger_, LOG_INFO, "result size: ", line);
        }
    };
    report(videoTally_, "[mxf] Video samples counts is: ", "[Wmv] Video sample Sequence %d: offset:%lld, size:%lld\n");
    report(audioTally_, "[mxf] Audio samples counts is: ", "[Wmv] Audio sample Sequence %d: offset:%lld, size:%lld\n");
}

// ---- Write: the video stream and the WAV of the scan, merged by ffmpeg into the output.

bool WmvAdvanceRepair::WriteRepairedVideo(RepairOutputFile& output)
{
    if (!videoStream_) {
        ZK_LOG(logger_, LOG_ERROR, "[CTRL] Extract video frames failed, code:", -1);
        return false;
    }
    if (HoldWhilePaused())
        return false;
    output.CloseForOtherWriter();
    if (MergeVideoAduio(VideoStreamPath(), AudioStreamPath(), output.Path()) != 0) {
        ZK_LOG(logger_, LOG_ERROR, "[CTRL] Merge avi failed, MergeFileName:", output.Path());
        ForgetRun();  // a merge that failed fails again: the raw streams go now
        return false;
    }
    // The raw streams stay for another GetRepairedVideo until the next run or Close.
    return true;
}

std::optional<FfmpegStep> WmvAdvanceRepair::MergeStep(const std::string& video, const std::string& audioWav,
                                                     const std::string& output, uint32_t frames) const
{
    const double frameRate = chosenVideo_.frameRate;
    if (!(frameRate > 0.0) || !std::isfinite(frameRate))
        return std::nullopt;
    char duration[64];
    std::snprintf(duration, sizeof duration, "%f", frames / frameRate);

    // Both streams are copied as they are (the sound keeps its codec and
    // channels, the video its key frames), straight into the damaged file's
    // own container. The video is read as the Matroska it is, never probed.
    FfmpegStep step;
    step.input = FfmpegInput{video, {"-f", "matroska"}};
    if (!audioWav.empty())
        step.sound = FfmpegInput{audioWav, {}};
    // The video may start at a picture that is no key frame (a torn first
    // key frame, see StartsAtKeyFrame): -copyinkf keeps what a stream copy
    // drops in front of the first key frame.
    step.outputOptions = {"-c:v", "copy", "-copyinkf", "-acodec", "copy", "-t", duration, "-f", "asf"};
    step.output = output;
    return step;
}

int32_t WmvAdvanceRepair::MergeVideoAduio(const std::string& video, const std::string& audioWav,
                                          const std::string& output)
{
    const auto step = MergeStep(video, audioWav, output, videoFrames_);
    if (!step)
        return -1;
    const int32_t result = RunFfmpegStep(*step, ChildControl(), logger_);
    if (result != 0) {
        ZK_LOG(logger_, LOG_ERROR, "[WMV] merge command failed, ret:", result);
        return -1;
    }
    return 0;
}

void WmvAdvanceRepair::ForgetRun()
{
    videoStream_.reset();
    audioWav_.reset();
    videoTally_ = {};
    audioTally_ = {};
    videoFrames_ = 0;
    haveAudio_ = false;
    // A description learnt from an earlier file never stands in for this one's.
    sampleVideo_ = {};
    sampleAudio_ = {};
    damagedVideo_ = {};
    damagedAudio_ = {};
    chosenVideo_ = {};
    chosenAudio_ = {};
    packetSize_ = 0;
}
