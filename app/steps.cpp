/*
 * Gives steps typed access to their application, logs entering and leaving, and groups Recording
 * and Loading as the alternatives of one step.
 */
#include "steps.h"

#include "marv_application.h"

#include <ntk/utils/debug.h>

namespace marv {

marv::Application* Step::marvApplication()
{
    // Gives null as well when the application is of another type, so callers have to check.
    return qobject_cast<marv::Application*>(application());
}

} // namespace marv

namespace maravel {

WorkflowStep::WorkflowStep(const QString& name) : marv::Step(name) {}

void WorkflowStep::enter()
{
    marv::Application* app = marvApplication();
    const bool shown = app && app->view() && app->view()->isVisible();
    ntk_log_info("Entering step %s%s (window %s).", qPrintable(name()), visited() ? "" : " for the first time",
                 shown ? "shown" : "hidden");
}

void WorkflowStep::leave()
{
    ntk_log_info("Leaving step %s.", qPrintable(name()));
}

PreparingStep::PreparingStep()
    : m_recording(new WorkflowStep("Recording")), m_loading(new WorkflowStep("Loading"))
{
    // The order of these calls must match the values of kRecording (0) and kLoading (1).
    addAlternative(m_recording); // kRecording
    addAlternative(m_loading);   // kLoading
    setName("Preparing");
}

} // namespace maravel
