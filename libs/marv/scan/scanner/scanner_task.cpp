/*
 * Carries out one text command on the live scanner and keeps the registered application pointer
 * that the "new scan" command goes through. Stopping pauses modelling, settles the disk writes,
 * reports losses and then finalizes a model that still needs it.
 */
#include "scanner_task.h"

#include <marv/scan/rgbd_sequence_on_disk.h>
#include <marv/scan/scanner/scanner.h>

#include <ntk/utils/debug.h>

#include <ntk/hub/hub_functions.h>

#include <atomic>

namespace marv {

namespace {

// Atomic, so that a task can read the pointer on one thread while another registers or clears it;
// the object's lifetime stays with its owner.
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

void ScannerTask::reportUnwrittenFrames()
{
    const ntk::Ptr<Scan> scan = m_scanner->scan();
    const ntk::Ptr<RgbdSequence> sequence = scan ? scan->sequence() : ntk::Ptr<RgbdSequence>();
    // The cast gives null for a missing scan, a missing sequence or a sequence of another kind,
    // and then there are no disk writes to settle.
    auto* onDisk = dynamic_cast<RgbdSequenceOnDisk*>(sequence.get());
    if (!onDisk)
        return;
    // The scan holds the frames that reached the disk; the user hears of those that did not.
    const RgbdSequenceOnDisk::WriteOutcome outcome = onDisk->settleWrites();
    const QString notice = outcome.notice();
    if (notice.isEmpty())
        return;
    ntk_log_error("%s", notice.toUtf8().constData());
    ntk::hub::setError(notice);
}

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
            // Pausing stops modelling and recording only; capture is switched on so that frames
            // keep arriving.
            m_scanner->setCapturePaused(false);
            m_scanner->setModelingPaused(true);
        } else if (action == "stop") {
            // Modelling is paused before the writes are settled, so that recording has been told
            // to stop when the outcome is counted.
            m_scanner->setModelingPaused(true);
            reportUnwrittenFrames();
            ntk::hub::setStatusAndProgress("Finalizing the mesh...", 0.8);
            if (m_scanner->hasUnfinalizedModel())
                m_scanner->finalizeModel();
        } else if (action == "reset") {
            // The old state is cleared before capture is resumed.
            m_scanner->reset();
            m_scanner->setCapturePaused(false);
        }
    }
    // Reached for an unrecognised action and for a null scanner too, so the task still gets
    // finished.
    finish(self);
}

} // namespace marv
