// Copies of inputs whose paths hold characters that the engines cannot take,
// under plain ASCII names in the service's public data folder.
#pragma once

#include <filesystem>
#include <string>
#include <system_error>

#include "Common/ServiceState.h"

// "<PUBLIC>/Korvana/Reelfix" when PUBLIC is 1 to 259 characters long, else
// "Korvana/Reelfix" under the user's own temporary folder. Not made here.
std::u16string public_data_dir();
// The alias folder, made private (0700) where missing; refused (empty, with
// the reason) when it or a folder on the way below the base is another
// user's, a link, or open to others.
std::filesystem::path own_alias_folder(std::error_code& error);
bool needs_ascii_alias(const std::string& path);
// The alias when one was made, else the source path unchanged. Aliases lie in
// the service's own locked folder "Aliases/<process tag>" of the alias folder,
// held until remove_alias_if_needed removes the last of them.
std::string make_ascii_alias(const std::string& sourcePath, const std::string& extension);
// Deletes the alias when one was made (the two paths differ).
void remove_alias_if_needed(const std::string& originalPath, const std::string& handedOnPath);
// The extension an alias gets: the input's, "mp4" when it has none, letters and digits only.
std::string alias_extension(const std::string& extension);
// Removes the aliases that services which are no longer running left behind
// (a service that was killed cannot remove its own): their folders, and the
// loose aliases of earlier versions. The number removed.
int remove_orphaned_aliases();

// Makes an alias and removes it when the scope ends, whatever way it ends.
class ScopedAlias {
public:
    ScopedAlias(const std::string& sourcePath, const std::string& extension)
        : original_(sourcePath), path_(make_ascii_alias(sourcePath, extension))
    {
        if (path_ != original_)
            leftover_.Track(path_);  // also removed when a signal ends the service
    }
    ~ScopedAlias() { remove_alias_if_needed(original_, path_); }
    ScopedAlias(const ScopedAlias&) = delete;
    ScopedAlias& operator=(const ScopedAlias&) = delete;

    const std::string& path() const { return path_; }

private:
    std::string original_;
    std::string path_;
    service_state::Leftover leftover_;
};
