// A shared library loaded at run time; unloaded when the object is destroyed.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

namespace platform {

class DynamicLibrary {
public:
    // Loads the library at this path; null with a reason in error on failure.
    // With keepLoaded the library stays in the process after this object is
    // gone (for libraries that leak what they allocated when unloaded).
    static std::unique_ptr<DynamicLibrary> Load(const std::filesystem::path& file, std::string& error,
                                                bool keepLoaded = false);
    ~DynamicLibrary();
    DynamicLibrary(const DynamicLibrary&) = delete;
    DynamicLibrary& operator=(const DynamicLibrary&) = delete;

    // The exported symbol, or null.
    void* Find(const char* name) const;

    template <typename Function>
    Function FindFunction(const char* name) const
    {
        return reinterpret_cast<Function>(Find(name));
    }

private:
    explicit DynamicLibrary(void* handle) : handle_(handle) {}
    void* handle_;
};

}  // namespace platform
