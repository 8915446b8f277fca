// Encodes a run of decoded frames into a new video file (video only), with the
// default video codec of the format that the target's name selects.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>

#include "AvHandles.h"
#include "FrameScaler.h"
#include "PendingFile.h"

namespace mp4engine {

class VideoFileWriter {
public:
    // Prepares the encoder for frames of about width x height at the frame rate
    // and starts the file under a temporary name. kMp4Ok or kMp4OutputFailed.
    int32_t Open(const std::filesystem::path& target, const AVOutputFormat& format, int width, int height,
                 AVRational frameRate);
    // Adds a frame of any size and pixel format; it is scaled to the video's size.
    int32_t Write(const AVFrame& frame);
    // Flushes the encoder, finishes the file and moves it onto the target.
    int32_t Finish();

    int64_t FramesWritten() const { return framesWritten_; }

private:
    int32_t Drain();
    int32_t Fail(const std::string& what, int status);

    std::unique_ptr<PendingFile> output_;
    OutputContextPtr muxer_;
    CodecContextPtr encoder_;
    AVStream* stream_ = nullptr;
    FrameScaler scaler_;
    PacketPtr packet_ = NewPacket();
    int64_t framesWritten_ = 0;
};

}  // namespace mp4engine
