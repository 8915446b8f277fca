// Transport-stream repair: runs of packets whose sync bytes recur at the
// sample's packet size are copied back to back; a transport stream has no
// file header, so nothing of the sample goes into the output.
#include "MtsAdvanceRepair.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <map>

#include "ByteHelpers.h"
#include "ClipsmithHelpers.h"

namespace {

constexpr uint8_t kSyncByte = 0x47;
// A run starts only where this many sync bytes follow one another at the packet size.
constexpr int kChainPackets = 5;
constexpr size_t kSampleProbeBytes = 1024;

// Packet layouts, tested on the sample's first bytes in this order; the first
// whose kChainPackets sync bytes all sit where it says wins.
struct PacketLayout {
    int32_t firstSync;
    int32_t packetSize;
    int32_t syncOffset;
};
constexpr std::array<PacketLayout, 4> kPacketLayouts = {{
    {0, 188, 0},    // ISO/IEC 13818-1 transport packet
    {4, 192, 4},    // BDAV (m2ts): 4-byte arrival time stamp in front
    {16, 204, 16},  // 16 bytes in front of the sync byte
    {0, 204, 0},    // 16 bytes of Reed-Solomon parity behind the packet
}};
constexpr PacketLayout kDefaultLayout = {4, 192, 4};

// After a broken packet, the packets further on the same grid are looked at
// this far: a sync byte there whose packet belongs to a stream already kept
// resumes the stream (a damaged stretch leaves the grid where it was).
constexpr int kGridLookaheadPackets = 64;
constexpr uint16_t kPidMask = 0x1FFF;

uint16_t PacketPid(const uint8_t* sync)
{
    return static_cast<uint16_t>(((sync[1] << 8) | sync[2]) & kPidMask);
}

// ISO/IEC 13818-1 2.4.3.2/2.4.3.6: the transport packet from its sync byte
// on, and the PES packet header that a payload unit start opens with.
constexpr size_t kTransportPacketSize = 188;
constexpr uint8_t kPayloadUnitStart = 0x40;
constexpr std::array<uint8_t, 3> kPesStartCode = {0x00, 0x00, 0x01};
constexpr size_t kPesHeaderFields = 6;  // start code, stream id, PES_packet_length
// stream_id of video streams (Table 2-22: 1110 xxxx).
constexpr uint8_t kVideoStreamIdMask = 0xF0;
constexpr uint8_t kVideoStreamIds = 0xE0;
// How far behind the end of a cut file the last unit start of a stream is looked for.
constexpr int kTornUnitLookbackPackets = 8192;
// How many confirmed bytes a walk gathers before it hands them to the writing thread.
constexpr int64_t kHandOverBytes = 4 << 20;

// ISO/IEC 13818-1 2.4.3.3: null packets (PID 0x1FFF) are the stream's own
// stuffing, which every demultiplexer drops; they touch no other stream's
// continuity counter. Payload only, its bytes 0xFF.
constexpr std::array<uint8_t, 4> kNullPacketHeader = {kSyncByte, 0x1F, 0xFF, 0x10};
constexpr uint8_t kStuffingByte = 0xFF;
constexpr int32_t kBdavPacketSize = 192;  // a 4-byte arrival time stamp in front of each packet

// Where the payload of the packet at sync begins (adaptation_field_control),
// or 0 when it carries none.
size_t PayloadOffset(const uint8_t* sync)
{
    const uint8_t control = (sync[3] >> 4) & 0x03;
    if ((control & 0x01) == 0)
        return 0;
    const size_t offset = (control & 0x02) != 0 ? 5 + size_t{sync[4]} : 4;
    return offset < kTransportPacketSize ? offset : 0;
}

}  // namespace

void MtsAdvanceRepair::SetVideoPath(std::u16string damagedPath, std::u16string samplePath)
{
    try {
        formatName_ = GetFileExtension(damagedPath);
    } catch (...) {
        // The format name stays as it was; the repair itself does not depend on it.
    }
    AdvanceClipsmithBase::SetVideoPath(std::move(damagedPath), std::move(samplePath));
}

void MtsAdvanceRepair::ForgetRun()
{
    runs_.clear();
    keptPids_.reset();
    damagedSize_ = 0;
    cutShort_ = false;
    tornPackets_.clear();
    handedEnd_ = 0;
    handedOutput_ = 0;
}

int32_t MtsAdvanceRepair::RunRepair()
{
    if (DetectPacketLayout() != 0)
        return -2;
    damagedSize_ = Damaged().Size();

    // Packets go to the output while the scan looks for more.
    StartEarlyOutput();
    StartFfmpegLoad();
    ScanForPacketRuns();
    if (IsStopped())
        return -1;
    // Asked only now: the question waits for FFmpeg's libraries, which load
    // while the scan reads the damaged file. An unusable sample still ends
    // the run before any progress.
    if (!FfmpegOpensSample())
        return -2;
    ReportProgress(20);
    if (runs_.empty()) {
        ZK_LOG(logger_, LOG_ERROR, "MtsAdvanceRepair found no packet chain in:", DamagedPathUtf8());
        return -1;
    }
    LeaveOutTornUnits();
    if (EarlyOutput* early = Early(); early != nullptr)
        ForEachKeptStretch(handedEnd_, [this, early](int64_t start, int64_t end, const PacketRun& run) {
            if (start == run.start)
                HandFiller(*early, run.start, run.end - run.start);
            early->Copy(start, end);
            handedOutput_ += end - start;
            return true;
        });
    int64_t kept = 0;
    for (const auto& run : runs_)
        kept += run.end - run.start;
    ZK_LOG(logger_, LOG_INFO, "MtsAdvanceRepair packet runs and bytes kept:",
           std::to_string(runs_.size()) + " runs, " + std::to_string(kept) + " of " + std::to_string(damagedSize_));
    ReportProgress(100);
    return 0;
}

int32_t MtsAdvanceRepair::DetectPacketLayout()
{
    const std::string& sample = SamplePathUtf8();
    std::array<uint8_t, kSampleProbeBytes> head{};
    const size_t got = Sample().Peek(0, head.data(), head.size());
    if (got == 0) {
        ZK_LOG(logger_, LOG_ERROR, "MtsAdvanceRepair cannot read the sample:", sample);
        return -2;
    }
    // Bytes past what was read count as no sync byte.
    const auto holds = [&](const PacketLayout& layout) {
        for (int k = 0; k < kChainPackets; ++k) {
            const size_t at = static_cast<size_t>(layout.firstSync) + static_cast<size_t>(k * layout.packetSize);
            if (at >= got || head[at] != kSyncByte)
                return false;
        }
        return true;
    };
    PacketLayout chosen = kDefaultLayout;
    for (const auto& layout : kPacketLayouts) {
        if (holds(layout)) {
            chosen = layout;
            break;
        }
    }
    packetSize_ = chosen.packetSize;
    syncOffset_ = chosen.syncOffset;
    ZK_LOG(logger_, LOG_INFO, "MtsAdvanceRepair packet size and sync offset:",
           std::to_string(packetSize_) + " " + std::to_string(syncOffset_));
    return 0;
}

// A run starts where kChainPackets sync bytes follow one another at the
// packet size, or, behind a broken packet, where a packet of a stream already
// kept sits on the broken run's grid; it goes on while sync bytes recur.
void MtsAdvanceRepair::ScanForPacketRuns()
{
    int64_t position = syncOffset_;
    int64_t brokenSync = -1;  // sync position of the packet that ended the last run
    while (position < damagedSize_) {
        if (HoldWhilePaused())
            return;
        int64_t candidate = brokenSync >= 0 ? FindOnGrid(brokenSync) : -1;
        if (candidate < 0) {
            const ChainSearch search = FindChainStart(position);
            if (search.exhausted)
                return;
            if (search.found < 0) {
                position = search.next;
                brokenSync = -1;
                continue;
            }
            candidate = search.found;
        }
        ZK_LOG(logger_, LOG_INFO, "MtsAdvanceRepair packet run starts at offset:",
               static_cast<uint64_t>(candidate - syncOffset_));
        brokenSync = WalkPacketRun(candidate);
        position = brokenSync + 1;
    }
}

MtsAdvanceRepair::ChainSearch MtsAdvanceRepair::FindChainStart(int64_t position)
{
    const auto chainBytes = static_cast<size_t>(kChainPackets - 1) * static_cast<size_t>(packetSize_) + 1;
    size_t available = 0;
    const uint8_t* bytes = Damaged().Window(position, available, chainBytes);
    if (bytes == nullptr || available < chainBytes)
        return {.exhausted = true};  // no whole chain fits in what is left
    const size_t searchable = available - chainBytes + 1;
    for (size_t at = 0; at < searchable;) {
        const auto* sync = static_cast<const uint8_t*>(std::memchr(bytes + at, kSyncByte, searchable - at));
        if (sync == nullptr)
            break;
        at = static_cast<size_t>(sync - bytes);
        int k = 1;
        while (k < kChainPackets && bytes[at + static_cast<size_t>(k * packetSize_)] == kSyncByte)
            ++k;
        if (k == kChainPackets)
            return {.found = position + static_cast<int64_t>(at)};
        ++at;
    }
    return {.next = position + static_cast<int64_t>(searchable)};
}

int64_t MtsAdvanceRepair::FindOnGrid(int64_t brokenSync)
{
    for (int k = 1; k <= kGridLookaheadPackets; ++k) {
        const int64_t at = brokenSync + int64_t{k} * packetSize_;
        size_t available = 0;
        const uint8_t* sync = Damaged().Bytes(at, 3, available);
        if (sync == nullptr || available < 3)
            return -1;
        if (sync[0] == kSyncByte && keptPids_.test(PacketPid(sync)))
            return at;
    }
    return -1;
}

// Walks the run whose first sync byte is at syncPosition: the run takes the
// bytes in front of that sync byte and ends in front of the first broken
// packet, or of a last one that the end of the file cuts short, so the output
// holds whole packets only. Answers the sync position of the packet that ended
// the run (the end of the file when none did).
int64_t MtsAdvanceRepair::WalkPacketRun(int64_t syncPosition)
{
    const int64_t start = syncPosition - syncOffset_;
    int64_t position = syncPosition;
    int64_t end = damagedSize_;
    while (position < damagedSize_) {
        size_t available = 0;
        const uint8_t* bytes = Damaged().Window(position, available, 3);
        if (bytes == nullptr) {
            end = position - syncOffset_;
            break;
        }
        size_t step = 0;
        for (; step < available && bytes[step] == kSyncByte; step += static_cast<size_t>(packetSize_)) {
            if (step + 2 < available)
                keptPids_.set(PacketPid(bytes + step));
        }
        position += static_cast<int64_t>(step);
        if (step < available) {
            end = position - syncOffset_;
            break;
        }
        HandOver(start, position - syncOffset_, true);
        if (position < damagedSize_ && HoldWhilePaused()) {
            end = position - syncOffset_;
            break;
        }
    }
    const int64_t whole = start + (end - start) / packetSize_ * packetSize_;
    cutShort_ = cutShort_ || (end == damagedSize_ && whole < end);
    end = whole;
    if (end > start)
        runs_.push_back({start, end});
    // Only a run that the end of the file cuts can lose packets to a torn unit.
    HandOver(start, end, end == damagedSize_ || cutShort_);
    return std::max(end + syncOffset_, syncPosition + 1);
}

// A file that ends inside a packet was cut while it was recorded: the last
// PES packet of each video stream is torn, unless its PES_packet_length says
// it is whole (muxers mostly leave it 0 for video). Its packets are left out,
// so the output ends at the last whole picture. A torn PES packet of sound
// stays: the whole frames in it play, as they do in the damaged file.
void MtsAdvanceRepair::LeaveOutTornUnits()
{
    if (!cutShort_ || runs_.empty())
        return;
    struct TailUnit {
        int64_t payloadBytes = 0;  // from its start to the end of the run
        bool settled = false;
    };
    std::map<uint16_t, TailUnit> units;
    std::map<uint16_t, int64_t> tornFrom;  // PID -> offset of the torn unit's first packet
    const PacketRun& last = runs_.back();
    int64_t at = last.end - packetSize_;
    for (int k = 0; k < kTornUnitLookbackPackets && at >= last.start; ++k, at -= packetSize_) {
        uint8_t packet[kTransportPacketSize];
        if (Damaged().Peek(at + syncOffset_, packet, sizeof packet) != sizeof packet)
            return;
        const uint16_t pid = PacketPid(packet);
        TailUnit& unit = units[pid];
        const size_t payload = PayloadOffset(packet);
        if (unit.settled || payload == 0)
            continue;
        unit.payloadBytes += static_cast<int64_t>(kTransportPacketSize - payload);
        if ((packet[1] & kPayloadUnitStart) == 0)
            continue;
        unit.settled = true;
        const uint8_t* pes = packet + payload;
        if (kTransportPacketSize - payload < kPesHeaderFields ||
            !std::equal(kPesStartCode.begin(), kPesStartCode.end(), pes) ||
            (pes[3] & kVideoStreamIdMask) != kVideoStreamIds)
            continue;  // a table section, or no picture
        const uint16_t length = bytes::ReadBe16(pes + 4);
        if (length == 0 || unit.payloadBytes < static_cast<int64_t>(kPesHeaderFields) + length)
            tornFrom[pid] = at;
    }
    if (tornFrom.empty())
        return;
    int64_t from = last.end;
    for (const auto& [pid, offset] : tornFrom)
        from = std::min(from, offset);
    for (at = from; at < last.end; at += packetSize_) {
        uint8_t sync[3];
        if (Damaged().Peek(at + syncOffset_, sync, sizeof sync) != sizeof sync)
            return;
        const auto torn = tornFrom.find(PacketPid(sync));
        if (torn != tornFrom.end() && at >= torn->second)
            tornPackets_.push_back(at);
    }
    ZK_LOG(logger_, LOG_INFO, "MtsAdvanceRepair leaves out the packets of pictures that the cut tore:",
           std::to_string(tornPackets_.size()));
}

void MtsAdvanceRepair::HandOver(int64_t start, int64_t confirmedEnd, bool heldBack)
{
    EarlyOutput* early = Early();
    if (early == nullptr)
        return;
    // LeaveOutTornUnits looks this far back from the end of the last run.
    const int64_t end =
        heldBack ? confirmedEnd - int64_t{kTornUnitLookbackPackets + 1} * packetSize_ : confirmedEnd;
    const int64_t from = std::max(start, handedEnd_);
    if (end <= from || (heldBack && end - from < kHandOverBytes))
        return;
    if (from == start) {
        // A run that may yet grow long enough for its filler to pay waits for it.
        const int64_t fill = NullPacketsBefore(handedOutput_, start) * packetSize_;
        if (heldBack && fill > 0 && fill <= bytes::kFillLimitBytes && !bytes::FillPays(fill, confirmedEnd - start))
            return;
        HandFiller(*early, start, confirmedEnd - start);
    }
    early->Copy(from, end);
    handedEnd_ = end;
    handedOutput_ += end - from;
}

int64_t MtsAdvanceRepair::NullPacketsBefore(int64_t outputAt, int64_t runStart) const
{
    const bool knownLayout = (packetSize_ == static_cast<int32_t>(kTransportPacketSize) && syncOffset_ == 0) ||
                             (packetSize_ == kBdavPacketSize && syncOffset_ == 4);
    if (!knownLayout)
        return 0;  // what 204-byte packets carry besides the packet is the equipment's own
    // 188 and 4096 share only the factor 4: some offsets no count of packets mends.
    for (int64_t count = 0; count < bytes::kCopyPageBytes; ++count)
        if ((runStart - outputAt - count * packetSize_) % bytes::kCopyPageBytes == 0)
            return count;
    return 0;
}

std::vector<uint8_t> MtsAdvanceRepair::FillerBefore(int64_t outputAt, int64_t runStart, int64_t runLength)
{
    const int64_t count = NullPacketsBefore(outputAt, runStart);
    if (count == 0 || !bytes::FillPays(count * packetSize_, runLength))
        return {};
    // The arrival time stamp of the run's first packet: the filler arrives
    // with it, and the time stamps never step back.
    std::array<uint8_t, 4> arrival{};
    if (syncOffset_ > 0 && Damaged().Peek(runStart, arrival.data(), arrival.size()) != arrival.size())
        return {};
    std::vector<uint8_t> filler;
    filler.reserve(static_cast<size_t>(count * packetSize_));
    for (int64_t k = 0; k < count; ++k) {
        filler.insert(filler.end(), arrival.begin(), arrival.begin() + syncOffset_);
        filler.insert(filler.end(), kNullPacketHeader.begin(), kNullPacketHeader.end());
        filler.insert(filler.end(), kTransportPacketSize - kNullPacketHeader.size(), kStuffingByte);
    }
    ZK_LOG(logger_, LOG_INFO, "MtsAdvanceRepair puts null packets in front of the run at offset:",
           std::to_string(runStart) + ", " + std::to_string(count) + " packets");
    return filler;
}

void MtsAdvanceRepair::HandFiller(EarlyOutput& early, int64_t runStart, int64_t runLength)
{
    const auto filler = FillerBefore(handedOutput_, runStart, runLength);
    if (filler.empty())
        return;
    early.Write(filler);
    handedOutput_ += static_cast<int64_t>(filler.size());
}

template <typename Take>
bool MtsAdvanceRepair::ForEachKeptStretch(int64_t from, Take&& take) const
{
    auto torn = std::lower_bound(tornPackets_.begin(), tornPackets_.end(), from);
    for (const auto& run : runs_) {
        if (run.end <= from)
            continue;
        int64_t at = std::max(run.start, from);
        for (; torn != tornPackets_.end() && *torn < run.end; ++torn) {
            if (at < *torn && !take(at, *torn, run))
                return false;
            at = *torn + packetSize_;
        }
        if (at < run.end && !take(at, run.end, run))
            return false;
    }
    return true;
}

bool MtsAdvanceRepair::WriteRepairedVideo(RepairOutputFile& output)
{
    return ForEachKeptStretch(0, [this, &output](int64_t start, int64_t end, const PacketRun& run) {
        if (start == run.start) {
            const auto filler = FillerBefore(output.Position(), run.start, run.end - run.start);
            if (!filler.empty() && !output.Write(filler.data(), filler.size()))
                return false;
        }
        return CopyDamaged(output, start, end);
    });
}
