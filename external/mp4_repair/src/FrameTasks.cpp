// Frames out of videos and pictures into videos, decoded and encoded by FFmpeg's
// libraries. Each function checks its input and output first, so that no work
// is done for a call that cannot succeed.
#include "FrameTasks.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "EngineLog.h"
#include "JpegWriter.h"
#include "MediaInput.h"
#include "OutputFormats.h"
#include "PendingFile.h"
#include "VideoFileWriter.h"
#include "mp4_engine.h"
#include "platform/user_folders.h"

namespace fs = std::filesystem;

namespace mp4engine {

namespace {

// Used when a video states no frame rate at all.
constexpr AVRational kFallbackFrameRate = {25, 1};
// Compared with the leading dot that path::extension keeps, after IsPictureFile lowercases it, so
// ".JPG" matches too.
constexpr std::array<const char*, 4> kPictureExtensions = {".jpg", ".jpeg", ".png", ".bmp"};

// Opens a video input that has a decodable video stream.
int32_t OpenVideo(const std::string& path, MediaInput& input)
{
    // The open's own error code is passed on unchanged.
    if (const int32_t opened = input.Open(path); opened != kMp4Ok)
        return opened;
    if (input.VideoStream() == nullptr) {
        EngineLog::Instance().Error(path + " holds no video stream");
        return kMp4NoVideoStream;
    }
    return kMp4Ok;
}

// Six zero-padded digits keep the names in number order when sorted by bytes: 7 gives
// "frame_000007.jpg"; larger numbers just widen the name, and 32 bytes hold any 64-bit value.
std::string PictureName(int64_t number)
{
    char name[32];
    std::snprintf(name, sizeof(name), "frame_%06lld.jpg", static_cast<long long>(number));
    return name;
}

bool IsPictureFile(const fs::directory_entry& entry)
{
    // The error_code overload makes an entry whose status cannot be read count as no picture
    // instead of throwing.
    std::error_code error;
    if (!entry.is_regular_file(error))
        return false;
    std::string extension = entry.path().extension().string();
    // Each char is cast to unsigned char before std::tolower, as negative values are undefined
    // there.
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return std::find(kPictureExtensions.begin(), kPictureExtensions.end(), extension) != kPictureExtensions.end();
}

// The folder's pictures in byte order of their names.
std::vector<fs::path> ListPictures(const fs::path& folder, std::error_code& error)
{
    std::vector<fs::path> pictures;
    // The loop stops at the first error while opening or advancing; the error stays set for the
    // caller, and the pictures found until then are still returned.
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
        if (IsPictureFile(*it))
            pictures.push_back(it->path());
    std::sort(pictures.begin(), pictures.end());
    return pictures;
}

}  // namespace

int32_t ExtractFirstFrame(const std::string& videoPath, const std::string& photoPath, int32_t scale)
{
    if (const int32_t target = CheckOutputTarget(photoPath, {videoPath}); target != kMp4Ok)
        return target;
    MediaInput input;
    if (const int32_t opened = OpenVideo(videoPath, input); opened != kMp4Ok)
        return opened;
    VideoFrameReader reader(input);
    const AVFrame* frame = reader.Next();
    if (frame == nullptr) {
        EngineLog::Instance().Error("no frame of " + videoPath + " decodes");
        return kMp4NothingDecodable;
    }
    // A scale below 1 counts as 1, and neither side falls below 1 pixel: 1920x1080 with scale 4
    // gives 480x270, and width 3 with scale 8 gives 1.
    const int divisor = std::max(1, scale);
    const int width = std::max(1, frame->width / divisor);
    const int height = std::max(1, frame->height / divisor);
    return JpegWriter().Write(*frame, width, height, photoPath);
}

int32_t ExtractVideoFrames(const std::string& videoPath, int32_t frameCount, const std::string& outFilePath)
{
    // A count below 1 is refused before any file is checked or opened.
    if (frameCount < 1)
        return kMp4InvalidArgument;
    if (const int32_t target = CheckOutputTarget(outFilePath, {videoPath}); target != kMp4Ok)
        return target;
    const AVOutputFormat* format = VideoFileFormatFor(outFilePath);
    if (format == nullptr) {
        EngineLog::Instance().Error("no video format for the name " + outFilePath);
        return kMp4InvalidArgument;
    }
    MediaInput input;
    if (const int32_t opened = OpenVideo(videoPath, input); opened != kMp4Ok)
        return opened;
    // The rate comes from the source's video stream, with 25 frames per second as the fallback
    // passed in.
    const AVRational rate = StreamFrameRate(*input.VideoStream(), kFallbackFrameRate);
    VideoFrameReader reader(input);
    VideoFileWriter writer;
    for (const AVFrame* frame = reader.Next(); frame != nullptr && writer.FramesWritten() < frameCount;
         frame = reader.Next()) {
        // The writer opens at the first decoded frame, so the output takes that frame's size; the
        // loop ends after frameCount frames or when decoding runs out.
        if (writer.FramesWritten() == 0) {
            if (const int32_t opened = writer.Open(outFilePath, *format, frame->width, frame->height, rate);
                opened != kMp4Ok)
                return opened;
        }
        if (const int32_t written = writer.Write(*frame); written != kMp4Ok)
            return written;
    }
    // No frame means the writer was never opened, so Finish is only reached once at least one
    // frame was written.
    if (writer.FramesWritten() == 0) {
        EngineLog::Instance().Error("no frame of " + videoPath + " decodes");
        return kMp4NothingDecodable;
    }
    return writer.Finish();
}

int32_t VideoToPictures(const std::string& videoPath, int32_t frameCount, const std::string& outFolder)
{
    if (frameCount < 1)
        return kMp4InvalidArgument;
    MediaInput input;
    if (const int32_t opened = OpenVideo(videoPath, input); opened != kMp4Ok)
        return opened;
    std::error_code error;
    // The folder is created only once the video has opened with a video stream.
    if (!platform::CreatePrivateFolders(outFolder, error)) {
        EngineLog::Instance().Error("cannot create the folder " + outFolder + ": " + error.message());
        return kMp4OutputFailed;
    }
    VideoFrameReader reader(input);
    JpegWriter jpeg;
    int64_t written = 0;
    for (const AVFrame* frame = reader.Next(); frame != nullptr && written < frameCount; frame = reader.Next()) {
        // Numbering starts at 1, so the first frame becomes frame_000001.jpg.
        const fs::path picture = fs::path(outFolder) / PictureName(written + 1);
        // Each picture's target is checked just before it is written, so a refusal stops the run
        // and leaves the earlier pictures on disk.
        if (const int32_t target = CheckOutputTarget(picture, {videoPath}); target != kMp4Ok)
            return target;
        // Pictures keep the frame's own size; the JpegWriter is reused for all of them.
        if (const int32_t saved = jpeg.Write(*frame, frame->width, frame->height, picture); saved != kMp4Ok)
            return saved;
        ++written;
    }
    if (written == 0) {
        EngineLog::Instance().Error("no frame of " + videoPath + " decodes");
        return kMp4NothingDecodable;
    }
    EngineLog::Instance().Info("wrote " + std::to_string(written) + " pictures of " + videoPath + " into " +
                               outFolder);
    return kMp4Ok;
}

int32_t PicturesToVideo(const std::string& picsFolder, const std::string& videoPath, const std::string& outFilePath)
{
    if (const int32_t target = CheckOutputTarget(outFilePath, {videoPath}); target != kMp4Ok)
        return target;
    const AVOutputFormat* format = VideoFileFormatFor(outFilePath);
    if (format == nullptr) {
        EngineLog::Instance().Error("no video format for the name " + outFilePath);
        return kMp4InvalidArgument;
    }
    std::error_code error;
    if (!fs::is_directory(picsFolder, error)) {
        EngineLog::Instance().Error("no picture folder at " + picsFolder);
        return kMp4InputUnreadable;
    }
    // Here the video only gives the frame rate; its input is closed at the end of this block,
    // before any picture is decoded.
    AVRational rate = kFallbackFrameRate;
    {
        MediaInput video;
        if (const int32_t opened = OpenVideo(videoPath, video); opened != kMp4Ok)
            return opened;
        rate = StreamFrameRate(*video.VideoStream(), kFallbackFrameRate);
    }
    const std::vector<fs::path> pictures = ListPictures(picsFolder, error);
    // A listing error makes the whole call fail, even when some pictures were already listed.
    if (error) {
        EngineLog::Instance().Error("cannot list " + picsFolder + ": " + error.message());
        return kMp4InputUnreadable;
    }

    VideoFileWriter writer;
    for (const fs::path& path : pictures) {
        MediaInput picture;
        // A file that does not open or holds no video stream is skipped without stopping the run.
        if (picture.Open(path.string()) != kMp4Ok || picture.VideoStream() == nullptr)
            continue;  // not a picture after all; the log names it
        VideoFrameReader reader(picture);
        const AVFrame* frame = reader.Next();
        if (frame == nullptr) {
            EngineLog::Instance().Info("skipping the picture " + path.string() + ", it does not decode");
            continue;
        }
        // The first picture that decodes sets the video's size; every later picture goes to the
        // same writer.
        if (writer.FramesWritten() == 0) {
            if (const int32_t opened = writer.Open(outFilePath, *format, frame->width, frame->height, rate);
                opened != kMp4Ok)
                return opened;
        }
        if (const int32_t written = writer.Write(*frame); written != kMp4Ok)
            return written;
    }
    // When every listed picture was skipped, the writer was never opened and nothing is finished.
    if (writer.FramesWritten() == 0) {
        EngineLog::Instance().Error("no picture in " + picsFolder + " decodes");
        return kMp4NothingDecodable;
    }
    return writer.Finish();
}

}  // namespace mp4engine
