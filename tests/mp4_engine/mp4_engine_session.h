// Loads the staged lib_mp4_repair by path and hands out its exports.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "mp4_engine.h"
#include "platform/dynamic_library.h"
#include "platform/module_path.h"

namespace testsupport {

inline std::filesystem::path StagedMp4EnginePath()
{
    // VR_STAGE_DIR comes from the build; SharedLibraryFileName adds the platform's prefix and
    // suffix to the library's base name.
    return std::filesystem::path(VR_STAGE_DIR) / "Fixwell/lib/x64" / platform::SharedLibraryFileName("lib_mp4_repair");
}

// Every export, looked up once; the library stays loaded until the process ends.
struct Mp4Engine {
    NvxMp4InitFunction init;
    NvxMp4DestroyFunction destroy;
    ExtractFirstFrameScaleFunction extractFirstFrameScale;
    ExtractVideoInfoFunction extractVideoInfo;
    ExtractVideoFramesFunction extractVideoFrames;
    VideoIsGoodOrBadFunction videoIsGoodOrBad;
    VideoToPicsFunction videoToPics;
    PicsToVideoFunction picsToVideo;
    ExtractMetadataInfoFunction extractMetadataInfo;
    NvxMp4GeneralRepairFunction generalRepair;
    NvxMp4GetRepairInfoFunction getRepairInfo;
    NvxMp4AdvanceRepairFunction advanceRepair;
};

// Never unloaded, so sanitizer reports at exit can still name its functions.
inline const platform::DynamicLibrary& StagedMp4EngineLibrary()
{
    // A function-local static is initialised once even across threads; if Load fails the throw
    // leaves it uninitialised, so the next call tries loading again.
    static const platform::DynamicLibrary* library = [] {
        std::string error;
        auto loaded = platform::DynamicLibrary::Load(StagedMp4EnginePath(), error);
        if (!loaded)
            throw std::runtime_error("cannot load lib_mp4_repair: " + error);
        // release gives up ownership, so no destructor ever unloads the library.
        return loaded.release();
    }();
    return *library;
}

inline const Mp4Engine& StagedMp4Engine()
{
    // Each export is found by its exported name; one that is absent throws with its name instead
    // of leaving a null pointer to call.
    static const Mp4Engine engine = [] {
        const auto& library = StagedMp4EngineLibrary();
        auto find = [&library](const char* name) {
            void* address = library.Find(name);
            if (address == nullptr)
                throw std::runtime_error(std::string("lib_mp4_repair lacks ") + name);
            return address;
        };
        // Aggregate initialisation is positional: these lines must stay in the order of
        // Mp4Engine's fields, or a pointer lands in a field of another function type.
        Mp4Engine found{
            reinterpret_cast<NvxMp4InitFunction>(find("NvxMp4Init")),
            reinterpret_cast<NvxMp4DestroyFunction>(find("NvxMp4Destroy")),
            reinterpret_cast<ExtractFirstFrameScaleFunction>(find("extract_first_frame_scale")),
            reinterpret_cast<ExtractVideoInfoFunction>(find("extract_video_info")),
            reinterpret_cast<ExtractVideoFramesFunction>(find("extract_video_frames")),
            reinterpret_cast<VideoIsGoodOrBadFunction>(find("video_is_good_or_bad")),
            reinterpret_cast<VideoToPicsFunction>(find("video_to_pics")),
            reinterpret_cast<PicsToVideoFunction>(find("pics_to_video")),
            reinterpret_cast<ExtractMetadataInfoFunction>(find("extract_metadata_info")),
            reinterpret_cast<NvxMp4GeneralRepairFunction>(find("NvxMp4GeneralRepair")),
            reinterpret_cast<NvxMp4GetRepairInfoFunction>(find("NvxMp4GetRepairInfo")),
            reinterpret_cast<NvxMp4AdvanceRepairFunction>(find("NvxMp4AdvanceRepair")),
        };
        return found;
    }();
    return engine;
}

inline std::string Str(const std::filesystem::path& path)
{
    // Callers use .c_str() of this temporary inside the same call, where it lives until the end of
    // the full expression.
    return path.string();
}

}  // namespace testsupport
