#pragma once

// String-keyed parameter sets shared between the objects that work from them.

#include <QHash>
#include <QSet>
#include <QString>
#include <QVariant>

#include <mutex>

namespace ntk {

// Told of every value set through ParameterSet::setParameter, on the writer's thread.
class ParameterSetWatcher
{
public:
    virtual ~ParameterSetWatcher();
    virtual void parameterUpdated(const QString& name, const QVariant& value) = 0;
};

// A thread-safe map from lower_snake_case names ("reconstruction_method", "synchronous", ...) to
// variant values. The stored type is whatever the writer stored; readers convert.
class ParameterSet
{
public:
    ParameterSet();
    virtual ~ParameterSet();

    ParameterSet(const ParameterSet&) = delete;
    ParameterSet& operator=(const ParameterSet&) = delete;

    // The stored value, or `defaultValue` when `name` is absent (a stored invalid QVariant counts
    // as present).
    QVariant getParameter(const QString& name, const QVariant& defaultValue = QVariant()) const;
    bool hasParameter(const QString& name) const;

    // Stores (inserting or overwriting), then calls every watcher outside the lock.
    void setParameter(const QString& name, const QVariant& value);

    // Copies every value of `source`, overwriting values of the same name and keeping the others.
    // No watcher is called. Copying a set into itself does nothing; two sets may be copied into
    // each other from two threads at once (the source is read before the destination is locked).
    void setParametersFrom(const ParameterSet& source);

    // All names and values at one instant.
    QHash<QString, QVariant> values() const;

    // The managers sharing this set register here. removeWatcher returns how many are left.
    void addWatcher(ParameterSetWatcher* watcher);
    int removeWatcher(ParameterSetWatcher* watcher);

private:
    mutable std::mutex m_mutex;
    QHash<QString, QVariant> m_values;
    QSet<ParameterSetWatcher*> m_watchers;
};

} // namespace ntk
