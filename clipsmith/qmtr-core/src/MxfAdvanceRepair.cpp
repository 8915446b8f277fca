// MXF repair: read the sample's stream description from ffmpeg, scan the
// damaged file for essence elements and copy picture and first-track sound
// values into raw streams as they are found (silence where sound was lost),
// then let ffmpeg merge them into a new MXF file.
#include "MxfAdvanceRepair.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <future>
#include <system_error>
#include <optional>

#include "ClipsmithHelpers.h"
#include "FfmpegStep.h"
#include "MpegPictureCutter.h"
#include "PipedMerge.h"
#include "ScratchFile.h"

namespace {

// Every SMPTE universal label, so every KLV key, begins with these bytes (SMPTE 298M).
constexpr std::array<uint8_t, 4> kUniversalLabelStart = {0x06, 0x0E, 0x2B, 0x34};
// A key and the longest BER length field that is accepted.
constexpr size_t kLongestKlvHeader = mxf::kKeySize + 9;

bool StartsWithLabel(const uint8_t* bytes, size_t count)
{
    return count >= kUniversalLabelStart.size() &&
           std::equal(kUniversalLabelStart.begin(), kUniversalLabelStart.end(), bytes);
}

}  // namespace

MxfAdvanceRepair::MxfAdvanceRepair() : AdvanceClipsmithBase(u"mxf", "MxfAdvanceRepair") {}

MxfAdvanceRepair::~MxfAdvanceRepair() = default;

void MxfAdvanceRepair::ElementReport::Add(const mxf::KlvElement& element)
{
    ++count;
    bytes += element.length;
    if (count < kReportedElements)
        first.emplace_back(count, element);
    last.emplace_back(count, element);
    if (last.size() > kReportedElements)
        last.pop_front();
}

// ---- Set-up.

std::u16string MxfAdvanceRepair::OutputNameFor(const std::u16string& input) const
{
    // A ".klv" essence file comes back as an MXF file.
    if (GetFileExtension(input) == u"klv")
        return input.substr(0, input.size() - 3) + u"mxf";
    return input;
}

// ---- Sample learning.

int32_t MxfAdvanceRepair::RunRepair()
{
    // The sample is described afresh on every run. Without one (none given,
    // or none that can be opened) the merge keeps the raw video's own frame
    // rate and no raw sound is guessed at.
    // The walk over the damaged file's headers reads nothing that the
    // sample's description needs: it runs while the sample is described.
    std::future<MergePlan> planning;
    try {
        planning = std::async(std::launch::async, [this] { return PlanMerge(); });
    } catch (const std::system_error&) {
        // No thread to be had: the walk runs after the description.
    }
    description_ = SampleDescription();
    if (Sample().IsOpen() && AnalyzeSampleVideo() < 0)
        ZK_LOG(logger_, LOG_ERROR, "[AnalyzeSampleVideo]Analysize audio codec info by ffmpeg failed.", -1);
    const MergePlan plan = planning.valid() ? planning.get() : PlanMerge();

    const bool scanned = ScanDamagedFile(plan);
    ReportSampleLists();
    ReportProgress(100);
    if (!scanned || picturesWritten_ == 0) {
        if (scanned)
            ZK_LOG(logger_, LOG_ERROR, "[mxf] no picture element found in:", DamagedPathUtf8());
        ForgetRun();
        return -1;
    }
    return 0;
}

int32_t MxfAdvanceRepair::AnalyzeSampleVideo()
{
    // In this process: the libraries are loaded for the output check anyway,
    // and a second ffmpeg process costs more than the probe itself.
    std::vector<MediaStreamFacts> streams;
    std::string why;
    const bool described = DescribeMediaStreams(SamplePathUtf8(), [this] { return IsStopped(); }, streams, why);
    for (const auto& stream : streams)
        AddSampleStream(description_, stream);
    ZK_LOG(logger_, LOG_INFO, "[mxf] sample frame rate:", description_.frameRate);
    ZK_LOG(logger_, LOG_INFO, "[mxf] sample sound tracks:", description_.soundTrackCount);
    if (!described)
        ZK_LOG(logger_, LOG_INFO, "[mxf] the sample's streams cannot be read:", why);
    return described ? 0 : -1;
}

// ---- Scan.

bool MxfAdvanceRepair::KeyOrEndAt(uint64_t offset)
{
    const auto size = static_cast<uint64_t>(Damaged().Size());
    if (offset == size)
        return true;
    uint8_t label[kUniversalLabelStart.size()];
    return Damaged().Peek(static_cast<int64_t>(offset), label, sizeof(label)) == sizeof(label) &&
           StartsWithLabel(label, sizeof(label));
}

bool MxfAdvanceRepair::CopyValue(const mxf::KlvElement& element, const program_stream::ByteSink& sink)
{
    // Through the reader's window, which the scan reads on from there.
    auto offset = static_cast<int64_t>(element.offset);
    uint64_t left = element.length;
    while (left > 0) {
        size_t available = 0;
        const uint8_t* bytes = Damaged().Window(offset, available);
        if (bytes == nullptr)
            return false;
        const auto piece = static_cast<size_t>(std::min<uint64_t>(left, available));
        if (!sink(bytes, piece))
            return false;
        offset += static_cast<int64_t>(piece);
        left -= piece;
    }
    return true;
}

bool MxfAdvanceRepair::SilenceLostSound(int64_t pictures, uint64_t pictureSound)
{
    // The MXF muxer ends the output with its shortest stream: sound short of
    // the pictures would cut the last pictures off, and silence in place of
    // the lost sound keeps what follows in step with its pictures. Only where
    // the sample's rates fit the damaged file: an element of sound lasts one
    // picture (frame wrapping at the same frame rate).
    const SampleDescription& sound = description_;
    if (!sound.frameRateFound || sound.soundFrameBytes <= 0 || sound.soundRate <= 0)
        return true;
    const double bytesPerSecond = static_cast<double>(sound.soundFrameBytes) * sound.soundRate;
    if (std::abs(static_cast<double>(pictureSound) / bytesPerSecond * sound.frameRate - 1) > kPictureSoundTolerance)
        return true;
    const double behind =
        static_cast<double>(pictures) / sound.frameRate - static_cast<double>(soundBytes_) / bytesPerSecond;
    if (behind * sound.frameRate < 0.5)
        return true;
    const int64_t samples = std::llround(behind * sound.soundRate);
    std::vector<uint8_t> silence(static_cast<size_t>(std::min<int64_t>(samples, sound.soundRate)) *
                                 static_cast<size_t>(sound.soundFrameBytes));
    for (size_t i = 0; i < silence.size(); ++i)
        silence[i] = sound.silentSample[i % sound.silentSample.size()];
    for (int64_t left = samples * sound.soundFrameBytes; left > 0;) {
        const auto piece = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(silence.size())));
        if (!rawAudio_->Write(silence.data(), piece))
            return false;
        left -= static_cast<int64_t>(piece);
        soundBytes_ += static_cast<int64_t>(piece);
        silenceWritten_ += static_cast<int64_t>(piece);
    }
    return true;
}

bool MxfAdvanceRepair::WalkElements(const std::function<bool(const mxf::KlvElement&)>& take,
                                    const std::function<void()>& damageEnded, bool headersOnly, bool& stopped)
{
    // A damaged stretch, and the element at its start whose following key
    // was not found (damage hit that key, or this element's length). The
    // element is taken when the walk finds whole packets again at or behind
    // its end, never in front of it.
    bool inDamage = false;
    bool taken = true;
    std::optional<mxf::KlvElement> held;
    auto endDamage = [&](uint64_t offset) {
        if (!inDamage)
            return;
        inDamage = false;
        if (held && offset >= held->offset + held->length)
            taken = take(*held);
        held.reset();
        damageEnded();
    };

    RandomAccessReader& damaged = Damaged();
    const auto size = static_cast<uint64_t>(damaged.Size());
    uint64_t offset = 0;
    uint64_t skipped = 0;
    stopped = false;
    while (offset < size && taken) {
        if (!headersOnly)
            ReportProgressOf(static_cast<int64_t>(offset), static_cast<int64_t>(size), 0, 100);
        size_t available = 0;
        // A walk over headers alone steps over the values; damage is read through.
        const uint8_t* bytes = headersOnly && !inDamage
                                   ? damaged.Ahead(static_cast<int64_t>(offset), kLongestKlvHeader, available)
                                   : damaged.Window(static_cast<int64_t>(offset), available, kLongestKlvHeader);
        if (bytes == nullptr || available == 0)
            break;
        uint64_t step = 1;
        if (bytes[0] != kUniversalLabelStart[0]) {
            // No key can begin before the next 0x06.
            const auto* next =
                available > 1 ? static_cast<const uint8_t*>(std::memchr(bytes + 1, kUniversalLabelStart[0], available - 1))
                              : nullptr;
            step = next != nullptr ? static_cast<uint64_t>(next - bytes) : available;
        } else if (StartsWithLabel(bytes, available) && available > mxf::kKeySize) {
            // An element counts only when its value lies inside the file and
            // the next key (or the end of the file) follows it: a length field
            // or a key that damage made up leads nowhere.
            const auto element = mxf::ParseKlvPacket(bytes, available);
            const auto length = element.found ? mxf::BerLength{element.length, element.headerSize - mxf::kKeySize}
                                              : mxf::DecodeBerLength(bytes + mxf::kKeySize, available - mxf::kKeySize);
            const uint64_t header = mxf::kKeySize + length.fieldSize;
            const bool inside = length.length > 0 && header <= size - offset && length.length <= size - offset - header;
            const mxf::KlvElement found{1, length.length, offset + header, element.kind};
            if (inside && KeyOrEndAt(offset + header + length.length)) {
                endDamage(offset);
                if (element.found && taken)
                    taken = take(found);
                offset += header + length.length;  // other packets (partitions, metadata, fill) are stepped over
                if ((stopped = HoldWhilePaused()))
                    break;
                continue;
            }
            if (inside && element.found && !inDamage)
                held = found;
        }
        inDamage = true;
        offset += step;
        skipped += step;
        if (skipped > kMaxSkippedBytes) {
            if (!headersOnly)
                ZK_LOG(logger_, LOG_INFO, "[MXF] Unused size exceed, offset:.", offset);
            break;
        }
        if ((stopped = HoldWhilePaused()))
            break;
    }
    endDamage(size);
    if (!headersOnly)
        ZK_LOG(logger_, LOG_INFO, "[MXF] bytes outside every packet:", skipped);
    return taken;
}

MxfAdvanceRepair::MergePlan MxfAdvanceRepair::PlanMerge()
{
    // The scan's walk over headers alone, with the picture cutter's way in
    // followed from the pictures' start codes: what the merge's arguments
    // need (the pictures that will play, whether sound comes) before the
    // scan has found them. The scan's own counts judge the plan at its end.
    MergePlan plan;
    bool essenceKnown = false;
    bool mpeg = false;
    bool entered = false;
    bool started = false;
    bool sequenceSeen = false;
    auto enters = [&](const mxf::KlvElement& element) {
        // The start codes of the element, in order, until one lets the cutter in.
        auto offset = static_cast<int64_t>(element.offset);
        const auto end = static_cast<int64_t>(element.offset + element.length);
        while (offset < end) {
            size_t available = 0;
            const uint8_t* bytes = Damaged().Window(offset, available);
            if (bytes == nullptr)
                return false;
            const size_t count = static_cast<size_t>(std::min<int64_t>(end - offset, static_cast<int64_t>(available)));
            for (size_t at = 0; at + 6 <= count; ++at) {
                if (bytes[at] != 0 || bytes[at + 1] != 0 || bytes[at + 2] != 1)
                    continue;
                const uint8_t code = bytes[at + 3];
                if (code == program_stream::kSequenceHeaderCode) {
                    sequenceSeen = true;
                } else if (code == program_stream::kPictureStartCode) {
                    const int type = (bytes[at + 5] >> 3) & 7;
                    if (started || (sequenceSeen && type == static_cast<int>(program_stream::PictureType::I)))
                        return true;
                    sequenceSeen = false;
                } else if (code != program_stream::kGroupStartCode && code != program_stream::kExtensionStartCode &&
                           code != program_stream::kUserDataStartCode) {
                    sequenceSeen = false;
                }
            }
            offset += static_cast<int64_t>(count);
        }
        return false;
    };
    auto take = [&](const mxf::KlvElement& element) {
        if (element.kind == mxf::EssenceKind::Sound) {
            plan.sound = true;
            return true;
        }
        if (!essenceKnown) {
            uint8_t head[4] = {};
            essenceKnown = true;
            mpeg = Damaged().Peek(static_cast<int64_t>(element.offset), head, sizeof(head)) == sizeof(head) &&
                   head[0] == 0 && head[1] == 0 && head[2] == 1;
        }
        if (mpeg && !entered && enters(element))
            started = entered = true;
        if (!mpeg || entered)
            ++plan.pictures;
        return true;
    };
    auto damageEnded = [&] {
        entered = false;
        sequenceSeen = false;
    };
    bool stopped = false;
    WalkElements(take, damageEnded, true, stopped);
    plan.usable = !stopped;
    return plan;
}

bool MxfAdvanceRepair::ScanDamagedFile(const MergePlan& plan)
{
    if (!plan.usable)
        return false;  // stopped
    rawVideo_ = std::make_unique<ScratchFile>("_video.dat");
    rawAudio_ = std::make_unique<ScratchFile>("_audio.dat");
    if (!rawVideo_->Create() || !rawAudio_->Create()) {
        ZK_LOG(logger_, LOG_ERROR, "[mxf] cannot create a raw file in the work folder:", rawVideo_->Path());
        return false;
    }
    // Raw sound is written only when the sample says how to read it back.
    const bool keepSound = !description_.audioInputOptions.empty();
    std::unique_ptr<PipedMerge> merge = StartPipedMerge(plan, plan.sound && keepSound);

    ScratchFile& video = *rawVideo_;
    ScratchFile& audio = *rawAudio_;
    const program_stream::ByteSink toVideo = [&video](const uint8_t* bytes, size_t count) {
        return video.Write(bytes, count);
    };
    const program_stream::ByteSink toAudio = [this, &audio](const uint8_t* bytes, size_t count) {
        soundBytes_ += static_cast<int64_t>(count);
        return audio.Write(bytes, count);
    };
    // MPEG video essence goes through the picture cutter, so that the raw
    // stream starts where a decoder can and the pictures counted are the
    // ones that play; other essence is copied element by element.
    std::optional<MpegPictureCutter> mpegPictures;
    bool essenceKnown = false;
    const program_stream::ByteSink toCutter = [&mpegPictures](const uint8_t* bytes, size_t count) {
        mpegPictures->Add(bytes, count);
        return true;
    };
    // When the tracks' elements alternate, every track-count-th one is the first track's.
    const auto trackStep = static_cast<uint64_t>(std::max(description_.soundTrackCount, 1));

    uint64_t lastSound = 0;  // the length of the last first-track sound element
    // The feeders wake when bytes reached the raw files, not on every element.
    int64_t published = 0;
    auto take = [&](const mxf::KlvElement& element) {
        if (merge && video.BytesWritten() + audio.BytesWritten() != published) {
            published = video.BytesWritten() + audio.BytesWritten();
            merge->Published();
        }
        if (element.kind == mxf::EssenceKind::Sound) {
            bool copied = true;
            if (keepSound && sounds_.count % trackStep == 0) {
                // The picture of this element's edit unit came before it:
                // the sound so far belongs to the ones in front of that.
                copied = SilenceLostSound(picturesWritten_ - 1, element.length) && CopyValue(element, toAudio);
                lastSound = element.length;
                ++soundsWritten_;
            }
            sounds_.Add(element);
            return copied;
        }
        if (!essenceKnown) {
            uint8_t head[4] = {};
            essenceKnown = true;
            if (Damaged().Peek(static_cast<int64_t>(element.offset), head, sizeof(head)) == sizeof(head) &&
                head[0] == 0 && head[1] == 0 && head[2] == 1)
                mpegPictures.emplace(toVideo);
        }
        const bool copied = CopyValue(element, mpegPictures ? toCutter : toVideo);
        // Frame wrapping: one element holds one frame, whole.
        if (mpegPictures)
            mpegPictures->MarkPictureEnd();
        if (!mpegPictures || mpegPictures->Entered())
            ++picturesWritten_;
        pictures_.Add(element);
        return copied;
    };
    auto damageEnded = [&] {
        if (mpegPictures)
            mpegPictures->MarkDamage();
    };

    bool stopped = false;
    bool copied = WalkElements(take, damageEnded, false, stopped);
    if (mpegPictures) {
        mpegPictures->Finish();
        copied = copied && !mpegPictures->Failed();
    }
    if (soundsWritten_ > 0)
        copied = SilenceLostSound(picturesWritten_, lastSound) && copied;
    if (silenceWritten_ > 0)
        ZK_LOG(logger_, LOG_INFO, "[mxf] bytes of silence in place of lost sound:", silenceWritten_);
    const bool videoClosed = rawVideo_->Finish();
    const bool audioClosed = rawAudio_->Finish();
    const bool scanned = copied && videoClosed && audioClosed && !stopped;
    if (merge) {
        // The merge's arguments hold only when the scan found what the plan said.
        const bool asPlanned = plan.pictures == picturesWritten_ && (plan.sound && keepSound) == (soundsWritten_ > 0);
        // The run completes the output; else the save merges the raw files.
        if (merge->Finish(scanned && asPlanned) != 0) {
            DropEarlyOutput();
            if (scanned)
                ZK_LOG(logger_, LOG_INFO, "[mxf] the raw streams are merged after the scan:", rawVideo_->Path());
        }
    }
    if (!copied || !videoClosed || !audioClosed) {
        ZK_LOG(logger_, LOG_ERROR, "[mxf] cannot write a raw file in the work folder:", rawVideo_->Path());
        return false;
    }
    return !stopped;
}

std::unique_ptr<PipedMerge> MxfAdvanceRepair::StartPipedMerge(const MergePlan& plan, bool withSound)
{
    if (plan.pictures == 0)
        return nullptr;
    EarlyOutput* output = StartEarlyOutput();
    if (output == nullptr)
        return nullptr;
    output->File().CloseForOtherWriter();
    auto merge = std::make_unique<PipedMerge>(ChildControl(), logger_);
    const FfmpegStep step = MergeStep(rawVideo_->Path(), withSound ? rawAudio_->Path() : std::string(),
                                      output->File().Path(), plan.pictures);
    if (!merge->Start(step, Damaged().Size())) {
        merge.reset();
        DropEarlyOutput();
    }
    return merge;
}

void MxfAdvanceRepair::ReportSampleLists()
{
    auto report = [this](const ElementReport& list, const char* countText, const char* heading,
                         const char* lineFormat) {
        ZK_LOG(logger_, LOG_INFO, countText, list.count);
        auto line = [&](uint64_t number, const mxf::KlvElement& element) {
            char text[160];
            std::snprintf(text, sizeof(text), lineFormat, static_cast<int>(number),
                          static_cast<long long>(element.offset), static_cast<long long>(element.length));
            ZK_LOG(logger_, LOG_INFO, heading, text);
        };
        // Numbers below 10 and above count - 10, each once.
        for (const auto& [number, element] : list.first)
            line(number, element);
        for (const auto& [number, element] : list.last)
            if (number >= kReportedElements)
                line(number, element);
    };
    report(pictures_, "[mxf] Video samples counts is: ", "Video Frame Info: ",
           "[mxf] Video sample Sequence %d: offset:%lld, size:%lld");
    report(sounds_, "[mxf] Audio samples counts is: ", "Audio Frame Info:",
           "[mxf] Audio sample Sequence %d: offset:%lld, size:%lld");
    auto percentOf = [this](const ElementReport& list) {
        const auto size = Damaged().Size();
        return size > 0 ? static_cast<double>(list.bytes) / static_cast<double>(size) * 100 : 0.0;
    };
    char line[160];
    std::snprintf(line, sizeof(line), "[mxf] Video Repair Percent is %f,Audio Repair Percent is %f",
                  percentOf(pictures_), percentOf(sounds_));
    ZK_LOG(logger_, LOG_INFO, "Repair Percent:", line);
}

// ---- Write.

bool MxfAdvanceRepair::WriteRepairedVideo(RepairOutputFile& output)
{
    if (!rawVideo_)
        return false;
    output.CloseForOtherWriter();
    const bool merged = MergeAudioVideo(rawVideo_->Path(), soundsWritten_ > 0 ? rawAudio_->Path() : std::string(),
                                        output.Path()) == 0;
    if (!merged) {
        ZK_LOG(logger_, LOG_ERROR, "[GetRepairedVideo]merge audio and video file by ffmpeg failed.", -1);
        ForgetRun();  // a merge that failed fails again: the raw streams go now
    }
    // Else the raw streams stay for another GetRepairedVideo until the next run or Close.
    return merged;
}

FfmpegStep MxfAdvanceRepair::MergeStep(const std::string& video, const std::string& audio,
                                       const std::string& output, int64_t pictures) const
{
    FfmpegStep step;
    step.input.path = video;
    if (!audio.empty())
        step.sound = FfmpegInput{audio, description_.audioInputOptions};
    // The sound keeps its sample format; the output is cut to the pictures
    // found at the sample's frame rate, with half a frame to spare so that a
    // time stamp a little late never costs the last picture. Without a known
    // rate the raw video's own rate stands and nothing is cut.
    step.outputOptions = {"-vcodec", "copy", "-acodec", "copy"};
    if (description_.frameRateFound) {
        char duration[64];
        std::snprintf(duration, sizeof(duration), "%f", (static_cast<double>(pictures) + 0.5) / description_.frameRate);
        step.outputOptions.insert(step.outputOptions.end(), {"-t", duration});
    }
    step.outputOptions.insert(step.outputOptions.end(), {"-f", "mxf"});
    step.output = output;
    return step;
}

int32_t MxfAdvanceRepair::MergeAudioVideo(const std::string& video, const std::string& audio,
                                          const std::string& output)
{
    return RunFfmpegStep(MergeStep(video, audio, output, picturesWritten_), ChildControl(), logger_) == 0 ? 0 : -1;
}

void MxfAdvanceRepair::ForgetRun()
{
    rawVideo_.reset();
    rawAudio_.reset();
    pictures_ = {};
    sounds_ = {};
    soundsWritten_ = 0;
    soundBytes_ = 0;
    silenceWritten_ = 0;
    picturesWritten_ = 0;
}
