/*
 * Builds step-by-step procedures on Qt's state machine. States and steps register by name with the
 * Application they find, and a step turns entry and exit into enter() and leave(). A workflow runs
 * the machine and relays its steps' change signals; the linear kind chains steps both ways and
 * reports changes as positions.
 */
#include "workflow.h"

#include <pad/application.h>

#include <QCoreApplication>

namespace pad {

State::State(const QString& name) : QState(nullptr), m_name(name)
{
    State::registerName();
}

void State::setName(const QString& name)
{
    if (name == m_name)
        return;
    m_name = name;
    registerName();
    emit nameChanged(name);
}

// Takes the nearest Application among the ancestors, else the global instance if it is one. A hit
// is cached and outlasts reparenting; a miss is looked up again next time.
Application* State::application()
{
    if (m_app)
        return m_app;
    for (QObject* ancestor = parent(); ancestor; ancestor = ancestor->parent()) {
        if (auto* app = qobject_cast<Application*>(ancestor))
            return m_app = app;
    }
    m_app = qobject_cast<Application*>(QCoreApplication::instance());
    return m_app;
}

bool State::registerName()
{
    if (m_name.isEmpty())
        return false;
    Application* app = application();
    if (!app)
        return false;
    setObjectName(m_name);
    app->registerState(m_name, this);
    return true;
}

Step::Step(const QString& name) : State(name)
{
    Step::registerName();
}

bool Step::registerName()
{
    if (!State::registerName())
        return false;
    // State::registerName() succeeded, so application() is not null here.
    application()->registerStep(name(), this);
    return true;
}

void Step::onEntry(QEvent* event)
{
    QState::onEntry(event);
    m_currentEvent = event;
    enter();
    // Set after enter(), so during the first visit it is not yet set by this call.
    m_visited = true;
    m_currentEvent = nullptr;
}

void Step::onExit(QEvent* event)
{
    m_currentEvent = event;
    leave();
    QState::onExit(event);
    m_currentEvent = nullptr;
}

AlternativeSteps::AlternativeSteps()
    : Step(QString()), m_choice(new QState(this)), m_done(new QFinalState(this))
{
    setInitialState(m_choice);
}

// Alternative i is the target of two transitions: one from m_choice, where this step begins, and
// one from the step itself, which applies whichever child is active.
void AlternativeSteps::addAlternative(QAbstractState* alternative)
{
    const int i = int(m_alternatives.size());
    m_alternatives.push_back(alternative);
    alternative->setParent(this);

    auto* whenSelected = new WhenSelected(this, i);
    whenSelected->setTargetState(alternative);
    m_choice->addTransition(whenSelected);

    auto* whileSelected = new WhileSelected(this, i);
    whileSelected->setTargetState(alternative);
    addTransition(whileSelected);

    // An alternative that finishes leads to the final state, which makes this whole step finish.
    if (auto* state = qobject_cast<QState*>(alternative))
        state->addTransition(state, &QState::finished, m_done);
}

void AlternativeSteps::setIndex(int i)
{
    // Stored before the signals, so that slots calling name() see the new choice.
    m_index = i;
    emit stepChanged();
    emit indexChanged(i);
}

QString AlternativeSteps::name() const
{
    if (m_index < 0 || m_index >= int(m_alternatives.size()))
        return QString();
    QAbstractState* selected = m_alternatives[size_t(m_index)];
    if (auto* state = qobject_cast<State*>(selected))
        return state->name();
    return selected->objectName();
}

Workflow::Workflow(QObject* parent) : QObject(parent), m_machine(this)
{
    qRegisterMetaType<pad::Step*>("pad::Step*");
    connect(&m_machine, &QStateMachine::finished, this, &Workflow::stop);
}

void Workflow::addStep(Step* step)
{
    m_machine.addState(step);
    connect(step, &Step::stepChanged, this, qOverload<>(&Workflow::stepChanged));
}

void Workflow::setInitialStep(Step* step)
{
    m_machine.setInitialState(step);
}

void Workflow::start()
{
    onStart();
    // The machine enters its initial state only from the event loop, so started() goes out before
    // the first step is entered.
    m_machine.start();
    emit started();
}

void Workflow::stop()
{
    onStop();
    m_machine.stop();
    emit stopped();
}

void Workflow::stepChanged()
{
    // sender() names the step only when a signal made this call; a direct call would announce
    // null.
    emit stepChanged(qobject_cast<Step*>(sender()));
}

int LinearWorkflowModel::rowCount(const QModelIndex&) const
{
    return m_workflow->stepCount();
}

QVariant LinearWorkflowModel::data(const QModelIndex& index, int) const
{
    if (!index.isValid() || index.row() < 0 || index.row() >= m_workflow->stepCount())
        return QVariant();
    return m_workflow->stepName(index.row());
}

LinearWorkflow::LinearWorkflow(QObject* parent) : Workflow(parent), m_model(this)
{
    connect(this, qOverload<Step*>(&Workflow::stepChanged), this, &LinearWorkflow::onStepChanged);
}

void LinearWorkflow::addStep(Step* step)
{
    Workflow::addStep(step);
    if (!m_steps.empty()) {
        Step* last = m_steps.back();
        // With A, B and C, nextStep leads A to B to C and previousStep leads back; previousStep at
        // A and nextStep at C find no transition here.
        last->addTransition(this, &LinearWorkflow::nextStep, step);
        step->addTransition(this, &LinearWorkflow::previousStep, last);
    } else {
        setInitialStep(step);
    }
    m_steps.push_back(step);
}

QString LinearWorkflow::stepName(int index) const
{
    if (index < 0 || index >= stepCount())
        return QString();
    return m_steps[size_t(index)]->name();
}

void LinearWorkflow::onStepChanged(Step* step)
{
    // A step that is not in the list is reported as the count: 3 for three steps, one past the
    // last position.
    int position = stepCount();
    for (size_t i = 0; i < m_steps.size(); ++i) {
        if (m_steps[i] == step)
            position = int(i);
    }
    emit stepChanged(position);
}

} // namespace pad
