#include "generic_slam_scanner.h"

#include <marv/reconstruct/incremental_reconstructor.h>
#include <marv/scan/scan_payloads.h>
#include <marv/scan/scanner/scanner_payloads.h>
#include <marv/scan/scanner_controller.h>
#include <marv/scan/sensor_poses.h>
#include <marv/sensors/grabber_set.h>

#include <ntk/grabber/rgbd_grabber.h>
#include <ntk/hub/hub_functions.h>
#include <ntk/utils/debug.h>

#include <QObject>

namespace marv {

namespace {

bool isColorOnly(const ntk::RGBDImageInfo& info)
{
    return info.colorImageFromSensor && !info.depthImageFromSensor;
}

bool hasUnsetSize(const BoundingBox& box)
{
    return box.box.width < 0 || box.box.height < 0 || box.box.depth < 0;
}

} // namespace

GenericSLAMScanner::GenericSLAMScanner(const QString& name)
    : Scanner(name),
      m_processorBlock(name + "::processor_block", parameterSet()),
      m_slamBlock(name + "::slam_block", parameterSet()),
      m_synchronizerBlock(name + "::synchronizer_block", parameterSet()),
      m_meshGeneratorBlock(name + "::mesh_generator_block", parameterSet())
{
    m_processorBlock.addEventListener(this);
    m_slamBlock.addEventListener(this);
    m_synchronizerBlock.addEventListener(this);
    m_meshGeneratorBlock.addEventListener(this);
    QObject::connect(m_slamBlock.progressiveImpl(), &ntk::ProgressiveImpl::progressChanged, progressiveImpl(),
                     &ntk::ProgressiveImpl::progressChanged);
}

GenericSLAMScanner::~GenericSLAMScanner()
{
    stopAndWait();
}

void GenericSLAMScanner::setBoundingBox(const BoundingBox& box)
{
    Scanner::setBoundingBox(box);
    m_slamBlock.setReconstructorBoundingBox(box);
    m_meshGeneratorBlock.setBoundingBox(box);
}

void GenericSLAMScanner::reset()
{
    const bool wasPaused = isModelingPaused();
    setModelingPaused(true);
    Scanner::reset();
    m_slamBlock.requestReset();
    m_requester.reset();
    setModelingPaused(wasPaused);
}

void GenericSLAMScanner::finalizeModel()
{
    m_unfinalizedModel.store(false);
    m_slamBlock.requestFinalModel(true);
}

void GenericSLAMScanner::requestModelerUpdate()
{
    m_slamBlock.requestMeshUpdate();
}

void GenericSLAMScanner::setReconstructor(const ntk::Ptr<IncrementalReconstructor>& reconstructor)
{
    if (reconstructor) {
        reconstructor->setScan(scan());
        reconstructor->setBoundingBox(boundingBox());
    }
    m_slamBlock.setReconstructor(reconstructor);
}

void GenericSLAMScanner::report(const ntk::Ptr<ScanUpdate>& update)
{
    if (ScannerController* controller = scannerController())
        controller->onScanUpdate(update);
}

void GenericSLAMScanner::startRun()
{
    setStopRequested(false);
    m_forwardedVectors = 0;
    m_modelling = false;
    m_processing = false;
    m_heldVectors.clear();
    m_sentToModelling.reset();
    m_requester.resetPreview();
    configureGrabbers();

    const ntk::Ptr<GrabberSet> grabbers = grabberSet();
    const ntk::Ptr<Scan> current = scan();
    if (grabbers) {
        m_slamBlock.setSensors(ntk::makePtr<SensorList>(*grabbers->sensors()));
        if (grabbers->numSensors() > 0)
            m_requester.setGrabber(grabbers->grabberAt(0));
        bool customIntrinsics = false;
        for (int i = 0; i < grabbers->numSensors(); ++i) {
            const SensorDescription sensor = grabbers->sensorAt(i);
            const ntk::Ptr<ntk::RGBDCalibration> calibration = grabbers->grabberAt(i)->calibration();
            if (!calibration) {
                // Unregistered: the synchronizer drops its frames.
                ntk_log_warning("The sensor %s has no calibration: its frames are not scanned.",
                                sensor.serial.c_str());
                continue;
            }
            auto copy = ntk::makePtr<ntk::RGBDCalibration>();
            calibration->copyTo(*copy);
            const bool overridden = current && current->applyIntrinsicsOverrides(copy);
            customIntrinsics = customIntrinsics || overridden;
            m_synchronizerBlock.addSensor(sensor.serial,
                                          overridden ? copy : ntk::Ptr<ntk::RGBDCalibration>());
        }
        if (customIntrinsics)
            ntk::hub::setError("Warning!! You are using custom camera intrinsics.", false);
    }

    for (ScannerBlock* block : std::initializer_list<ScannerBlock*>{
             &m_synchronizerBlock, &m_processorBlock, &m_slamBlock, &m_meshGeneratorBlock}) {
        block->start(QThread::InheritPriority);
        block->setPriority(QThread::NormalPriority);
    }
    // The synchronizer keeps listening to this set, and keeps it alive, until the run ends, even
    // when the scanner is handed another set meanwhile.
    m_synchronizerBlock.listenTo(grabbers);
    // A grabber in lock-step mode waits for a request before its first frame.
    if (grabbers && !isCapturePaused())
        grabbers->wakeGrabbers();
}

void GenericSLAMScanner::finishRun()
{
    const std::initializer_list<ScannerBlock*> blocks{&m_synchronizerBlock, &m_processorBlock, &m_slamBlock,
                                                      &m_meshGeneratorBlock};
    for (ScannerBlock* block : blocks)
        block->setStopRequested(true);
    for (ScannerBlock* block : blocks)
        block->stopAndWait();
    m_synchronizerBlock.listenTo(ntk::Ptr<GrabberSet>());
}

void GenericSLAMScanner::run()
{
    startRun();
    int idleMsecs = 0;
    while (!stopRequested()) {
        const ntk::Event event = waitForNewEvent(kEventWaitMsecs);
        if (event.isNull()) {
            // A grabber in lock-step mode delivers a frame only when asked, and is asked again
            // only when the frame has been modelled; a frame lost before it reached the scan loop
            // (one the synchronizer dropped, a request the grabber spent without a frame) would
            // stop the recording for good. Grabbers that are not in lock-step ignore the request.
            // Only quiet time while recording with the road empty counts: a loop that idled
            // through the preview would otherwise ask again the moment Record is pressed, beside
            // the request Record makes.
            const bool awaitingFrame = !m_processing && !m_modelling && m_heldVectors.empty() && !isCapturePaused()
                                       && !isModelingPaused();
            idleMsecs = awaitingFrame ? idleMsecs + kEventWaitMsecs : 0;
            if (idleMsecs >= m_lockStepRearmMsecs) {
                idleMsecs = 0;
                // A request the grabber has not taken up yet, or a frame on its way here, is not
                // lost, only slow: asking again would make the grabber read ahead, and its next
                // frame would replace the one not read yet. The stages are looked at in the order
                // a frame goes through them, so that one moving on is seen at the next.
                const ntk::Ptr<GrabberSet> grabbers = grabberSet();
                if (grabbers && !grabbers->hasPendingRequests() && !m_synchronizerBlock.isHandlingFrame()
                    && queueSize() == 0)
                    grabbers->wakeGrabbers();
            }
            continue;
        }
        idleMsecs = 0;
        if (event.sender == &m_synchronizerBlock)
            onSynchronizedFrames(ntk::dynamicPtrCast<FrameVector>(event.data));
        else if (event.sender == &m_processorBlock)
            onProcessedFrames(ntk::dynamicPtrCast<FrameVector>(event.data));
        else if (event.sender == &m_slamBlock)
            onModelerEvent(event.data);
        else if (event.sender == &m_meshGeneratorBlock)
            onPreview(event.data);
        tick();
    }
    finishRun();
}

void GenericSLAMScanner::onSynchronizedFrames(const ntk::Ptr<FrameVector>& frames)
{
    if (!frames || frames->frames.empty() || !frames->frames.front())
        return;
    // In lock-step a vector that meets another on the road waits for it, in arrival order.
    if ((m_processing || m_modelling) && isLockStep()) {
        m_heldVectors.push_back(frames);
        return;
    }
    if (isCapturePaused()) {
        if (!m_processOneFrameRequested.exchange(false))
            return;
    } else {
        m_processOneFrameRequested.store(false);
    }
    // Nothing can be recorded or shown before there is a scan.
    if (!scan())
        return;

    const bool modeling = !isModelingPaused();
    // While recording only one frame set in frameSubsampling() goes on; a lock-step sensor is
    // asked for the next one at once, unless held-back frames come first.
    if (modeling && m_modelledCandidates++ % frameSubsampling() != 0) {
        if (m_admitting)
            m_skippedWhileAdmitting = true;
        else if (const ntk::Ptr<GrabberSet> grabbers = grabberSet())
            grabbers->wakeGrabbers();
        return;
    }
    // The processor block changes these very frames in place: without feedback they are recorded
    // as copies taken before the block gets them.
    FrameVector copies;
    const bool recordAll = modeling && feedbackMode() == ScannerParameters::NoFeedback;
    if (recordAll)
        for (const ntk::Ptr<ntk::RGBDImage>& frame : frames->frames)
            if (frame)
                copies.frames.push_back(ntk::makePtr<ntk::RGBDImage>(*frame));

    m_processorBlock.newEvent(this, frames);
    m_processing = true;
    ++m_forwardedVectors;

    if (!modeling) {
        m_requester.onPreviewFrame(frames->frames.front()->info().timestamp);
        return;
    }
    if (recordAll)
        recordFrames(copies);
    if (m_forwardedVectors % kRateLogInterval == 0) {
        ntk_log_info("Image processing framerate: %f", m_processorBlock.rate());
        ntk_log_info("Live reconstruction framerate: %f", m_slamBlock.rate());
    }
}

bool GenericSLAMScanner::isLockStep() const
{
    const ntk::Ptr<GrabberSet> grabbers = grabberSet();
    return grabbers && grabbers->isLockStep();
}

bool GenericSLAMScanner::admitHeldFrames()
{
    m_admitting = true;
    m_skippedWhileAdmitting = false;
    while (!m_heldVectors.empty() && !m_processing && !m_modelling) {
        const ntk::Ptr<FrameVector> next = m_heldVectors.front();
        m_heldVectors.pop_front();
        onSynchronizedFrames(next);
    }
    m_admitting = false;
    if (m_processing || m_modelling)
        return true;
    // The last held vector was skipped by the subsampling, which asks for the next one.
    if (m_skippedWhileAdmitting)
        if (const ntk::Ptr<GrabberSet> grabbers = grabberSet()) {
            grabbers->wakeGrabbers();
            return true;
        }
    return false;
}

void GenericSLAMScanner::onProcessedFrames(const ntk::Ptr<FrameVector>& frames)
{
    m_processing = false;
    handleProcessedFrames(frames);
    // A vector that went no further (shown only, colour only, or without a scan) frees the road.
    if (!m_modelling)
        admitHeldFrames();
}

void GenericSLAMScanner::handleProcessedFrames(const ntk::Ptr<FrameVector>& frames)
{
    const ntk::Ptr<Scan> current = scan();
    if (!frames || frames->frames.empty() || !frames->frames.front() || !current)
        return;
    current->setLatestFrameSet(frames);
    auto update = ntk::makePtr<ScanUpdate>();
    update->scan = current;
    update->changes = ScanUpdate::LatestFramesChanged;

    const ntk::RGBDImageInfo& f0 = frames->frames.front()->info();
    const bool modeling = !isModelingPaused();
    if (modeling) {
        const bool requested = isColorOnly(f0) && m_requester.onColorFrame(f0.timestamp);
        switch (recordingMode()) {
        case ScannerParameters::RecordSmartKeyFrames:
            recordSmartKeyframe(*frames, nullptr, requested, false);
            break;
        case ScannerParameters::NoRecording:
            break;
        default:
            if (isColorOnly(f0))
                recordFrames(*frames);
            break;
        }
    }
    report(update);

    if (!f0.depthImageFromSensor)
        return; // colour-only frames go no further
    if (modeling) {
        m_unfinalizedModel.store(true);
        m_modelling = true;
        m_sentToModelling = frames;
        m_slamBlock.newEvent(this, frames);
    } else {
        const ntk::Ptr<RgbdSequence> recorded = current->sequence();
        if (!recorded || recorded->size() == 0)
            m_meshGeneratorBlock.newEvent(this, frames);
    }
}

void GenericSLAMScanner::onModelerEvent(const ntk::Ptr<ntk::EventData>& data)
{
    const auto modelerUpdate = ntk::dynamicPtrCast<SLAModelerUpdate>(data);
    // A mesh update that replaced the answer in this loop's queue still says the vector sent to
    // the modelling was answered; without it a lock-step sensor would never be asked again.
    const bool answerReplaced = m_modelling && modelerUpdate && !modelerUpdate->frames && m_sentToModelling
                                && modelerUpdate->answeredFrames == m_sentToModelling;
    const bool answersFrames = !data || (modelerUpdate && modelerUpdate->frames) || answerReplaced;
    if (answersFrames)
        m_modelling = false;
    const ntk::Ptr<Scan> current = scan();
    if (modelerUpdate && current) {
        auto update = ntk::makePtr<ScanUpdate>();
        update->scan = current;
        if (modelerUpdate->mesh) {
            update->changes |= ScanUpdate::MeshChanged;
            current->setCapturedMesh(modelerUpdate->mesh);
            if (modelerUpdate->isFinal) {
                if (hasUnsetSize(current->boundingBox()))
                    current->setBoundingBox(ntk::computeBoundingBox(modelerUpdate->mesh->mesh().vertices));
                const ntk::Ptr<RgbdSequence> recorded = current->sequence();
                propagatePosesToColorFrames(recorded);
                if (recorded)
                    recorded->flush();
                current->saveCapturedMesh();
                update->changes |= ScanUpdate::FinalModelSaved;
            }
        }
        // The answer that a mesh update replaced still gets its frames recorded.
        const ntk::Ptr<FrameVector> answered = answerReplaced ? modelerUpdate->answeredFrames : modelerUpdate->frames;
        const ntk::Ptr<SensorPoses> answeredPoses =
            answerReplaced ? modelerUpdate->answeredPoses : modelerUpdate->sensorPoses;
        if (answered && !answered->frames.empty() && answeredPoses) {
            const FrameVector& frames = *answered;
            const SensorPoses& poses = *answeredPoses;
            bool requested = false;
            if (!poses.poses.empty() && frames.frames.front())
                requested = m_requester.onModelerPose(poses.poses.front(), frames.frames.front()->info().timestamp);
            switch (recordingMode()) {
            case ScannerParameters::RecordFramesWithPose:
                recordFrameCopiesWithPoses(frames, poses);
                break;
            case ScannerParameters::RecordSmartKeyFrames:
                recordSmartKeyframe(frames, &poses, false, requested);
                break;
            default:
                break;
            }
            current->setSensorPoses(answeredPoses);
            update->changes |= ScanUpdate::SensorPosesChanged;
        }
        report(update);
    }
    // The next frame: one held back on the road first, else a new one from the sensor.
    if (answersFrames && !admitHeldFrames() && !isCapturePaused())
        if (const ntk::Ptr<GrabberSet> grabbers = grabberSet())
            grabbers->wakeGrabbers();
}

void GenericSLAMScanner::onPreview(const ntk::Ptr<ntk::EventData>& data)
{
    const auto preview = ntk::dynamicPtrCast<MeshVector>(data);
    const ntk::Ptr<Scan> current = scan();
    if (!preview || preview->meshes.empty() || !current)
        return;
    auto update = ntk::makePtr<ScanUpdate>();
    update->scan = current;
    update->changes = ScanUpdate::MeshChanged;
    current->setCapturedMesh(preview->meshes.front());
    auto poses = ntk::makePtr<SensorPoses>();
    if (const ntk::Ptr<GrabberSet> grabbers = grabberSet())
        poses->setSensors(grabbers->sensors());
    if (!preview->serials.empty() && !preview->poses.empty() && !preview->frameIndices.empty())
        poses->setPose(preview->serials.front(), preview->poses.front(), preview->frameIndices.front());
    current->setSensorPoses(poses);
    update->changes |= ScanUpdate::SensorPosesChanged;
    report(update);
}

} // namespace marv
