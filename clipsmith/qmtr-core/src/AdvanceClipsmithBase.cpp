// Common repairer behaviour.
#include "AdvanceClipsmithBase.h"

#include <chrono>
#include <thread>

AdvanceClipsmithBase::AdvanceClipsmithBase(std::u16string formatName, const char* className, bool stoppedInitially)
    : formatName_(std::move(formatName)), className_(className), stopped_(stoppedInitially)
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
    damagedPath_ = std::move(damagedPath);
    samplePath_ = std::move(samplePath);
    LogStart("SetVideoPath");
}

void AdvanceClipsmithBase::SetMode(int32_t) {}
void AdvanceClipsmithBase::SetParams(const RepairerParams*) {}
int32_t AdvanceClipsmithBase::ExtraCommand(std::u16string, std::u16string, void*, int32_t) { return -1; }
void AdvanceClipsmithBase::SetProgressCallback(RepairProgressCallback callback) { progress_ = std::move(callback); }

std::u16string AdvanceClipsmithBase::GetRepairedVideoWithProgress(std::u16string input, std::u16string outputPlace,
                                                                  int32_t keepName, ClipsmithSaveProgress)
{
    return GetRepairedVideo(std::move(input), std::move(outputPlace), keepName);
}

int32_t AdvanceClipsmithBase::ReservedCall() { return -1; }

void AdvanceClipsmithBase::LogStart(const char* step)
{
    ZK_LOG(logger_, LOG_DEBUG, "Start ", std::string(className_) + "::" + step);
}

void AdvanceClipsmithBase::ReportProgress(int32_t percent)
{
    if (progress_)
        progress_(percent);
}

bool AdvanceClipsmithBase::HoldWhilePaused()
{
    while (paused_.load(std::memory_order_relaxed) && !IsStopped())
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    return IsStopped();
}
