// Run-time loading through dlopen.
#include "platform/dynamic_library.h"

#include <dlfcn.h>

namespace platform {

std::unique_ptr<DynamicLibrary> DynamicLibrary::Load(const std::filesystem::path& file, std::string& error,
                                                     bool keepLoaded)
{
    // Functions are bound when first called: FFmpeg's libraries bring some
    // 140 shared objects, and binding all their functions up front costs
    // tens of milliseconds that a repair never uses.
    void* handle = dlopen(file.c_str(), RTLD_LAZY | RTLD_LOCAL | (keepLoaded ? RTLD_NODELETE : 0));
    if (handle == nullptr) {
        const char* reason = dlerror();
        error = reason != nullptr ? reason : "cannot load " + file.string();
        return nullptr;
    }
    return std::unique_ptr<DynamicLibrary>(new DynamicLibrary(handle));
}

DynamicLibrary::~DynamicLibrary()
{
    dlclose(handle_);
}

void* DynamicLibrary::Find(const char* name) const
{
    return dlsym(handle_, name);
}

}  // namespace platform
