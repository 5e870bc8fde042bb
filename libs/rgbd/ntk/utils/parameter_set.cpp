/*
 * Keeps named values and a set of watchers behind one mutex. Each access to either container takes
 * that mutex, while watchers are called only after it has been released, so a watcher may read or
 * write the set from inside its callback. Bulk copies go through a snapshot taken by values().
 */
#include "parameter_set.h"

namespace ntk {

ParameterSetWatcher::~ParameterSetWatcher() = default;

ParameterSet::ParameterSet() = default;

ParameterSet::~ParameterSet() = default;

QVariant ParameterSet::getParameter(const QString& name, const QVariant& defaultValue) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_values.constFind(name);
    return it == m_values.constEnd() ? defaultValue : it.value();
}

bool ParameterSet::hasParameter(const QString& name) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_values.contains(name);
}

void ParameterSet::setParameter(const QString& name, const QVariant& value)
{
    // The mutex is not recursive: a watcher calling getParameter from parameterUpdated would
    // deadlock if the calls below ran under the lock.
    QSet<ParameterSetWatcher*> watchers;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_values.insert(name, value);
        // A copy, so that watchers joining or leaving during the calls do not disturb the walk.
        watchers = m_watchers;
    }
    for (ParameterSetWatcher* watcher : qAsConst(watchers))
        watcher->parameterUpdated(name, value);
}

void ParameterSet::setParametersFrom(const ParameterSet& source)
{
    if (&source == this)
        return;
    QHash<QString, QVariant> copied = source.values();
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto it = copied.constBegin(); it != copied.constEnd(); ++it)
        m_values.insert(it.key(), it.value());
}

QHash<QString, QVariant> ParameterSet::values() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_values;
}

void ParameterSet::addWatcher(ParameterSetWatcher* watcher)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Registering the same watcher twice counts once.
    m_watchers.insert(watcher);
}

int ParameterSet::removeWatcher(ParameterSetWatcher* watcher)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_watchers.remove(watcher);
    // Counted under the same lock as the removal, so of two watchers leaving at once only the
    // later one gets 0.
    return m_watchers.size();
}

} // namespace ntk
