// What the service's threads share besides the task queue: whether the work is
// to stop early (the client has gone, or a signal came), how to stop the repair
// that runs, and the files the service made that must not outlive the request.
#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace service_state {

// Stops the work: the running repair is asked to stop where it can, and
// nothing more is started. Safe from any thread.
void RequestStop();
bool StopRequested();

// While one lives, RequestStop also calls its action (the repair library's Stop).
class StopAction {
public:
    explicit StopAction(std::function<void()> action);
    ~StopAction();
    StopAction(const StopAction&) = delete;
    StopAction& operator=(const StopAction&) = delete;
};

// The worker marks the task it runs, so that a signal can wait for it to end.
void SetBusy(bool busy);
// True when the worker became idle within the time.
bool WaitUntilIdle(std::chrono::milliseconds limit);

// A file or folder the service made for one request (an alias, a content copy,
// an output nobody may read). Removed when the object goes unless kept; also
// removed by RemoveAllLeftovers when the service is ended by a signal.
class Leftover {
public:
    Leftover() = default;
    explicit Leftover(std::string path);
    ~Leftover();
    Leftover(const Leftover&) = delete;
    Leftover& operator=(const Leftover&) = delete;

    void Track(std::string path);
    // The file stays (a finished output that its reply reported).
    void Keep();
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

void RemoveAllLeftovers();

}  // namespace service_state
