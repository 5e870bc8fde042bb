/*
 * Holds one scene scanner at a time, replaces it on request and passes calls on to it. Setters of
 * the controller, grabbers, box, parameters and pause switches also store the value here, and the
 * controller, grabbers and switches stored are what a scanner made later receives. m_currentMutex
 * guards the pointer and the changes of m_running; forwarded calls work on a copy of the pointer,
 * outside the lock. A replacement goes through replaceCurrentScanner(), the new scanner's
 * newScan() and startIfRunning(), in that order.
 */
#include "multi_scanner.h"

#include <marv/scan/scanner/scene_scanners.h>
#include <marv/scan/scanner_controller.h>

#include <ntk/utils/debug.h>

#include <QDir>
#include <QtQml>

namespace marv {

namespace {

constexpr int kRunPollMsecs = 100;

} // namespace

MultiScanner::MultiScanner() : Scanner("MultiScanner") {}

MultiScanner::~MultiScanner()
{
    stopAndWait();
    // The pointer is taken out under the lock, but the wait happens outside it, so that
    // currentScanner() does not block meanwhile.
    ntk::Ptr<Scanner> current;
    {
        std::lock_guard<std::mutex> lock(m_currentMutex);
        current.swap(m_current);
    }
    if (current)
        current->stopAndWait();
}

// The scanner comes back not started, without grabbers and without a scan: replaceCurrentScanner()
// adds the grabbers, and its callers create the scan and start it.
ntk::Ptr<Scanner> MultiScanner::createScanner(const ScannerParameters& parameters, ScannerController* controller)
{
    ntk::Ptr<Scanner> scanner;
    switch (parameters.scannerId) {
    case ScannerParameters::BodyScannerId:
        scanner = ntk::makePtr<BodyScanner>();
        break;
    case ScannerParameters::RoomScannerId:
        scanner = ntk::makePtr<RoomScanner>();
        break;
    case ScannerParameters::HalfRoomScannerId:
        scanner = ntk::makePtr<RoomScanner>();
        scanner->setParameter("room-mode", "half-room");
        break;
    case ScannerParameters::OpenSpaceScannerId:
        scanner = ntk::makePtr<RoomScanner>();
        scanner->setParameter("room-mode", "open-space");
        break;
    case ScannerParameters::SmallObjectScannerId:
        scanner = ntk::makePtr<SmallObjectScanner>();
        break;
    default:
        return ntk::Ptr<Scanner>();
    }
    scanner->setParameters(parameters);
    scanner->setScannerController(controller);
    return scanner;
}

// The returned pointer shares ownership, so a scanner replaced in the middle of a forwarded call
// lives until that call returns.
ntk::Ptr<Scanner> MultiScanner::currentScanner() const
{
    std::lock_guard<std::mutex> lock(m_currentMutex);
    return m_current;
}

void MultiScanner::setNextScannerParameters(ScannerParameters* parameters)
{
    if (parameters)
        m_nextParameters.copyValuesFrom(*parameters);
}

// m_current is empty from the swap until the new scanner is stored, and stays empty when the id
// has no scanner: the old one is gone by then, and forwarded calls fall back to this object or do
// nothing.
ntk::Ptr<Scanner> MultiScanner::replaceCurrentScanner()
{
    ntk::Ptr<Scanner> old;
    {
        std::lock_guard<std::mutex> lock(m_currentMutex);
        old.swap(m_current);
    }
    if (old) {
        old->setCapturePaused(true);
        old->setModelingPaused(true);
        // The controller is taken away before the wait, so that what the old scanner still reports
        // while it ends does not reach a controller that is moving on to the next one.
        old->setScannerController(nullptr);
        old->stopAndWait();
        old.reset();
    }
    ntk::Ptr<Scanner> scanner = createScanner(m_nextParameters, scannerController());
    if (!scanner) {
        ntk_log_warning("No scanner for the scene id %d.", int(m_nextParameters.scannerId));
        return scanner;
    }
    // The grabbers are set before the scanner is published, so currentScanner() does not hand out
    // one that lacks them.
    scanner->setGrabberSet(grabberSet());
    std::lock_guard<std::mutex> lock(m_currentMutex);
    m_current = scanner;
    return scanner;
}

// Together with run(), starts a new scanner once, whichever comes first. If run() began before the
// scanner was stored, this call starts it; if run() began after that, it has already started the
// scanner and given it the switches, and isRunning() ends this call. A scanner that has been
// replaced since is left alone.
void MultiScanner::startIfRunning(const ntk::Ptr<Scanner>& scanner)
{
    std::lock_guard<std::mutex> lock(m_currentMutex);
    if (!m_running.load() || m_current.get() != scanner.get() || scanner->isRunning())
        return;
    scanner->start(QThread::InheritPriority);
    scanner->setCapturePaused(isCapturePaused());
    scanner->setModelingPaused(isModelingPaused());
}

void MultiScanner::newScan(const QDir& directory)
{
    const QString path = directory.absolutePath();
    // Set before the replacement, because createScanner() hands these parameters to the new
    // scanner.
    m_nextParameters.scanPath = path;
    const ntk::Ptr<Scanner> scanner = replaceCurrentScanner();
    if (!scanner)
        return;
    scanner->newScan(QDir(m_nextParameters.scanPath));
    ScannerController* controller = scannerController();
    if (controller)
        scanner->setScannerController(controller);
    // The new scanner brings its own box, which replaces the one stored here; the virtual call
    // also sends it back to the scanner.
    setBoundingBox(scanner->boundingBox());
    startIfRunning(scanner);
    if (controller) {
        controller->onScanPathChanged(path);
        controller->onNewScan();
    }
}

void MultiScanner::switchToNextScanner()
{
    const ntk::Ptr<Scanner> scanner = replaceCurrentScanner();
    if (!scanner)
        return;
    scanner->newScan(QDir(m_nextParameters.scanPath));
    startIfRunning(scanner);
    // The base version stores the box here without sending it back to the scanner it came from.
    Scanner::setBoundingBox(scanner->boundingBox());
    // The signal carries -1 whatever scanner was made; a listener gets the real id from
    // scannerId().
    emit scannerIdChanged(-1);
    if (ScannerController* controller = scannerController()) {
        const ntk::Ptr<Scan> scan = scanner->scan();
        // The scan's own directory is reported where there is a scan; the requested path is the
        // fallback. Unlike newScan(), this does not call onNewScan().
        controller->onScanPathChanged(scan ? scan->directory().absolutePath() : m_nextParameters.scanPath);
    }
}

void MultiScanner::run()
{
    setStopRequested(false);
    {
        std::lock_guard<std::mutex> lock(m_currentMutex);
        // Set under the same lock as the check of m_current, so that startIfRunning() sees either
        // both steps done or neither.
        m_running.store(true);
        if (m_current && !m_current->isRunning()) {
            // A scanner made while this thread did not run has its own switches: give it the
            // ones last forwarded, as a scanner made while it runs gets them.
            m_current->setCapturePaused(isCapturePaused());
            m_current->setModelingPaused(isModelingPaused());
            m_current->start(QThread::InheritPriority);
        }
    }
    while (!stopRequested())
        waitMsecs(kRunPollMsecs);
    ntk::Ptr<Scanner> current;
    {
        std::lock_guard<std::mutex> lock(m_currentMutex);
        // Cleared before the current scanner is stopped, so that startIfRunning() cannot start
        // another one behind this thread's back. The stopped scanner stays in m_current, and a
        // later run starts it again.
        m_running.store(false);
        current = m_current;
    }
    if (current)
        current->stopAndWait();
}

int MultiScanner::scannerId() const
{
    const ntk::Ptr<Scanner> current = currentScanner();
    return current ? current->scannerId() : ScannerParameters::InvalidScannerId;
}

void MultiScanner::setScannerController(ScannerController* controller)
{
    Scanner::setScannerController(controller);
    if (const ntk::Ptr<Scanner> current = currentScanner())
        current->setScannerController(controller);
}

void MultiScanner::setGrabberSet(const ntk::Ptr<GrabberSet>& grabberSet)
{
    Scanner::setGrabberSet(grabberSet);
    if (const ntk::Ptr<Scanner> current = currentScanner())
        current->setGrabberSet(grabberSet);
}

ntk::Ptr<Scan> MultiScanner::scan() const
{
    const ntk::Ptr<Scanner> current = currentScanner();
    return current ? current->scan() : ntk::Ptr<Scan>();
}

void MultiScanner::setScan(const ntk::Ptr<Scan>& scan)
{
    if (const ntk::Ptr<Scanner> current = currentScanner())
        current->setScan(scan);
}

void MultiScanner::setBoundingBox(const BoundingBox& box)
{
    Scanner::setBoundingBox(box);
    if (const ntk::Ptr<Scanner> current = currentScanner())
        current->setBoundingBox(box);
}

// m_nextParameters is not touched: the next scanner is made from those values, not from the ones
// given here.
void MultiScanner::setParameters(const ScannerParameters& parameters)
{
    Scanner::setParameters(parameters);
    if (const ntk::Ptr<Scanner> current = currentScanner())
        current->setParameters(parameters);
}

void MultiScanner::setCapturePaused(bool paused)
{
    // Kept here as well, so that a switch set while there is no scanner, or before this thread
    // runs, reaches the scanner when it is started.
    m_capturePaused.store(paused);
    if (const ntk::Ptr<Scanner> current = currentScanner())
        current->setCapturePaused(paused);
}

void MultiScanner::setModelingPaused(bool paused)
{
    m_modelingPaused.store(paused);
    if (const ntk::Ptr<Scanner> current = currentScanner())
        current->setModelingPaused(paused);
}

void MultiScanner::reset()
{
    if (const ntk::Ptr<Scanner> current = currentScanner())
        current->reset();
}

void MultiScanner::finalizeModel()
{
    if (const ntk::Ptr<Scanner> current = currentScanner())
        current->finalizeModel();
}

bool MultiScanner::hasUnfinalizedModel() const
{
    const ntk::Ptr<Scanner> current = currentScanner();
    return current && current->hasUnfinalizedModel();
}

void MultiScanner::requestModelerUpdate()
{
    if (const ntk::Ptr<Scanner> current = currentScanner())
        current->requestModelerUpdate();
}

bool MultiScanner::hasParameter(const QString& name) const
{
    const ntk::Ptr<Scanner> current = currentScanner();
    return current ? current->hasParameter(name) : Scanner::hasParameter(name);
}

// A value goes to one set, the current scanner's or this object's, and is not carried over when
// the scanner is replaced.
void MultiScanner::setParameter(const QString& name, const QVariant& value)
{
    if (const ntk::Ptr<Scanner> current = currentScanner())
        current->setParameter(name, value);
    else
        Scanner::setParameter(name, value);
}

QVariant MultiScanner::getParameter(const QString& name, const QVariant& defaultValue) const
{
    const ntk::Ptr<Scanner> current = currentScanner();
    return current ? current->getParameter(name, defaultValue) : Scanner::getParameter(name, defaultValue);
}

// The set belongs to the scanner current at the time of the call, so callers must ask again after
// a replacement.
ntk::ParameterSet* MultiScanner::parameterSet() const
{
    const ntk::Ptr<Scanner> current = currentScanner();
    return current ? current->parameterSet() : Scanner::parameterSet();
}

void registerMultiScannerQmlType()
{
    qmlRegisterUncreatableType<MultiScanner>("marv", 0, 1, "MultiScanner",
                                             QStringLiteral("The application holds the one multi-scanner"));
}

} // namespace marv
