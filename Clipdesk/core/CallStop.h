// Lets one thread end the work that another thread is waiting on: the child
// process of a call under way (a service, the preview's ffmpeg) is asked to end
// with its children at once, and no further child starts.
#pragma once

#include <mutex>

#include <QtGlobal>

class CallStop {
public:
    // Any thread; never waits for the child to end.
    void stop();
    bool stopped() const;

    // The code that starts a child (the leader of its own process group)
    // attaches it while it runs. False when the stop came first: the caller
    // then ends the child itself. Detach before the ended child is collected,
    // so a stop never reaches a process group id that was given out again.
    bool attach(qint64 group);
    void detach(qint64 group);

private:
    mutable std::mutex mutex_;
    bool stopped_ = false;
    qint64 group_ = 0;
};
