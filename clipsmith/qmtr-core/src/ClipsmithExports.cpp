// The library's C entry points.
#include <memory>
#include <mutex>
#include <vector>

#include "ClipsmithManager.h"
#include "RemoteRepairManagerWrapper.h"
#include "VideoMetaDataParser.h"

// extern "C" with default visibility keeps these names unmangled and exported even when the rest
// of the library is built with hidden symbols.
#define CLIPSMITH_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// Managers are never deleted by their callers (they only Uninit them); the
// library keeps them and releases them when it is unloaded.
std::mutex g_managersLock;
std::vector<std::unique_ptr<ClipsmithManager>>& Managers()
{
    static std::vector<std::unique_ptr<ClipsmithManager>> managers;
    return managers;
}

}  // namespace

CLIPSMITH_EXPORT int32_t InitZkClipsmithLib(IClipsmithManager** manager)
{
    if (manager == nullptr)
        return -1;
    // The returned pointer stays valid after the move, because the vector owns the same object
    // until the library is unloaded.
    auto made = std::make_unique<ClipsmithManager>();
    *manager = made.get();
    std::lock_guard<std::mutex> hold(g_managersLock);
    Managers().push_back(std::move(made));
    return 0;
}

CLIPSMITH_EXPORT int32_t CreateMetaDataParser(IVideoMetaDataParser** parser)
{
    return CreateVideoMetaDataParser(parser);
}

CLIPSMITH_EXPORT int32_t CreateRemoteRepairManager(IRemoteRepairManager** manager)
{
    if (manager == nullptr)
        return -1;
    *manager = new RemoteRepairManagerWrapper();
    return 0;
}

CLIPSMITH_EXPORT void DeleteRemoteRepairManager(IRemoteRepairManager* manager)
{
    delete manager;
}

CLIPSMITH_EXPORT int32_t CheckRemoteRepairable(RemoteRepairItem* items, uint32_t count)
{
    // Every item comes back marked not repairable, and the result is -1 for any count.
    if (items != nullptr)
        for (uint32_t i = 0; i < count; ++i)
            items[i].repairable = 0;
    return -1;
}

CLIPSMITH_EXPORT int32_t SetRemoteRepairLogPath(const char16_t*)
{
    // The path is ignored; the result is always -1.
    return -1;
}
