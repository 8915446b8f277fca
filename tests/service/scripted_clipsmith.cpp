// A container repair library whose answers a test chooses through the
// environment of the service that loads it, and which writes a journal of its
// calls (one line each: the call and its texts):
//   VR_CLIPSMITH_JOURNAL        file that receives the journal
//   VR_CLIPSMITH_INIT_RESULT    what Init answers (default 0)
//   VR_CLIPSMITH_REPAIR_RESULT  what Repair and AdvanceRepair answer (default 0)
//   VR_CLIPSMITH_SAVE_RESULT    what SaveAs answers (default 0; 0 copies the output)
//   VR_CLIPSMITH_REPAIR_WAIT_MS how long a repair works, unless Stop comes first
// A repair writes its output, as the real library does, under the work folder's
// "RepairedVideo" folder, and GetRepairedFile names it.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "IClipsmithManager.h"
#include "IVideoMetaDataParser.h"
#include "platform/text_encoding.h"

// C linkage and default visibility let the loader find the two exports below by their plain names.
#define CLIPSMITH_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

namespace fs = std::filesystem;

// An unset variable gives the fallback, but a set value atoi cannot read gives 0, so "abc" acts as
// 0.
int EnvironmentInt(const char* name, int fallback)
{
    const char* value = std::getenv(name);
    return value != nullptr ? std::atoi(value) : fallback;
}

// A null argument becomes "(null)", so journal lines keep one word per argument.
std::string Utf8(const char16_t* text)
{
    return text != nullptr ? platform::Utf16ToUtf8(text) : "(null)";
}

// The file is opened and closed per line, so earlier lines are written out when a test reads it;
// with VR_CLIPSMITH_JOURNAL unset nothing is written.
void Journal(const std::string& line)
{
    if (const char* journal = std::getenv("VR_CLIPSMITH_JOURNAL"))
        std::ofstream(journal, std::ios::app) << line << "\n";
}

// Init must come first, because Work builds its output path from the work folder Init stores;
// GetRepairedFile and SaveAs use the path the last repair left.
class ScriptedManager : public IClipsmithManager {
public:
    int32_t Init(ClipsmithDelegate* delegate, const char16_t* logFolder, const char16_t* workFolder) override
    {
        Journal("Init " + Utf8(logFolder) + " " + Utf8(workFolder));
        delegate_ = delegate;
        workFolder_ = Utf8(workFolder);
        return EnvironmentInt("VR_CLIPSMITH_INIT_RESULT", 0);
    }
    int32_t Repair(const char16_t* damagedVideo) override { return Work("Repair " + Utf8(damagedVideo), damagedVideo); }
    int32_t AdvanceRepair(const char16_t* damagedVideo, const char16_t* sampleVideo) override
    {
        return Work("AdvanceRepair " + Utf8(damagedVideo) + " " + Utf8(sampleVideo), damagedVideo);
    }
    // Pause and Resume do nothing, so only Stop cuts a repair's wait short.
    void Pause(int32_t) override {}
    void Resume(int32_t) override {}
    void Stop(int32_t) override
    {
        Journal("Stop");
        // The flag is never cleared, so once Stop has come, every later repair on this instance
        // ends at once with -1.
        stopped_ = true;
    }
    void Uninit() override { Journal("Uninit"); }
    int32_t GetRepairedFile(char16_t* buffer, size_t bufferUnits, const char16_t*) override
    {
        const std::u16string path = platform::Utf8ToUtf16(repaired_);
        // -1 when no output is held, the buffer is null, or it cannot take the path and
        // terminator: a 40-unit path needs 41 units.
        if (repaired_.empty() || buffer == nullptr || path.size() + 1 > bufferUnits)
            return -1;
        path.copy(buffer, path.size());
        buffer[path.size()] = u'\0';
        return 0;
    }
    int32_t SaveAs(const char16_t* destination, const char16_t* damagedVideo) override
    {
        Journal("SaveAs " + Utf8(destination) + " " + Utf8(damagedVideo));
        // A non-zero result skips the copy; with 0 a failed copy is swallowed and 0 is still
        // answered.
        const int result = EnvironmentInt("VR_CLIPSMITH_SAVE_RESULT", 0);
        std::error_code error;
        if (result == 0)
            fs::copy_file(repaired_, Utf8(destination), fs::copy_options::overwrite_existing, error);
        return result;
    }
    int32_t ExtraCommand(const char16_t*, const char16_t*, int32_t, void*) override { return -1; }
    int32_t SetMode(uint32_t) override { return 0; }
    int32_t SetParams(const char16_t*, const char16_t*, const char16_t*, const char16_t*) override { return 0; }
    int32_t SaveAsWithProgress(const char16_t* destination, const char16_t* damagedVideo,
                               const ClipsmithSaveProgress&) override
    {
        return SaveAs(destination, damagedVideo);
    }
    int32_t ReservedCall() override { return -1; }

private:
    int32_t Work(const std::string& line, const char16_t* damagedVideo)
    {
        Journal(line);
        const fs::path folder = fs::path(workFolder_) / "RepairedVideo";
        std::error_code error;
        fs::create_directories(folder, error);
        // The counter makes each name new and keeps the damaged file's extension: the second
        // repair of clip.mp4 writes scripted-2.mp4.
        repaired_ = (folder / ("scripted-" + std::to_string(++outputs_) + fs::path(Utf8(damagedVideo)).extension().string())).string();
        std::ofstream(repaired_, std::ios::binary) << "repaired by the scripted library";
        const auto until = std::chrono::steady_clock::now() +
                           std::chrono::milliseconds(EnvironmentInt("VR_CLIPSMITH_REPAIR_WAIT_MS", 0));
        while (!stopped_ && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // A stopped repair deletes its output and forgets the path, so GetRepairedFile answers -1
        // and the delegate hears nothing.
        if (stopped_) {
            Journal("Stopped");
            fs::remove(repaired_, error);
            repaired_.clear();
            return -1;
        }
        // Completion at 100 is reported even when the scripted result is a failure code.
        if (delegate_ != nullptr)
            delegate_->OnNotify(NOTIFY_REPAIR, 100, 0, nullptr);
        return EnvironmentInt("VR_CLIPSMITH_REPAIR_RESULT", 0);
    }

    ClipsmithDelegate* delegate_ = nullptr;
    std::string workFolder_;
    std::string repaired_;
    int outputs_ = 0;
    std::atomic<bool> stopped_{false};
};

}  // namespace

CLIPSMITH_EXPORT int32_t InitZkClipsmithLib(IClipsmithManager** manager)
{
    // Every call hands out this one instance, so its state carries across calls in one process.
    static ScriptedManager scripted;
    Journal("InitZkClipsmithLib");
    *manager = &scripted;
    return 0;
}

CLIPSMITH_EXPORT int32_t CreateMetaDataParser(IVideoMetaDataParser** parser)
{
    *parser = nullptr;
    return -1;
}
