// Converts decoded frames to the size, pixel format and range an encoder takes.
#pragma once

#include "AvHandles.h"

namespace mp4engine {

class FrameScaler {
public:
    // A new frame of width x height in format, full range (JPEG) or limited
    // range (video), or null when the conversion is not possible.
    FramePtr Convert(const AVFrame& source, int width, int height, AVPixelFormat format, bool fullRange);

private:
    ScaleContextPtr context_;  // kept while the sources keep their size and format
};

}  // namespace mp4engine
