// Encodes one decoded frame as a baseline JPEG file.
#pragma once

#include <cstdint>
#include <filesystem>

#include "AvHandles.h"
#include "FrameScaler.h"

namespace mp4engine {

class JpegWriter {
public:
    // Writes the frame scaled to width x height at target (through a PendingFile).
    // kMp4Ok, or kMp4OutputFailed with a log line.
    int32_t Write(const AVFrame& frame, int width, int height, const std::filesystem::path& target);

private:
    FrameScaler scaler_;
};

}  // namespace mp4engine
