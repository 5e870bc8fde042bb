/*
 * Holds the state of a live scanning session: the current scan, the grabbers, the bounding box and
 * the pause and mode switches, and decides which frames are recorded. The scan, grabbers and box
 * are guarded by m_stateMutex, the keyframe counters by m_recordMutex, and the switches are
 * atomics. Methods copy the pointer they need under the lock and work on it after releasing it.
 * Frames reach the scan's sequence through the record methods, with recordSmartKeyframe as the one
 * that thins them out.
 */
#include "scanner.h"

#include <algorithm>

#include <marv/scan/rgbd_sequence_on_disk.h>
#include <marv/scan/scan_payloads.h>
#include <marv/scan/scanner_controller.h>
#include <marv/scan/sensor_poses.h>
#include <marv/sensors/grabber_set.h>

#include <ntk/utils/debug.h>

namespace marv {

namespace {

const char* const kImagesFolder = "images";

} // namespace

// The two modes are initialised from m_parameters, so m_parameters must stay declared before them
// in the class.
Scanner::Scanner(const QString& name)
    : ntk::EventProcessingBlockInOwnThread(name),
      ntk::ParameterSetManager(new ntk::ParameterSet()),
      m_feedbackMode(m_parameters.feedbackMode),
      m_recordingMode(m_parameters.recordingMode)
{
    // Given as a corner and three sizes: x and y run from -5 to 5, and z from -5 to -0.4.
    m_boundingBox.box = ntk::Box3f(-5.0f, -5.0f, -5.0f, 10.0f, 10.0f, 4.6f);
}

Scanner::~Scanner()
{
    stopAndWait();
}

void Scanner::newScan(const QDir& directory)
{
    auto scan = ntk::makePtr<Scan>(directory, Scan::CreateNew);
    auto sequence = ntk::makePtr<RgbdSequenceOnDisk>();
    // The absolute path keeps the image folder fixed even if the program's working directory
    // changes later.
    sequence->setDirectory(QDir(directory.absolutePath()).absoluteFilePath(kImagesFolder));
    sequence->setBuffered(true);
    sequence->setWaitForRoom(m_parameters.lockStep);
    scan->setSequence(sequence);
    scan->setScannerId(scannerId());
    if (!m_parameters.scanConfigFile.isEmpty()) {
        scan->importSettings(m_parameters.scanConfigFile);
        // Importing the settings is followed by reading the box back from them, so that the scan
        // starts with the configured box.
        scan->setBoundingBox(scan->readBoundingBox());
    }
    ntk::Ptr<Scan> previous;
    {
        std::lock_guard<std::mutex> lock(m_stateMutex);
        previous = m_scan;
        // The scan is published only once its sequence and settings are in place, so other threads
        // never get a half-prepared one from scan().
        m_scan = scan;
    }
    // The previous scan goes outside the lock: releasing it may touch the disk.
    previous.reset();
    // Told after the swap, so a controller that asks for the scan gets the new one.
    if (ScannerController* controller = scannerController())
        controller->onNewScan();
}

void Scanner::setScannerController(ScannerController* controller)
{
    // The scanner keeps a bare pointer and does not delete it: the controller must outlive its use
    // here or be replaced by null first.
    m_controller.store(controller);
}

ScannerController* Scanner::scannerController() const
{
    return m_controller.load();
}

void Scanner::setGrabberSet(const ntk::Ptr<GrabberSet>& grabberSet)
{
    std::lock_guard<std::mutex> lock(m_stateMutex);
    m_grabberSet = grabberSet;
}

ntk::Ptr<GrabberSet> Scanner::grabberSet() const
{
    std::lock_guard<std::mutex> lock(m_stateMutex);
    return m_grabberSet;
}

ntk::Ptr<Scan> Scanner::scan() const
{
    std::lock_guard<std::mutex> lock(m_stateMutex);
    return m_scan;
}

void Scanner::setScan(const ntk::Ptr<Scan>& scan)
{
    ntk::Ptr<Scan> previous;
    {
        std::lock_guard<std::mutex> lock(m_stateMutex);
        // Keeps the old scan alive until the function returns, so that it is not released under
        // the lock.
        previous = m_scan;
        m_scan = scan;
    }
    if (scan)
        scan->setScannerId(scannerId());
}

void Scanner::setBoundingBox(const BoundingBox& box)
{
    ntk::Ptr<Scan> scan;
    {
        std::lock_guard<std::mutex> lock(m_stateMutex);
        scan = m_scan;
        m_boundingBox = box;
    }
    if (scan)
        scan->setBoundingBox(box);
    // Needs the state lock released: reset calls scan(), which takes the same non-recursive mutex
    // and would deadlock.
    reset();
}

BoundingBox Scanner::boundingBox() const
{
    std::lock_guard<std::mutex> lock(m_stateMutex);
    return m_boundingBox;
}

void Scanner::setParameters(const ScannerParameters& parameters)
{
    m_parameters.copyValuesFrom(parameters);
    m_feedbackMode.store(m_parameters.feedbackMode);
    m_recordingMode.store(m_parameters.recordingMode);
    // A subsampling of 0 or less is stored as 1.
    m_frameSubsampling.store(std::max(1, m_parameters.frameSubsampling));
    // Written as a negation so that NaN is turned away like 0 and negative sizes; the box then
    // stays as it is.
    if (!(m_parameters.boundingBoxSizeX > 0))
        return;
    BoundingBox box = boundingBox();
    ntk::Box3f& b = box.box;
    const float sx = m_parameters.boundingBoxSizeX;
    const float sy = m_parameters.boundingBoxSizeY;
    const float sz = m_parameters.boundingBoxSizeZ;
    // Resizes about the centre. With the starting box, z is centred at -5 + 4.6 / 2 = -2.7, so a
    // depth of 2 gives a box from -3.7 to -1.7.
    b = ntk::Box3f(b.x + b.width / 2 - sx / 2, b.y + b.height / 2 - sy / 2, b.z + b.depth / 2 - sz / 2, sx, sy, sz);
    setBoundingBox(box);
}

void Scanner::setCapturePaused(bool paused)
{
    m_capturePaused.store(paused);
    // Grabbers are woken only on resuming, and only while the block's thread runs.
    if (paused || !isRunning())
        return;
    if (const ntk::Ptr<GrabberSet> grabbers = grabberSet())
        grabbers->wakeGrabbers();
}

void Scanner::setModelingPaused(bool paused)
{
    // exchange returns the old value, so repeating the same state does nothing and the flush below
    // happens once per pause.
    if (m_modelingPaused.exchange(paused) == paused)
        return;
    if (!paused)
        return;
    if (const ntk::Ptr<RgbdSequence> frames = sequence())
        frames->flush();
}

void Scanner::reset()
{
    if (const ntk::Ptr<Scan> current = scan())
        current->clearLiveState();
    std::lock_guard<std::mutex> lock(m_recordMutex);
    m_lastRecordedIndex = 0;
    m_lastRecordedPosedIndex = 0;
    // Goes back to the normal spacing, which an intermittent colour sensor may have changed since
    // the last reset.
    m_keyframeInterval = kKeyframeInterval;
}

void Scanner::processOneFrame()
{
    // Set before the grabbers are woken, so that a woken one already finds the request.
    m_processOneFrameRequested.store(true);
    if (const ntk::Ptr<GrabberSet> grabbers = grabberSet())
        grabbers->wakeGrabbers();
}

ntk::Ptr<RgbdSequence> Scanner::sequence() const
{
    const ntk::Ptr<Scan> current = scan();
    return current ? current->sequence() : ntk::Ptr<RgbdSequence>();
}

void Scanner::recordFrames(const FrameVector& frames)
{
    const ntk::Ptr<RgbdSequence> target = sequence();
    if (!target)
        return;
    for (const ntk::Ptr<ntk::RGBDImage>& frame : frames.frames)
        if (frame)
            target->addFrame(frame);
}

void Scanner::recordFramesWithPoses(const FrameVector& frames, const SensorPoses& poses)
{
    const ntk::Ptr<RgbdSequence> target = sequence();
    if (!target)
        return;
    // Poses pair with frames by index: with three frames and two poses the third frame is not
    // recorded, nor is one whose pose has no camera parameters.
    for (size_t i = 0; i < frames.frames.size() && i < poses.poses.size(); ++i) {
        const ntk::Ptr<ntk::RGBDImage>& frame = frames.frames[i];
        if (!frame || !poses.poses[i].hasCameraParams())
            continue;
        const std::string name = frame->frameName();
        // A frame recorded earlier without a pose is not added twice; the name lookup turns the
        // second call into an update of its entry.
        if (target->indexOf(name) < 0) {
            frame->infoRef().estimatedPose = poses.poses[i];
            target->addFrame(frame);
        } else {
            // The recorded frame may be with the background writer: only its entry changes.
            ntk::RGBDImageInfo info = frame->info();
            info.estimatedPose = poses.poses[i];
            target->setInfoByName(name, info);
        }
    }
}

void Scanner::recordFrameCopiesWithPoses(const FrameVector& frames, const SensorPoses& poses)
{
    const ntk::Ptr<RgbdSequence> target = sequence();
    if (!target)
        return;
    for (size_t i = 0; i < frames.frames.size() && i < poses.poses.size(); ++i) {
        const ntk::Ptr<ntk::RGBDImage>& frame = frames.frames[i];
        if (!frame || !poses.poses[i].hasCameraParams())
            continue;
        // The pose goes into the copy's info, leaving the caller's frame unchanged. Unlike
        // recordFramesWithPoses, this adds a frame without looking for its name first.
        auto copy = ntk::makePtr<ntk::RGBDImage>(*frame);
        copy->infoRef().estimatedPose = poses.poses[i];
        target->addFrame(copy);
    }
}

void Scanner::recordNow(const FrameVector& frames, const SensorPoses* poses)
{
    if (frames.frames.empty())
        return;
    if (poses)
        recordFramesWithPoses(frames, *poses);
    else
        recordFrames(frames);
}

void Scanner::recordSmartKeyframe(const FrameVector& frames, const SensorPoses* poses, bool force, bool secondForce)
{
    if (frames.frames.empty() || !frames.frames.front())
        return;
    // Forced frames skip the colour and spacing tests and leave the counters alone, so they do not
    // delay the next automatic keyframe.
    if (force || secondForce) {
        recordNow(frames, poses);
        return;
    }
    const ntk::RGBDImage& f0 = *frames.frames.front();
    const ntk::RGBDImageInfo& info = f0.info();
    if (f0.rawRgb().empty())
        return;
    {
        std::lock_guard<std::mutex> lock(m_recordMutex);
        // The wider or narrower spacing then applies to later calls as well, until reset.
        if (info.colorImageFromSensor && info.sensorProvidesIntermittentColor)
            m_keyframeInterval = kIntermittentColorKeyframeInterval;
    }
    // When the sensor can give colour but this frame has none of its own, the frame is taken only
    // to start an empty sequence. Sensors that never give colour go straight to the spacing test.
    if (!info.colorImageFromSensor && !info.sensorNeverProvidesColor) {
        const ntk::Ptr<RgbdSequence> target = sequence();
        if (!target || target->size() > 0)
            return;
    }
    const int index = info.timestamp;
    {
        std::lock_guard<std::mutex> lock(m_recordMutex);
        // Posed and unposed recording keep separate marks, and 0 means none yet. With an interval
        // of 10 and a mark of 100, frame 109 is dropped and 110 is recorded. An unposed recording
        // leaves the posed mark alone, so the same frame can still be given its pose afterwards; a
        // posed one moves both marks.
        const int last = poses ? m_lastRecordedPosedIndex : m_lastRecordedIndex;
        if (last > 0 && index - last < m_keyframeInterval)
            return;
        m_lastRecordedIndex = index;
        if (poses)
            m_lastRecordedPosedIndex = index;
    }
    if (poses)
        recordFramesWithPoses(frames, *poses);
    else
        recordFrames(frames);
}

} // namespace marv
