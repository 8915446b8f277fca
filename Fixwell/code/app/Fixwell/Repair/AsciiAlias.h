// Copies of inputs whose paths hold characters that the engines cannot take,
// under plain ASCII names in the service's public data folder.
#pragma once

#include <string>

std::u16string public_data_dir();
bool needs_ascii_alias(const std::string& path);
// The alias when one was made, else the source path unchanged.
std::string make_ascii_alias(const std::string& sourcePath, const std::string& extension);
// Deletes the alias when one was made (the two paths differ).
void remove_alias_if_needed(const std::string& originalPath, const std::string& handedOnPath);

// Makes an alias and removes it when the scope ends, whatever way it ends.
class ScopedAlias {
public:
    ScopedAlias(const std::string& sourcePath, const std::string& extension)
        : original_(sourcePath), path_(make_ascii_alias(sourcePath, extension))
    {
    }
    ~ScopedAlias() { remove_alias_if_needed(original_, path_); }
    ScopedAlias(const ScopedAlias&) = delete;
    ScopedAlias& operator=(const ScopedAlias&) = delete;

    const std::string& path() const { return path_; }

private:
    std::string original_;
    std::string path_;
};
