// The repair manager: quick repair by an ffmpeg stream copy, advanced repair
// through the per-container repairers, and saving the results.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ClipsmithHelpers.h"
#include "IAdvanceClipsmith.h"
#include "IClipsmithManager.h"
#include "Logger.h"

class ClipsmithManager : public IClipsmithManager {
public:
    ClipsmithManager() = default;
    ~ClipsmithManager();

    int32_t Init(ClipsmithDelegate* delegate, const char16_t* logFolder, const char16_t* workFolder) override;
    int32_t Repair(const char16_t* damagedVideo) override;
    int32_t AdvanceRepair(const char16_t* damagedVideo, const char16_t* sampleVideo) override;
    void Pause(int32_t value) override;
    void Resume(int32_t value) override;
    void Stop(int32_t value) override;
    void Uninit() override;
    int32_t GetRepairedFile(char16_t* buffer, size_t bufferUnits, const char16_t* damagedVideo) override;
    int32_t SaveAs(const char16_t* destination, const char16_t* damagedVideo) override;
    int32_t ExtraCommand(const char16_t* video, const char16_t* command, int32_t value, void* data) override;
    int32_t SetMode(uint32_t mode) override;
    int32_t SetParams(const char16_t* first, const char16_t* second, const char16_t* third,
                      const char16_t* fourth) override;
    int32_t SaveAsWithProgress(const char16_t* destination, const char16_t* damagedVideo,
                               const ClipsmithSaveProgress& progress) override;
    int32_t ReservedCall() override;

private:
    struct RepairRecord {
        std::u16string input;     // as the caller gave it
        std::u16string repaired;  // may be empty when a repairer could not write
        std::u16string sample;    // the advanced repair's sample; empty for a quick repair
    };

    // This process's folder in the work root's "RepairedVideo" folder, made
    // when missing; empty when it cannot be.
    std::u16string OutputFolder();
    int32_t FfmpegRepair(const std::u16string& input, const std::u16string& output);
    IAdvanceClipsmith* RepairerFactory(const std::u16string& extension);
    // Calls action on every repairer of the list, in order.
    template <typename Action>
    void ForEachRepairer(Action action);
    const RepairRecord* FindRecord(const std::u16string& damagedVideo) const;
    int32_t CopyRepairedFile(const RepairRecord& record, const std::u16string& target);

    // Pause, Resume and Stop come from other threads while the worker's
    // factory may be adding to the list: every access to it is made under
    // repairersLock_, which is held only for the list itself and never across
    // a repair (a repairer's Pause, Resume and Stop only set flags).
    std::mutex repairersLock_;
    std::unique_ptr<std::vector<std::unique_ptr<IAdvanceClipsmith>>> repairers_;
    ClipsmithDelegate* delegate_ = nullptr;
    std::unique_ptr<Logger> logger_;
    std::u16string ffmpegPath_;
    std::vector<RepairRecord> records_;
    std::u16string programFolder_;
    std::u16string logFolder_;
    uint32_t mode_ = 1;
    RepairerParams params_;
    // Stop and pause of a quick remux: they reach the running ffmpeg.
    std::atomic<bool> quickStopped_{false};
    std::atomic<bool> quickPaused_{false};
    // Between Init and Uninit (WorkFolders.h).
    bool inRun_ = false;
    // The folders of the work root that Init made.
    MadeFolders workRootMade_;
};

// The work root that the last Init set (empty before any Init); repairers
// keep their intermediate files below it.
std::u16string CurrentWorkRoot();
