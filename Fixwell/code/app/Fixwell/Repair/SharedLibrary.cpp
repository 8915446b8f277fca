// Loading the libraries that the service uses per request.
#include "SharedLibrary.h"

#include "platform/module_path.h"

bool SharedLibrary::load(const std::string& path)
{
    // The old module goes first, so a failed load leaves none and get returns null.
    unload();
    module_ = platform::DynamicLibrary::Load(path, error_);
    return module_ != nullptr;
}

void* SharedLibrary::get(const char* name) const
{
    return module_ ? module_->Find(name) : nullptr;
}

void SharedLibrary::unload()
{
    module_.reset();
}

std::string service_library_path(const std::string& baseName)
{
    // lexically_normal folds the two ".." steps in the path text alone, without checking the disk.
    const auto folder = (platform::ExecutableFolder() / ".." / ".." / "lib" / "x64").lexically_normal();
    return (folder / platform::SharedLibraryFileName(baseName)).string();
}
