#include "bvr_file_grabber.h"

#include <ntk/camera/rgbd_calibration.h>
#include <ntk/hub/hub_functions.h>
#include <ntk/utils/debug.h>
#include <ntk/utils/time.h>

#include <QFileInfo>
#include <QString>

#include <algorithm>

namespace ntk {

namespace {

constexpr int kPauseStepMsecs = 20;
const char* const kDebugCalibrationFile = "debug_bvr_calib.yml";

// Takes the grabber's write lock and hands it the synchronizer's frame; an unmatched depth frame
// is delivered the same way, without colour.
class GrabberSynchronizerDelegate : public BvrFrameSynchronizerDelegate
{
public:
    GrabberSynchronizerDelegate(RecursiveReadWriteLock& lock, RGBDImage& image) : m_lock(lock), m_image(image) {}

    void onFrameReady(BvrFrameSynchronizer& synchronizer) override
    {
        WriteLocker locker(m_lock);
        synchronizer.fillImage(m_image);
        frameReady = true;
    }
    void onUnmatchedFrame(BvrFrameSynchronizer& synchronizer) override { onFrameReady(synchronizer); }

    bool frameReady = false;

private:
    RecursiveReadWriteLock& m_lock;
    RGBDImage& m_image;
};

} // namespace

BvrFileGrabber::BvrFileGrabber(const std::string& path)
    : m_path(path), m_parser(std::make_unique<BvrParser>()), m_synchronizer(std::make_unique<BvrFrameSynchronizer>())
{
}

BvrFileGrabber::~BvrFileGrabber() { stopAndWait(); }

void BvrFileGrabber::setPauses(int frameMsecs, int endMsecs)
{
    m_framePauseMsecs = frameMsecs;
    m_endPauseMsecs = endMsecs;
}

bool BvrFileGrabber::connectToDevice()
{
    if (!m_parser->open(m_path)) {
        ntk_log_error("Could not open bvr file '%s': %s.", m_path.c_str(), m_parser->openError().c_str());
        // Without this the user sees only that there is no sensor.
        hub::setError(QStringLiteral("Recording %1 cannot be played: %2.")
                          .arg(QString::fromStdString(m_path), QString::fromStdString(m_parser->openError())));
        return false;
    }
    m_cameraSerial = QFileInfo(QString::fromStdString(m_path)).baseName().toStdString();
    setCalibration(m_parser->buildCalibration());
    // A debug copy: a failure to write it is logged by the writer, and the recording plays.
    m_calibration->saveToFile(kDebugCalibrationFile);
    // A recording that does not run to its end-of-file packet plays up to where it stops; the
    // user is told so before it plays and at the end of every pass.
    const std::string& damage = m_parser->damage();
    {
        std::lock_guard<std::mutex> lock(m_droppedMutex);
        m_cutNotice = damage.empty() ? std::string()
                                     : "Recording " + QFileInfo(QString::fromStdString(m_path)).fileName().toStdString() +
                                           " is cut short: only what comes before the cut plays.";
    }
    if (!damage.empty())
        ntk_log_error("%s", damage.c_str());
    if (!m_parser->hasColor())
        ntk_log_warning("%s (%s)", damage.empty() ? kNoColorNotice : kNoColorBeforeCutNotice, m_path.c_str());
    m_connected = true;
    return true;
}

bool BvrFileGrabber::deliversColor() const { return !m_connected || m_parser->hasColor(); }

std::string BvrFileGrabber::sourceNotice() const
{
    std::lock_guard<std::mutex> lock(m_droppedMutex);
    if (!m_cutNotice.empty())
        return deliversColor() ? m_cutNotice : m_cutNotice + " " + kNoColorBeforeCutNotice;
    return deliversColor() ? std::string() : kNoColorNotice;
}

bool BvrFileGrabber::disconnectFromDevice()
{
    m_parser->close();
    m_connected = false;
    return true;
}

void BvrFileGrabber::pause(int msecs)
{
    for (int slept = 0; slept < msecs && !threadShouldExit(); slept += kPauseStepMsecs)
        sleepMsecs(std::min(kPauseStepMsecs, msecs - slept));
}

void BvrFileGrabber::reportDroppedFrames()
{
    const std::string summary = m_synchronizer->droppedSummary();
    std::string notice;
    {
        std::lock_guard<std::mutex> lock(m_droppedMutex);
        m_droppedNotice = summary.empty() ? std::string() : droppedNotice(summary);
        notice = m_cutNotice.empty() ? m_droppedNotice
                 : m_droppedNotice.empty() ? m_cutNotice
                                           : m_cutNotice + " " + m_droppedNotice;
        m_droppedNotice = notice;
    }
    if (!summary.empty())
        ntk_log_warning("%s: %s.", m_path.c_str(), summary.c_str());
    if (!notice.empty())
        hub::setMessage(QString::fromStdString(notice));
}

std::string BvrFileGrabber::droppedNotice(const std::string& summary) const
{
    return "Recording " + QFileInfo(QString::fromStdString(m_path)).fileName().toStdString() + ": " + summary + ".";
}

std::string BvrFileGrabber::lastDroppedNotice() const
{
    std::lock_guard<std::mutex> lock(m_droppedMutex);
    return m_droppedNotice;
}

void BvrFileGrabber::run()
{
    setThreadShouldExit(false);
    {
        WriteLocker lock(m_frameLock);
        m_currentImage.setCalibration(m_calibration);
        m_currentImage.infoRef().serial = m_cameraSerial;
        m_currentImage.infoRef().grabberType = "bvr-kr1";
    }
    if (m_parser->hasColor())
        m_synchronizer->waitForColor = true;
    GrabberSynchronizerDelegate delegate(m_frameLock, m_currentImage);
    m_parser->delegate = m_synchronizer.get();
    m_synchronizer->listener = &delegate;

    // A request that met the end of the recording is answered by the first frame of the replay:
    // in lock-step, the scanner asks again only once it has a frame.
    bool unanswered = false;
    while (!threadShouldExit()) {
        if (!unanswered)
            waitForNewEvent();
        unanswered = false;
        if (threadShouldExit())
            break;
        bool readOk = true;
        while (!delegate.frameReady && (readOk = m_parser->readNextPacket())) {
        }
        const bool answered = delegate.frameReady;
        if (answered) {
            delegate.frameReady = false;
            signalNewFrame();
        }
        pause(m_framePauseMsecs);
        if (!readOk) {
            reportDroppedFrames();
            m_playedThrough.store(true);
            pause(m_endPauseMsecs);
            m_parser->rewind();
            m_synchronizer->restartPass();
            unanswered = !answered;
        }
    }

    m_synchronizer->listener = nullptr;
    m_parser->delegate = nullptr;
}

} // namespace ntk
