/*
 * Fills the workflow with its steps at construction and picks the opening page at start-up.
 */
#include "maravel_application.h"

#include "steps.h"

namespace maravel {

Application::Application(marv::ApplicationSettings* settings, int& argc, char** argv)
    : marv::Application(kQmlFile, &m_resources, settings, argc, argv), m_preparing(new PreparingStep)
{
    m_steps = {new WorkflowStep("Starting"),      m_preparing,
               new WorkflowStep("Reviewing"),     new WorkflowStep("Reconstructing"),
               new WorkflowStep("Processing"),    new WorkflowStep("Editing"),
               new WorkflowStep("Sharing")};
    // The list order becomes the workflow order.
    for (pad::Step* step : m_steps)
        workflow().addStep(step);
}

Application::~Application() = default;

void Application::onStartup()
{
    // The base creates the controller, loads the window and enters the first step before the index
    // is set.
    marv::Application::onStartup();
    m_preparing->setIndex(PreparingStep::kRecording);
}

} // namespace maravel
