// The sample is read through libavformat: its streams' parameters, then the
// first packets with their positions, which show the chunk layout.
#include "SampleProfile.h"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <vector>

#include "EngineLog.h"
#include "MediaInput.h"
#include "mp4_engine.h"

namespace mp4engine {

namespace {

// Deleter for the profile's owned parameter copies; avcodec_parameters_free takes a pointer to the
// pointer, so it is given the address of the local argument.
void FreeParameters(AVCodecParameters* parameters)
{
    avcodec_parameters_free(&parameters);
}

// Gives a deep copy owned with FreeParameters as deleter, the same type as the profile's video and
// audio fields; an allocation or copy failure throws std::bad_alloc instead of returning an empty
// copy.
std::unique_ptr<AVCodecParameters, void (*)(AVCodecParameters*)> CopyParameters(const AVCodecParameters& from)
{
    std::unique_ptr<AVCodecParameters, void (*)(AVCodecParameters*)> copy(avcodec_parameters_alloc(), FreeParameters);
    if (!copy || avcodec_parameters_copy(copy.get(), &from) < 0)
        throw std::bad_alloc();
    return copy;
}

// AAC is tested first by id; anything that is neither AAC nor fixed-width linear PCM becomes
// Other, which Learn treats as sound the rebuild leaves out.
SoundKind SoundKindOf(AVCodecID codec)
{
    if (codec == AV_CODEC_ID_AAC)
        return SoundKind::Aac;
    const AVCodecDescriptor* descriptor = avcodec_descriptor_get(codec);
    // Linear PCM of fixed width (pcm_s16le, pcm_s24be, ...); companded and DVD forms are not.
    if (descriptor != nullptr && std::string_view(descriptor->name).rfind("pcm_", 0) == 0 &&
        av_get_bits_per_sample(codec) > 0 && codec != AV_CODEC_ID_PCM_ALAW && codec != AV_CODEC_ID_PCM_MULAW)
        return SoundKind::Pcm;
    return SoundKind::Other;
}

// Durations, reorder depth and chunk layout from the sample's first packets.
void StudyPackets(MediaInput& input, const AVStream& video, const AVStream* audio, SampleProfile& profile,
                  FirstFrameCheck& check)
{
    // Counts the video packets of each duration so the commonest wins: 3000 seen 590 times and
    // 1500 seen 9 times gives 3000, so a few odd durations do not skew it.
    std::map<int64_t, int> durations;
    // The largest pts minus dts seen, which bounds how far pictures are shown after they are
    // decoded.
    int64_t largestComposition = 0;
    InterleaveStudy interleave;
    PacketPtr packet = NewPacket();
    // Reads at most kPacketsStudied packets of any track; a read error or end of file ends the
    // study with what was seen so far.
    for (int count = 0; count < kPacketsStudied; ++count) {
        // av_read_frame needs an empty packet, so the previous one is released first; the last is
        // released with the PacketPtr.
        av_packet_unref(packet.get());
        if (av_read_frame(input.Context(), packet.get()) < 0)
            break;
        // Every packet, whatever its track, goes to the first-frame check, which ReadSample
        // continues past these.
        check.Feed(packet.get());
        const bool isVideo = packet->stream_index == video.index;
        const bool isAudio = audio != nullptr && packet->stream_index == audio->index;
        // Packets of tracks other than the chosen video and sound only mark that other tracks
        // share the media data.
        if (!isVideo && !isAudio) {
            interleave.AddOther(packet->pos, packet->size);
            continue;
        }
        interleave.Add(isVideo, packet->pos, packet->size);
        if (isVideo) {
            if (packet->duration > 0)
                ++durations[packet->duration];
            if (packet->pts != AV_NOPTS_VALUE && packet->dts != AV_NOPTS_VALUE)
                largestComposition = std::max(largestComposition, packet->pts - packet->dts);
        }
    }
    // Copies the interleaving into the profile once every studied packet has been added.
    interleave.Finish(profile);
    // max_element returns the first largest count, and the map is ordered by duration, so a tie
    // goes to the shortest duration.
    if (!durations.empty())
        profile.frameDuration = std::max_element(durations.begin(), durations.end(), [](const auto& a, const auto& b) {
                                    return a.second < b.second;
                                })->first;
    // The depth is the largest composition offset in whole frames, rounded up and capped at 16:
    // frameDuration 3000 and largest offset 6001 give (6001 + 2999) / 3000 = 3.
    if (profile.frameDuration > 0)
        profile.reorderDepth = static_cast<int>(
            std::min<int64_t>(16, (largestComposition + profile.frameDuration - 1) / profile.frameDuration));
    // The stream's video_delay, also capped at 16, can only raise the depth found from the
    // packets.
    profile.reorderDepth = std::max(profile.reorderDepth, std::min(16, video.codecpar->video_delay));
}

int32_t Learn(MediaInput& input, const std::string& samplePath, SampleProfile& profile, FirstFrameCheck& check,
              std::string& why)
{
    // Each refusal stores its reason in why and yields kMp4SampleUnusable; the profile may already
    // be partly filled by then.
    const auto unusable = [&why](const std::string& reason) {
        why = reason;
        return kMp4SampleUnusable;
    };
    // The container test is a substring match on the demuxer's name.
    profile.containerName = input.Context()->iformat->name;
    if (profile.containerName.find("mov") == std::string::npos &&
        profile.containerName.find("mp4") == std::string::npos)
        return unusable("it is not an MP4 or MOV file (" + profile.containerName + ")");
    const AVStream* video = input.VideoStream();
    if (video == nullptr)
        return unusable("it holds no video");
    const AVCodecParameters& videoParameters = *video->codecpar;
    VideoCodec codec;
    if (videoParameters.codec_id == AV_CODEC_ID_H264)
        codec = VideoCodec::H264;
    else if (videoParameters.codec_id == AV_CODEC_ID_HEVC)
        codec = VideoCodec::H265;
    else
        return unusable(std::string("its video is ") + avcodec_get_name(videoParameters.codec_id) +
                                        ", not H.264 or H.265");
    // The extradata must read as an avcC/hvcC record; video carried in another form is refused
    // here.
    profile.parameterSets = std::make_unique<VideoParameterSets>(codec);
    if (!profile.parameterSets->ReadDecoderConfiguration(videoParameters.extradata,
                                                         static_cast<size_t>(std::max(0, videoParameters.extradata_size))))
        return unusable("its video carries no readable avcC/hvcC configuration");
    profile.video = CopyParameters(videoParameters);
    profile.videoTimeBase = video->time_base;
    size_t matrixSize = 0;
    // The matrix is kept only when its size equals the profile's 36-byte field; otherwise
    // hasDisplayMatrix stays false.
    const uint8_t* matrix = av_stream_get_side_data(video, AV_PKT_DATA_DISPLAYMATRIX, &matrixSize);
    if (matrix != nullptr && matrixSize == sizeof(profile.displayMatrix)) {
        std::memcpy(profile.displayMatrix, matrix, matrixSize);
        profile.hasDisplayMatrix = true;
    }

    const AVStream* audio = input.AudioStream();
    if (audio != nullptr) {
        // The sound kind is chosen first, then lowered to Other when the parameters needed to cut
        // its samples are missing.
        profile.sound = SoundKindOf(audio->codecpar->codec_id);
        profile.audio = CopyParameters(*audio->codecpar);
        profile.sampleRate = audio->codecpar->sample_rate;
        // samplesPerFrame keeps its default of 1024 unless the stream gives an AAC frame size.
        if (profile.sound == SoundKind::Aac && audio->codecpar->frame_size > 0)
            profile.samplesPerFrame = audio->codecpar->frame_size;
        // Whole bytes per sample times channels: pcm_s24le in stereo gives 24 / 8 * 2 = 6.
        if (profile.sound == SoundKind::Pcm)
            profile.pcmBlockAlign =
                av_get_bits_per_sample(audio->codecpar->codec_id) / 8 * audio->codecpar->ch_layout.nb_channels;
        if (profile.sampleRate <= 0 || (profile.sound == SoundKind::Pcm && profile.pcmBlockAlign <= 0))
            profile.sound = SoundKind::Other;
        if (profile.sound == SoundKind::Other)
            EngineLog::Instance().Info(std::string("the sample's sound (") +
                                       avcodec_get_name(audio->codecpar->codec_id) +
                                       ") is not AAC or PCM: the rebuild keeps the video alone");
    }
    // StudyPackets reads packets from the open input, so it runs only after every stream parameter
    // has been taken.
    StudyPackets(input, *video, audio, profile, check);
    // When no packet carried a duration, one frame at the stream's rate is rescaled into the time
    // base: 30000/1001 fps in a 1/30000 base gives 1001.
    if (profile.frameDuration <= 0) {
        const AVRational rate = StreamFrameRate(*video, AVRational{0, 1});
        if (rate.num > 0)
            profile.frameDuration = av_rescale_q(1, av_inv_q(rate), profile.videoTimeBase);
    }
    // Without a frame duration the scan cannot time pictures, so the sample is refused.
    if (profile.frameDuration <= 0)
        return unusable("its video has no frame timing");
    EngineLog::Instance().Info(
        "sample " + samplePath + ": " + avcodec_get_name(videoParameters.codec_id) + " " +
        std::to_string(videoParameters.width) + "x" + std::to_string(videoParameters.height) + ", NAL length " +
        std::to_string(profile.parameterSets->NalLengthSize()) + ", frame duration " +
        std::to_string(profile.frameDuration) + "/" + std::to_string(profile.videoTimeBase.den) + ", reorder depth " +
        std::to_string(profile.reorderDepth) + ", sound " +
        (audio != nullptr ? avcodec_get_name(audio->codecpar->codec_id) : "none") +
        (profile.soundFirst ? ", sound first" : ", video first") + ", largest sound chunk " +
        std::to_string(profile.largestSoundChunk) + " bytes, largest gap between video samples " +
        std::to_string(profile.largestGapBetweenVideo) + " bytes");
    return kMp4Ok;
}

}  // namespace

// The first packet, of either kind, decides whether the media data opens with sound.
void InterleaveStudy::Add(bool isVideo, int64_t pos, int64_t size)
{
    if (first_)
        soundFirst_ = !isVideo;
    first_ = false;
    // A video sample closes the run of sound bytes in progress and records its span; spans with
    // unknown position are left out of the gap measure.
    if (isVideo) {
        largestVideoSample_ = std::max(largestVideoSample_, size);
        if (pos >= 0)
            videoSpans_.emplace_back(pos, pos + size);
        if (runBytes_ > 0)
            ++soundChunkBytes_[runBytes_];
        runBytes_ = 0;
        runEnd_ = -1;
        return;
    }
    // Sound packets that follow each other in the file form one run.
    if (runBytes_ > 0 && pos != runEnd_) {
        ++soundChunkBytes_[runBytes_];
        runBytes_ = 0;
    }
    runBytes_ += size;
    runEnd_ = pos >= 0 ? pos + size : -1;
    // The largest run counts a run still open, which soundChunkBytes_ receives only when a video
    // sample closes it.
    largestSoundChunk_ = std::max(largestSoundChunk_, runBytes_);
}

void InterleaveStudy::AddOther(int64_t pos, int64_t size)
{
    // Only a packet with a known position and some bytes marks other tracks.
    otherTracks_ = otherTracks_ || (pos >= 0 && size > 0);
}

void InterleaveStudy::Finish(SampleProfile& profile)
{
    profile.otherTracks = otherTracks_;
    profile.soundFirst = soundFirst_;
    profile.soundChunkBytes = soundChunkBytes_;
    profile.largestSoundChunk = largestSoundChunk_;
    profile.largestVideoSample = largestVideoSample_;
    // Packets arrive in demuxing order, so the spans are sorted by position before each gap is
    // taken as the next start minus the previous end.
    std::sort(videoSpans_.begin(), videoSpans_.end());
    profile.largestGapBetweenVideo = 0;
    for (size_t i = 1; i < videoSpans_.size(); ++i)
        profile.largestGapBetweenVideo =
            std::max(profile.largestGapBetweenVideo, videoSpans_[i].first - videoSpans_[i - 1].second);
}

// learned and why start as a failure, so an input that will not open leaves them saying so.
bool ReadSample(const std::string& samplePath, SampleReading& reading)
{
    reading.path = samplePath;
    reading.learned = kMp4SampleUnusable;
    reading.why = "it cannot be read";
    MediaInput input;
    if (input.Open(samplePath) != kMp4Ok)
        return false;
    // The check exists before Learn so StudyPackets can feed it every packet it reads.
    FirstFrameCheck check(input.VideoStream());
    reading.learned = Learn(input, samplePath, reading.profile, check, reading.why);
    // The packets after those studied, when none of those decoded.
    reading.videoDecodes = check.ReadOn(input);
    return reading.videoDecodes;
}

}  // namespace mp4engine
