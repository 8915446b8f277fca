// Module paths through /proc/self/exe and dladdr.
#include "platform/module_path.h"

#include <dlfcn.h>

namespace platform {

// Falls back to the working folder when /proc/self/exe cannot be read; if that fails too, the path
// is empty.
std::filesystem::path ExecutableFolder()
{
    std::error_code error;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::filesystem::current_path(error) : exe.parent_path();
}

// Empty when the address lies in no loaded module; a name that canonical cannot resolve is
// returned as dladdr gave it.
std::filesystem::path ModuleFileOf(const void* addressInModule)
{
    Dl_info info{};
    if (dladdr(addressInModule, &info) == 0 || info.dli_fname == nullptr)
        return {};
    std::error_code error;
    auto path = std::filesystem::canonical(info.dli_fname, error);
    return error ? std::filesystem::path(info.dli_fname) : path;
}

std::string SharedLibraryFileName(std::string_view baseName)
{
    return std::string(baseName) + ".so";
}

std::string ProgramFileName(std::string_view baseName)
{
    return std::string(baseName);
}

}  // namespace platform
