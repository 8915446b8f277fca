// First-in, first-out queue of tasks between the reader and the worker thread.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>

#include "Common/RepairTask.h"

class TaskQueue {
public:
    void push(const RepairTask& task);
    // Waits while the queue is empty, then takes the first task.
    void pop(RepairTask& task);
    // Queues the task that ends the worker, behind every task queued before it.
    void stop();
    // Forgets every queued task (nobody will read their replies); the number dropped.
    size_t drop_pending();

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<RepairTask> tasks_;
};
