// Display slots: with a reorder depth of D, the picture shown next is the one
// with the smallest key among those decoded and not yet shown once more than
// D are waiting.
#include "DisplayOrder.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace mp4engine {

namespace {
// Longest queue kept when a stream reorders deeper than its sample said.
constexpr size_t kMaxQueuedPictures = 64;
}  // namespace

PictureOrder::Key PictureOrder::Next(const AccessUnit& unit, bool restart)
{
    const int64_t decoded = decoded_++;
    if (restart || unit.resetsOrder) {
        ++run_;
        previousMsb_ = 0;
        previousLsb_ = 0;
    }
    if (!unit.hasPocLsb && !unit.resetsOrder && !restart)
        return {run_, decoded};  // no order count (H.264 types 1 and 2): decoding order is display order
    if (!unit.hasPocLsb)
        return {run_, unit.pocType == 0 ? 0 : decoded};
    const int64_t maxLsb = int64_t{1} << unit.log2MaxPocLsb;
    int64_t msb = previousMsb_;
    const int64_t lsb = unit.pocLsb;
    if (!restart && !unit.resetsOrder) {
        if (lsb < previousLsb_ && previousLsb_ - lsb >= maxLsb / 2)
            msb += maxLsb;
        else if (lsb > previousLsb_ && lsb - previousLsb_ > maxLsb / 2)
            msb -= maxLsb;
    } else {
        msb = 0;
    }
    if (unit.reference) {
        previousMsb_ = msb;
        previousLsb_ = static_cast<uint32_t>(lsb);
    }
    return {run_, msb + lsb};
}

void DisplayOrder::Push(PacketPtr packet, PictureOrder::Key key, int64_t heldBytes)
{
    queue_.push_back({std::move(packet), key, heldBytes, decoded_++, -1});
    unshown_.insert(key);
    while (unshown_.size() > static_cast<size_t>(depth_))
        AssignNextSlot();
    // A stream that reorders deeper than its sample: show the oldest picture
    // now rather than hold packets without bound.
    while (queue_.size() > kMaxQueuedPictures && queue_.front().slot < 0) {
        unshown_.erase(unshown_.find(queue_.front().key));
        queue_.front().slot = nextSlot_++;
    }
}

void DisplayOrder::OwnWaitingPayloads()
{
    for (Pending& pending : queue_) {
        AVPacket& packet = *pending.packet;
        if (packet.buf != nullptr)
            continue;
        AVBufferRef* buffer = av_buffer_alloc(static_cast<size_t>(packet.size) + AV_INPUT_BUFFER_PADDING_SIZE);
        if (buffer == nullptr)
            throw std::bad_alloc();
        std::memcpy(buffer->data, packet.data, static_cast<size_t>(pending.heldBytes));
        std::memset(buffer->data + packet.size, 0, AV_INPUT_BUFFER_PADDING_SIZE);
        packet.buf = buffer;
        packet.data = buffer->data;
    }
}

void DisplayOrder::AssignNextSlot()
{
    const auto smallest = unshown_.begin();
    for (Pending& pending : queue_) {
        if (pending.slot < 0 && pending.key == *smallest) {
            pending.slot = nextSlot_++;
            break;
        }
    }
    unshown_.erase(smallest);
}

bool DisplayOrder::Pop(PacketPtr& packet, int64_t& slot, int64_t& decodeIndex)
{
    if (queue_.empty() || queue_.front().slot < 0)
        return false;
    packet = std::move(queue_.front().packet);
    slot = queue_.front().slot;
    decodeIndex = queue_.front().decodeIndex;
    queue_.pop_front();
    return true;
}

void DisplayOrder::Finish()
{
    while (!unshown_.empty())
        AssignNextSlot();
}

void DisplayOrder::Gap(int64_t pictures)
{
    if (!queue_.empty())
        return;  // a gap among pictures still waiting would misplace them
    nextSlot_ += pictures;
    decoded_ += pictures;
}

}  // namespace mp4engine
