// The repair manager.
#include "ClipsmithManager.h"

#include <filesystem>
#include <system_error>
#include <utility>

#include "ClipsmithHelpers.h"
#include "FfmpegStep.h"
#include "RepairerFactory.h"
#include "WorkFolders.h"
#include "platform/file_io.h"
#include "platform/text_encoding.h"
#include "platform/user_folders.h"

namespace fs = std::filesystem;

namespace {

// Shared by every manager of the process: the quick repair of each uses the
// value that the last Init set.
std::u16string g_workRoot;

// Extensions that Repair, AdvanceRepair and ExtraCommand refuse with -1 before doing any work; the
// match ignores ASCII case, so "MOV" and "Mp4" are refused as well.
constexpr const char16_t* kMp4Family[] = {u"mp4", u"mov", u"3gp", u"3g2", u"m4v", u"insv", u"360", u"m4a"};

bool IsMp4Family(const std::u16string& extension)
{
    for (const auto* member : kMp4Family)
        if (EqualsIgnoreCase(extension, member))
            return true;
    return false;
}

// The path is built from the UTF-8 narrow form of the text, so anything after an embedded NUL is
// dropped.
fs::path ToPath(const std::u16string& text)
{
    return fs::path(WideToMultiByte(text));
}

// The library's own scratch folder when the caller names none.
std::u16string DefaultWorkRoot()
{
    std::u16string root;
    // USERPROFILE is used only when it is set, converts to non-empty text and is shorter than 1024
    // units; otherwise the platform's user temp folder is used.
    const auto profile = platform::EnvironmentValue("USERPROFILE");
    const auto profile16 = profile ? platform::Utf8ToUtf16(*profile) : std::u16string();
    if (!profile16.empty() && profile16.size() < 1024)
        root = profile16 + u"/AppData/Local/Temp";
    else
        root = platform::Utf8ToUtf16(platform::UserTempFolder().string());
    ReplaceAll(root, u"\\", u"/");
    return root + u"/XW";
}

// The path with "." and ".." worked out in its text and without a trailing
// separator: a ".." never makes the folder before it.
fs::path NormalFolder(const fs::path& folder)
{
    fs::path normal = folder.lexically_normal();
    if (!normal.has_filename() && normal.has_relative_path())
        normal = normal.parent_path();
    return normal;
}

}  // namespace

std::u16string CurrentWorkRoot()
{
    return g_workRoot;
}

// The destructor calls Uninit so that repairers are stopped and closed, and empty work folders are
// removed, even when the caller never called Uninit. A second Uninit finds the list null and
// inRun_ false.
ClipsmithManager::~ClipsmithManager()
{
    Uninit();
}

// Needs a delegate and returns 0 once a logger exists. Init may be called again without Uninit: it
// resets the work root, the repairer list and the records in place.
int32_t ClipsmithManager::Init(ClipsmithDelegate* delegate, const char16_t* logFolder, const char16_t* workFolder)
{
    if (delegate == nullptr)
        return -1;
    delegate_ = delegate;
    programFolder_ = GetModuleFolder();
    ffmpegPath_ = GetFfmpegPath();

    // g_workRoot is process-wide, so this Init also changes the work root that other managers'
    // repairers see through CurrentWorkRoot.
    g_workRoot = workFolder != nullptr ? std::u16string(workFolder) : DefaultWorkRoot();
    if (!g_workRoot.empty())
        g_workRoot = platform::Utf8ToUtf16(NormalFolder(ToPath(g_workRoot)).string());
    // A work root made here goes again at Uninit when nothing is left in it.
    workRootMade_.RemoveEmpty();
    workRootMade_.Make(ToPath(g_workRoot), true);

    logFolder_ = logFolder != nullptr ? std::u16string(logFolder) : programFolder_;
    ReplaceAll(logFolder_, u"\\", u"/");
    std::error_code error;
    if (!fs::is_directory(ToPath(logFolder_), error))
        logFolder_ = programFolder_;

    // Log level LOG_DEBUG, written as ZkClipsmith.log in the log folder. That folder falls back to
    // the program folder when the given one is not an existing directory.
    logger_ = std::make_unique<Logger>(LOG_DEBUG, WideToMultiByte(logFolder_) + "/ZkClipsmith.log", 0);
    // Intermediate files and outputs of a process that was killed would
    // otherwise stay for good, whatever this process goes on to do.
    if (const int removed = RemoveLeftoversOfEndedProcesses(ToPath(g_workRoot)); removed > 0)
        ZK_LOG(logger_.get(), LOG_INFO, "Init removed scratch entries left by ended processes:", removed);
    // inRun_ makes sure BeginWorkRun runs only once per run, even when Init is called twice;
    // Uninit clears the flag and calls EndWorkRun.
    if (!inRun_) {
        BeginWorkRun();
        inRun_ = true;
    }
    // The fresh empty list is swapped in under the lock. The earlier repairers are destroyed when
    // Init returns, after the lock has been released.
    auto repairers = std::make_unique<std::vector<std::unique_ptr<IAdvanceClipsmith>>>();
    std::unique_ptr<std::vector<std::unique_ptr<IAdvanceClipsmith>>> earlier;
    {
        std::lock_guard<std::mutex> lock(repairersLock_);
        earlier = std::exchange(repairers_, std::move(repairers));
    }
    records_.clear();
    return logger_ ? 0 : -1;
}

// Quick repair: a stream copy to "<uuid>.<extension>" in the process output folder. A record is
// kept only when ffmpeg exits with 0, and OnStart and OnFinish are called around the remux
// whatever its result.
int32_t ClipsmithManager::Repair(const char16_t* damagedVideo)
{
    if (damagedVideo == nullptr)
        return -1;
    const std::u16string damaged(damagedVideo);
    const std::u16string extension = GetFileExtension(damaged);
    if (IsMp4Family(extension))
        return -1;

    const std::u16string outputFolder = OutputFolder();
    if (outputFolder.empty())
        return -1;
    const std::u16string output =
        outputFolder + u"/" + platform::Utf8ToUtf16(MakeUuidString()) + u"." + extension;

    if (delegate_)
        delegate_->OnStart();
    const int32_t result = FfmpegRepair(damaged, output);
    if (result == 0)
        records_.push_back({damaged, output, {}});
    if (delegate_)
        delegate_->OnFinish();
    return result;
}

// The ffmpeg binary must exist. Progress is reported as 5 before the run, then 100 on success or
// 99 on failure.
int32_t ClipsmithManager::FfmpegRepair(const std::u16string& input, const std::u16string& output)
{
    std::error_code error;
    const fs::path ffmpeg = ToPath(ffmpegPath_);
    if (!fs::exists(ffmpeg, error)) {
        ZK_LOG(logger_.get(), LOG_ERROR, "FfmpegRepair failed, ffmpeg missing:", ffmpeg.string());
        return -1;
    }
    if (delegate_)
        delegate_->OnNotify(NOTIFY_REPAIR, 5, 0, nullptr);

    FfmpegStep step;
    step.input.path = ToPath(input).string();
    step.outputOptions = {"-codec", "copy"};
    step.output = ToPath(output).string();
    step.damagedInput = true;
    ZK_LOG(logger_.get(), LOG_INFO, "FfmpegRepair command:", DescribeCommand(ffmpeg.string(), FfmpegArguments(step)));

    int exitCode = -1;
    std::string captured;
    // Only a regular input file is handed to ffmpeg; anything else leaves exitCode at -1 and logs
    // why.
    if (fs::is_regular_file(step.input.path, error)) {
        // A Stop from an earlier run is cleared here so that it does not end this remux at once.
        // The control lambdas read both atomics each time ffmpeg's runner asks.
        quickStopped_ = false;
        const CommandControl control{[this] { return quickStopped_.load(); }, [this] { return quickPaused_.load(); }};
        exitCode = RunFfmpegStep(step, control, logger_.get(), &captured);
    } else {
        captured = "input is not a readable file: " + step.input.path;
    }
    if (!captured.empty())
        ZK_LOG(logger_.get(), LOG_INFO, "FfmpegRepair stdout/stderr:", captured);

    if (delegate_)
        delegate_->OnNotify(NOTIFY_REPAIR, exitCode == 0 ? 100 : 99, 0, nullptr);
    if (exitCode == 0)
        return 0;
    // A failed remux may leave a partial file; nothing of it is kept.
    RemoveFileQuietly(step.output);
    ZK_LOG(logger_.get(), LOG_ERROR, "FfmpegRepair failed, ret:", exitCode);
    return -1;
}

int32_t ClipsmithManager::AdvanceRepair(const char16_t* damagedVideo, const char16_t* sampleVideo)
{
    if (damagedVideo == nullptr || sampleVideo == nullptr)
        return -1;
    const std::u16string damaged(damagedVideo);
    const std::u16string extension = GetFileExtension(damaged);
    if (IsMp4Family(extension))
        return -1;
    // Each extension gets a single repairer, which is reused by later calls, so the settings made
    // below replace the ones from any earlier advanced repair.
    IAdvanceClipsmith* repairer = RepairerFactory(extension);
    if (repairer == nullptr)
        return -1;

    repairer->SetDelegate(delegate_);
    repairer->SetMode(static_cast<int32_t>(mode_));
    repairer->SetParams(&params_);
    repairer->SetVideoPath(damaged, sampleVideo);
    // The callback captures this. Percentages are passed on to the delegate as NOTIFY_REPAIR, the
    // same kind of notification a quick repair sends.
    repairer->SetProgressCallback([this](int32_t percent) {
        if (delegate_)
            delegate_->OnNotify(NOTIFY_REPAIR, static_cast<uint32_t>(percent), 0, nullptr);
    });

    if (delegate_)
        delegate_->OnStart();
    const int32_t result = repairer->Repair();
    if (delegate_)
        delegate_->OnFinish();

    // A non-zero code from the repairer is returned unchanged and no record is made.
    if (result != 0)
        return result;
    // Into the work root's own folder, as quick repairs: never beside the
    // user's original, and a write-protected card can still be repaired.
    const std::u16string outputFolder = OutputFolder();
    if (outputFolder.empty())
        return -1;
    // keepName 0: the repairer names the output file itself, inside outputFolder.
    const std::u16string repaired = repairer->GetRepairedVideo(damaged, outputFolder, 0);
    if (repaired.empty()) {
        ZK_LOG(logger_.get(), LOG_ERROR, "AdvanceRepair failed, no repaired file written for:", WideToMultiByte(damaged));
        return -1;
    }
    // The sample is kept so that CopyRepairedFile can refuse a target that is the sample file.
    records_.push_back({damaged, repaired, sampleVideo});
    return 0;
}

std::u16string ClipsmithManager::OutputFolder()
{
    const fs::path folder = ProcessOutputFolder();
    if (folder.empty()) {
        ZK_LOG(logger_.get(), LOG_ERROR, "Repair failed, cannot create output folder:",
               WideToMultiByte(g_workRoot) + "/RepairedVideo");
        return {};
    }
    return platform::Utf8ToUtf16(folder.string());
}

// Looks up a repairer by format name, ignoring case, and makes one on a miss. The lock is held
// during creation, so two threads cannot add the same format twice. The returned pointer stays
// valid until Init or Uninit replaces the list.
IAdvanceClipsmith* ClipsmithManager::RepairerFactory(const std::u16string& extension)
{
    std::lock_guard<std::mutex> lock(repairersLock_);
    if (!repairers_)
        return nullptr;  // no Init
    for (const auto& repairer : *repairers_)
        if (EqualsIgnoreCase(repairer->GetFormatName(), extension))
            return repairer.get();
    auto made = MakeRepairerFor(extension);
    if (!made)
        return nullptr;
    made->SetLogger(logger_.get());
    repairers_->push_back(std::move(made));
    return repairers_->back().get();
}

template <typename Action>
void ClipsmithManager::ForEachRepairer(Action action)
{
    std::lock_guard<std::mutex> lock(repairersLock_);
    if (repairers_)
        for (const auto& repairer : *repairers_)
            action(*repairer);
}

void ClipsmithManager::Pause(int32_t value)
{
    // The flag reaches a running quick remux through its control; each advanced repairer is paused
    // separately.
    quickPaused_ = true;
    ForEachRepairer([value](IAdvanceClipsmith& repairer) { repairer.Pause(value); });
    if (delegate_)
        delegate_->OnPause();
}

void ClipsmithManager::Resume(int32_t value)
{
    quickPaused_ = false;
    ForEachRepairer([value](IAdvanceClipsmith& repairer) { repairer.Resume(value); });
    if (delegate_)
        delegate_->OnResume();
}

void ClipsmithManager::Stop(int32_t value)
{
    // The pause is cleared together with the stop, so the control of a paused remux no longer
    // reports a pause.
    quickPaused_ = false;
    quickStopped_ = true;
    ForEachRepairer([value](IAdvanceClipsmith& repairer) { repairer.Stop(value); });
    if (delegate_)
        delegate_->OnStop();
}

void ClipsmithManager::Uninit()
{
    // The repairers are stopped under the lock. The list is then taken out, so Close and
    // destruction run without holding repairersLock_.
    ForEachRepairer([](IAdvanceClipsmith& repairer) { repairer.Stop(0); });
    std::unique_ptr<std::vector<std::unique_ptr<IAdvanceClipsmith>>> repairers;
    {
        std::lock_guard<std::mutex> lock(repairersLock_);
        repairers = std::move(repairers_);
    }
    if (repairers)
        for (const auto& repairer : *repairers)
            repairer->Close();
    repairers.reset();  // their intermediate files go with them
    records_.clear();
    if (inRun_) {
        inRun_ = false;
        // EndWorkRun is called only when an Init began the run.
        EndWorkRun();
    }
    // Removes only folders that Init made and that are empty now; repaired outputs still in them
    // keep them.
    workRootMade_.RemoveEmpty();
    logger_.reset();
}

// Every successful repair of the same input adds another record; this returns the earliest one
// whose input matches, ignoring case.
const ClipsmithManager::RepairRecord* ClipsmithManager::FindRecord(const std::u16string& damagedVideo) const
{
    for (const auto& record : records_)
        if (EqualsIgnoreCase(record.input, damagedVideo))
            return &record;
    return nullptr;
}

// Unlike FindRecord, records whose repaired path is empty are skipped. A 40-unit path needs
// bufferUnits of at least 41 to fit its NUL; a smaller buffer gets -1.
int32_t ClipsmithManager::GetRepairedFile(char16_t* buffer, size_t bufferUnits, const char16_t* damagedVideo)
{
    if (buffer == nullptr || damagedVideo == nullptr)
        return -1;
    const std::u16string damaged(damagedVideo);
    for (const auto& record : records_) {
        if (!EqualsIgnoreCase(record.input, damaged) || record.repaired.empty())
            continue;
        if (record.repaired.size() + 1 > bufferUnits)
            return -1;
        record.repaired.copy(buffer, record.repaired.size());
        buffer[record.repaired.size()] = u'\0';
        return 0;
    }
    return -1;
}

int32_t ClipsmithManager::SaveAs(const char16_t* destination, const char16_t* damagedVideo)
{
    return SaveAsWithProgress(destination, damagedVideo, {});
}

int32_t ClipsmithManager::SaveAsWithProgress(const char16_t* destination, const char16_t* damagedVideo,
                                             const ClipsmithSaveProgress& progress)
{
    if (destination == nullptr || damagedVideo == nullptr) {
        ZK_LOG(logger_.get(), LOG_ERROR, "SaveAs failed, invalid parameter", -1);
        return -1;
    }
    const std::u16string damaged(damagedVideo);
    std::error_code error;
    // Worked out in the text: a ".." never makes the folder before it.
    fs::path target = ToPath(destination).lexically_normal();
    // A destination that is an existing folder gets the damaged file's name appended; for example,
    // "/out" with "/card/v.avi" gives "/out/v.avi". A name ending in "/" that is not an existing
    // folder has no file name and is refused.
    if (fs::is_directory(target, error)) {
        target /= ToPath(damaged).filename();
    } else if (!target.has_filename()) {
        ZK_LOG(logger_.get(), LOG_ERROR, "SaveAs failed, the destination is a folder that does not exist:",
               target.string());
        return -1;
    }

    const RepairRecord* record = FindRecord(damaged);
    if (record == nullptr) {
        ZK_LOG(logger_.get(), LOG_ERROR, "SaveAs failed, repair record not found:", WideToMultiByte(damaged));
        return -1;
    }
    if (record->repaired.empty() || !fs::is_regular_file(ToPath(record->repaired), error)) {
        ZK_LOG(logger_.get(), LOG_ERROR, "SaveAs failed, repaired file missing:", WideToMultiByte(record->repaired));
        return -1;
    }

    // Missing folders of the target are made only for a save that can be
    // made, and go again when it fails.
    MadeFolders targetFolders;
    // Only the missing parent folders are made, and they are removed again, if empty, when the
    // save fails.
    if (target.has_parent_path() && !targetFolders.Make(target.parent_path(), false)) {
        ZK_LOG(logger_.get(), LOG_ERROR, "SaveAs failed, cannot create the folder:", target.parent_path().string());
        targetFolders.RemoveEmpty();
        return -1;
    }
    // With a progress callback, the callback gets 1 and then 100; without one, the delegate gets
    // only the final 100.
    if (progress)
        progress(NOTIFY_SAVE_AS, 1);
    if (CopyRepairedFile(*record, platform::Utf8ToUtf16(target.string())) != 0) {
        targetFolders.RemoveEmpty();
        return -1;
    }
    if (progress)
        progress(NOTIFY_SAVE_AS, 100);
    else if (delegate_)
        delegate_->OnNotify(NOTIFY_SAVE_AS, 100, 0, nullptr);
    return 0;
}

// Saves into a temporary name beside the target and renames it into place, so
// an existing target is replaced only by a complete file. A read-only output
// never changes again, so on the same file system the save is a hard link;
// elsewhere the system copies it. A target that is the repaired file or an
// input of the repair (by device and inode) is refused: it would be lost.
int32_t ClipsmithManager::CopyRepairedFile(const RepairRecord& record, const std::u16string& target16)
{
    const fs::path source = ToPath(record.repaired);
    const fs::path target = ToPath(target16);
    std::error_code error;
    auto fail = [this](const std::string& why) {
        ZK_LOG(logger_.get(), LOG_ERROR, "SaveAs copy failed:", why);
        return -1;
    };

    // The identity and permission checks run only when the target already exists.
    if (const auto targetIdentity = platform::IdentityOf(target)) {
        for (const auto* kept : {&record.repaired, &record.input, &record.sample}) {
            if (kept->empty())
                continue;
            if (platform::IdentityOf(ToPath(*kept)) == targetIdentity)
                return fail("the target is the repaired file or an input of the repair: " + target.string());
        }
        // A read-only target (as a previous save of a read-only output leaves it) is kept.
        if ((fs::status(target, error).permissions() & fs::perms::owner_write) == fs::perms::none)
            return fail(std::make_error_code(std::errc::permission_denied).message() + ": " + target.string());
    }

    // The partial file sits in the target's own folder, so the rename stays on one file system.
    // For example, "/out/v.avi" becomes "/out/.v.avi.<uuid>.part".
    const fs::path partial = target.parent_path() / ("." + target.filename().string() + "." + MakeUuidString() + ".part");
    const bool readOnly = (fs::status(source, error).permissions() & fs::perms::owner_write) == fs::perms::none;
    // The hard link is tried only for a source without owner write permission; the comma operator
    // then reads the error that create_hard_link left.
    bool saved = readOnly && (fs::create_hard_link(source, partial, error), !error);
    if (!saved) {
        error.clear();
        // copy_options::none fails if the partial file already exists; its uuid name keeps it
        // apart from any other file.
        saved = fs::copy_file(source, partial, fs::copy_options::none, error);
    }
    if (!saved) {
        RemoveFileQuietly(partial.string());
        return fail(error.message());
    }
    // std::filesystem::rename replaces an existing target file, so readers see either the old file
    // or the complete new one.
    fs::rename(partial, target, error);
    if (error) {
        RemoveFileQuietly(partial.string());
        return fail(error.message());
    }
    return 0;
}

// video, command and data must all be non-null. The call goes to the same per-extension repairer
// that AdvanceRepair uses, and that repairer is made here if it does not exist yet.
int32_t ClipsmithManager::ExtraCommand(const char16_t* video, const char16_t* command, int32_t value, void* data)
{
    if (video == nullptr || command == nullptr || data == nullptr)
        return -1;
    const std::u16string extension = GetFileExtension(video);
    if (IsMp4Family(extension))
        return -1;
    IAdvanceClipsmith* repairer = RepairerFactory(extension);
    return repairer != nullptr ? repairer->ExtraCommand(video, command, data, value) : -1;
}

int32_t ClipsmithManager::SetMode(uint32_t mode)
{
    // Only modes 0, 1 and 2 are accepted; any other value returns -1 and keeps the current mode (1
    // by default).
    if (mode > 2)
        return -1;
    mode_ = mode;
    return 0;
}

int32_t ClipsmithManager::SetParams(const char16_t* first, const char16_t* second, const char16_t* third,
                                    const char16_t* fourth)
{
    // A null argument keeps the value already stored at that position, so callers can change one
    // parameter alone.
    const char16_t* given[] = {first, second, third, fourth};
    for (size_t i = 0; i < params_.size(); ++i)
        if (given[i] != nullptr)
            params_[i] = given[i];
    return 0;
}

// Always returns -1.
int32_t ClipsmithManager::ReservedCall()
{
    return -1;
}
