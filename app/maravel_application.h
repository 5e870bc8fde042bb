#pragma once

// maravel::Application: the program's application, with its resources and the seven steps of its
// workflow. Its start-up selects Recording in Preparing.

#include "marv_application.h"
#include "resources.h"

namespace maravel {

class PreparingStep;
class WorkflowStep;

class Application : public marv::Application
{
    Q_OBJECT

public:
    static constexpr const char* kQmlFile = "maravel.qml";

    Application(marv::ApplicationSettings* settings, int& argc, char** argv);
    ~Application() override;

    PreparingStep* preparing() const { return m_preparing; }
    // The steps in workflow order.
    const std::vector<pad::Step*>& workflowSteps() const { return m_steps; }

protected slots:
    void onStartup() override;

private:
    Resources m_resources;
    PreparingStep* m_preparing;
    std::vector<pad::Step*> m_steps;
};

} // namespace maravel
