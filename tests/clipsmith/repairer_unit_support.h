// Helpers for unit tests that drive one repairer object directly.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <latch>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "IAdvanceClipsmith.h"
#include "ScratchFile.h"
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

// Files this process holds in the work folder's scratch space (the folder of
// its own there).
inline size_t OwnScratchFiles()
{
    namespace fs = std::filesystem;
    const fs::path folder = fs::path(NewScratchPath("")).parent_path();
    size_t count = 0;
    std::error_code ignored;
    for (fs::directory_iterator entry(folder, ignored), end; !ignored && entry != end; entry.increment(ignored))
        ++count;
    return count;
}

// Pauses the repairer from its repairing thread at its first progress step,
// so that the pause is certain to fall inside Repair, and opens paused then.
inline void PauseAtFirstProgress(IAdvanceClipsmith& repairer, std::latch& paused)
{
    auto first = std::make_shared<bool>(true);
    repairer.SetProgressCallback([&repairer, &paused, first](int32_t) {
        if (std::exchange(*first, false)) {
            repairer.Pause(0);
            paused.count_down();
        }
    });
}

// A repair that has paused while its ffmpeg merge runs beside the scan holds
// its two intermediates, a FIFO for each and the merge's output, and waits.
// Stopped, it then leaves nothing; resumed, it saves to output every picture
// of clip. The repairer is closed at the end.
inline void ExpectPausedMergeHoldsThenEnds(IAdvanceClipsmith& repairer, std::future<int32_t>& running, bool stop,
                                           const std::filesystem::path& damaged,
                                           const std::filesystem::path& output, const std::filesystem::path& clip)
{
    using namespace std::chrono_literals;
    EXPECT_EQ(OwnScratchFiles(), 5u);
    EXPECT_EQ(running.wait_for(300ms), std::future_status::timeout) << "a paused run waits";
    if (stop)
        repairer.Stop(0);
    else
        repairer.Resume(0);
    ASSERT_EQ(running.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(running.get(), stop ? -1 : 0);
    repairer.SetProgressCallback({});
    std::filesystem::remove(output);
    const auto written = repairer.GetRepairedVideo(Wide(damaged), Wide(output), 0);
    if (stop) {
        EXPECT_TRUE(written.empty());
        EXPECT_FALSE(std::filesystem::exists(output));
        EXPECT_EQ(OwnScratchFiles(), 0u);
    } else {
        EXPECT_EQ(written, Wide(output));
        EXPECT_EQ(CountFrames(output).video, CountFrames(clip).video);
    }
    repairer.Close();
    EXPECT_EQ(OwnScratchFiles(), 0u);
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
