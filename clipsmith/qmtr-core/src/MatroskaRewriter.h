// The MKV repair's view of a damaged file's own element structure: whether its
// clusters still chain, the Clusters that a body rebuild starts from, and the
// walk that writes the Clusters again block by block, dropping what damage
// left between the blocks and giving each Cluster the size of what it keeps.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "MatroskaElements.h"

class ClipsmithDelegate;
class OrderedOutput;
class RandomAccessReader;

// One Cluster found by a scan.
struct MatroskaNode {
    enum Kind : int32_t {
        kSimpleBlockCluster = 1,  // first element after its Timestamp: SimpleBlock or PrevSize
        kBlockGroupCluster = 2,   // first element after its Timestamp: BlockGroup
    };

    int64_t position = 0;  // offset of the ID in the input
    int32_t idLength = 0;
    int32_t sizeLength = 0;  // as in the input
    // First the header's value, then the distance to the next node.
    int64_t dataSize = 0;
    int64_t timestamp = 0;
    int64_t step = 0;  // next node's timestamp minus this one's; 0 for the last
    int32_t kind = 0;
    // Its CRC-32 and Void elements in front of its Timestamp, and where its
    // Timestamp ends, from the start of its data: a later Cluster ID inside
    // them is no Cluster.
    int64_t leadingLength = 0;
    int64_t timestampEnd = 0;

    int64_t DataStart() const { return position + idLength + sizeLength; }
    int64_t TotalLength() const { return int64_t{idLength} + sizeLength + dataSize; }
};

using MatroskaNodeList = std::vector<MatroskaNode>;

// Every Cluster inside [rangeStart, rangeStart + rangeLength) that looks like
// a real one (its Timestamp, then a block); each node's data reaches to the
// next node, the last one's to the end of the range.
MatroskaNodeList FindClusters(RandomAccessReader& input, int64_t rangeStart, int64_t rangeLength);

// Merges Clusters whose timestamps do not follow the expected spacing into
// the node before them; no byte is lost. A jump forward that the next node
// confirms is kept.
void FilterByTimecode(MatroskaNodeList& list, int64_t spacing);

// What the walk along the cluster chain saw.
struct ClusterChain {
    int64_t first = -1;  // offset of the Cluster the chain starts at; -1 when none
    int64_t clusters = 0;
    // Timestamps of the first and the last Cluster on the chain, in ticks.
    int64_t firstTimestamp = 0;
    int64_t lastTimestamp = 0;
    int64_t cues = -1;  // offset of the Cues that end the chain; -1 when none
};

// What the walk over the Clusters wrote.
struct WrittenClusters {
    // A Segment-level element other than a Cluster, as written.
    struct Element {
        int64_t position = 0;  // in the output
        std::array<uint8_t, 4> id{};
        int32_t idLength = 0;
    };

    int64_t clusters = 0;
    int64_t blocks = 0;
    // Something of the Clusters was dropped or cut, or a Cluster got a new size.
    bool changed = false;
    // The kept blocks run from the first one's timestamp to the end of the
    // last one, in ticks of the file's TimestampScale.
    int64_t firstTimestamp = 0;
    int64_t endTimestamp = 0;
    std::vector<Element> elements;
    // Where the walk met damage and resumed further on.
    int64_t resyncs = 0;
    int64_t firstDamage = -1;  // input offset
    int64_t droppedBytes = 0;
};

// Where the body rebuild took its cluster spacing from.
enum class TimingSource { Caller, InfoDuration, ClusterSpan };

class MatroskaRewriter {
public:
    explicit MatroskaRewriter(ClipsmithDelegate* delegate);
    MatroskaRewriter(const MatroskaRewriter&) = delete;
    MatroskaRewriter& operator=(const MatroskaRewriter&) = delete;

    // Whether the chain of cluster-level elements from the first Cluster
    // runs to the end or to the Cues; false when no Cluster ID is found or
    // the chain breaks. The rewriter reads the damaged file through input
    // from now on (it must stay open as long as the rewriter is used).
    bool CheckClusterChain(RandomAccessReader& input);
    // What the last CheckClusterChain walked along.
    const ClusterChain& Chain() const { return chain_; }
    // Duration in milliseconds; a frame rate that is not positive counts as 30.
    void SetTiming(int64_t durationMs, int64_t framesPerSecond);
    // Body rebuild: finds the Clusters and keeps those whose timestamps fit
    // (progress 45). Without a duration from SetTiming, the spacing of the
    // Clusters comes from the file itself: the surviving Info's Duration,
    // else the span of the Cluster timestamps found.
    void AnalyseClusters();

    // Writes the Clusters from the one at from (the first of the chain, or
    // the first that the file's head leaves to them) on, with the
    // Segment-level elements that follow them. keepCues: the Cues may stay
    // when no Cluster changes (the head in front is as long as it was).
    bool WriteChain(OrderedOutput& output, int64_t from, bool keepCues, WrittenClusters& written);
    // The same for a body rebuild (progress 55, then 75): the Clusters that
    // AnalyseClusters kept are where the walk resumes after damage.
    bool WriteRebuilt(OrderedOutput& output, int64_t from, bool keepCues, WrittenClusters& written);

    const MatroskaNodeList& Clusters() const { return clusters_; }
    // Both in ticks of the file's TimestampScale (milliseconds by default).
    int64_t ClusterSpacing() const { return clusterSpacing_; }
    int64_t FrameDuration() const { return frameDuration_; }
    TimingSource Timing() const { return timing_; }

private:
    void Notify(uint32_t percent) const;

    RandomAccessReader* input_ = nullptr;
    MatroskaNodeList clusters_;
    ClusterChain chain_;
    TimingSource timing_ = TimingSource::Caller;
    int64_t duration_ = 0;
    int64_t clusterSpacing_ = 0;
    int64_t frameRate_ = 0;
    int64_t frameDuration_ = 0;
    ClipsmithDelegate* delegate_;
};
