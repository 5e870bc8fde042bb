#pragma once

// The workflow of named steps that the QML user interface walks through. Each step is a state of
// a Qt state machine; states and steps publish themselves by name in the application's
// registries, so that QML reaches them as app.states["name"] and app.steps["name"]. Everything
// here lives on the GUI thread.

#include <QAbstractListModel>
#include <QAbstractTransition>
#include <QFinalState>
#include <QSignalTransition>
#include <QState>
#include <QStateMachine>

#include <vector>

namespace pad {

class Application;

// A named state, published in the application's registry of states under its lower-case name.
class State : public QState
{
    Q_OBJECT
    Q_PROPERTY(QString name READ name WRITE setName NOTIFY nameChanged)

public:
    explicit State(const QString& name);

    virtual QString name() const { return m_name; }
    void setName(const QString& name);

    // The application whose registries hold the state: the nearest ancestor that is one, else the
    // application instance. Cached once found.
    Application* application();

signals:
    void nameChanged(QString name);

protected:
    // Publishes the state; false when the name is empty or there is no application.
    virtual bool registerName();

private:
    Application* m_app = nullptr;
    QString m_name;
};

// A step of the workflow: a state with enter and leave hooks. The hooks run before QML hears the
// state's entered and exited signals; `visited` is false during the first entry only.
class Step : public State
{
    Q_OBJECT

public:
    explicit Step(const QString& name);

    bool visited() const { return m_visited; }

signals:
    // What the step shows has changed (for an alternative step, its selection).
    void stepChanged();

protected:
    virtual void enter() = 0;
    virtual void leave() = 0;
    bool registerName() override;
    void onEntry(QEvent* event) override;
    void onExit(QEvent* event) override;

private:
    bool m_visited = false;
    QEvent* m_currentEvent = nullptr;
};

// A step showing one of several sub-steps, chosen by `index`. It is published as a state under
// its own name and as a step under the name of the alternative selected when it is named.
class AlternativeSteps : public Step
{
    Q_OBJECT

public:
    AlternativeSteps();

    void addAlternative(QAbstractState* alternative);
    void setIndex(int i);
    int index() const { return m_index; }

    // The selected alternative's name; empty when `index` selects none.
    QString name() const override;

signals:
    void indexChanged(int idx);

protected:
    void enter() override {}
    void leave() override {}

private:
    // Taken from the choice state at once when the owner's index selects its alternative.
    class WhenSelected : public QAbstractTransition
    {
    public:
        WhenSelected(AlternativeSteps* owner, int index) : m_owner(owner), m_index(index) {}

    protected:
        bool eventTest(QEvent*) override { return m_owner->index() == m_index; }
        void onTransition(QEvent*) override {}

    private:
        AlternativeSteps* m_owner;
        int m_index;
    };

    // Switches to its alternative while the owner is active and the index changes to it.
    class WhileSelected : public QSignalTransition
    {
    public:
        WhileSelected(AlternativeSteps* owner, int index)
            : QSignalTransition(owner, SIGNAL(indexChanged(int))), m_owner(owner), m_index(index)
        {
        }

    protected:
        bool eventTest(QEvent* event) override
        {
            return QSignalTransition::eventTest(event) && m_owner->index() == m_index;
        }

    private:
        AlternativeSteps* m_owner;
        int m_index;
    };

    int m_index = 0;
    std::vector<QAbstractState*> m_alternatives;
    QState* m_choice;
    QFinalState* m_done;
};

// Owns the state machine of the steps and starts and stops it.
class Workflow : public QObject
{
    Q_OBJECT

public:
    explicit Workflow(QObject* parent);

    virtual void addStep(Step* step);
    virtual void setInitialStep(Step* step);
    QStateMachine& machine() { return m_machine; }

signals:
    void started();
    void stopped();
    void stepChanged(Step* step);

public slots:
    void start();
    // Runs to the end whatever the machine's state: `stopped` is emitted even before a start.
    void stop();
    void stepChanged();

protected:
    virtual void onStart() {}
    virtual void onStop() {}

private:
    QStateMachine m_machine;
};

class LinearWorkflow;

// The step names of a linear workflow, one row per step, for item views.
class LinearWorkflowModel : public QAbstractListModel
{
    Q_OBJECT

public:
    explicit LinearWorkflowModel(LinearWorkflow* workflow) : m_workflow(workflow) {}
    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;

private:
    LinearWorkflow* m_workflow;
};

// Steps chained in the order added: `nextStep` moves the active step forward, `previousStep`
// back; nothing happens past either end.
class LinearWorkflow : public Workflow
{
    Q_OBJECT

public:
    explicit LinearWorkflow(QObject* parent);

    void addStep(Step* step) override;
    QString stepName(int index) const;
    int stepCount() const { return int(m_steps.size()); }

signals:
    void nextStep();
    void previousStep();
    void stepChanged(int newStepIndex);

private slots:
    void onStepChanged(Step* step);

private:
    std::vector<Step*> m_steps;
    LinearWorkflowModel m_model;
};

} // namespace pad
