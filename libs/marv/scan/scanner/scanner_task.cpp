#include "scanner_task.h"

#include <marv/scan/scanner/scanner.h>

#include <ntk/hub/hub_functions.h>

#include <atomic>

namespace marv {

namespace {

std::atomic<ApplicationCommands*> g_application{nullptr};

} // namespace

ApplicationCommands::~ApplicationCommands() = default;

ApplicationCommands* ApplicationCommands::instance()
{
    return g_application.load();
}

void ApplicationCommands::setInstance(ApplicationCommands* application)
{
    g_application.store(application);
}

ScannerTask::ScannerTask(const ntk::Ptr<Scanner>& scanner) : m_scanner(scanner) {}

ScannerTask::~ScannerTask() = default;

void ScannerTask::run(const TaskPtr& self)
{
    const QString action = getParameter("action", QString()).toString();
    if (m_scanner) {
        if (action == "finalize") {
            m_scanner->finalizeModel();
        } else if (action == "new scan") {
            if (ApplicationCommands* application = ApplicationCommands::instance())
                application->requestNewScan();
        } else if (action == "pause") {
            m_scanner->setCapturePaused(false);
            m_scanner->setModelingPaused(true);
        } else if (action == "stop") {
            m_scanner->setModelingPaused(true);
            ntk::hub::setStatusAndProgress("Finalizing the mesh...", 0.8);
            if (m_scanner->hasUnfinalizedModel())
                m_scanner->finalizeModel();
        } else if (action == "reset") {
            m_scanner->reset();
            m_scanner->setCapturePaused(false);
        }
    }
    finish(self);
}

} // namespace marv
