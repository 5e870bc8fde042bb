/*
 * Feeds frame vectors to the reconstructor on one thread and answers with updates for the scanner.
 * Public calls either take the block mutex and use the reconstructor directly, or queue an event
 * whose sender is one of three tokens; run tells events apart by that address and treats other
 * senders as frames. The block mutex guards the reconstructor and the last answered frames and
 * poses, while a separate request mutex guards the counters of final requests.
 */
#include "slam_modeler_block.h"

#include <marv/reconstruct/incremental_reconstructor.h>
#include <marv/scan/mesh.h>
#include <marv/scan/scanner/scanner_payloads.h>

#include <ntk/utils/debug.h>

#include <QObject>

#include <chrono>
#include <exception>
#include <thread>

namespace marv {

namespace {

const char* const kResolution = "resolution";
const char* const kProcessorFlags = "processor_flags";
const char* const kRenderMeshAsSurfels = "render_mesh_as_surfels";
const char* const kFilterFinalMesh = "filter_final_mesh";

// How long the block thread sleeps while a parameter change waits for the block mutex.
constexpr int kParameterUpdateSleepMsecs = 5;

} // namespace

SLAModelerBlock::SLAModelerBlock(const QString& name, ntk::ParameterSet* parameters)
    : ScannerBlock(name, parameters)
{
}

SLAModelerBlock::~SLAModelerBlock()
{
    // The thread has to end here, while the tokens, mutexes and reconstructor that run uses still
    // exist; members are destroyed before the base class destructor is entered.
    stopAndWait();
}

void SLAModelerBlock::setReconstructor(const ntk::Ptr<IncrementalReconstructor>& reconstructor)
{
    std::lock_guard<std::recursive_mutex> lock(m_blockMutex);
    // Without this, a replaced reconstructor that someone else still holds would go on forwarding
    // its progress through this block.
    if (m_reconstructor)
        QObject::disconnect(m_reconstructor->progressiveImpl(), nullptr, progressiveImpl(), nullptr);
    m_reconstructor = reconstructor;
    if (!m_reconstructor)
        return;
    if (hasParameter(kResolution))
        m_reconstructor->setParameter(kResolution, getParameter(kResolution).toDouble());
    else
        setParameter(kResolution, m_reconstructor->getParameter(kResolution).toDouble());
    // Bits already in the set are kept: flags 1 with a requirement of 2 become 3. Replacing the
    // reconstructor therefore adds bits but clears none of those its predecessor asked for.
    setParameter(kProcessorFlags,
                 getParameter(kProcessorFlags, 0).toInt() | int(m_reconstructor->requiredProcessorFlags()));
    QObject::connect(m_reconstructor->progressiveImpl(), &ntk::ProgressiveImpl::progressChanged, progressiveImpl(),
                     &ntk::ProgressiveImpl::progressChanged);
}

ntk::Ptr<IncrementalReconstructor> SLAModelerBlock::reconstructor()
{
    // The lock covers just the reading of the pointer, not what the caller does with the
    // reconstructor afterwards.
    std::lock_guard<std::recursive_mutex> lock(m_blockMutex);
    return m_reconstructor;
}

void SLAModelerBlock::setSensors(const ntk::Ptr<SensorList>& sensors)
{
    std::lock_guard<std::recursive_mutex> lock(m_blockMutex);
    // With no reconstructor the list is dropped, not kept for later, so setReconstructor has to
    // come first. The same holds for the bounding box.
    if (m_reconstructor)
        m_reconstructor->setSensors(sensors);
}

void SLAModelerBlock::setReconstructorBoundingBox(const ntk::BoundingBox& box)
{
    std::lock_guard<std::recursive_mutex> lock(m_blockMutex);
    if (m_reconstructor)
        m_reconstructor->setBoundingBox(box);
}

void SLAModelerBlock::requestMeshUpdate()
{
    newEvent(&m_refreshToken, ntk::Ptr<ntk::EventData>());
}

void SLAModelerBlock::requestReset()
{
    newEvent(&m_resetToken, ntk::Ptr<ntk::EventData>());
}

void SLAModelerBlock::requestFinalModel(bool wait)
{
    // Ticket and event are issued under one lock, so a ticket the block thread can see already has
    // its event queued. The wait gives the mutex up while it sleeps, which lets run store its
    // result, and it also ends when the thread stops.
    std::unique_lock<std::mutex> lock(m_requestMutex);
    if (!m_running.load())
        return;
    const uint64_t ticket = ++m_finalRequests;
    newEvent(&m_finalToken, ntk::Ptr<ntk::EventData>());
    if (wait)
        m_finalDone.wait(lock, [&] { return m_finalsDone >= ticket || !m_running.load(); });
}

void SLAModelerBlock::parameterUpdated(const QString& name, const QVariant& value)
{
    if (name != kResolution && name != kRenderMeshAsSurfels && name != kFilterFinalMesh)
        return;
    // Raised before the lock is requested: run takes the block mutex again for event after event
    // and could keep this caller waiting. Seeing the flag, run sleeps in short steps without the
    // mutex until the change is in.
    m_parameterUpdateBusy.store(true);
    {
        std::lock_guard<std::recursive_mutex> lock(m_blockMutex);
        if (m_reconstructor) {
            if (name == kResolution)
                m_reconstructor->setParameter(name, value.toDouble());
            else
                m_reconstructor->setParameter(name, value.toBool());
        }
        // Lowered while the mutex is still held, so run resumes after the new value has been set.
        m_parameterUpdateBusy.store(false);
    }
}

ntk::Ptr<Mesh> SLAModelerBlock::meshPayload()
{
    // A new Mesh is made for each update, and it stays empty without a reconstructor. The caller
    // holds the block mutex.
    auto mesh = ntk::makePtr<Mesh>();
    if (m_reconstructor)
        mesh->meshRef() = m_reconstructor->mesh();
    mesh->notifyCountsChanged();
    return mesh;
}

// Expects the block mutex to be held. The update leaves frames and sensorPoses unset, as no new
// vector was processed, and names the last handled vector and its poses in the answered fields.
void SLAModelerBlock::broadcastMeshUpdate(bool isFinal)
{
    auto update = ntk::makePtr<SLAModelerUpdate>();
    update->mesh = meshPayload();
    update->isFinal = isFinal;
    update->answeredFrames = m_answeredFrames;
    update->answeredPoses = m_answeredPoses;
    broadcastEvent(update);
}

void SLAModelerBlock::handleFrames(const ntk::Ptr<ntk::EventData>& data)
{
    const auto vector = ntk::dynamicPtrCast<FrameVector>(data);
    if (!vector)
        return;
    std::lock_guard<std::recursive_mutex> lock(m_blockMutex);
    m_answeredFrames = vector;
    // Cleared before tracking, so that a vector that turns out unused, or fails with an exception,
    // is never paired with the poses of an earlier one.
    m_answeredPoses.reset();
    bool used = false;
    if (m_reconstructor) {
        // The call stands left of the || so that it runs for each non-null frame. With the
        // operands swapped, a first frame that was used would keep the second from being added.
        for (const ntk::Ptr<ntk::RGBDImage>& frame : vector->frames)
            if (frame)
                used = m_reconstructor->addNewImage(*frame, ntk::Pose3D()) || used;
    }
    if (!used) {
        // The scanner wakes the grabbers on this answer as on an update.
        broadcastEvent(ntk::Ptr<ntk::EventData>());
        return;
    }
    // The pointer needs no check here, as used can become true only through a reconstructor.
    const bool meshChanged = m_reconstructor->updateCurrentMesh();
    auto update = ntk::makePtr<SLAModelerUpdate>();
    update->frames = vector;
    update->answeredFrames = vector;
    update->sensorPoses = ntk::makePtr<SensorPoses>(m_reconstructor->copySensorPoses());
    update->answeredPoses = update->sensorPoses;
    m_answeredPoses = update->sensorPoses;
    if (meshChanged)
        update->mesh = meshPayload();
    broadcastEvent(update);
}

void SLAModelerBlock::run()
{
    setStopRequested(false);
    {
        std::lock_guard<std::mutex> lock(m_requestMutex);
        m_running.store(true);
    }
    // A failed start is logged and the loop still runs, so later frames and requests get their
    // answers.
    try {
        std::lock_guard<std::recursive_mutex> lock(m_blockMutex);
        if (m_reconstructor)
            m_reconstructor->initialize();
    } catch (const std::exception& error) {
        ntk_log_error("Could not start the live reconstruction: %s", error.what());
    }
    while (!stopRequested()) {
        if (m_parameterUpdateBusy.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(kParameterUpdateSleepMsecs));
            continue;
        }
        // The wait is limited in time, so a stop request is noticed even when no events arrive.
        const ntk::Event event = waitForNewEvent(kEventWaitMsecs);
        if (event.isNull())
            continue;
        try {
            if (event.sender == &m_refreshToken) {
                std::lock_guard<std::recursive_mutex> lock(m_blockMutex);
                if (m_reconstructor)
                    m_reconstructor->updateCurrentMesh();
                broadcastMeshUpdate(false);
            } else if (event.sender == &m_resetToken) {
                std::lock_guard<std::recursive_mutex> lock(m_blockMutex);
                if (m_reconstructor)
                    m_reconstructor->reset();
                broadcastMeshUpdate(false);
            } else if (event.sender == &m_finalToken) {
                uint64_t answered = 0;
                {
                    // The count is read before the work starts. If tickets 1 and 2 are queued by
                    // now, answered is 2 and this one pass releases both waiters; ticket 3, issued
                    // during finish, stays above 2 and waits for its own event.
                    std::lock_guard<std::mutex> lock(m_requestMutex);
                    answered = m_finalRequests;
                }
                try {
                    std::lock_guard<std::recursive_mutex> lock(m_blockMutex);
                    if (m_reconstructor)
                        m_reconstructor->finish();
                    broadcastMeshUpdate(true);
                } catch (const std::exception& error) {
                    ntk_log_error("Could not compute the final model: %s", error.what());
                }
                // The waiter is released even when the model could not be made.
                std::lock_guard<std::mutex> lock(m_requestMutex);
                m_finalsDone = answered;
                m_finalDone.notify_all();
            } else {
                try {
                    handleFrames(event.data);
                } catch (const std::exception& error) {
                    ntk_log_error("Live reconstruction failed: %s", error.what());
                    // The scanner waits for an answer to every vector before it asks a lock-step
                    // sensor for the next frame.
                    broadcastEvent(ntk::Ptr<ntk::EventData>());
                }
            }
        } catch (const std::exception& error) {
            ntk_log_error("Live reconstruction failed: %s", error.what());
        }
        tick();
    }
    // The flag falls under the request mutex, so a waiter cannot miss it between testing its
    // condition and going to sleep. Waiters whose request was not reached return without a final
    // update.
    std::lock_guard<std::mutex> lock(m_requestMutex);
    m_running.store(false);
    m_finalDone.notify_all();
}

} // namespace marv
