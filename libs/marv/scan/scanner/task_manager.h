#pragma once

// marv::TaskManager: runs the scan and scanner tasks one at a time, in submission order, on its
// own thread, with a status line for each.

#include <marv/scan/scanner/task.h>

#include <ntk/thread/event_processing_block.h>

#include <deque>
#include <mutex>

namespace marv {

// While a task runs the hub status reads its name followed by "..." with the task's progress;
// afterwards "Done." with 1.0. An exception that leaves a task becomes a hub error; the task
// still finishes (taskFinished is emitted) and the next one runs.
class TaskManager : public ntk::EventProcessingBlockInOwnThread
{
    Q_OBJECT

public:
    TaskManager();
    // Stops the thread (after the running task) and drops the queued tasks unrun.
    ~TaskManager() override;

    // Queues the task; the owner starts the thread once.
    virtual void addTask(const TaskPtr& task);
    // Emits stopRequest, which the running task may honour.
    virtual void requestStop();

    // The running task (0 or 1) plus the queued ones.
    int numActiveTasks() const;
    // Whether the task at the head of the queue has the "action" "stop".
    bool isStopTaskQueued() const;

signals:
    void stopRequest();

protected:
    void run() override;

private:
    void runTask(const TaskPtr& task);

    mutable std::mutex m_mutex;
    std::deque<TaskPtr> m_queue; // m_mutex
    bool m_busy = false;         // m_mutex
};

// Blocks the calling thread for `msecs` milliseconds.
void waitMilliseconds(int msecs);

} // namespace marv
