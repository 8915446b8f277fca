// Scaling and pixel-format conversion through libswscale.
#include "FrameScaler.h"

namespace mp4engine {

namespace {

// The old full-range "J" formats as their plain layout; the range is passed to
// libswscale apart, which is how it wants them.
AVPixelFormat PlainLayout(AVPixelFormat format, bool& fullRange)
{
    // Only the full-range "J" layouts set fullRange; any other format leaves it as the caller set
    // it, so the range read from the frame's color_range stands.
    switch (format) {
    case AV_PIX_FMT_YUVJ420P: fullRange = true; return AV_PIX_FMT_YUV420P;
    case AV_PIX_FMT_YUVJ422P: fullRange = true; return AV_PIX_FMT_YUV422P;
    case AV_PIX_FMT_YUVJ444P: fullRange = true; return AV_PIX_FMT_YUV444P;
    case AV_PIX_FMT_YUVJ440P: fullRange = true; return AV_PIX_FMT_YUV440P;
    case AV_PIX_FMT_YUVJ411P: fullRange = true; return AV_PIX_FMT_YUV411P;
    default: return format;
    }
}

}  // namespace

// A null result means a non-positive size, no scaler, or a scale that wrote nothing; only a failed
// buffer allocation throws.
FramePtr FrameScaler::Convert(const AVFrame& source, int width, int height, AVPixelFormat format, bool fullRange)
{
    if (source.width <= 0 || source.height <= 0 || width <= 0 || height <= 0)
        return nullptr;
    bool sourceFullRange = source.color_range == AVCOL_RANGE_JPEG;
    const AVPixelFormat sourceLayout = PlainLayout(static_cast<AVPixelFormat>(source.format), sourceFullRange);
    // The released context goes to sws_getCachedContext, which reuses it or frees it and builds
    // another; reset keeps the result, leaving context_ empty when it is null.
    SwsContext* cached = sws_getCachedContext(context_.release(), source.width, source.height, sourceLayout, width,
                                              height, format, SWS_BICUBIC, nullptr, nullptr, nullptr);
    context_.reset(cached);
    if (cached == nullptr)
        return nullptr;
    int* inverseTable = nullptr;
    int* table = nullptr;
    int sourceRange = 0;
    int targetRange = 0;
    int brightness = 0;
    int contrast = 0;
    int saturation = 0;
    // The current tables, brightness, contrast and saturation are read back so that only the two
    // ranges change; if the read fails, libswscale's own ranges stay.
    if (sws_getColorspaceDetails(cached, &inverseTable, &sourceRange, &table, &targetRange, &brightness, &contrast,
                                 &saturation) >= 0)
        sws_setColorspaceDetails(cached, inverseTable, sourceFullRange ? 1 : 0, table, fullRange ? 1 : 0, brightness,
                                 contrast, saturation);

    FramePtr converted = NewFrame();
    converted->width = width;
    converted->height = height;
    converted->format = format;
    converted->color_range = fullRange ? AVCOL_RANGE_JPEG : AVCOL_RANGE_MPEG;
    if (av_frame_get_buffer(converted.get(), 0) < 0)
        throw std::bad_alloc();
    // sws_scale returns the height it wrote; zero or less gives null, and FramePtr frees the
    // unused frame.
    if (sws_scale(cached, source.data, source.linesize, 0, source.height, converted->data, converted->linesize) <= 0)
        return nullptr;
    return converted;
}

}  // namespace mp4engine
