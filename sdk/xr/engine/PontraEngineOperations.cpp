// The public engine's frame and motion inputs, pose and status readers and map getters: each
// checks that the engine can answer, forwards to the engine core and converts what it returns.

#include <KV/PontraEngine.h>

#include "xr/engine/PontraEngineFacadeInput.h"
#include "xr/engine/PontraEngineFacadeResults.h"
#include "xr/engine/PontraEngineThat.h"

#include "base/Log.h"
#include "base/visual/VisualLogger.h"
#include "frames/color/MultiCameraColorFrameThat.h"
#include "frames/mesh/MeshData.h"
#include "render/scene/SharedMapMesh.h"
#include "tracking/tracker/TrackerRecords.h"

#include <KV/CaptureSessionSample.h>
#include <KV/ColorFrame.h>
#include <KV/DepthFrame.h>
#include <KV/Mesh.h>
#include <KV/MultiCameraColorFrame.h>
#include <KV/Utilities.h>

#include <exception>
#include <utility>

namespace KV {

namespace {

using PE::frameClock;

// In modes 1 and 4 getDenseMap asks the core for the mesh, and the core's initial-pose calls are
// passed true.
bool isRendererMode(int32_t mode) { return mode == 1 || mode == 4; }
// In these modes getDenseMap copies the shared scene mesh instead of asking the core.
bool isSceneMeshMode(int32_t mode) { return mode == 2 || mode == 3 || mode == 5; }
// Mode 6 and the modes above 10 have no initial pose.
bool hasInitialPose(int32_t mode) { return mode >= 0 && mode <= 10 && mode != 6; }

// A frame without a payload gives null: provideMultiCameraColorFrame hands that on to the core,
// while preprocessMultiFrameInPlace skips the frame.
std::shared_ptr<bv::MultiCameraColorFrame> payloadOf(const MultiCameraColorFrame& frame)
{
    return frame.that() ? frame.that()->frame : nullptr;
}

// The millimetre depth the engine tracks, in the visual-logging window "Depth"; the view shares
// the pixels.
void showDepth(const std::shared_ptr<DepthFrameData>& depth)
{
    // The payload must not be null; provideRgbdFrame tests it before the call.
    const DepthImage& image = depth->millimeterImage;
    if (image.width <= 0 || image.height <= 0 || bv::VisualLogger::instance().verbosity() <= 0)
        return;
    bv::VisualImage view;
    // The view only points at the pixels, so it also holds the payload to keep them alive for as
    // long as the view exists.
    view.owner = depth;
    view.pixels = image.pixels.data();
    view.width = image.width;
    view.height = image.height;
    view.stride = image.stride;
    bv::VisualLogger::instance().showDepthImage(view, "Depth", 0.001f);
}

// A frame counts as tracked when the core tracked it and the tracker's timing record does not
// flag it lost.
bool trackedFrame(bool tracked, const bv::TrackerStatusDetails& timing) { return tracked && !timing.flag0; }

} // namespace

// Frame and motion input.

bool PontraEngine::provideRgbdFrame(const DepthFrame& depth, const ColorFrame& color, Matrix4& pose)
{
    That& t = *m_that;
    // The two early returns leave pose as the caller passed it and record no timing; a frame that
    // reaches the core always gets its pose written.
    if (!t.coreInitialized()) {
        BV_LOG_ERROR("Cannot provide RGBD frame: Pontra Engine hasn't been initialized.");
        return false;
    }
    if (!color.intrinsics().isValid()) {
        BV_LOG_ERROR("[KelvoraCore] Calibration is missing.");
        return false;
    }
    // The clock starts before the payloads are made, so undistortion, depth conversion and the
    // logging view count towards the frame's duration.
    const double t0 = frameClock();
    const PE::RgbdPayloads payloads = PE::rgbdPayloadsOf(depth, color, t.privateOptions.preUndistortColor);
    if (payloads.depth)
        showDepth(payloads.depth);
    Pose3f tracked = Pose3f::identity();
    // A missing depth or colour payload is not stopped here: the core receives a null pointer and
    // decides.
    const bool ok = t.core->provideRgbdFrame(payloads.depth, payloads.colour, tracked);
    // Fetched after the frame call, because the lost flag is meant to speak of this frame and not
    // of the one before.
    const bv::TrackerStatusDetails timing = t.core->trackerStatusBlock();
    const double t1 = frameClock();
    // Tracked to no pose is not tracked; a frame not tracked has no pose (the tracker's last one
    // would be stale).
    const bool result = trackedFrame(ok, timing) && !tracked.hasNaN();
    pose = result ? PE::matrixOfPose(tracked) : Matrix4::nan();
    // Runs for lost frames too, so the timings cover each frame handed to the core and not just
    // the tracked ones.
    t.frameTail(t0, t1, color.endOfExposureTimestamp());
    return result;
}

bool PontraEngine::provideMultiCameraColorFrame(const MultiCameraColorFrame& frame, Matrix4& pose)
{
    That& t = *m_that;
    if (!t.coreInitialized()) {
        BV_LOG_ERROR("Cannot provide multi-camera frame: Pontra Engine hasn't been initialized.");
        return false;
    }
    const double t0 = frameClock();
    Pose3f tracked;
    const bool ok = t.core->provideMultiCameraColorFrame(payloadOf(frame), tracked);
    const double t1 = frameClock();
    // No timing record is consulted here, unlike for RGB-D frames: the core's answer and a pose
    // without NaN decide.
    const bool result = ok && !tracked.hasNaN();
    pose = result ? PE::matrixOfPose(tracked) : Matrix4::nan();
    // Camera 0 supplies the end of exposure for the whole multi-camera frame.
    t.frameTail(t0, t1, frame.endOfExposureTimestamp(0));
    return result;
}

void PontraEngine::provideAccelData(const AccelerometerEvent& event)
{
    That& t = *m_that;
    // Only the core's existence is tested, whereas frame input asks for coreInitialized(), so
    // motion events can be taken before frames are.
    if (!t.core) {
        BV_LOG_ERROR("Cannot provide accel data: Pontra Engine hasn't been initialized.");
        return;
    }
    {
        // The block releases statsMutex before the core is called, so a slow core does not hold up
        // readers of the statistics.
        std::lock_guard<std::mutex> lock(t.statsMutex);
        // The sample is the event's age on arrival: stamped 5.000 s and delivered at 5.004 s, it
        // records 0.004 s. frameClock only places the sample in time; the age itself is measured
        // with getTimestampNow.
        t.accelLatencyStats.addSample(frameClock(), getTimestampNow() - event.timestamp());
    }
    t.core->provideAccelData(event);
}

void PontraEngine::provideGyroData(const GyroscopeEvent& event)
{
    That& t = *m_that;
    if (!t.core) {
        BV_LOG_ERROR("Cannot provide gyro data: Pontra Engine hasn't been initialized.");
        return;
    }
    {
        // Gyroscope ages go into a record of their own, and as in provideAccelData the lock ends
        // before the core call.
        std::lock_guard<std::mutex> lock(t.statsMutex);
        t.gyroLatencyStats.addSample(frameClock(), getTimestampNow() - event.timestamp());
    }
    t.core->provideGyroData(event);
}

void PontraEngine::preprocessMultiFrameInPlace(MultiCameraColorFrame& frame)
{
    That& t = *m_that;
    if (!t.coreInitialized()) {
        BV_LOG_ERROR("Cannot preprocess multi-camera frame: Pontra Engine hasn't been initialized.");
        return;
    }
    // The core works on the caller's own payload, so the result shows in frame itself. Without a
    // payload nothing happens and nothing is logged.
    if (const std::shared_ptr<bv::MultiCameraColorFrame> payload = payloadOf(frame))
        t.core->preprocessMultiFrameInPlace(*payload);
}

// Poses, prediction and status.

TrackerPrediction PontraEngine::predictCameraPose(const TrackerPoseFrameOfReference& frameOfReference, double time)
{
    That& t = *m_that;
    if (!t.core) {
        BV_LOG_ERROR("Cannot predict camera pose: Pontra Engine hasn't been initialized.");
        return TrackerPrediction();
    }
    bv::StateQuery query;
    query.time = time;
    bv::StateQueryAnswer answer;
    const bool found = t.core->predictCameraPose(query, answer, false);
    // Converted even when nothing was found, because predictionOf still reports the state time in
    // that case.
    const PE::PredictionState state = PE::predictionStateOf(answer);
    // An unknown frame of reference gives kNoTarget: the times and motion vectors are still filled
    // in, and only the pose is left unset.
    const TrackerPrediction prediction =
        PE::predictionOf(found, state, PE::predictionTarget(frameOfReference));
    if (found) {
        // The prediction's gap: how far past its pose the state was predicted.
        std::lock_guard<std::mutex> lock(t.statsMutex);
        // timeSinceReference3 is filled only for a found state, so sampling it otherwise would put
        // a default value into the statistics. The lock is taken only after the core has answered.
        t.predictionStats.addSample(frameClock(), prediction.timeSinceReference3);
    }
    return prediction;
}

namespace {

// Serves the three public getters, which differ only in the camera kind: 0 depth, 1 colour, 2
// visible. A caller gets the same all-NaN matrix without an engine and without a pose; only the
// first case logs an error.
Matrix4 lastWorldFromCamera(PontraEngine::That& t, int32_t kind)
{
    if (!t.coreInitialized()) {
        BV_LOG_ERROR("No last world from camera is available: Pontra Engine hasn't been initialized.");
        return Matrix4::nan();
    }
    const Pose3f pose = t.core->lastWorldFromCamera(kind);
    return pose.hasNaN() ? Matrix4::nan() : PE::matrixOfPose(pose);
}

} // namespace

Matrix4 PontraEngine::lastWorldFromDepthFrame() { return lastWorldFromCamera(*m_that, 0); }
Matrix4 PontraEngine::lastWorldFromColorFrame() { return lastWorldFromCamera(*m_that, 1); }
Matrix4 PontraEngine::lastWorldFromVisibleFrame() { return lastWorldFromCamera(*m_that, 2); }

Matrix4 PontraEngine::getInitialPose()
{
    That& t = *m_that;
    if (!t.coreInitialized()) {
        BV_LOG_ERROR("Cannot get initial pose: Pontra Engine hasn't been initialized.");
        return Matrix4::nan();
    }
    // A mode without an initial pose answers NaN without logging, unlike an engine that is not
    // initialised.
    if (!hasInitialPose(t.effectiveMode))
        return Matrix4::nan();
    const Pose3f pose = t.core->getInitialPose(isRendererMode(t.effectiveMode));
    return pose.hasNaN() ? Matrix4::nan() : PE::matrixOfPose(pose);
}

void PontraEngine::setInitialPose(const Matrix4& pose)
{
    That& t = *m_that;
    if (!t.coreInitialized()) {
        BV_LOG_ERROR("Cannot set initial pose: Pontra Engine hasn't been initialized.");
        return;
    }
    // In a mode without an initial pose the call does nothing and logs nothing.
    if (!hasInitialPose(t.effectiveMode))
        return;
    // Only the upper three rows of the matrix count; its last row is dropped in the conversion.
    t.core->setInitialPose(isRendererMode(t.effectiveMode), PE::poseOfMatrix(pose));
}

PontraEngine::TrackerStatus PontraEngine::lastTrackerStatus()
{
    That& t = *m_that;
    // Before initialisation the caller gets a default status, and no error is logged.
    if (!t.coreInitialized())
        return TrackerStatus();
    return PE::trackerStatusOf(t.core->lastTrackerStatus());
}

PerformanceMetrics PontraEngine::performanceMetrics()
{
    That& t = *m_that;
    // The core is asked before statsMutex is taken, so the lock covers only the statistics.
    // Without a core the value is 0, and the frame times are still reported.
    const int32_t trackerValue = t.core ? t.core->performanceMetrics() : 0;
    std::lock_guard<std::mutex> lock(t.statsMutex);
    // The last whole window once there is one; before that, the frames so far.
    const bool windowClosed = t.lastFrameTimeWindow.count > 0;
    return PE::metricsOf(windowClosed ? t.lastFrameTimeWindow : t.frameTimeStats, trackerValue);
}

// Maps.

bool PontraEngine::canProvideSparseMap()
{
    return m_that->core && m_that->core->hasSparseMap();
}

bool PontraEngine::getSparseMap(Mesh* points, Mesh* lineSegments)
{
    if (!m_that->core)
        return false;
    // The core fills both lists whichever mesh was asked for. The caller's meshes are written only
    // after it succeeded, so a failure leaves them as they were; either pointer may be null.
    std::vector<PE::MapPoint> mapPoints;
    std::vector<PE::MapSegment> segments;
    if (!m_that->core->getSparseMap(mapPoints, segments))
        return false;
    if (points)
        bigMeshOf(*points) = PE::pointsMesh(mapPoints);
    // No line indices here, only vertex pairs; getGlobalSparseLineMap is the getter that adds
    // them.
    if (lineSegments)
        bigMeshOf(*lineSegments) = PE::segmentsMesh(segments, false);
    return true;
}

bool PontraEngine::getSparseMap(Mesh* points) { return getSparseMap(points, nullptr); }

bool PontraEngine::getGlobalSparseLineMap(Mesh* lines)
{
    if (!m_that->core)
        return false;
    std::vector<PE::MapSegment> segments;
    if (!m_that->core->getGlobalSparseLineMap(segments))
        return false;
    if (lines)
        bigMeshOf(*lines) = PE::segmentsMesh(segments, true);
    return true;
}

bool PontraEngine::getRoomLayoutFloor(Vector4& plane)
{
    // Cleared before the core is tested, so the early return leaves NaN behind as well.
    plane = {NAN, NAN, NAN, NAN};
    if (!m_that->core)
        return false;
    std::vector<PE::RoomLayoutPlane> planes;
    // The records alone decide the result, so the core's return value is not used: an empty list
    // gives false and a NaN plane.
    m_that->core->getRoomLayoutPlanes(planes);
    return PE::floorOfRoomLayout(planes, plane);
}

bool PontraEngine::getRoomLayoutMap(Mesh* floorMarker, Mesh* layoutPlanes)
{
    PE::PontraEngineCore* core = m_that->core.get();
    if (!core)
        return false;
    std::vector<PE::RoomLayoutPlane> planes;
    if (!core->getRoomLayoutPlanes(planes))
        return false;
    // The pose and both camera values are fetched only when a marker is wanted. If none can be
    // placed, the caller's mesh is replaced by an empty one and the call still returns true.
    if (floorMarker) {
        PE::FloorMarkerView view;
        view.worldFromCamera = core->lastWorldFromCamera(4);
        view.intrinsics = core->roomLayoutCameraIntrinsics();
        view.inverseSecondExtrinsics = core->roomLayoutCameraPose();
        bigMeshOf(*floorMarker) = PE::floorMarkerMesh(planes, view);
    }
    if (layoutPlanes)
        bigMeshOf(*layoutPlanes) = PE::layoutPlanesMesh(planes);
    return true;
}

Mesh PontraEngine::getDenseMap()
{
    That& t = *m_that;
    Mesh mesh;
    // The mode picks the source: the core in modes 1 and 4, the scene mesh in modes 2, 3 and 5.
    // Other modes, and a missing source, return an empty mesh without an error.
    if (isRendererMode(t.effectiveMode)) {
        if (t.core) {
            bv::BigMesh copy;
            // Filled into a local mesh first, so that a call that fails half-way leaves the
            // returned mesh empty.
            if (t.core->getDenseMap(copy))
                bigMeshOf(mesh) = std::move(copy);
        }
        return mesh;
    }
    if (isSceneMeshMode(t.effectiveMode) && t.sceneMesh) {
        // Held for the whole copy, so that the result does not mix two states of a mesh that
        // others may be changing under the same lock.
        std::lock_guard<std::recursive_mutex> lock(t.sceneMesh->lock);
        // Copied and not moved, since the engine goes on using the scene mesh.
        bigMeshOf(mesh) = *t.sceneMesh;
    }
    return mesh;
}

void PontraEngine::setRoomLayoutEstimationEnabled(bool enabled)
{
    if (!m_that->core) {
        BV_LOG_ERROR("Cannot set room layout estimation: Pontra Engine hasn't been initialized.");
        return;
    }
    m_that->core->setRoomLayoutEstimationEnabled(enabled);
}

void PontraEngine::resetPlaneDetection()
{
    if (!m_that->core) {
        BV_LOG_ERROR("Cannot reset plane detection: Pontra Engine hasn't been initialized.");
        return;
    }
    m_that->core->resetPlaneDetection();
}

void PontraEngine::setUsageHint(AppUsageHint hint)
{
    if (!m_that->core) {
        BV_LOG_ERROR("Cannot set usage hint: Pontra Engine hasn't been initialized.");
        return;
    }
    // Hint 2 reaches the core as 1; a hint such as 7 has no core value and is dropped without a
    // log line.
    if (const std::optional<int32_t> value = PE::coreUsageHint(hint))
        m_that->core->setUsageHint(*value);
}

bool PontraEngine::stopMappingAndExportScene(const char* folder)
{
    // False stands for four outcomes: no initialised core, a null folder, the core's own refusal
    // and an exception. The caller can tell them apart only by the log.
    if (!m_that->coreInitialized()) {
        BV_LOG_ERROR("Cannot finish: Pontra Engine hasn't been initialized.");
        return false;
    }
    if (!folder) {
        BV_LOG_ERROR("Cannot finish: no scene folder was given.");
        return false;
    }
    // The core says itself why it wrote nothing (no live back end, or a folder no engine starts
    // from); what it raises is said here, once.
    try {
        return m_that->core->stopMappingAndExportScene(folder);
    } catch (const std::exception& e) {
        BV_LOG_ERROR("Pontra Engine could not export the scene into %s: %s", folder, e.what());
        return false;
    }
}

} // namespace KV
