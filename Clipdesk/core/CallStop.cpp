// Ending the child of a call under way from another thread.
#include "CallStop.h"

#include "platform/processes.h"

void CallStop::stop()
{
    std::lock_guard<std::mutex> lock(mutex_);
    stopped_ = true;
    // Under the lock: the group cannot be detached and collected meanwhile.
    if (group_ != 0)
        platform::TerminateProcessGroup(group_);
}

bool CallStop::stopped() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return stopped_;
}

bool CallStop::attach(qint64 group)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopped_)
        return false;
    group_ = group;
    return true;
}

void CallStop::detach(qint64 group)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (group_ == group)
        group_ = 0;
}
