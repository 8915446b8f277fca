// Loads the staged lib_clipsmith by path and drives one manager, recording
// every callback the library makes.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "IClipsmithManager.h"
#include "IVideoMetaDataParser.h"
#include "platform/dynamic_library.h"
#include "platform/module_path.h"
#include "platform/text_encoding.h"

namespace testsupport {

inline std::filesystem::path StagedClipsmithPath()
{
    return std::filesystem::path(VR_STAGE_DIR) / "Fixwell/lib/x64" / platform::SharedLibraryFileName("lib_clipsmith");
}

// The library stays loaded until the test process ends (never unloaded, so
// sanitizer reports at exit can still name its functions).
inline const platform::DynamicLibrary& StagedClipsmith()
{
    static const platform::DynamicLibrary* library = [] {
        std::string error;
        auto loaded = platform::DynamicLibrary::Load(StagedClipsmithPath(), error);
        if (!loaded)
            throw std::runtime_error("cannot load lib_clipsmith: " + error);
        return loaded.release();
    }();
    return *library;
}

// Every callback as a short text: "start", "notify 0 5", "finish", ...
class RecordingDelegate : public ClipsmithDelegate {
public:
    int32_t OnNotify(int32_t type, uint32_t progress, int32_t extra, void* data) override
    {
        events.push_back("notify " + std::to_string(type) + " " + std::to_string(progress));
        EXPECT_EQ(extra, 0);
        EXPECT_EQ(data, nullptr);
        return 0;
    }
    void OnStart() override { events.push_back("start"); }
    void OnStop() override { events.push_back("stop"); }
    void OnPause() override { events.push_back("pause"); }
    void OnResume() override { events.push_back("resume"); }
    void OnFinish() override { events.push_back("finish"); }

    std::vector<std::string> events;
};

inline std::u16string U16(const std::filesystem::path& path)
{
    return platform::Utf8ToUtf16(path.string());
}

// One manager from InitZkClipsmithLib, initialised with a log and a work folder.
class ManagerSession {
public:
    ManagerSession(const std::filesystem::path& logFolder, const std::filesystem::path& workFolder)
    {
        auto init = StagedClipsmith().FindFunction<InitZkClipsmithLibFunction>(kInitZkClipsmithLibName);
        if (init == nullptr || init(&manager_) != 0)
            throw std::runtime_error("InitZkClipsmithLib failed");
        const auto log = U16(logFolder);
        const auto work = U16(workFolder);
        initResult_ = manager_->Init(&delegate, log.c_str(), work.c_str());
    }
    ~ManagerSession() { manager_->Uninit(); }

    IClipsmithManager* operator->() const { return manager_; }
    int32_t initResult() const { return initResult_; }

    int32_t Repair(const std::filesystem::path& damaged) { return manager_->Repair(U16(damaged).c_str()); }
    int32_t AdvanceRepair(const std::filesystem::path& damaged, const std::filesystem::path& sample)
    {
        return manager_->AdvanceRepair(U16(damaged).c_str(), U16(sample).c_str());
    }
    int32_t SaveAs(const std::filesystem::path& destination, const std::filesystem::path& damaged)
    {
        return manager_->SaveAs(U16(destination).c_str(), U16(damaged).c_str());
    }
    // The repaired file recorded for damaged, or empty.
    std::filesystem::path RepairedFile(const std::filesystem::path& damaged)
    {
        std::vector<char16_t> buffer(4096);
        if (manager_->GetRepairedFile(buffer.data(), buffer.size(), U16(damaged).c_str()) != 0)
            return {};
        return platform::Utf16ToUtf8(buffer.data());
    }

    RecordingDelegate delegate;

private:
    IClipsmithManager* manager_ = nullptr;
    int32_t initResult_ = -1;
};

// Files directly inside a folder (none when it does not exist).
inline std::vector<std::filesystem::path> FilesIn(const std::filesystem::path& folder)
{
    std::vector<std::filesystem::path> files;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ignored))
        files.push_back(entry.path());
    return files;
}

}  // namespace testsupport
