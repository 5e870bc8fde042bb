#include "controller.h"

#include <marv/scan/scanner/multi_scanner.h>

namespace marv {

Controller::Controller(const ntk::Ptr<MultiScanner>& scanner, ApplicationSettings* settings, QObject* parent)
    : QObject(parent), m_scanner(scanner), m_settings(settings)
{
}

Controller::~Controller()
{
    stop();
}

void Controller::setCurrentStep(int step, const QString& name)
{
    if (step == m_currentStep && name == m_currentStepName)
        return;
    m_currentStep = step;
    m_currentStepName = name;
    emit currentStepChanged(step, name);
}

void Controller::stop()
{
    if (m_scanner && m_scanner->isRunning())
        m_scanner->stopAndWait();
}

} // namespace marv
