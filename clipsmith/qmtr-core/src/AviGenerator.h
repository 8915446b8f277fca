// Builds an AVI with one video stream and no index from ASF video payloads,
// fed as the scan finds them, copying the payload bytes out of the damaged
// file through the repair's reader. Past the RIFF size limit the movi data
// goes on in "RIFF AVIX" lists, as OpenDML writers continue an AVI, so that
// no size field wraps; readers take them one after another.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "AsfDataPacketParser.h"
#include "RepairOutputFile.h"
#include "RiffWriter.h"
#include "WmvAsfInfoParser.h"
#include "platform/file_io.h"

class RandomAccessReader;

class AviGenerator {
public:
    // The first frame's chunk stands here while the codec data fits in front of it.
    static constexpr uint32_t kMoviListOffset = 1012;

    // input: the damaged file, open in the calling repair (its window, guard and
    // stop apply to the copy). riffSizeLimit: lowered only by tests, to make
    // files of several RIFFs from small clips.
    AviGenerator(RandomAccessReader& input, std::string outputPath, wmv::AsfVideoInfo info,
                 uint64_t riffSizeLimit = RiffWriter::kAviRiffSizeLimit);
    ~AviGenerator();

    // Creates the file, never one of inputs, and writes the headers. False
    // when it cannot be made.
    bool Begin(const std::vector<platform::FileIdentity>& inputs);
    // Appends a payload: payloads that share one media object number form one
    // frame. stopRequested is asked during the copy (it may hold a paused
    // repair). False on a stop or a failed write.
    // loaded: the payload's bytes when the caller holds them in memory; else
    // they are read from the input.
    bool Add(const wmv::AsfPayload& payload, const std::function<bool()>& stopRequested,
             const uint8_t* loaded = nullptr);
    // Closes the lists and fills in the counts. 0 when the whole file was
    // written; -1 (and no file) otherwise, also when Begin or an Add failed.
    int32_t Finish();

    uint32_t Frames() const { return frames_; }

    // One RIFF of the file: its frames and the value of its size field.
    struct Riff {
        uint32_t frames = 0;
        uint64_t size = 0;
    };

    // Counts what the frames of a list of payloads take in the file, before
    // any is written (payloads grouped into frames as Add groups them, and
    // frames into RIFFs as the writer of the same stream and limit does).
    class Plan {
    public:
        explicit Plan(const wmv::AsfVideoInfo& info = {}, uint64_t riffSizeLimit = RiffWriter::kAviRiffSizeLimit);
        void Add(const wmv::AsfPayload& payload, uint64_t inputSize);
        uint32_t Frames() const { return frames_; }
        // The RIFFs, the open frame counted in the last.
        std::vector<Riff> Riffs() const;

    private:
        // Puts a frame of this many data bytes into the last RIFF, or into a
        // new one once the last has passed the limit.
        static void Place(std::vector<Riff>& riffs, uint64_t frameBytes, uint64_t riffSizeLimit);

        uint64_t riffSizeLimit_;
        std::vector<Riff> riffs_;  // of the frames before the open one
        uint32_t frames_ = 0;
        int32_t frameNumber_ = 0;
        uint64_t frameBytes_ = 0;  // the open frame's data
    };
    // After Begin: the headers take the sizes and counts of plan at once, so
    // that the file can be read while it grows. Finish writes them again.
    void Expect(const Plan& plan);
    // After Finish: whether the file came out as the plan said.
    bool AsExpected() const;
    // The bytes from the start that no later step rewrites (but Finish's
    // counts, which Expect wrote): all before the open frame.
    int64_t SettledBytes() const;

    // Where the movi list of the first RIFF begins: behind the header and the
    // padding that lets the first frame stand at kMoviListOffset.
    static int64_t MoviListAt(const wmv::AsfVideoInfo& info);

private:
    void BeginFrame();
    // Closes the RIFF being written and opens a "RIFF AVIX" with its movi list.
    void ContinueInNewRiff();
    // Sizes of the open RIFF and its movi list, as planned (written at once,
    // so that a reader of the growing file finds them).
    void WritePlannedSizes();
    // Closes the movi list and the RIFF; their sizes against the plan.
    void EndRiff();

    RandomAccessReader& input_;
    std::string outputPath_;
    wmv::AsfVideoInfo info_;
    uint64_t riffSizeLimit_;
    RepairOutputFile out_;
    std::unique_ptr<RiffWriter> riff_;
    bool good_ = false;
    // Offsets of the fields that the frame count fills in at the end.
    int64_t totalFramesAt_ = 0;
    int64_t streamsAt_ = 0;
    int64_t streamLengthAt_ = 0;
    int64_t moviAt_ = 0;  // the movi list's header
    int64_t riffAt_ = 0;  // the open RIFF's header
    int64_t openFrameAt_ = 0;
    uint32_t frames_ = 0;
    uint32_t riffFrames_ = 0;  // frames in the open RIFF
    int32_t frameNumber_ = 0;  // the media object number of the open frame
    // The plan of Expect: the RIFFs (none without a plan), which one is open,
    // and whether every RIFF closed had the planned size.
    std::vector<Riff> expectedRiffs_;
    size_t riffIndex_ = 0;
    bool riffsAsPlanned_ = true;
    uint32_t expectedFrames_ = 0;
    int64_t expectedSize_ = -1;
};
