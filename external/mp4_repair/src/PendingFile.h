// An output under construction: written under a temporary name beside its
// target and renamed onto the target only when complete, so a reader of the
// target never sees half a file and a failure leaves the old target untouched.
#pragma once

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <string>

namespace mp4engine {

class PendingFile {
public:
    explicit PendingFile(std::filesystem::path target);
    ~PendingFile();  // removes the temporary file unless it was committed
    PendingFile(const PendingFile&) = delete;
    PendingFile& operator=(const PendingFile&) = delete;

    const std::filesystem::path& Target() const { return target_; }
    const std::filesystem::path& TempPath() const { return temp_; }
    // Moves the finished temporary file onto the target; false (temp removed) on failure.
    bool Commit();

private:
    std::filesystem::path target_;
    std::filesystem::path temp_;
    bool committed_ = false;
};

// Whether a file may be written at target: its folder exists, it is not a folder
// itself and it names none of the inputs. kMp4Ok or the failure code.
int32_t CheckOutputTarget(const std::filesystem::path& target, std::initializer_list<std::filesystem::path> inputs);

}  // namespace mp4engine
