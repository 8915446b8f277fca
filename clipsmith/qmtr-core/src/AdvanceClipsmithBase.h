// State and behaviour that every repairer keeps in the same way: the pause and
// stop flags, the paths, the logger and the progress callback.
#pragma once

#include <atomic>

#include "IAdvanceClipsmith.h"
#include "Logger.h"

class AdvanceClipsmithBase : public IAdvanceClipsmith {
public:
    // stoppedInitially is true for most repairers (their Repair clears it).
    AdvanceClipsmithBase(std::u16string formatName, const char* className, bool stoppedInitially = true);

    void SetDelegate(ClipsmithDelegate* delegate) override;
    void Pause(int32_t value) override;
    void Resume(int32_t value) override;
    void Stop(int32_t value) override;
    std::u16string GetFormatName() override;
    void SetLogger(Logger* logger) override;
    void SetVideoPath(std::u16string damagedPath, std::u16string samplePath) override;
    void SetMode(int32_t mode) override;
    void SetParams(const RepairerParams* params) override;
    int32_t ExtraCommand(std::u16string video, std::u16string command, void* data, int32_t value) override;
    void SetProgressCallback(RepairProgressCallback callback) override;
    std::u16string GetRepairedVideoWithProgress(std::u16string input, std::u16string outputPlace, int32_t keepName,
                                                ClipsmithSaveProgress progress) override;
    int32_t ReservedCall() override;

protected:
    // Logs "Start <Class>::<step>" at debug level.
    void LogStart(const char* step);
    void ReportProgress(int32_t percent);
    // Sleeps in 500 ms steps while paused; true when the run has been stopped.
    bool HoldWhilePaused();
    bool IsStopped() const { return stopped_.load(std::memory_order_relaxed); }
    void ClearStopped() { stopped_.store(false, std::memory_order_relaxed); }

    Logger* logger_ = nullptr;
    ClipsmithDelegate* delegate_ = nullptr;
    std::u16string damagedPath_;
    std::u16string samplePath_;
    std::u16string formatName_;

private:
    const char* className_;
    std::atomic<bool> paused_{false};
    std::atomic<bool> stopped_;
    RepairProgressCallback progress_;
};
