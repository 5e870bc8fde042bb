/*
 * Gives tasks their lock-guarded name and a finish step that signals the owner a single time.
 */
#include "task.h"

namespace marv {

void registerTaskMetaType()
{
    qRegisterMetaType<TaskPtr>("TaskPtr");
    qRegisterMetaType<TaskPtr>("marv::TaskPtr");
}

Task::Task() = default;

Task::~Task() = default;

void Task::prepare(const TaskPtr&) {}

void Task::finish(const TaskPtr& self)
{
    // The exchange returns the old value, so of two racing calls just one sees false and emits.
    if (m_finished.exchange(true))
        return;
    emit taskFinished(self);
}

QString Task::name() const
{
    std::lock_guard<std::mutex> lock(m_nameMutex);
    return m_name;
}

void Task::setName(const QString& name)
{
    std::lock_guard<std::mutex> lock(m_nameMutex);
    m_name = name;
}

void Task::onStopRequest() {}

} // namespace marv
