// A library of the service's library folder, loaded for one request and
// unloaded when the object goes.
#pragma once

#include <memory>
#include <string>

#include "platform/dynamic_library.h"

class SharedLibrary {
public:
    // Loads the library at this UTF-8 path; true when a module was loaded.
    bool load(const std::string& path);
    // The export's address, or null.
    void* get(const char* name) const;
    void unload();

    template <typename Function>
    Function get_function(const char* name) const
    {
        return reinterpret_cast<Function>(get(name));
    }

    const std::string& error() const { return error_; }

private:
    std::unique_ptr<platform::DynamicLibrary> module_;
    std::string error_;
};

// Absolute path of a library of the service: "<program folder>/../../lib/x64/<file>".
// Libraries are never searched for by bare name, so nothing outside the
// service's own folder can stand in for them.
std::string service_library_path(const std::string& baseName);
