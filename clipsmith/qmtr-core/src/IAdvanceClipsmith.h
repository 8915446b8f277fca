// Interface of the per-container repairers that the manager's factory creates.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>

#include "IClipsmithManager.h"

class Logger;

using RepairProgressCallback = std::function<void(int32_t percent)>;
using RepairerParams = std::array<std::u16string, 4>;

class IAdvanceClipsmith {
public:
    virtual ~IAdvanceClipsmith() = default;

    virtual void SetDelegate(ClipsmithDelegate* delegate) = 0;
    virtual void Pause(int32_t value) = 0;
    virtual void Resume(int32_t value) = 0;
    virtual void Stop(int32_t value) = 0;
    virtual std::u16string GetFormatName() = 0;
    virtual void SetLogger(Logger* logger) = 0;
    virtual void SetVideoPath(std::u16string damagedPath, std::u16string samplePath) = 0;
    virtual void SetMode(int32_t mode) = 0;
    virtual void SetParams(const RepairerParams* params) = 0;
    // 0 success, -1 failure, -2 unusable sample (AVI, MKV, TS), 1 no metadata parser (MKV).
    virtual int32_t Repair() = 0;
    // Writes the repaired file; its path, or empty on failure.
    virtual std::u16string GetRepairedVideo(std::u16string input, std::u16string outputPlace, int32_t keepName) = 0;
    virtual int32_t ExtraCommand(std::u16string video, std::u16string command, void* data, int32_t value) = 0;
    virtual void Close() = 0;
    virtual void SetProgressCallback(RepairProgressCallback callback) = 0;
    virtual std::u16string GetRepairedVideoWithProgress(std::u16string input, std::u16string outputPlace,
                                                        int32_t keepName, ClipsmithSaveProgress progress) = 0;
    virtual int32_t ReservedCall() = 0;
};
