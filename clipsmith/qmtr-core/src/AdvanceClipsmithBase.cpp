// The repairers' common steps and policies.
#include "AdvanceClipsmithBase.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <filesystem>
#include <thread>

#include "ClipsmithHelpers.h"
#include "FfmpegInput.h"
#include "platform/text_encoding.h"

namespace {

constexpr auto kPauseSleep = std::chrono::milliseconds(500);

}  // namespace

AdvanceClipsmithBase::AdvanceClipsmithBase(std::u16string formatName, const char* className)
    : formatName_(std::move(formatName)),
      className_(className),
      damaged_(std::make_unique<RandomAccessReader>()),
      sample_(std::make_unique<RandomAccessReader>())
{
}

void AdvanceClipsmithBase::SetDelegate(ClipsmithDelegate* delegate) { delegate_ = delegate; }
void AdvanceClipsmithBase::Pause(int32_t) { paused_ = true; }
void AdvanceClipsmithBase::Resume(int32_t) { paused_ = false; }

void AdvanceClipsmithBase::Stop(int32_t)
{
    paused_ = false;
    stopped_ = true;
}

std::u16string AdvanceClipsmithBase::GetFormatName() { return formatName_; }
void AdvanceClipsmithBase::SetLogger(Logger* logger) { logger_ = logger; }

void AdvanceClipsmithBase::SetVideoPath(std::u16string damagedPath, std::u16string samplePath)
{
    try {
        damagedPath_ = std::move(damagedPath);
        samplePath_ = std::move(samplePath);
        LogStart("SetVideoPath");
    } catch (...) {
        // Only an allocation can fail here; Repair then finds the paths empty or stale and logs.
    }
}

void AdvanceClipsmithBase::SetMode(int32_t) {}
void AdvanceClipsmithBase::SetParams(const RepairerParams*) {}
int32_t AdvanceClipsmithBase::ExtraCommand(std::u16string, std::u16string, void*, int32_t) { return -1; }

void AdvanceClipsmithBase::SetProgressCallback(RepairProgressCallback callback)
{
    progress_ = std::move(callback);
}

std::u16string AdvanceClipsmithBase::GetRepairedVideoWithProgress(std::u16string input, std::u16string outputPlace,
                                                                  int32_t keepName, ClipsmithSaveProgress)
{
    return GetRepairedVideo(std::move(input), std::move(outputPlace), keepName);
}

int32_t AdvanceClipsmithBase::ReservedCall() { return -1; }

// ---- Repair: check paths, reset, open the inputs, then the format's run.

int32_t AdvanceClipsmithBase::Repair()
{
    repaired_ = false;
    int32_t result = -1;
    try {
        result = RunGuarded();
    } catch (const std::exception& error) {
        ZK_LOG(logger_, LOG_ERROR, (std::string(className_) + "::Repair failed:").c_str(), error.what());
        result = -1;
    } catch (...) {
        ZK_LOG(logger_, LOG_ERROR, (std::string(className_) + "::Repair failed:").c_str(), "unknown exception");
        result = -1;
    }
    repaired_ = result == 0;
    return result;
}

int32_t AdvanceClipsmithBase::RunGuarded()
{
    if (damagedPath_.empty() || (NeedsSample() && samplePath_.empty())) {
        ZK_LOG(logger_, LOG_ERROR, (std::string(className_) + " needs a damaged and a sample path").c_str(), -1);
        return -1;
    }
    ClearStopped();
    lastProgress_ = -1;
    early_.reset();
    CloseInputs();
    ForgetRun();
    damagedUtf8_ = WideToMultiByte(damagedPath_);
    sampleUtf8_ = WideToMultiByte(samplePath_);
    damaged_ = std::make_unique<RandomAccessReader>(InputWindowSize());
    sample_ = std::make_unique<RandomAccessReader>(InputWindowSize());
    LogStart("Repair");

    if (!OpenSample())
        return UnusableSampleResult();
    if (!OpenInput(*damaged_, damagedUtf8_, "damaged file"))
        return -1;
    if (!LoadsFfmpegItself())
        StartFfmpegLoad();

    const int32_t result = RunRepair();
    // A pause holds every run before it reports success, however few steps it took.
    if (result == 0 && HoldWhilePaused()) {
        ZK_LOG(logger_, LOG_WARNING, (std::string(className_) + " repair stopped:").c_str(), damagedUtf8_);
        early_.reset();
        return -1;
    }
    if (result != 0 || (early_ && !early_->Complete())) {
        if (result == 0)
            ZK_LOG(logger_, LOG_WARNING,
                   (std::string(className_) + " writes the output again after a failed write:").c_str(), damagedUtf8_);
        early_.reset();
    }
    return result;
}

bool AdvanceClipsmithBase::OpenInput(RandomAccessReader& reader, const std::string& path, const char* role)
{
    std::error_code error;
    if (reader.Open(path, error))
        return true;
    ZK_LOG(logger_, LOG_ERROR,
           (std::string(className_) + " cannot open the " + role + " (" + error.message() + "):").c_str(), path);
    return false;
}

bool AdvanceClipsmithBase::OpenSample()
{
    if (sampleUtf8_.empty())
        return !NeedsSample();
    if (!NeedsSample()) {
        std::error_code error;
        if (sample_->Open(sampleUtf8_, error))
            return true;
        ZK_LOG(logger_, LOG_WARNING,
               (std::string(className_) + " goes on without the sample (" + error.message() + "):").c_str(),
               sampleUtf8_);
        sampleUtf8_.clear();
        return true;
    }
    return OpenInput(*sample_, sampleUtf8_, "sample");
}

void AdvanceClipsmithBase::CloseInputs()
{
    damaged_->Close();
    sample_->Close();
}

std::vector<platform::FileIdentity> AdvanceClipsmithBase::InputIdentities() const
{
    std::vector<platform::FileIdentity> identities;
    for (const auto* reader : {damaged_.get(), sample_.get()})
        if (reader->IsOpen())
            identities.push_back(reader->Identity());
    // By name as well: the run may have ended, or a path may name the file anew.
    for (const auto& path : {WideToMultiByte(damagedPath_), WideToMultiByte(samplePath_)})
        if (!path.empty())
            if (const auto identity = platform::IdentityOf(std::filesystem::path(path)))
                identities.push_back(*identity);
    return identities;
}

// The output check needs FFmpeg's libraries; they load while the run reads
// and writes instead of after it.
void AdvanceClipsmithBase::StartFfmpegLoad()
{
    if (!ffmpegLoad_.valid())
        ffmpegLoad_ = ::LoadFfmpegAhead();
}

EarlyOutput* AdvanceClipsmithBase::StartEarlyOutput()
{
    early_.reset();
    auto output = std::make_unique<EarlyOutput>(*damaged_, [this] { return HoldWhilePaused(); });
    if (!output->Start(InputIdentities(), NewOutputAccess()))
        return nullptr;
    early_ = std::move(output);
    return early_.get();
}

bool AdvanceClipsmithBase::FfmpegOpensSample()
{
    std::string error;
    if (FfmpegCanOpen(sampleUtf8_, error))
        return true;
    ZK_LOG(logger_, LOG_ERROR, (std::string(className_) + " sample cannot be opened as media (" + error + "):").c_str(),
           sampleUtf8_);
    return false;
}

// ---- GetRepairedVideo: resolve, guard, write, finish.

std::u16string AdvanceClipsmithBase::GetRepairedVideo(std::u16string input, std::u16string outputPlace,
                                                      int32_t keepName)
{
    try {
        return WriteGuarded(input, outputPlace, keepName);
    } catch (const std::exception& error) {
        ZK_LOG(logger_, LOG_ERROR, (std::string(className_) + "::GetRepairedVideo failed:").c_str(), error.what());
    } catch (...) {
        ZK_LOG(logger_, LOG_ERROR, (std::string(className_) + "::GetRepairedVideo failed:").c_str(),
               "unknown exception");
    }
    return {};
}

std::u16string AdvanceClipsmithBase::WriteGuarded(const std::u16string& input, const std::u16string& outputPlace,
                                                  int32_t keepName)
{
    const std::string name(className_);
    if (!repaired_ || !damaged_->IsOpen()) {
        ZK_LOG(logger_, LOG_ERROR, (name + " has no repair to write for:").c_str(), WideToMultiByte(input));
        return {};
    }
    const std::string path = MakeRepairedFilePath(OutputNameFor(input), outputPlace, keepName);
    if (path.empty()) {
        ZK_LOG(logger_, LOG_ERROR, (name + " cannot make an output path for:").c_str(), WideToMultiByte(input));
        return {};
    }
    RepairOutputFile output;
    // The output written during the run takes its new name; where it cannot
    // (another file system, a name that exists, a second output), the output
    // is made through the guard and written anew.
    bool written = early_ && early_->File().MoveTo(path, output);
    early_.reset();
    if (!written) {
        std::string refusal;
        if (!output.Create(path, InputIdentities(), NewOutputAccess(), refusal)) {
            ZK_LOG(logger_, LOG_ERROR, (name + " refuses the output (" + refusal + "):").c_str(), path);
            return {};
        }
        written = WriteRepairedVideo(output);
    }
    // A stop while writing is a failure: a cut file is never passed off as a
    // repair. A pause holds the output unfinished until Resume or Stop.
    if (HoldWhilePaused()) {
        ZK_LOG(logger_, LOG_WARNING, (name + " stopped while writing, output removed:").c_str(), path);
        output.Discard();
        return {};
    }
    if (!written || !output.Complete()) {
        ZK_LOG(logger_, LOG_ERROR, (name + " could not write the output, removed:").c_str(), path);
        output.Discard();
        return {};
    }
    if (!OutputPlays(path)) {
        output.Discard();
        return {};
    }
    // A finished repair never changes again, whoever wrote it: read-only, SaveAs may link it.
    if (!output.MakeReadOnly())
        ZK_LOG(logger_, LOG_WARNING, (name + " could not make the output read-only:").c_str(), path);
    if (!output.Finish()) {
        ZK_LOG(logger_, LOG_ERROR, (name + " could not keep the output:").c_str(), path);
        return {};
    }
    ZK_LOG(logger_, LOG_INFO, (name + " repaired file written:").c_str(), path);
    return platform::Utf8ToUtf16(path);
}

// The one place every output passes, whoever wrote it (the repairer itself or
// an ffmpeg merge): a file that libavformat cannot open, or whose first video
// frame does not decode (nor, where the format allows, its first sound
// frame), is no repair.
bool AdvanceClipsmithBase::OutputPlays(const std::string& path)
{
    const auto stop = [this] { return HoldWhilePaused(); };
    std::string why;
    if (FirstVideoFrameDecodes(path, stop, why))
        return true;
    std::string soundWhy;
    if (!IsStopped() && SoundAloneIsARepair() && FirstAudioFrameDecodes(path, stop, soundWhy)) {
        ZK_LOG(logger_, LOG_WARNING, (std::string(className_) + " output plays its sound alone (" + why + "):").c_str(),
               path);
        return true;
    }
    if (IsStopped()) {
        ZK_LOG(logger_, LOG_WARNING, (std::string(className_) + " stopped while writing, output removed:").c_str(),
               path);
        return false;
    }
    ZK_LOG(logger_, LOG_ERROR, (std::string(className_) + " output does not play (" + why + "), removed:").c_str(),
           path);
    return false;
}

bool AdvanceClipsmithBase::CopyDamaged(RepairOutputFile& output, int64_t start, int64_t end)
{
    return output.CopyFrom(*damaged_, start, end, [this] { return HoldWhilePaused(); });
}

// ---- Close: stop, then release the inputs and the run.

void AdvanceClipsmithBase::Close()
{
    Stop(0);
    try {
        early_.reset();
        CloseInputs();
        ForgetRun();
    } catch (...) {
        // Releasing frees memory only; nothing useful is left to do.
    }
    repaired_ = false;
}

// ---- Policies.

void AdvanceClipsmithBase::LogStart(const char* step)
{
    ZK_LOG(logger_, LOG_DEBUG, "Start ", std::string(className_) + "::" + step);
}

void AdvanceClipsmithBase::ReportProgress(int32_t percent)
{
    percent = std::clamp(percent, 0, 100);
    if (percent <= lastProgress_)
        return;
    lastProgress_ = percent;
    if (progress_)
        progress_(percent);
}

void AdvanceClipsmithBase::ReportProgressOf(int64_t done, int64_t total, int32_t from, int32_t to)
{
    if (total <= 0)
        return;
    const int64_t share = std::clamp<int64_t>(done, 0, total) * (to - from) / total;
    ReportProgress(from + static_cast<int32_t>(share));
}

CommandControl AdvanceClipsmithBase::ChildControl()
{
    return {[this] { return IsStopped(); }, [this] { return paused_.load(std::memory_order_relaxed); }};
}

bool AdvanceClipsmithBase::HoldWhilePaused()
{
    while (paused_.load(std::memory_order_relaxed) && !IsStopped())
        std::this_thread::sleep_for(kPauseSleep);
    return IsStopped();
}
