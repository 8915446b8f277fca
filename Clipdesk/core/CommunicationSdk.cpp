// Run-time binding of the communication library. dlopen does not look in the
// program's folder by itself, so the library is loaded by its full path there:
// the client's own copy, never the service's.
#include "CommunicationSdk.h"

#include <mutex>
#include <string>

#include "platform/dynamic_library.h"
#include "platform/module_path.h"

namespace {

CommunicationSdkApi g_api;  // zero-initialised static storage
std::mutex g_bindMutex;

// Kept for the life of the process: the library is never unloaded.
platform::DynamicLibrary* g_library = nullptr;

}  // namespace

const CommunicationSdkApi& loadCommunicationSdk()
{
    // One lock for check, load and lookup: concurrent first callers load once,
    // and nobody sees the module before all five entries are resolved.
    std::lock_guard<std::mutex> lock(g_bindMutex);
    if (g_api.module != nullptr)
        return g_api;
    const auto file = platform::ExecutableFolder() / platform::SharedLibraryFileName(kCommunicationSdkBaseName);
    std::string error;
    auto library = platform::DynamicLibrary::Load(file, error);
    if (!library)
        return g_api;
    g_library = library.release();
    g_api.init = g_library->FindFunction<InitCommunicationSdkFunction>(kInitCommunicationSdkName);
    g_api.connect = g_library->FindFunction<CommConnectFunction>(kCommConnectName);
    g_api.write = g_library->FindFunction<CommWriteFunction>(kCommWriteName);
    g_api.read = g_library->FindFunction<CommReadFunction>(kCommReadName);
    g_api.close = g_library->FindFunction<CloseCommunicationSdkFunction>(kCloseCommunicationSdkName);
    g_api.module = g_library;
    return g_api;
}

int32_t commInit(CommunicationCommonField_t* field)
{
    const auto& api = loadCommunicationSdk();
    return api.init != nullptr ? api.init(field) : -1;
}

int32_t commConnect(CommunicationCommonField_t* field)
{
    const auto& api = loadCommunicationSdk();
    return api.connect != nullptr ? api.connect(field) : -1;
}

int32_t commWrite(int32_t* id, const char* data, uint32_t length, bool encode)
{
    const auto& api = loadCommunicationSdk();
    return api.write != nullptr ? api.write(id, data, length, encode) : 0;
}

int32_t commRead(int32_t* id, char* buffer, uint32_t size, bool decode)
{
    const auto& api = loadCommunicationSdk();
    return api.read != nullptr ? api.read(id, buffer, size, decode) : 0;
}

void commClose(int32_t* id)
{
    const auto& api = loadCommunicationSdk();
    if (api.close != nullptr)
        api.close(id);
}
