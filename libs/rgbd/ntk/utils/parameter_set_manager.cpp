/*
 * Ties the lifetime of a shared ParameterSet to the managers registered with it, and forwards
 * reads and writes to it. Construction registers the manager as a watcher and destruction takes it
 * out again, so the set's watcher list doubles as its reference count.
 */
#include "parameter_set_manager.h"

namespace ntk {

ParameterSetManager::ParameterSetManager(ParameterSet* shared)
    : m_parameterSet(shared ? shared : new ParameterSet())
{
    m_parameterSet->addWatcher(this);
}

ParameterSetManager::~ParameterSetManager()
{
    // Any other watcher still registered, manager or not, keeps the set alive.
    if (m_parameterSet->removeWatcher(this) == 0)
        delete m_parameterSet;
}

void ParameterSetManager::parameterUpdated(const QString&, const QVariant&) {}

bool ParameterSetManager::hasParameter(const QString& name) const
{
    return m_parameterSet->hasParameter(name);
}

void ParameterSetManager::setParameter(const QString& name, const QVariant& value)
{
    m_parameterSet->setParameter(name, value);
}

void ParameterSetManager::setParameters(const ParameterSet& source)
{
    m_parameterSet->setParametersFrom(source);
}

QVariant ParameterSetManager::getParameter(const QString& name, const QVariant& defaultValue) const
{
    return m_parameterSet->getParameter(name, defaultValue);
}

ParameterSet* ParameterSetManager::parameterSet() const
{
    return m_parameterSet;
}

} // namespace ntk
