// Scaling and pixel-format conversion through libswscale.
#include "FrameScaler.h"

namespace mp4engine {

FramePtr FrameScaler::Convert(const AVFrame& source, int width, int height, AVPixelFormat format)
{
    if (source.width <= 0 || source.height <= 0 || width <= 0 || height <= 0)
        return nullptr;
    SwsContext* cached = sws_getCachedContext(context_.release(), source.width, source.height,
                                              static_cast<AVPixelFormat>(source.format), width, height, format,
                                              SWS_BICUBIC, nullptr, nullptr, nullptr);
    context_.reset(cached);
    if (cached == nullptr)
        return nullptr;
    FramePtr converted = NewFrame();
    converted->width = width;
    converted->height = height;
    converted->format = format;
    if (av_frame_get_buffer(converted.get(), 0) < 0)
        throw std::bad_alloc();
    if (sws_scale(cached, source.data, source.linesize, 0, source.height, converted->data, converted->linesize) <= 0)
        return nullptr;
    return converted;
}

}  // namespace mp4engine
