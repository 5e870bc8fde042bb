#pragma once

// The interface of every object that works from a parameter set (reconstructors, mesh refiners,
// texture mappers, scanners, scan tasks).

#include <ntk/utils/parameter_set.h>

namespace ntk {

// Owns or shares a ParameterSet and is told of every change made through the set's setter.
// Several managers may share one set; the last one to leave deletes it. A set given to a manager
// must therefore be allocated with new and not be deleted by anyone else.
class ParameterSetManager : public ParameterSetWatcher
{
public:
    // Adopts `shared`, or creates a new empty set when it is null.
    explicit ParameterSetManager(ParameterSet* shared = nullptr);
    ~ParameterSetManager() override;

    ParameterSetManager(const ParameterSetManager&) = delete;
    ParameterSetManager& operator=(const ParameterSetManager&) = delete;

    // Does nothing; subclasses may react to changes.
    void parameterUpdated(const QString& name, const QVariant& value) override;

    // Forward to the set; a manager standing for another may forward elsewhere.
    virtual bool hasParameter(const QString& name) const;
    virtual void setParameter(const QString& name, const QVariant& value);
    virtual void setParameters(const ParameterSet& source);
    virtual QVariant getParameter(const QString& name, const QVariant& defaultValue = QVariant()) const;
    virtual ParameterSet* parameterSet() const;

private:
    ParameterSet* m_parameterSet;
};

} // namespace ntk
