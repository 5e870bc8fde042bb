/*
 * Runs queued tasks one after another on the manager's thread. The run loop takes the front task
 * and hands it to runTask, which publishes the status, runs the task, turns an exception into a
 * hub error and finishes the task in either case. One mutex guards the queue and the busy flag but
 * is not held while a task runs, so tasks can be added meanwhile.
 */
#include "task_manager.h"

#include <ntk/hub/hub_functions.h>
#include <ntk/utils/debug.h>

#include <chrono>
#include <condition_variable>
#include <exception>

namespace marv {

namespace {

constexpr int kIdleWaitMsecs = 100;

} // namespace

void waitMilliseconds(int msecs)
{
    std::mutex mutex;
    std::condition_variable never;
    std::unique_lock<std::mutex> lock(mutex);
    // The predicate stays false, so a spurious wake-up does not cut the wait short.
    never.wait_for(lock, std::chrono::milliseconds(msecs), [] { return false; });
}

TaskManager::TaskManager() : ntk::EventProcessingBlockInOwnThread("TaskManager")
{
    registerTaskMetaType();
}

TaskManager::~TaskManager()
{
    stopAndWait();
    std::lock_guard<std::mutex> lock(m_mutex);
    m_queue.clear();
}

void TaskManager::addTask(const TaskPtr& task)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_queue.push_back(task);
}

void TaskManager::requestStop()
{
    emit stopRequest();
}

int TaskManager::numActiveTasks() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return (m_busy ? 1 : 0) + int(m_queue.size());
}

bool TaskManager::isStopTaskQueued() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // A task that is already running has left the queue and is not looked at.
    return !m_queue.empty() && m_queue.front()->getParameter("action", QString()).toString() == "stop";
}

void TaskManager::run()
{
    setStopRequested(false);
    while (!stopRequested()) {
        TaskPtr task;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (!m_queue.empty()) {
                task = m_queue.front();
                m_queue.pop_front();
                // Set in the same locked step as the pop, so numActiveTasks loses no task: two
                // queued tasks count as 0 + 2 before and 1 + 1 after.
                m_busy = true;
            }
        }
        if (!task) {
            waitMilliseconds(kIdleWaitMsecs);
            continue;
        }
        runTask(task);
    }
}

void TaskManager::runTask(const TaskPtr& task)
{
    // Connected just before the run, so a stop request does not reach tasks still in the queue.
    connect(this, &TaskManager::stopRequest, task.get(), &Task::onStopRequest);
    const QString name = task->name();
    ntk::hub::setStatusAndProgress(name + "...", task->progress());
    ntk_log_info("Task `%s' started", name.toLatin1().constData());
    try {
        task->run(task);
    } catch (const std::exception& error) {
        ntk_log_error("Task `%s' failed: %s", name.toLatin1().constData(), error.what());
        ntk::hub::setError(QString("%1 failed%2").arg(name, QString::fromUtf8(error.what())));
    } catch (...) {
        ntk_log_error("Task `%s' failed", name.toLatin1().constData());
        ntk::hub::setError(QString("%1 failed.").arg(name));
    }
    // A task that was cut short by an exception still finishes for its owner.
    task->finish(task);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_busy = false;
    }
    task->setProgress(1.0f);
    ntk_log_info("Task `%s' finished", name.toLatin1().constData());
    ntk::hub::setStatusAndProgress("Done.", 1.0);
}

} // namespace marv
