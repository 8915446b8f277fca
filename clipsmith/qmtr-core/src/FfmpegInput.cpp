// libavformat inputs restricted to local regular files.
#include "FfmpegInput.h"

#include <filesystem>
#include <system_error>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
}

#include "platform/file_io.h"

namespace fs = std::filesystem;

void FfmpegInputCloser::operator()(AVFormatContext* context) const
{
    avformat_close_input(&context);
}

FfmpegInput OpenFfmpegInput(const std::string& utf8Path, std::string& error)
{
    error.clear();
    std::error_code code;
    const fs::path absolute = fs::absolute(fs::path(utf8Path), code);
    if (code || utf8Path.empty()) {
        error = "no absolute path for the input";
        return nullptr;
    }
    // Opened as a plain file first: only a regular file goes on to libavformat.
    if (!platform::ReadOnlyFile::Open(absolute, code)) {
        error = code.message();
        return nullptr;
    }
    AVDictionary* options = nullptr;
    av_dict_set(&options, "protocol_whitelist", "file", 0);
    AVFormatContext* opened = nullptr;
    const int result = avformat_open_input(&opened, ("file:" + absolute.string()).c_str(), nullptr, &options);
    av_dict_free(&options);
    if (result < 0) {
        char text[AV_ERROR_MAX_STRING_SIZE] = {};
        av_strerror(result, text, sizeof text);
        error = text;
        return nullptr;
    }
    return FfmpegInput(opened);
}

bool FfmpegCanOpen(const std::string& utf8Path, std::string& error)
{
    return OpenFfmpegInput(utf8Path, error) != nullptr;
}
