// Public interface of lib_clipsmith: the repair manager handed out by
// InitZkClipsmithLib and the callbacks that its caller implements.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

// First argument of ClipsmithNotify::OnNotify.
enum ClipsmithNotifyType : int32_t {
    NOTIFY_REPAIR = 0,   // repair progress in percent
    NOTIFY_SAVE_AS = 1,  // progress of a save
};

class ClipsmithNotify {
public:
    // extra is always 0 and data always null; the result is ignored.
    virtual int32_t OnNotify(int32_t type, uint32_t progress, int32_t extra, void* data) = 0;

protected:
    ~ClipsmithNotify() = default;
};

class ClipsmithDelegate : public ClipsmithNotify {
public:
    virtual void OnStart() = 0;
    virtual void OnStop() = 0;
    virtual void OnPause() = 0;
    virtual void OnResume() = 0;
    virtual void OnFinish() = 0;

protected:
    ~ClipsmithDelegate() = default;
};

// Called with (type, progress) by SaveAsWithProgress: (1, 1) before the copy, (1, 100) after it.
using ClipsmithSaveProgress = std::function<void(int32_t type, int32_t progress)>;

// Paths are NUL-terminated UTF-16 texts. Results: 0 success, -1 failure unless
// noted. The manager is shut down with Uninit and is owned by the library.
class IClipsmithManager {
public:
    virtual int32_t Init(ClipsmithDelegate* delegate, const char16_t* logFolder, const char16_t* workFolder) = 0;
    virtual int32_t Repair(const char16_t* damagedVideo) = 0;
    virtual int32_t AdvanceRepair(const char16_t* damagedVideo, const char16_t* sampleVideo) = 0;
    virtual void Pause(int32_t value) = 0;
    virtual void Resume(int32_t value) = 0;
    virtual void Stop(int32_t value) = 0;
    virtual void Uninit() = 0;
    // bufferUnits is the room of buffer in UTF-16 units, terminating NUL included.
    virtual int32_t GetRepairedFile(char16_t* buffer, size_t bufferUnits, const char16_t* damagedVideo) = 0;
    virtual int32_t SaveAs(const char16_t* destination, const char16_t* damagedVideo) = 0;
    virtual int32_t ExtraCommand(const char16_t* video, const char16_t* command, int32_t value, void* data) = 0;
    virtual int32_t SetMode(uint32_t mode) = 0;
    virtual int32_t SetParams(const char16_t* first, const char16_t* second, const char16_t* third,
                              const char16_t* fourth) = 0;
    virtual int32_t SaveAsWithProgress(const char16_t* destination, const char16_t* damagedVideo,
                                       const ClipsmithSaveProgress& progress) = 0;
    virtual int32_t ReservedCall() = 0;

protected:
    ~IClipsmithManager() = default;
};

// Exported entry point, looked up by name after the library is loaded.
using InitZkClipsmithLibFunction = int32_t (*)(IClipsmithManager** manager);
inline constexpr const char* kInitZkClipsmithLibName = "InitZkClipsmithLib";
