// Builds a Matroska stream with one video track from ASF video payloads, one
// frame per whole media object as the scan finds it. Every SimpleBlock carries
// the ASF key-frame bit, so that ffmpeg keeps the original's key frames while
// it reads the stream through a pipe; the Segment's size is left unknown and
// no field holds a position, so the stream has no size limit and nothing
// written is ever rewritten.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "AsfDataPacketParser.h"
#include "RepairOutputFile.h"
#include "WmvAsfInfoParser.h"
#include "platform/file_io.h"

class RandomAccessReader;
class RiffWriter;

class MatroskaVideoGenerator {
public:
    // The payload's bytes when the caller holds them in memory; else null,
    // and they are read from the input.
    using LoadedBytes = std::function<const uint8_t*(const wmv::AsfPayload&)>;

    // input: the damaged file, open in the calling repair (its window, guard
    // and stop apply to the copy). info: the codec, size, codec data and frame
    // rate of the video.
    MatroskaVideoGenerator(RandomAccessReader& input, std::string outputPath, wmv::AsfVideoInfo info);
    ~MatroskaVideoGenerator();

    // Creates the file, never one of inputs, and writes the headers. False
    // when it cannot be made or the frame rate gives no time stamps.
    bool Begin(const std::vector<platform::FileIdentity>& inputs);
    // Appends one frame: the payloads of one media object, in order; a key
    // frame when its payloads carry the key-frame bit. stopRequested is asked
    // during the copy (it may hold a paused repair). False on a stop or a
    // failed write.
    bool AddFrame(const wmv::AsfPayload* payloads, size_t count, const std::function<bool()>& stopRequested,
                  const LoadedBytes& loaded = {});
    // 0 when the whole file was written; -1 (and no file) otherwise, also
    // when Begin or an AddFrame failed.
    int32_t Finish();

    uint32_t Frames() const { return frames_; }
    // The bytes from the start that are written: every frame added so far.
    int64_t SettledBytes() const;

private:
    RandomAccessReader& input_;
    std::string outputPath_;
    wmv::AsfVideoInfo info_;
    RepairOutputFile out_;
    std::unique_ptr<RiffWriter> writer_;  // its gathered writes and in-kernel copies only
    bool good_ = false;
    uint32_t frames_ = 0;
};
