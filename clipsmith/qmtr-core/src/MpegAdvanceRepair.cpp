// MPEG program-stream repair: learn the sample's packet layout, walk the
// damaged file's packets straight into video and audio packet streams cut at
// whole pictures and frames, each unit with its time stamps, and let ffmpeg
// merge them into a new ".mpeg" file.
#include "MpegAdvanceRepair.h"

#include <algorithm>
#include <cstdio>

#include "ClipsmithHelpers.h"
#include "FfmpegStep.h"
#include "MpegPictureCutter.h"
#include "MpegSoundCutter.h"
#include "PesTimeline.h"
#include "PipedMerge.h"
#include "ScratchFile.h"

using namespace program_stream;

namespace {

// The walk looks at windows that always hold a whole packet and the start
// code behind it when the file has them.
constexpr size_t kWalkLookahead = kLongestPesPacket + 4;
// Large windows keep the part that is read twice (a window's tail becomes
// the next window's head) small.
constexpr size_t kWindowSize = size_t{4} << 20;
// Resync lines per walk; the rest are counted only.
constexpr int kMaxResyncLines = 50;
// An MPEG-2 pack header with its most stuffing (ISO/IEC 13818-1 2.5.3.3).
constexpr int64_t kLongestPackHeader = 14 + 7;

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

// The units of one stream, as packets of that stream that carry their times.
UnitSink PacketsInto(ScratchFile& file, uint8_t streamId)
{
    return [&file, streamId](const uint8_t* bytes, size_t count, const PesTimes& times) {
        return WritePesPackets(streamId, bytes, count, times,
                               [&file](const uint8_t* piece, size_t length) { return file.Write(piece, length); });
    };
}

}  // namespace

MpegAdvanceRepair::MpegAdvanceRepair() : AdvanceClipsmithBase(u"mpeg", "MpegAdvanceRepair") {}

MpegAdvanceRepair::~MpegAdvanceRepair() = default;

// ---- Set-up.

std::u16string MpegAdvanceRepair::OutputNameFor(const std::u16string& input) const
{
    // The merge always writes a program stream: "clip.mpg" -> "clip.mpeg".
    const std::u16string extension = GetFileExtension(input);
    std::u16string named = input.substr(0, input.size() - extension.size());
    if (named.empty() || named.back() != u'.')
        named += u".";
    return named + u"mpeg";
}

size_t MpegAdvanceRepair::InputWindowSize() const
{
    return kWindowSize;
}

// ---- Sample learning.

int32_t MpegAdvanceRepair::RunRepair()
{
    if (ParseSampleVideo() < 0) {
        ZK_LOG(logger_, LOG_INFO, "[Sprt] parse Sample video failed.", "MpegAdvanceRepair::Repair");
        return -1;
    }
    const bool walked = WalkDamagedFile();
    ReportPacketLists();
    ReportProgress(100);
    if (!walked || rawVideo_->Size() == 0) {
        if (walked)
            ZK_LOG(logger_, LOG_ERROR, "[MPEG] no whole video from an I picture on in:", DamagedPathUtf8());
        ForgetRun();
        return -1;
    }
    return 0;
}

int32_t MpegAdvanceRepair::ParseSampleVideo()
{
    // The bytes between a packet's stream id and its payload, as the
    // sample's first video and sound packets give them. Each packet's own
    // header gives its payload, in the sample as in the damaged file, so no
    // stream needs extracting; a sample without an MPEG video packet is no
    // sample of this format.
    videoPrefix_ = 0;
    audioPrefix_ = 0;
    bool video = false;
    bool audio = false;
    RandomAccessReader& sample = Sample();
    const int64_t end = std::min(sample.Size(), kLearnSampleBytes);
    for (int64_t offset = 0; offset < end && !(video && audio);) {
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
        if (packet.valid) {
            const auto prefix = static_cast<uint8_t>(packet.payloadOffset - offset - 4);
            bool& seen = packet.stream == PesStream::Video ? video : audio;
            if (!seen)
                (packet.stream == PesStream::Video ? videoPrefix_ : audioPrefix_) = prefix;
            seen = true;
            offset += packet.packetLength;
        } else {
            const int64_t step = SystemStructureLength(bytes, available, fileEnd);
            offset += step > 0 ? step : 1;
        }
        if (HoldWhilePaused())
            return -1;
    }
    if (!video) {
        ZK_LOG(logger_, LOG_INFO, "[MpegAdvanceRepair] no MPEG video packet in the sample's head:", SamplePathUtf8());
        return -1;
    }
    ZK_LOG(logger_, LOG_INFO, "[MpegAdvanceRepair] Video prefix bytes:", static_cast<unsigned>(videoPrefix_));
    sampleHasSound_ = audio;
    if (audio)
        ZK_LOG(logger_, LOG_INFO, "[MpegAdvanceRepair] Audio prefix bytes:", static_cast<unsigned>(audioPrefix_));
    else
        ZK_LOG(logger_, LOG_INFO, "[MpegAdvanceRepair] the sample has no sound packet:", SamplePathUtf8());
    return 0;
}

// ---- Scan.

bool MpegAdvanceRepair::WalkDamagedFile()
{
    rawVideo_ = std::make_unique<ScratchFile>("_video.mpg");
    rawAudio_ = std::make_unique<ScratchFile>("_audio.mpg");
    if (!rawVideo_->Create() || !rawAudio_->Create()) {
        ZK_LOG(logger_, LOG_ERROR, "[MPEG] cannot create a raw stream in the work folder:", rawVideo_->Path());
        return false;
    }
    // The merge reads the streams as they grow, with sound when the sample
    // has it; the scan's end tells whether it came out so.
    std::unique_ptr<PipedMerge> merge = StartPipedMerge(sampleHasSound_);
    int64_t published = 0;
    auto publish = [&] {
        const int64_t written = rawVideo_->BytesWritten() + rawAudio_->BytesWritten();
        if (merge && written != published) {
            published = written;
            merge->Published();
        }
    };

    // Each stream keeps the time stamps that players seek by, on one timeline.
    MpegPictureCutter pictures(PacketsInto(*rawVideo_, kVideoStreamId));
    MpegSoundCutter sounds(PacketsInto(*rawAudio_, kAudioStreamId));
    PesTimeline timeline;
    auto take = [&](const PesPacketRecord& packet, const uint8_t* payload) {
        publish();
        const auto length = static_cast<size_t>(packet.payloadLength);
        if (packet.stream == PesStream::Video) {
            pictures.Add(payload, length, timeline.Place(packet.stream, packet.times));
            Note(firstVideo_, videoPackets_, packet);
        } else {
            sounds.Add(payload, length, timeline.Place(packet.stream, packet.times));
            Note(firstAudio_, audioPackets_, packet);
        }
    };

    // A damaged stretch: where it began, and the packet at its start whose
    // end nothing confirmed (damage hit its tail, or its length field). That
    // packet is taken, its last slice or frame counted as torn, when the walk
    // finds whole structures again at or behind its end, never in front of it.
    bool inDamage = false;
    int64_t damageStart = 0;
    int resyncLines = 0;
    PesPacketRecord held;
    int64_t heldEnd = -1;
    std::vector<uint8_t> heldPayload;
    auto markDamage = [&](int64_t offset) {
        if (!inDamage) {
            inDamage = true;
            damageStart = offset;
        }
    };
    // A lost stretch that is one packet whose start code damage hit: its
    // length field leads to the next start code. When its payload holds
    // frames of the sound stream, it was a sound packet.
    std::vector<uint8_t> lostPacket;
    auto takeLostSoundPacket = [&](int64_t from, int64_t to) {
        if (to - from > kLongestPesPacket)
            return false;
        lostPacket.resize(static_cast<size_t>(to - from) + 4);
        const size_t got = Damaged().Peek(from, lostPacket.data(), lostPacket.size());
        if (got < lostPacket.size() - 4)
            return false;
        lostPacket.resize(got);
        lostPacket[0] = 0;
        lostPacket[1] = 0;
        lostPacket[2] = 1;
        lostPacket[3] = kAudioStreamId;
        const bool fileEnd = to == Damaged().Size();
        const auto packet = ParsePesPacket(lostPacket.data(), lostPacket.size(), fileEnd, from, true);
        if (!packet.valid || packet.packetLength != to - from || packet.cutByFileEnd)
            return false;
        const uint8_t* payload = lostPacket.data() + (packet.payloadOffset - from);
        if (!sounds.HoldsAFrameOfTheStream(payload, static_cast<size_t>(packet.payloadLength)))
            return false;
        take(packet, payload);
        return true;
    };
    auto endDamage = [&](int64_t offset) {
        if (!inDamage)
            return;
        inDamage = false;
        int64_t lostFrom = damageStart;
        if (heldEnd >= 0 && offset >= heldEnd) {
            take(held, heldPayload.data());
            lostFrom = heldEnd;
        }
        heldEnd = -1;
        // Fewer bytes than a pack header between two packets held no payload
        // of either stream: damage took a pack header, and the streams run
        // on. So it is when damage took only the start code of a sound
        // packet, which is then taken all the same.
        if (offset - lostFrom > kLongestPackHeader && !takeLostSoundPacket(lostFrom, offset)) {
            pictures.MarkDamage();
            sounds.MarkDamage();
        }
        if (resyncLines++ < kMaxResyncLines)
            ZK_LOG(logger_, LOG_INFO, "[MPEG] damaged bytes passed, from/to:",
                   std::to_string(damageStart) + "/" + std::to_string(offset));
    };

    RandomAccessReader& damaged = Damaged();
    const int64_t size = damaged.Size();
    int64_t offset = 0;
    bool stopped = false;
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
        const auto packet = ParsePesPacket(bytes, available, fileEnd, offset, true);
        if (packet.valid) {
            endDamage(offset);
            take(packet, bytes + (packet.payloadOffset - offset));
            offset += packet.packetLength;
            if (packet.cutByFileEnd) {
                // The file ends inside it: its last slice or frame is torn.
                pictures.MarkDamage();
                sounds.MarkDamage();
            }
        } else if (const int64_t length = SystemStructureLength(bytes, available, fileEnd); length > 0) {
            endDamage(offset);
            offset += length;
        } else {
            if (packet.endUnconfirmed && !inDamage) {
                held = packet;
                heldEnd = offset + packet.packetLength;
                const uint8_t* payload = bytes + (packet.payloadOffset - offset);
                heldPayload.assign(payload, payload + packet.payloadLength);
            }
            markDamage(offset);
            offset += 1;
        }
        if ((stopped = HoldWhilePaused()))
            break;
    }
    endDamage(size);
    pictures.Finish();
    sounds.Finish();
    haveAudio_ = sounds.BytesWritten() > 0;
    const bool videoClosed = rawVideo_->Finish();
    const bool audioClosed = rawAudio_->Finish();
    const bool written = !pictures.Failed() && !sounds.Failed() && videoClosed && audioClosed;
    if (!written)
        ZK_LOG(logger_, LOG_ERROR, "[MPEG] cannot write a raw stream in the work folder:", rawVideo_->Path());
    if (merge) {
        // The run completes the output when the streams came out as it was
        // started for; else the save merges them from the files.
        const bool asPlanned = haveAudio_ == sampleHasSound_ && pictures.BytesWritten() > 0;
        if (merge->Finish(written && !stopped && asPlanned) != 0) {
            DropEarlyOutput();
            if (written && !stopped)
                ZK_LOG(logger_, LOG_INFO, "[MPEG] the streams are merged after the scan:", rawVideo_->Path());
        }
    }
    return written && !stopped;
}

std::unique_ptr<PipedMerge> MpegAdvanceRepair::StartPipedMerge(bool withSound)
{
    EarlyOutput* output = StartEarlyOutput();
    if (output == nullptr)
        return nullptr;
    output->File().CloseForOtherWriter();
    auto merge = std::make_unique<PipedMerge>(ChildControl(), logger_);
    const FfmpegStep step =
        MergeStep(rawVideo_->Path(), withSound ? rawAudio_->Path() : std::string(), output->File().Path());
    if (!merge->Start(step, Damaged().Size())) {
        merge.reset();
        DropEarlyOutput();
    }
    return merge;
}

void MpegAdvanceRepair::Note(std::vector<ReportedPacket>& first, int64_t& count, const PesPacketRecord& packet)
{
    if (first.size() < kReportedPackets)
        first.push_back({packet.payloadOffset, packet.payloadLength});
    ++count;
}

void MpegAdvanceRepair::ReportPacketLists()
{
    auto report = [this](const std::vector<ReportedPacket>& first, int64_t count, const char* countText,
                         const char* lineFormat) {
        ZK_LOG(logger_, LOG_INFO, countText, count);
        for (size_t i = 0; i < first.size(); ++i) {
            char line[160];
            std::snprintf(line, sizeof(line), lineFormat, static_cast<int>(i + 1),
                          static_cast<long long>(first[i].payloadOffset), static_cast<long long>(first[i].payloadLength));
            ZK_LOG(logger_, LOG_INFO, "result size: ", line);
        }
    };
    report(firstVideo_, videoPackets_, "[MPEG] Video samples counts is: ",
           "[MPEG] Video sample Sequence %d: offset:%lld, size:%lld");
    report(firstAudio_, audioPackets_, "[MPEG] Audio samples counts is: ",
           "[MPEG] Audio sample Sequence %d: offset:%lld, size:%lld");
}

// ---- Write.

bool MpegAdvanceRepair::WriteRepairedVideo(RepairOutputFile& output)
{
    if (!rawVideo_) {
        ZK_LOG(logger_, LOG_ERROR, "[CTRL] Extract video frames failed, code:", -1);
        return false;
    }
    ZK_LOG(logger_, LOG_INFO, "[MPEG] GetRepairedVideo,Extract video complete,video file:", rawVideo_->Path());
    if (haveAudio_)
        ZK_LOG(logger_, LOG_INFO, "[MPEG] GetRepairedVideo,Extract Audio complete,Audio file:", rawAudio_->Path());
    output.CloseForOtherWriter();
    if (MergeStreams(rawVideo_->Path(), haveAudio_ ? rawAudio_->Path() : std::string(), output.Path()) != 0) {
        ForgetRun();  // a merge that failed fails again: the raw streams go now
        return false;
    }
    // The raw streams stay for another GetRepairedVideo until the next run or Close.
    return true;
}

int32_t MpegAdvanceRepair::MergeStreams(const std::string& video, const std::string& audio, const std::string& output)
{
    return RunFfmpegStep(MergeStep(video, audio, output), ChildControl(), logger_) == 0 ? 0 : -1;
}

FfmpegStep MpegAdvanceRepair::MergeStep(const std::string& video, const std::string& audio, const std::string& output)
{
    FfmpegStep step;
    step.input = {video, {"-f", "mpeg"}};
    if (!audio.empty())
        step.sound = FfmpegInput{audio, {"-f", "mpeg"}};
    // -copyts: the packets keep their times, so that the two streams stay in
    // step and the output seeks as the original did. -copyinkf: the pictures
    // in front of the first I picture (behind a torn one, say) are copied
    // too; a decoder plays them against what it has.
    step.outputOptions = {"-copyts", "-c", "copy", "-copyinkf", "-f", "mpeg"};
    step.output = output;
    return step;
}

void MpegAdvanceRepair::ForgetRun()
{
    rawVideo_.reset();
    rawAudio_.reset();
    haveAudio_ = false;
    videoPackets_ = 0;
    audioPackets_ = 0;
    firstVideo_.clear();
    firstAudio_.clear();
}
