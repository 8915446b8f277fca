// Waiting until another thread is parked inside a blocking call, so that a
// test which then wakes it (a close, a disconnect) exercises the wake-up
// instead of racing it: a sleep alone passes when the thread has not blocked yet.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <latch>
#include <string>
#include <thread>

#include "wait_until.h"

namespace testsupport {

class BlockingCallProbe {
public:
    // Called by the thread under test right before its blocking call.
    void Entering()
    {
        thread_ = ::gettid();
        entered_.count_down();
    }

    // Waits for Entering, then until that thread sleeps in the kernel. False
    // when it does not within limit.
    bool WaitUntilBlocked(std::chrono::milliseconds limit = std::chrono::seconds(10))
    {
        entered_.wait();
        const std::string stat = "/proc/self/task/" + std::to_string(thread_.load()) + "/stat";
        int sleepingReads = 0;
        return WaitUntil(
            [&] {
                std::ifstream in(stat);
                std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
                const auto close = text.rfind(')');
                const char state = close != std::string::npos && close + 2 < text.size() ? text[close + 2] : '?';
                // Twice in a row, so a brief sleep on the way in does not count.
                sleepingReads = state == 'S' || state == 'D' ? sleepingReads + 1 : 0;
                return sleepingReads >= 2;
            },
            limit, std::chrono::milliseconds(2));
    }

private:
    std::latch entered_{1};
    std::atomic<pid_t> thread_{0};
};

}  // namespace testsupport
