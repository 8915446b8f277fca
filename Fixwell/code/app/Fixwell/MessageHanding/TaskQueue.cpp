// The service's task queue.
#include "TaskQueue.h"

// Notifies after the lock is released, so a woken worker does not block at once on the mutex that
// push still holds.
void TaskQueue::push(const RepairTask& task)
{
    {
        std::lock_guard<std::mutex> hold(mutex_);
        tasks_.push_back(task);
    }
    changed_.notify_one();
}

void TaskQueue::pop(RepairTask& task)
{
    {
        std::unique_lock<std::mutex> hold(mutex_);
        // The predicate makes spurious wake-ups harmless, and the task is moved out before it is
        // removed.
        changed_.wait(hold, [this] { return !tasks_.empty(); });
        task = std::move(tasks_.front());
        tasks_.pop_front();
    }
    changed_.notify_one();
}

void TaskQueue::stop()
{
    RepairTask quit;
    quit.quit = true;
    push(quit);
}

// Wakes nobody; a quit task already queued by stop is cleared with the rest.
size_t TaskQueue::drop_pending()
{
    std::lock_guard<std::mutex> hold(mutex_);
    const size_t dropped = tasks_.size();
    tasks_.clear();
    return dropped;
}
