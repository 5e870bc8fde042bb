/*
 * Keeps a mutex-guarded queue of named callbacks and runs them outside the lock. Appends go to the
 * back, and runAllTasks works through a batch that takeAll swapped out, so a running task can
 * append to the same list without deadlock. If one throws, restoreFront puts the remainder ahead
 * of tasks appended meanwhile, which keeps the order oldest first.
 */
#include "slam/world/TaskList.h"

#include <algorithm>
#include <utility>

namespace bv {
namespace slam {

Task::Task(const std::string& taskName, WorldTask body, int32_t taskLevel)
    : run(std::move(body)), level(taskLevel)
{
    // One byte is kept for the terminator: a 40-character name copies 31 characters and gets its
    // zero at index 31.
    const size_t length = std::min(taskName.size(), kNameField - 1);
    std::copy_n(taskName.data(), length, name.begin());
    name[length] = '\0';
}

TaskList::TaskList(const TaskList& other) : m_tasks(other.m_tasks), m_listValue(other.m_listValue)
{
}

void TaskList::append(Task task)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_tasks.push_back(std::move(task));
}

void TaskList::append(const std::string& name, WorldTask body, int32_t level)
{
    append(Task(name, std::move(body), level));
}

void TaskList::appendAll(std::deque<Task> tasks)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    for (Task& task : tasks)
        m_tasks.push_back(std::move(task));
}

size_t TaskList::size() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_tasks.size();
}

std::deque<Task> TaskList::takeAll()
{
    std::deque<Task> taken;
    std::lock_guard<std::mutex> lock(m_mutex);
    taken.swap(m_tasks);
    return taken;
}

void TaskList::restoreFront(std::deque<Task> tasks)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_tasks.insert(m_tasks.begin(), std::make_move_iterator(tasks.begin()),
                   std::make_move_iterator(tasks.end()));
}

std::deque<std::string> TaskList::names() const
{
    std::deque<std::string> result;
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const Task& task : m_tasks)
        result.push_back(task.nameText());
    return result;
}

void TaskList::clear()
{
    // takeAll has released the mutex by the time the callbacks die, so a destructor that uses this
    // list cannot deadlock.
    std::deque<Task> doomed = takeAll(); // destroyed outside the lock
}

int64_t TaskList::listValue() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_listValue;
}

void TaskList::setListValue(int64_t value)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_listValue = value;
}

void runAllTasks(const SparseConfig& config, World* world, TaskList& list)
{
    std::deque<Task> tasks = list.takeAll();
    while (!tasks.empty()) {
        Task task = std::move(tasks.front());
        tasks.pop_front();
        try {
            task.run(config, world);
        } catch (...) {
            // The throwing task was already popped and is not retried: of A, B, C with B throwing,
            // only C returns.
            list.restoreFront(std::move(tasks));
            throw;
        }
    }
}

} // namespace slam
} // namespace bv
