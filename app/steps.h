#pragma once

// The workflow's steps. marv::Step is the application's step base (a framework step that knows
// its application); the program's steps are Starting, Preparing (Recording or Loading), Reviewing,
// Reconstructing, Processing, Editing and Sharing, in this order.

#include <pad/workflow.h>

namespace marv {

class Application;

class Step : public pad::Step
{
    Q_OBJECT

public:
    using pad::Step::Step;

    // The application that registered the step (null before it has one).
    marv::Application* marvApplication();
};

} // namespace marv

namespace maravel {

// A step of the program. Entering and leaving are logged with the window's visibility; the
// session controller does the steps' work.
class WorkflowStep : public marv::Step
{
    Q_OBJECT

public:
    explicit WorkflowStep(const QString& name);

protected:
    void enter() override;
    void leave() override;
};

// "Preparing": "Recording" (alternative 0) or "Loading" (alternative 1).
class PreparingStep : public pad::AlternativeSteps
{
    Q_OBJECT

public:
    static constexpr int kRecording = 0;
    static constexpr int kLoading = 1;

    PreparingStep();

private:
    WorkflowStep* m_recording;
    WorkflowStep* m_loading;
};

} // namespace maravel
