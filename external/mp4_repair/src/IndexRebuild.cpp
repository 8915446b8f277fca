// Timestamps come from the sample's timing: video samples are shown in the
// order of their picture order counts, one frame duration apart; sound runs on
// by its sample count. Sound is kept from the start of what survives; the
// first picture kept starts as many frames after it as pictures were left out
// before it, so that sound and video stay together as in the recording.
#include "IndexRebuild.h"

#include <cstring>
#include <deque>
#include <memory>
#include <set>

#include "DisplayOrder.h"
#include "EngineLog.h"
#include "MediaDataScan.h"
#include "MediaInput.h"
#include "PageFill.h"
#include "RepairOutput.h"
#include "SampleIndex.h"
#include "SampleProfile.h"
#include "mp4_engine.h"

namespace mp4engine {

namespace {

// The scan's window: twice the longest sample it accepts.
constexpr size_t kWindowBytes = 16 << 20;
// How much of the media data tells which codec it holds when the sample's finds nothing.
constexpr int64_t kCodecProbeBytes = 4 << 20;
constexpr int kMinCodecProbeRuns = 8;
constexpr int64_t kCodecProbeGap = 4096;
// A rebuild that leaves out more than this share of the media data says so.
constexpr double kNotableShareLeftOut = 0.05;
// Bounds the records an early scan holds (under 2 MiB); it then waits for the sample's learning.
constexpr size_t kMaxEarlyRecords = 16384;
// The reads that take the recorded samples' bytes again: one covers the samples that lie close.
constexpr size_t kRecordReadBytes = 256 << 10;
// Sound held behind pictures that wait for their display slot; beyond it, sound goes first.
constexpr int64_t kMaxHeldSoundBytes = 8 << 20;

// Where the scan runs: the media data box, else the whole file.
struct MediaSpan {
    int64_t start = 0;
    int64_t end = 0;
    bool fromMediaData = false;
};

MediaSpan MediaSpanOf(const Mp4Layout& layout)
{
    const bool fromMediaData = layout.mdat.Found();
    return {fromMediaData ? layout.mdat.PayloadOffset() : 0, fromMediaData ? layout.mdat.End() : layout.fileSize,
            fromMediaData};
}

// The bytes of recorded samples, read again in file order: a read takes the
// samples that lie within 256 KiB of the first at once.
class RecordReader {
public:
    explicit RecordReader(platform::ReadOnlyFile& file) : file_(file) {}

    const uint8_t* At(int64_t offset, int64_t size)
    {
        if (offset < held_ || offset + size > held_ + static_cast<int64_t>(heldBytes_)) {
            bytes_.resize(std::max(kRecordReadBytes, static_cast<size_t>(size)));
            held_ = offset;
            heldBytes_ = file_.ReadAt(offset, bytes_.data(), bytes_.size());
            if (static_cast<int64_t>(heldBytes_) < size)
                return nullptr;
        }
        return bytes_.data() + (offset - held_);
    }

private:
    platform::ReadOnlyFile& file_;
    std::vector<uint8_t> bytes_;
    int64_t held_ = 0;
    size_t heldBytes_ = 0;
};

}  // namespace

struct EarlyScan {
    using Record = ScanItem;
    SampleProfile profile;  // as the sample's own index tells it
    MediaSpan span;
    std::unique_ptr<ScanWindow> window;
    std::unique_ptr<MediaDataScan> scan;
    std::deque<Record> records;  // handed out from the front, so that they leave memory as they go
    bool ended = false;  // the scan reached the end of the data
};

void EarlyScanDeleter::operator()(EarlyScan* scan) const
{
    delete scan;
}

EarlyScanPtr BeginEarlyScan(DamagedFile& damaged, const std::string& samplePath)
{
    EarlyScanPtr early(new EarlyScan);
    if (!ReadSampleIndex(samplePath, early->profile))
        return {};
    early->span = MediaSpanOf(damaged.layout);
    early->window = std::make_unique<ScanWindow>(*damaged.file, early->span.end, kWindowBytes);
    early->scan = std::make_unique<MediaDataScan>(*early->window, early->profile, early->span.start, early->span.end,
                                                  early->span.fromMediaData);
    return early;
}

void ContinueEarlyScan(EarlyScan& early, const std::atomic<bool>& stop)
{
    ScanItem item;
    while (!early.ended && !stop.load(std::memory_order_acquire) && early.records.size() < kMaxEarlyRecords) {
        if (!early.scan->Next(item)) {
            early.ended = true;
            break;
        }
        early.records.push_back(item);
    }
}

namespace {

class Rebuild {
public:
    Rebuild(DamagedFile& damaged, const SampleReading& sample, const std::string& outFilePath)
        : damaged_(damaged), sample_(sample), profile_(sample.profile), outFilePath_(outFilePath)
    {
    }

    RepairReport Run(EarlyScanPtr early)
    {
        if (sample_.learned != kMp4Ok) {
            EngineLog::Instance().Error("the sample " + sample_.path + " cannot guide a rebuild: " + sample_.why);
            return FailedRepair(kMp4SampleUnusable);
        }
        if (!StartOutput())
            return FailedRepair(kMp4OutputFailed);
        const Mp4Layout& layout = damaged_.layout;
        const MediaSpan span = MediaSpanOf(layout);
        const int64_t start = span.start;
        const int64_t end = span.end;
        EngineLog::Instance().Info("rebuilding the index of " + damaged_.path + ": scanning bytes " +
                                   std::to_string(start) + " to " + std::to_string(end) +
                                   (span.fromMediaData ? " (the media data box)" : " (no media data box: from the first key frame)"));
        std::string difference;
        if (early && !ScanFactsAgree(early->profile, profile_, difference)) {
            EngineLog::Instance().Info("the sample's own index and libavformat differ in the " + difference +
                                       ": the scan starts again from libavformat's facts");
            early.reset();
        } else if (early) {
            EngineLog::Instance().Info("the scan began from the sample's own index: " +
                                       std::to_string(early->records.size()) +
                                       " samples were found while libavformat learnt the sample");
        }
        std::unique_ptr<ScanWindow> ownWindow;
        std::unique_ptr<MediaDataScan> ownScan;
        if (!early) {
            ownWindow = std::make_unique<ScanWindow>(*damaged_.file, end, kWindowBytes);
            ownScan = std::make_unique<MediaDataScan>(*ownWindow, profile_, start, end, span.fromMediaData);
        }
        ScanWindow& window = early ? *early->window : *ownWindow;
        MediaDataScan& scan = early ? *early->scan : *ownScan;
        bool more = true;
        if (early) {
            const int32_t replayed = Replay(*early, more);
            if (replayed != kMp4Ok)
                return FailedRepair(replayed);
            more = more && !early->ended;
        }
        ScanItem item;
        while (more && scan.Next(item)) {
            // A picture's payload goes to the output by the system's copy: the
            // window reads its head only, once the first key frame has decoded.
            // The picture that starts a run is read whole, to carry the run's filler.
            const bool copied =
                item.kind == ScanItem::Kind::Video && copyVideo_ && firstKeyChecked_ && !item.restart;
            size_t available = 0;
            const uint8_t* bytes =
                copied ? window.Place(item.offset, static_cast<size_t>(item.size), OutputFileIo::kPayloadHeadBytes)
                       : window.At(item.offset, static_cast<size_t>(item.size), available);
            if (bytes == nullptr || (!copied && available < static_cast<size_t>(item.size)))
                break;
            const int32_t written =
                Write(item, bytes, copied ? std::min<int64_t>(item.size, OutputFileIo::kPayloadHeadBytes) : item.size);
            if (written != kMp4Ok)
                return FailedRepair(written);
        }
        order_->Finish();
        if (!WriteReadyVideo())
            return FailedRepair(kMp4OutputFailed);
        const ScanTotals& totals = scan.Totals();
        // What was left out: bytes that held no sample, and the pictures that
        // could not be decoded after a loss.
        report_.bytesSkipped = totals.bytesSkipped + totals.bytesDropped;
        report_.bytesKept = bytesKept_;
        report_.packetsSkipped += totals.framesDropped;
        report_.complete = totals.complete && report_.bytesSkipped <= report_.bytesKept;
        report_.stopReason = totals.complete ? "end of file" : "unreadable packet";
        if (report_.videoPackets == 0) {
            EngineLog::Instance().Error("no " + std::string(avcodec_get_name(profile_.video->codec_id)) +
                                        " key frame like the sample's was found in " + damaged_.path);
            if (HoldsTheOtherCodec(window, start, end))
                return FailedRepair(kMp4SampleUnusable);
            // Without a box of its own and without a picture, the file is no MP4 at all.
            if (!layout.sawMp4Box)
                return FailedRepair(kMp4InputUnreadable);
            return FailedRepair(kMp4NothingDecodable);
        }
        const int32_t finished = output_->Finish();
        if (finished != kMp4Ok)
            return FailedRepair(finished);
        report_.result = kMp4Ok;
        const int64_t scanned = report_.bytesSkipped + report_.bytesKept;
        const double shareLeftOut = scanned > 0 ? static_cast<double>(report_.bytesSkipped) / scanned : 0;
        const std::string line = "rebuilt " + damaged_.path + " into " + outFilePath_ + " after " +
                                 std::to_string(totals.resyncs) + " resyncs and " +
                                 std::to_string(totals.framesDropped) + " pictures left out";
        if (shareLeftOut > kNotableShareLeftOut || !report_.complete)
            EngineLog::Instance().Warn(line + ", " + std::to_string(static_cast<int>(shareLeftOut * 100 + 0.5)) +
                                       " % of the media data" + (totals.complete ? "" : ", stopping early") + ": " +
                                       RepairReportJson(report_));
        else
            EngineLog::Instance().Info(line + ": " + RepairReportJson(report_));
        return report_;
    }

private:
    // heldBytes: how much of the sample bytes holds (of a picture copied from
    // the file, its head).
    int32_t Write(const ScanItem& item, const uint8_t* bytes, int64_t heldBytes)
    {
        return item.kind == ScanItem::Kind::Video ? WriteVideo(item, bytes, heldBytes) : WriteSound(item, bytes);
    }

    // Writes what the early scan found, its bytes read again; more turns
    // false when they can no longer be read, where the scan would have stopped.
    int32_t Replay(EarlyScan& early, bool& more)
    {
        RecordReader reader(*damaged_.file);
        for (; !early.records.empty(); early.records.pop_front()) {
            const ScanItem& record = early.records.front();
            const uint8_t* bytes = reader.At(record.offset, record.size);
            if (bytes == nullptr) {
                more = false;
                break;
            }
            const int32_t written = Write(record, bytes, record.size);
            if (written != kMp4Ok)
                return written;
        }
        early.records.clear();
        early.records.shrink_to_fit();
        return kMp4Ok;
    }

    bool StartOutput()
    {
        std::vector<AVCodecID> codecs{profile_.video->codec_id};
        const bool sound = profile_.sound == SoundKind::Aac || profile_.sound == SoundKind::Pcm;
        if (sound)
            codecs.push_back(profile_.audio->codec_id);
        output_ = std::make_unique<RepairOutput>(outFilePath_, codecs, damaged_.file.get());
        if (!output_->Ready())
            return false;
        AVStream& video = output_->AddStream(*profile_.video, profile_.videoTimeBase);
        if (profile_.hasDisplayMatrix) {
            uint8_t* matrix = av_stream_new_side_data(&video, AV_PKT_DATA_DISPLAYMATRIX, sizeof(profile_.displayMatrix));
            if (matrix == nullptr)
                throw std::bad_alloc();
            std::memcpy(matrix, profile_.displayMatrix, sizeof(profile_.displayMatrix));
        }
        videoStream_ = video.index;
        if (sound)
            soundStream_ = output_->AddStream(*profile_.audio, AVRational{1, profile_.sampleRate}).index;
        order_ = std::make_unique<DisplayOrder>(profile_.reorderDepth);
        if (!output_->Start())
            return false;
        copyVideo_ = output_->CopiesPayloads();
        return true;
    }

    int32_t WriteVideo(const ScanItem& item, const uint8_t* bytes, int64_t heldBytes)
    {
        if (!firstKeyChecked_) {
            // The sample's parameter sets must describe this file's pictures.
            if (!KeyFrameDecodesStrictly(bytes, item.size)) {
                EngineLog::Instance().Error("the first key frame found in " + damaged_.path + " (offset " +
                                            std::to_string(item.offset) +
                                            ") does not decode with the sample's settings: the sample was "
                                            "recorded with another codec, size or setting");
                return kMp4SampleUnusable;
            }
            firstKeyChecked_ = true;
            // The sound kept before it began where the pictures left out did.
            if (soundClock_ > 0)
                order_->Gap(item.droppedBefore);
        } else if (item.restart) {
            // After a lost stretch: what came before is shown first, and the
            // pictures left out until this key frame keep their time, so that
            // sound and video stay together.
            order_->Finish();
            if (!WriteReadyVideo())
                return kMp4OutputFailed;
            order_->Gap(item.droppedBefore);
        }
        PacketPtr packet = ViewPacket(bytes, item);
        bytesKept_ += item.size;
        if (item.unit.key)
            packet->flags |= AV_PKT_FLAG_KEY;
        if (item.restart && copyVideo_)
            runStarts_.insert(item.offset);
        order_->Push(std::move(packet), pictureOrder_.Next(item.unit, item.restart), heldBytes);
        ++videoPushed_;
        if (!WriteReadyVideo())
            return kMp4OutputFailed;
        order_->OwnWaitingPayloads();
        return kMp4Ok;
    }

    bool WriteReadyVideo()
    {
        PacketPtr packet;
        int64_t slot = 0;
        int64_t decodeIndex = 0;
        const int64_t duration = profile_.frameDuration;
        while (order_->Pop(packet, slot, decodeIndex)) {
            packet->dts = (decodeIndex - order_->Depth()) * duration;
            packet->pts = std::max(slot * duration, packet->dts);
            packet->duration = duration;
            if (!WritePacket(*packet, videoStream_))
                return false;
            ++report_.videoPackets;
            ++report_.videoFrames;
            ++videoWritten_;
            if (!WriteHeldSound(videoWritten_))
                return false;
        }
        return true;
    }

    // Sound found after pictures that still wait for their display slot
    // waits behind them, so that the output keeps the damaged file's order
    // and its media data is copied in long runs, not sample by sample.
    bool WriteHeldSound(int64_t videoWritten)
    {
        while (!heldSound_.empty() && heldSound_.front().videoBefore <= videoWritten) {
            PacketPtr packet = std::move(heldSound_.front().packet);
            heldSoundBytes_ -= packet->size;
            heldSound_.pop_front();
            if (!WritePacket(*packet, soundStream_))
                return false;
        }
        return true;
    }

    int32_t WriteSound(const ScanItem& item, const uint8_t* bytes)
    {
        if (soundStream_ < 0) {
            ++report_.packetsSkipped;  // sound of a kind the rebuild cannot keep
            return kMp4Ok;
        }
        PacketPtr packet = ViewPacket(bytes, item);
        bytesKept_ += item.size;
        packet->pts = packet->dts = soundClock_;
        packet->duration = item.samples;
        packet->flags |= AV_PKT_FLAG_KEY;
        soundClock_ += item.samples;
        ++report_.audioPackets;
        if (videoPushed_ > videoWritten_ && heldSoundBytes_ + item.size <= kMaxHeldSoundBytes) {
            if (av_packet_make_refcounted(packet.get()) < 0)  // the window's bytes are about to move
                throw std::bad_alloc();
            heldSoundBytes_ += packet->size;
            heldSound_.push_back({std::move(packet), videoPushed_});
            return kMp4Ok;
        }
        // Too much to hold: what waits goes first, as the sound's times follow each other.
        if (!WriteHeldSound(videoPushed_) || !WritePacket(*packet, soundStream_))
            return kMp4OutputFailed;
        return kMp4Ok;
    }

    bool WritePacket(AVPacket& packet, int stream)
    {
        const AVRational from = stream == videoStream_ ? profile_.videoTimeBase : AVRational{1, profile_.sampleRate};
        packet.stream_index = stream;
        av_packet_rescale_ts(&packet, from, output_->Muxer()->streams[stream]->time_base);
        // In scan order, so the media data keeps the recording's own
        // interleaving; the payload is copied from where the scan found it.
        if (stream == videoStream_ && copyVideo_) {
            if (runStarts_.erase(packet.pos) != 0)
                return WriteRunStart(packet);
            return output_->WriteCopied(packet, packet.pos);
        }
        return output_->Write(packet, false, packet.pos);
    }

    // The first picture of a run of samples copied from the damaged file, with
    // the filler that puts the run at its input's place within a page.
    bool WriteRunStart(AVPacket& packet)
    {
        const std::vector<uint8_t> padded = PagePaddedUnit(
            profile_.parameterSets->Codec(), profile_.parameterSets->NalLengthSize(), packet.data,
            static_cast<size_t>(packet.size), avio_tell(output_->Muxer()->pb), packet.pos);
        if (padded.empty())
            return output_->WriteCopied(packet, packet.pos);
        PacketPtr copy = CopyToPacket(padded.data(), static_cast<int64_t>(padded.size()));
        if (av_packet_copy_props(copy.get(), &packet) < 0)
            throw std::bad_alloc();
        return output_->Write(*copy, false);
    }

    // A sample as a packet that remembers where in the damaged file it lies.
    // Its payload stays in the scan's window (the muxer copies a packet that
    // owns nothing when it keeps one), so it is valid until the scan moves on;
    // of a picture copied from the file, only the head is read.
    static PacketPtr ViewPacket(const uint8_t* bytes, const ScanItem& item)
    {
        PacketPtr packet = NewPacket();
        packet->data = const_cast<uint8_t*>(bytes);
        packet->size = static_cast<int>(item.size);
        packet->pos = item.offset;
        return packet;
    }

    static PacketPtr CopyToPacket(const uint8_t* bytes, int64_t size)
    {
        PacketPtr packet = NewPacket();
        if (av_new_packet(packet.get(), static_cast<int>(size)) < 0)
            throw std::bad_alloc();
        std::memcpy(packet->data, bytes, static_cast<size_t>(size));
        return packet;
    }

    // Whether the media data looks like the other of H.264 and H.265: the
    // sample then came from another camera or setting.
    bool HoldsTheOtherCodec(ScanWindow& window, int64_t start, int64_t end)
    {
        size_t available = 0;
        const uint8_t* bytes = window.At(start, static_cast<size_t>(std::min<int64_t>(end - start, kCodecProbeBytes)), available);
        if (bytes == nullptr)
            return false;
        const VideoCodec ours = profile_.parameterSets->Codec();
        const VideoCodec other = ours == VideoCodec::H264 ? VideoCodec::H265 : VideoCodec::H264;
        const size_t gap = static_cast<size_t>(std::max<int64_t>(kCodecProbeGap, 2 * profile_.largestGapBetweenVideo));
        const int ourRuns = CountNalRuns(ours, bytes, available, gap);
        const int otherRuns = CountNalRuns(other, bytes, available, gap);
        if (otherRuns < kMinCodecProbeRuns || ourRuns * 4 > otherRuns)
            return false;
        EngineLog::Instance().Error(damaged_.path + " seems to hold " + (other == VideoCodec::H264 ? "H.264" : "H.265") +
                                    " video, the sample " + (ours == VideoCodec::H264 ? "H.264" : "H.265") +
                                    ": the sample was recorded with another codec");
        return true;
    }

    bool KeyFrameDecodesStrictly(const uint8_t* bytes, int64_t size)
    {
        CodecContextPtr decoder = OpenDecoder(*profile_.video, profile_.videoTimeBase, true);
        if (!decoder)
            return false;
        PacketPtr packet = CopyToPacket(bytes, size);
        packet->flags |= AV_PKT_FLAG_KEY;
        FramePtr frame = NewFrame();
        bool decoded = false;
        if (avcodec_send_packet(decoder.get(), packet.get()) == 0 && avcodec_send_packet(decoder.get(), nullptr) == 0) {
            int status = 0;
            while ((status = avcodec_receive_frame(decoder.get(), frame.get())) == 0) {
                decoded = decoded || (frame->decode_error_flags == 0 && !(frame->flags & AV_FRAME_FLAG_CORRUPT));
                av_frame_unref(frame.get());
            }
            decoded = decoded && status == AVERROR_EOF;
        }
        return decoded;
    }

    DamagedFile& damaged_;
    const SampleReading& sample_;
    const SampleProfile& profile_;
    std::string outFilePath_;
    std::unique_ptr<RepairOutput> output_;
    std::unique_ptr<DisplayOrder> order_;
    PictureOrder pictureOrder_;
    std::set<int64_t> runStarts_;  // offsets of pictures that start a run, until written
    int videoStream_ = -1;
    int soundStream_ = -1;
    bool firstKeyChecked_ = false;
    bool copyVideo_ = false;  // video payloads are copied from the damaged file
    int64_t soundClock_ = 0;
    int64_t bytesKept_ = 0;
    struct HeldSound {
        PacketPtr packet;
        int64_t videoBefore = 0;  // pictures found before it
    };
    std::deque<HeldSound> heldSound_;
    int64_t heldSoundBytes_ = 0;
    int64_t videoPushed_ = 0;
    int64_t videoWritten_ = 0;
    RepairReport report_;
};

}  // namespace

RepairReport RebuildIndex(DamagedFile& damaged, const SampleReading& sample, const std::string& outFilePath,
                          EarlyScanPtr early)
{
    return Rebuild(damaged, sample, outFilePath).Run(std::move(early));
}

}  // namespace mp4engine
