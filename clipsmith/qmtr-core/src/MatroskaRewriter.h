// The MKV repair's view of a damaged file's own element structure: whether its
// clusters still chain, and the body rebuild that finds Clusters and blocks by
// their IDs and writes them again with size fields that match their bytes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "MatroskaElements.h"
#include "StreamBuffer.h"

class ClipsmithDelegate;
class RepairOutputFile;

// One element found by a scan.
struct MatroskaNode {
    enum Kind : int32_t {
        kSimpleBlockCluster = 1,  // first element after its Timestamp: SimpleBlock or PrevSize
        kBlockGroupCluster = 2,   // first element after its Timestamp: BlockGroup
        kBlock = 3,
    };

    int64_t position = 0;  // offset of the ID in the input
    int32_t idLength = 0;
    int32_t sizeLength = 0;  // as in the input
    // First the header's value, then the distance to the next node.
    int64_t dataSize = 0;
    int64_t timestamp = 0;
    int64_t step = 0;  // next node's timestamp minus this one's; 0 for the last
    int32_t kind = 0;
    matroska::ElementKind elementKind = matroska::ElementKind::Other;
    // A Cluster's CRC-32 and Void elements in front of its Timestamp: their
    // length, and whether the first of them is a CRC-32.
    int64_t leadingLength = 0;
    bool opensWithChecksum = false;
    // A Cluster's data up to the end of its Timestamp: what comes after it up
    // to the first kept block is no element of its own.
    int64_t timestampEnd = 0;
    std::vector<MatroskaNode> children;  // a Cluster's blocks

    int64_t DataStart() const { return position + idLength + sizeLength; }
    int64_t TotalLength() const { return int64_t{idLength} + sizeLength + dataSize; }
};

using MatroskaNodeList = std::vector<MatroskaNode>;

// Every node whose ID starts with pattern (the Cluster ID, or the byte A3 or
// A0) inside [rangeStart, rangeStart + rangeLength) that looks like a real
// element; each node's data reaches to the next node, the last one's to the
// end of the range.
MatroskaNodeList FindElements(StreamBuffer& buffer, const uint8_t* pattern, int32_t patternLength,
                              int64_t rangeStart, int64_t rangeLength);

// Merges Clusters or SimpleBlocks whose timestamps do not follow the expected
// spacing into the node before them; no byte is lost. A jump forward that the
// next node confirms is kept. Other nodes are left alone.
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

// Where the body rebuild took its cluster spacing from.
enum class TimingSource { Caller, InfoDuration, ClusterSpan };

class MatroskaRewriter {
public:
    // Reads go through one buffer of this size per pass; copies use pieces of it.
    static constexpr uint64_t kBufferBytes = 262144;

    explicit MatroskaRewriter(ClipsmithDelegate* delegate);
    MatroskaRewriter(const MatroskaRewriter&) = delete;
    MatroskaRewriter& operator=(const MatroskaRewriter&) = delete;

    // True when the file cannot be opened or its chain of cluster-level
    // elements from the first Cluster runs to the end or to the Cues; false
    // when no Cluster ID is found or the chain breaks. Remembers the path.
    bool CheckClusterChain(const std::string& utf8Path);
    // What the last CheckClusterChain walked along.
    const ClusterChain& Chain() const { return chain_; }
    // Duration in milliseconds; a frame rate that is not positive counts as 30.
    void SetTiming(int64_t durationMs, int64_t framesPerSecond);
    // Finds and filters the Clusters and their blocks (progress 45). Without
    // a duration from SetTiming, the spacing of the Clusters comes from the
    // file itself: the surviving Info's Duration, else the span of the
    // Cluster timestamps found.
    void AnalyseClusters();
    void SetOutputPath(const std::string& utf8Path);
    // Writes the rebuilt file to the output path (progress 55 and 75); false
    // when it could not be written completely. A Cluster's CRC-32 is written
    // as a Void of the same length: its bytes change, and the old checksum
    // would no longer match.
    bool WriteRebuilt();
    // The same into an output already open and empty; stopRequested (may be
    // empty) is asked between copies and ends the writing with false.
    bool WriteRebuilt(RepairOutputFile& output, const std::function<bool()>& stopRequested);

    const MatroskaNodeList& Clusters() const { return clusters_; }
    // Both in ticks of the file's TimestampScale (milliseconds by default).
    int64_t ClusterSpacing() const { return clusterSpacing_; }
    int64_t FrameDuration() const { return frameDuration_; }
    TimingSource Timing() const { return timing_; }

private:
    void Notify(uint32_t percent) const;

    MatroskaNodeList clusters_;
    ClusterChain chain_;
    TimingSource timing_ = TimingSource::Caller;
    std::string inputPath_;
    int64_t duration_ = 0;
    int64_t clusterSpacing_ = 0;
    int64_t frameRate_ = 0;
    int64_t frameDuration_ = 0;
    std::string outputPath_;
    ClipsmithDelegate* delegate_;
};
