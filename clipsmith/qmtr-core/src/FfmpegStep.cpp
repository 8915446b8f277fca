// ffmpeg runs of the repairers and the quick remux.
#include "FfmpegStep.h"

#include <algorithm>
#include <filesystem>
#include <limits>
#include <system_error>

#include "ClipsmithHelpers.h"
#include "Logger.h"
#include "ScratchFile.h"

namespace fs = std::filesystem;

namespace {

// Every run: never read the terminal, overwrite the output that the caller
// made for it (the output guard has approved it), print errors only.
const std::vector<std::string> kCommonFlags = {"-nostdin", "-hide_banner", "-nostats", "-y", "-v", "error"};
// End with a failure on an error: else ffmpeg ends with 0 when it could not
// write its output's last bytes (on a full disk, for one).
constexpr const char* kFailOnError = "-xerror";
// With two inputs ffmpeg reads each on its own thread and hands every packet
// over through a queue of 8: a wake-up and a sleep per packet, which costs
// more than the merge itself. A queue size of 0 reads both inputs in turn on
// the main thread, as with one input; the packets and their order stay the same.
const std::vector<std::string> kReadOnMainThread = {"-thread_queue_size", "0"};

int64_t SizeOf(const std::string& path)
{
    std::error_code error;
    const auto size = fs::file_size(path, error);
    return error ? 0 : static_cast<int64_t>(size);
}

void AddInput(std::vector<std::string>& args, const FfmpegInput& input, bool merged)
{
    if (merged)
        args.insert(args.end(), kReadOnMainThread.begin(), kReadOnMainThread.end());
    args.insert(args.end(), input.options.begin(), input.options.end());
    args.insert(args.end(), {"-i", AbsoluteMediaPath(input.path)});
}

std::vector<std::string> Arguments(const FfmpegStep& step, bool withSound)
{
    std::vector<std::string> args = kCommonFlags;
    if (!step.damagedInput)
        args.push_back(kFailOnError);
    AddInput(args, step.input, withSound);
    if (withSound) {
        AddInput(args, *step.sound, true);
        args.insert(args.end(), {"-map", "0:v:0", "-map", "1:a:0"});
    }
    args.insert(args.end(), step.outputOptions.begin(), step.outputOptions.end());
    args.push_back(AbsoluteMediaPath(step.output));
    return args;
}

// The finished file at from takes the name to, replacing what is there.
bool MoveInto(const std::string& from, const std::string& to)
{
    std::error_code error;
    fs::rename(from, to, error);
    if (error == std::errc::cross_device_link)
        fs::copy_file(from, to, fs::copy_options::overwrite_existing, error);
    return !error;
}

int RunOnce(const FfmpegStep& step, bool withSound, const CommandOptions& options, Logger* logger)
{
    // ffmpeg writes into the work folder's scratch space, where what a
    // killed repair's ffmpeg leaves is swept as any stale scratch; only a
    // finished output takes the name asked for.
    FfmpegStep run = step;
    const std::string extension = fs::path(step.output).extension().string();
    if (const std::string scratch = NewScratchPath("_ffmpeg" + extension); !scratch.empty())
        run.output = scratch;
    int result = RunCommand(WideToMultiByte(GetFfmpegPath()), Arguments(run, withSound), options, logger);
    // An exit code of 0 with nothing written is no result either.
    if (result == 0 && SizeOf(run.output) == 0) {
        ZK_LOG(logger, LOG_ERROR, "[ENCD] ffmpeg wrote no output:", step.output);
        result = kCommandFailed;
    }
    if (result == 0 && run.output != step.output && !MoveInto(run.output, step.output)) {
        ZK_LOG(logger, LOG_ERROR, "[ENCD] the output cannot take its name:", step.output);
        result = kCommandFailed;
    }
    if (run.output != step.output)
        RemoveFileQuietly(run.output);
    return result;
}

}  // namespace

std::vector<std::string> FfmpegArguments(const FfmpegStep& step)
{
    return Arguments(step, step.sound.has_value());
}

int FfmpegTimeLimit(int64_t inputBytes)
{
    const int64_t extra = std::max<int64_t>(inputBytes, 0) / kFfmpegBytesPerSecond;
    return static_cast<int>(std::min<int64_t>(kFfmpegBaseSeconds + extra, std::numeric_limits<int>::max()));
}

std::string AbsoluteMediaPath(const std::string& path)
{
    std::error_code error;
    const fs::path absolute = fs::absolute(path, error);
    return error ? path : absolute.string();
}

int RunFfmpegStep(const FfmpegStep& step, const CommandControl& control, Logger* logger, std::string* capturedOutput)
{
    CommandOptions options;
    options.control = control;
    options.capturedOutput = capturedOutput;
    const int64_t soundBytes = step.sound ? SizeOf(step.sound->path) : 0;
    options.timeLimitSeconds = FfmpegTimeLimit(SizeOf(step.input.path) + soundBytes);

    if (!step.sound)
        return RunOnce(step, false, options, logger);
    const int result = RunOnce(step, true, options, logger);
    if (result == 0 || result == kCommandStopped || result == kCommandKillFailed)
        return result;
    // Sound that ffmpeg cannot read or the container cannot take must not cost the pictures.
    ZK_LOG(logger, LOG_INFO, "[ENCD] merge with sound failed; merging the video alone, code:", result);
    return RunOnce(step, false, options, logger);
}
