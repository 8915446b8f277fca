// Presentation times for video samples found in decoding order: each picture
// gets a display key from its picture order count, and a small reordering
// queue hands the samples back in decoding order with their display slot.
#pragma once

#include <cstdint>
#include <deque>
#include <set>
#include <utility>

#include "AccessUnitParser.h"
#include "AvHandles.h"

namespace mp4engine {

// Picture order counts (H.264 8.2.1.1, H.265 8.3.1) made into keys that rise in
// display order across the whole stream.
class PictureOrder {
public:
    using Key = std::pair<int64_t, int64_t>;  // (run of pictures since an order reset, order within it)

    // The key of the next picture in decoding order. restart: the first
    // picture after a start or a resync, from which counting begins afresh.
    Key Next(const AccessUnit& unit, bool restart);

private:
    int64_t run_ = 0;
    int64_t decoded_ = 0;
    int64_t previousMsb_ = 0;
    uint32_t previousLsb_ = 0;
};

class DisplayOrder {
public:
    // reorderDepth: how many later pictures in decoding order may be shown
    // before a picture (the sample's reorder depth).
    explicit DisplayOrder(int reorderDepth) : depth_(reorderDepth) {}

    // heldBytes: how much of the payload the packet's data holds; the rest
    // the output copies from the damaged file.
    void Push(PacketPtr packet, PictureOrder::Key key, int64_t heldBytes);
    // The next packet in decoding order whose display slot is known, with that
    // slot and its decoding position; false when none is ready yet.
    bool Pop(PacketPtr& packet, int64_t& slot, int64_t& decodeIndex);
    // Assigns every remaining slot (the end of the stream, or of a run of
    // pictures before a stretch that was lost).
    void Finish();
    // Leaves room for pictures that were lost, once every earlier packet has
    // been popped: the next picture is shown that much later.
    void Gap(int64_t pictures);
    // Gives the packets still waiting their own copy of a payload they only
    // point to (bytes of the scan's window, which are about to move): of the
    // bytes they hold.
    void OwnWaitingPayloads();
    int Depth() const { return depth_; }

private:
    struct Pending {
        PacketPtr packet;
        PictureOrder::Key key;
        int64_t heldBytes = 0;
        int64_t decodeIndex = 0;
        int64_t slot = -1;
    };
    void AssignNextSlot();

    int depth_;
    std::deque<Pending> queue_;
    std::multiset<PictureOrder::Key> unshown_;
    int64_t nextSlot_ = 0;
    int64_t decoded_ = 0;
};

}  // namespace mp4engine
