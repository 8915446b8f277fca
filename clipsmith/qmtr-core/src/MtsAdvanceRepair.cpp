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

// Bytes of the mapped file looked at between two looks at the pause and stop flags.
constexpr int64_t kMappedScanStep = int64_t{64} << 20;

// Runs fn under the bus-error guard; fn only computes over mapped bytes.
template <class Fn>
bool Guarded(Fn& fn)
{
    return platform::RunGuardedAgainstBusErrors([](void* context) { (*static_cast<Fn*>(context))(); }, &fn);
}

// First position in [from, limit) whose sync byte begins a chain of
// kChainPackets packets inside the file, or -1.
int64_t FindChainStart(const uint8_t* data, int64_t size, int64_t from, int64_t limit, int32_t packetSize)
{
    for (int64_t position = from; position < limit;) {
        const auto* sync =
            static_cast<const uint8_t*>(std::memchr(data + position, kSyncByte, static_cast<size_t>(limit - position)));
        if (sync == nullptr)
            return -1;
        const int64_t candidate = sync - data;
        int k = 1;
        while (k < kChainPackets && candidate + int64_t{k} * packetSize < size &&
               data[candidate + int64_t{k} * packetSize] == kSyncByte)
            ++k;
        if (k == kChainPackets)
            return candidate;
        position = candidate + 1;
    }
    return -1;
}

// First sync position from syncPosition on, in packet steps, whose byte is no
// sync byte; limit (or beyond) when every one up to it is.
int64_t FindChainBreak(const uint8_t* data, int64_t size, int64_t syncPosition, int64_t limit, int32_t packetSize)
{
    int64_t position = syncPosition;
    while (position < limit && position < size && data[position] == kSyncByte)
        position += packetSize;
    return position;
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

// The lists of an earlier run stay until this one finds its own.
int32_t MtsAdvanceRepair::RunRepair()
{
    if (DetectPacketLayout() != 0)
        return -2;
    ReportProgress(20);
    runs_.clear();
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

// The sync bytes are tested in place through a read-only mapping where the
// system gives one, else through the shared reader's windows.
void MtsAdvanceRepair::ScanForPacketRuns()
{
    std::error_code error;
    if (auto mapping = platform::ReadOnlyMapping::Map(*Damaged().File(), error)) {
        if (ScanMappedPacketRuns(*mapping))
            return;
        ZK_LOG(logger_, LOG_WARNING, "MtsAdvanceRepair mapped read failed, reading again:", DamagedPathUtf8());
        runs_.clear();
    }
    ScanReadPacketRuns();
}

bool MtsAdvanceRepair::ScanMappedPacketRuns(platform::ReadOnlyMapping& mapping)
{
    const uint8_t* data = mapping.Data();
    const int64_t size = std::min(mapping.Size(), damagedSize_);
    int64_t position = syncOffset_;
    int64_t released = 0;
    while (position < size) {
        if (HoldWhilePaused())
            return true;
        mapping.Release(released, position - released);  // the scan never looks back
        released = position;
        const int64_t limit = std::min(size, position + kMappedScanStep);
        int64_t candidate = -1;
        auto findStart = [&] { candidate = FindChainStart(data, size, position, limit, packetSize_); };
        if (!Guarded(findStart))
            return false;
        if (candidate < 0) {
            position = limit;
            continue;
        }
        ZK_LOG(logger_, LOG_INFO, "MtsAdvanceRepair packet run starts at offset:",
               static_cast<uint64_t>(candidate - syncOffset_));
        int64_t chainEnd = candidate;
        for (;;) {
            const int64_t stepLimit = chainEnd + kMappedScanStep;
            auto findBreak = [&] { chainEnd = FindChainBreak(data, size, chainEnd, stepLimit, packetSize_); };
            if (!Guarded(findBreak))
                return false;
            if (chainEnd < stepLimit || chainEnd >= size || HoldWhilePaused())
                break;
        }
        // A run goes to the end of the file when no broken packet ends it
        // there (a last packet cut short stays), else to the broken packet.
        const int64_t start = candidate - syncOffset_;
        const int64_t end = chainEnd >= size ? size : chainEnd - syncOffset_;
        if (end > start)
            runs_.push_back({start, end});
        if (IsStopped())
            return true;
        position = std::max(end, start + 1) + syncOffset_;
    }
    return true;
}

// Every position is tested, so a run is found at its first packet wherever
// it begins; a run never reaches back into the one before it.
void MtsAdvanceRepair::ScanReadPacketRuns()
{
    int64_t position = syncOffset_;
    while (position < damagedSize_) {
        if (HoldWhilePaused())
            return;
        size_t available = 0;
        const uint8_t* bytes = Damaged().Window(position, available);
        if (bytes == nullptr) {
            ZK_LOG(logger_, LOG_ERROR, "MtsAdvanceRepair read failed at offset:", static_cast<uint64_t>(position));
            return;
        }
        const auto* sync = static_cast<const uint8_t*>(std::memchr(bytes, kSyncByte, available));
        if (sync == nullptr) {
            position += static_cast<int64_t>(available);
            continue;
        }
        const int64_t candidate = position + (sync - bytes);
        if (!IsPacketChainAt(candidate)) {
            position = candidate + 1;
            continue;
        }
        ZK_LOG(logger_, LOG_INFO, "MtsAdvanceRepair packet run starts at offset:",
               static_cast<uint64_t>(candidate - syncOffset_));
        position = WalkPacketRun(candidate) + syncOffset_;
    }
}

bool MtsAdvanceRepair::IsPacketChainAt(int64_t syncPosition)
{
    for (int k = 0; k < kChainPackets; ++k) {
        uint8_t byte = 0;
        if (Damaged().Peek(syncPosition + int64_t{k} * packetSize_, &byte, 1) != 1 || byte != kSyncByte)
            return false;
    }
    return true;
}

// The run takes the bytes in front of its first sync byte and ends in front of
// the first broken packet, so the output holds whole packets only (but for a
// last one that the end of the file cuts short).
int64_t MtsAdvanceRepair::WalkPacketRun(int64_t syncPosition)
{
    const int64_t start = syncPosition - syncOffset_;
    int64_t end = damagedSize_;
    int64_t position = syncPosition;
    while (position < damagedSize_) {
        size_t available = 0;
        const uint8_t* bytes = Damaged().Window(position, available);
        if (bytes == nullptr) {
            end = position - syncOffset_;
            break;
        }
        size_t step = 0;
        while (step < available && bytes[step] == kSyncByte)
            step += static_cast<size_t>(packetSize_);
        if (step < available) {
            end = position + static_cast<int64_t>(step) - syncOffset_;
            break;
        }
        position += static_cast<int64_t>(step);
        if (position < damagedSize_ && HoldWhilePaused()) {
            end = position - syncOffset_;
            break;
        }
    }
    if (end > start)
        runs_.push_back({start, end});
    return std::max(end, start + 1);
}

bool MtsAdvanceRepair::WriteRepairedVideo(RepairOutputFile& output)
{
    for (const auto& run : runs_)
        if (!CopyDamaged(output, run.start, run.end))
            return false;
    return true;
}
