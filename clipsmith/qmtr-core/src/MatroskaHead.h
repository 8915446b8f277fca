// The head of a repaired Matroska file (the EBML header, the Segment's header
// and the Segment's elements in front of the first Cluster), made of one or
// two stretches: the damaged file's own head, or a stretch of the sample
// followed by what survived of the damaged file's head. It is walked as it
// will lie in the output, written as it is, and set right once the Clusters
// behind it are written: the Segment's size, the Duration, the SeekHead's
// entries, and the sample's elements that describe only the sample.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "MatroskaElements.h"

class OrderedOutput;
class RandomAccessReader;
struct WrittenClusters;

// Bytes [start, end) of an input, as one stretch of the head.
struct HeadPiece {
    RandomAccessReader* source = nullptr;
    int64_t start = 0;
    int64_t end = 0;
    bool fromSample = false;
};

class MatroskaHead {
public:
    MatroskaHead() = default;
    // Walks the pieces as they follow one another: the EBML header, the
    // Segment's header, then the Segment's elements, each behind the one
    // before, up to a Cluster or the end of the pieces.
    explicit MatroskaHead(std::vector<HeadPiece> pieces);

    // The walk found the EBML header, the Segment, and elements up to the end
    // of the pieces (or up to a Cluster), an Info and Tracks among them.
    bool IsWhole() const;
    bool HasInfo() const;
    // Offset in the pieces of the Cluster that the walk stopped at; -1 when none.
    int64_t ClusterAt() const { return clusterAt_; }
    // Offset of the first element with this ID that the walk found (the
    // Segment's is its header's); -1 when none.
    int64_t PositionOf(const std::array<uint8_t, 4>& id) const;
    // Offset of the Segment's data; -1 without a Segment.
    int64_t SegmentDataStart() const;
    // Bytes of all the pieces.
    int64_t Length() const;

    bool Write(OrderedOutput& output) const;
    // Once the Clusters behind the head are written (the head written first):
    // the Segment's size becomes what was written; the Duration becomes the
    // time the kept blocks span where Clusters changed or the Info came from
    // the sample; the sample's Cues, Tags and Chapters become Voids, and the
    // Cues too unless cuesStay; SeekHead entries that no longer name an
    // element at their position become Voids. A master element changed so
    // loses its CRC-32 (to a Void of the same length).
    bool Finish(OrderedOutput& output, const WrittenClusters& clusters, bool cuesStay) const;

private:
    struct Element {
        int64_t position = 0;
        matroska::EbmlElementHeader header;
        bool fromSample = false;
    };

    size_t Peek(int64_t offset, uint8_t* out, size_t count) const;
    bool ReadElement(const Element& element, std::vector<uint8_t>& bytes) const;
    bool IsSound(int64_t position, const matroska::EbmlElementHeader& header) const;
    bool FromSample(int64_t offset) const;
    void Walk();
    bool PatchDuration(OrderedOutput& output, const Element& info, const WrittenClusters& clusters) const;
    bool PatchSeekHead(OrderedOutput& output, const Element& seekHead, const std::vector<bool>& voided,
                       const WrittenClusters& clusters) const;

    std::vector<HeadPiece> pieces_;
    bool ebml_ = false;
    int64_t segment_ = -1;
    matroska::EbmlElementHeader segmentHeader_;
    std::vector<Element> elements_;
    bool reachedEnd_ = false;  // the elements fill the pieces up to their end
    bool sound_ = true;        // the EBML header, Info and Tracks are well formed
    int64_t clusterAt_ = -1;
};
