// Transport-stream repair: runs of packets whose sync bytes recur at the
// sample's packet size are copied back to back; a transport stream has no
// file header, so nothing of the sample goes into the output.
#include "MtsAdvanceRepair.h"

#include <algorithm>
#include <array>
#include <cstring>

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
}

int32_t MtsAdvanceRepair::RunRepair()
{
    if (DetectPacketLayout() != 0)
        return -2;
    ReportProgress(20);
    damagedSize_ = Damaged().Size();

    ScanForPacketRuns();
    if (IsStopped())
        return -1;
    if (runs_.empty()) {
        ZK_LOG(logger_, LOG_ERROR, "MtsAdvanceRepair found no packet chain in:", DamagedPathUtf8());
        return -1;
    }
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
    if (!FfmpegOpensSample())
        return -2;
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
// packet, so the output holds whole packets only (but for a last one that the
// end of the file cuts short). Answers the broken packet's sync position
// (the end of the file when none broke the run).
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
        if (position < damagedSize_ && HoldWhilePaused()) {
            end = position - syncOffset_;
            break;
        }
    }
    if (end > start)
        runs_.push_back({start, end});
    return std::max(end + syncOffset_, syncPosition + 1);
}

bool MtsAdvanceRepair::WriteRepairedVideo(RepairOutputFile& output)
{
    for (const auto& run : runs_)
        if (!CopyDamaged(output, run.start, run.end))
            return false;
    return true;
}
