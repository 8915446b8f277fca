// Helpers for unit tests that drive one repairer object directly.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "IAdvanceClipsmith.h"
#include "media_fixtures.h"
#include "platform/text_encoding.h"

namespace testsupport {

inline std::u16string Wide(const std::filesystem::path& path)
{
    return platform::Utf8ToUtf16(path.string());
}

// Open descriptors of this process.
inline size_t OpenDescriptorCount()
{
    size_t count = 0;
    std::error_code ignored;
    for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ignored);
         it != std::filesystem::directory_iterator(); it.increment(ignored))
        ++count;
    return count;
}

// One repair the way the manager runs it, written to output (a file path).
struct RepairOutcome {
    int32_t result = -1;
    std::u16string written;  // what GetRepairedVideo answered; empty when not called or failed
    std::vector<uint8_t> bytes;
};

inline RepairOutcome RunRepairer(IAdvanceClipsmith& repairer, const std::filesystem::path& damaged,
                                 const std::filesystem::path& sample, const std::filesystem::path& output)
{
    RepairOutcome outcome;
    repairer.SetVideoPath(Wide(damaged), Wide(sample));
    outcome.result = repairer.Repair();
    if (outcome.result == 0) {
        outcome.written = repairer.GetRepairedVideo(Wide(damaged), Wide(output), 0);
        if (!outcome.written.empty())
            outcome.bytes = ReadAll(output);
    }
    return outcome;
}

}  // namespace testsupport
