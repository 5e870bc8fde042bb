#pragma once

// A list of named World tasks that any thread may append to and that the World's queue runs: the
// World keeps one for low-priority work (run when a frame leaves time for it) and one for work
// that runs with every frame. The list and its value are guarded by the list's own mutex; tasks
// always run outside it, on the World's queue.

#include "slam/world/WorldTask.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

namespace bv {
namespace slam {

// One named task. The name lives in a fixed 32-byte field: at most 31 characters and a
// terminating zero; a longer name is cut to its first 31 characters.
struct Task {
    static constexpr size_t kNameField = 32;

    std::array<char, kNameField> name{};
    WorldTask run;
    int32_t level = 0;

    Task() = default;
    Task(const std::string& taskName, WorldTask body, int32_t taskLevel = 0);

    std::string nameText() const { return std::string(name.data()); }
};

class TaskList
{
public:
    static constexpr int64_t kInitialListValue = 2;

    TaskList() = default;
    // Copies the tasks in order (names, callbacks, levels) and the value; the copy has a mutex of
    // its own. The source is not locked: copy only while no other thread uses it.
    TaskList(const TaskList& other);
    TaskList& operator=(const TaskList&) = delete;

    void append(Task task);
    void append(const std::string& name, WorldTask body, int32_t level = 0);
    // Appends the tasks at the back in their order, in one locked step.
    void appendAll(std::deque<Task> tasks);
    // Tasks waiting now.
    size_t size() const;
    // Takes every waiting task out (oldest first), leaving the list empty.
    std::deque<Task> takeAll();
    // Puts tasks back in front of the waiting ones, in their order.
    void restoreFront(std::deque<Task> tasks);
    // The waiting tasks' names, oldest first.
    std::deque<std::string> names() const;
    void clear();

    int64_t listValue() const;
    void setListValue(int64_t value);

    // The list's mutex, for callers that must hold the list still (never while running a task).
    std::mutex& mutex() const { return m_mutex; }
    // The tasks and the value, for a caller that holds mutex().
    std::deque<Task>& tasksLocked() { return m_tasks; }
    int64_t listValueLocked() const { return m_listValue; }
    void setListValueLocked(int64_t value) { m_listValue = value; }

private:
    mutable std::mutex m_mutex;
    std::deque<Task> m_tasks;
    int64_t m_listValue = kInitialListValue;
};

// Swaps the list's tasks out under its mutex and runs each once, in order, outside the lock;
// tasks appended meanwhile wait for the next run. When a task throws, the tasks after it go back
// to the front of the list (none is lost) and the exception passes on.
void runAllTasks(const SparseConfig& config, World* world, TaskList& list);

} // namespace slam
} // namespace bv
