// A child program started from an argument vector (never through a shell) as
// the leader of a process group of its own, so that it can be paused, resumed
// and ended together with anything it starts, and no other process with it.
// It never outlives its parent: when the process that started it dies, even
// killed outright, the child is killed too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

namespace platform {

class ChildProcess {
public:
    // Starts program (a path, not looked up on PATH) with args. Its standard
    // input reads end-of-file at once; its standard output and error share one
    // pipe that ReadOutput drains; it inherits no other descriptor and starts
    // with the usual signal handling. Null, with the reason, when it cannot start.
    // The child is killed when the calling thread ends (the kernel ties the
    // parent-death signal to the thread that forks), so the thread that starts
    // a child waits for it, as RunCommand does.
    static std::unique_ptr<ChildProcess> Start(const std::string& program, const std::vector<std::string>& args,
                                               std::error_code& error);
    // A child still running is ended with its group and reaped.
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    int64_t Id() const { return id_; }

    enum class Output {
        Data,    // got bytes were read
        Quiet,   // nothing came within the wait
        Closed,  // every writer has closed the pipe (or it failed)
    };
    // Waits up to waitMs for output and reads what is there, at most size bytes.
    Output ReadOutput(char* buffer, size_t size, size_t& got, int waitMs);

    // Whether the child has ended; its exit code (0..255, or 256 + the signal
    // that ended it) once it has. An ended child is reaped here.
    bool HasEnded(int& exitCode);

    // Stops and continues every process of the group (a paused repair).
    void PauseGroup();
    void ResumeGroup();

    // Ends every process of the group at once and reaps the child. False when
    // the group could not be signalled although the child was not yet reaped.
    bool EndGroup();

private:
    ChildProcess(int64_t id, int outputDescriptor) : id_(id), output_(outputDescriptor) {}

    int64_t id_;
    int output_;
    bool reaped_ = false;
    int exitCode_ = -1;
};

}  // namespace platform
