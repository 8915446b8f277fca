// A program that links the MP4 engine (as the service does) and opens the mp4
// family's plug-in by its path in the library folder gets the same module, so
// a session begun through one is the session of the other.
#include <gtest/gtest.h>

#include "mp4_engine.h"
#include "platform/dynamic_library.h"
#include "platform/module_path.h"

TEST(Mp4EngineModule, LinkedEngineAndPluginOpenedByPathAreOneModule)
{
    const auto linked = platform::ModuleFileOf(reinterpret_cast<const void*>(&NvxMp4Init));
    const auto pluginPath = std::filesystem::path(VR_STAGE_DIR) / "Fixwell/lib/x64" /
                            platform::SharedLibraryFileName("lib_mp4_repair");
    EXPECT_EQ(linked, std::filesystem::canonical(pluginPath));
    std::string error;
    const auto plugin = platform::DynamicLibrary::Load(pluginPath, error);
    ASSERT_NE(plugin, nullptr) << error;
    EXPECT_EQ(plugin->Find("NvxMp4Init"), reinterpret_cast<void*>(&NvxMp4Init));
    EXPECT_EQ(plugin->Find("NvxMp4GeneralRepair"), reinterpret_cast<void*>(&NvxMp4GeneralRepair));
}
