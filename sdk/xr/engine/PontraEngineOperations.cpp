// The public engine's frame and motion inputs, pose and status readers and map getters: each
// checks that the engine can answer, forwards to the engine core and converts what it returns.

#include <KV/PontraEngine.h>

#include "xr/engine/PontraEngineFacadeInput.h"
#include "xr/engine/PontraEngineFacadeResults.h"
#include "xr/engine/PontraEngineThat.h"

#include "base/Log.h"
#include "frames/mesh/MeshData.h"
#include "render/scene/SharedMapMesh.h"

#include <KV/CaptureSessionSample.h>
#include <KV/ColorFrame.h>
#include <KV/DepthFrame.h>
#include <KV/Mesh.h>
#include <KV/MultiCameraColorFrame.h>
#include <KV/Utilities.h>

namespace KV {

namespace {

using PE::coreOperationMissing;
using PE::frameClock;

bool isRendererMode(int32_t mode) { return mode == 1 || mode == 4; }
bool isSceneMeshMode(int32_t mode) { return mode == 2 || mode == 3 || mode == 5; }
// Mode 6 and the modes above 10 have no initial pose.
bool hasInitialPose(int32_t mode) { return mode >= 0 && mode <= 10 && mode != 6; }

} // namespace

// Frame and motion input.

bool PontraEngine::provideRgbdFrame(const DepthFrame& depth, const ColorFrame& color, Matrix4& pose)
{
    That& t = *m_that;
    if (!t.coreInitialized()) {
        BV_LOG_ERROR("Cannot provide RGBD frame: Pontra Engine hasn't been initialized.");
        return false;
    }
    if (!color.intrinsics().isValid()) {
        BV_LOG_ERROR("[KelvoraCore] Calibration is missing.");
        return false;
    }
    const PE::RgbdPayloads payloads = PE::rgbdPayloadsOf(depth, color, t.privateOptions.preUndistortColor);
    (void)payloads;
    (void)pose;
    coreOperationMissing("RGB-D frame");
    return false;
}

bool PontraEngine::provideMultiCameraColorFrame(const MultiCameraColorFrame& frame, Matrix4& pose)
{
    That& t = *m_that;
    if (!t.coreInitialized()) {
        BV_LOG_ERROR("Cannot provide multi-camera frame: Pontra Engine hasn't been initialized.");
        return false;
    }
    (void)frame;
    (void)pose;
    coreOperationMissing("multi-camera frame");
    return false;
}

void PontraEngine::provideAccelData(const AccelerometerEvent& event)
{
    That& t = *m_that;
    if (!t.core) {
        BV_LOG_ERROR("Cannot provide accel data: Pontra Engine hasn't been initialized.");
        return;
    }
    {
        std::lock_guard<std::mutex> lock(t.statsMutex);
        t.accelLatencyStats.addSample(frameClock(), getTimestampNow() - event.timestamp());
    }
    coreOperationMissing("accelerometer");
}

void PontraEngine::provideGyroData(const GyroscopeEvent& event)
{
    That& t = *m_that;
    if (!t.core) {
        BV_LOG_ERROR("Cannot provide gyro data: Pontra Engine hasn't been initialized.");
        return;
    }
    {
        std::lock_guard<std::mutex> lock(t.statsMutex);
        t.gyroLatencyStats.addSample(frameClock(), getTimestampNow() - event.timestamp());
    }
    coreOperationMissing("gyroscope");
}

void PontraEngine::preprocessMultiFrameInPlace(MultiCameraColorFrame& frame)
{
    if (!m_that->coreInitialized()) {
        BV_LOG_ERROR("Cannot preprocess multi-camera frame: Pontra Engine hasn't been initialized.");
        return;
    }
    (void)frame;
    coreOperationMissing("multi-camera preprocessing");
}

// Poses, prediction and status.

TrackerPrediction PontraEngine::predictCameraPose(const TrackerPoseFrameOfReference& frameOfReference, double time)
{
    That& t = *m_that;
    if (!t.core) {
        BV_LOG_ERROR("Cannot predict camera pose: Pontra Engine hasn't been initialized.");
        return TrackerPrediction();
    }
    (void)frameOfReference;
    (void)time;
    coreOperationMissing("tracker-state prediction");
    return TrackerPrediction();
}

namespace {

Matrix4 lastWorldFromCamera(PontraEngine::That& t, int32_t kind)
{
    if (!t.coreInitialized()) {
        BV_LOG_ERROR("No last world from camera is available: Pontra Engine hasn't been initialized.");
        return Matrix4::nan();
    }
    (void)kind;
    coreOperationMissing("last world from camera");
    return Matrix4::nan();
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
    if (!hasInitialPose(t.effectiveMode))
        return Matrix4::nan();
    coreOperationMissing(isRendererMode(t.effectiveMode) ? "live initial pose" : "tracking initial pose");
    return Matrix4::nan();
}

void PontraEngine::setInitialPose(const Matrix4& pose)
{
    That& t = *m_that;
    if (!t.coreInitialized()) {
        BV_LOG_ERROR("Cannot set initial pose: Pontra Engine hasn't been initialized.");
        return;
    }
    if (!hasInitialPose(t.effectiveMode))
        return;
    (void)pose;
    coreOperationMissing(isRendererMode(t.effectiveMode) ? "live initial pose" : "tracking initial pose");
}

PontraEngine::TrackerStatus PontraEngine::lastTrackerStatus()
{
    That& t = *m_that;
    if (!t.coreInitialized())
        return TrackerStatus();
    return PE::trackerStatusOf(t.core->state().status());
}

PerformanceMetrics PontraEngine::performanceMetrics()
{
    That& t = *m_that;
    const int32_t trackerValue = t.core ? t.core->lastTrackerAccuracy : 0;
    std::lock_guard<std::mutex> lock(t.statsMutex);
    return PE::metricsOf(t.frameTimeStats, trackerValue);
}

// Maps.

bool PontraEngine::canProvideSparseMap()
{
    if (!m_that->core)
        return false;
    coreOperationMissing("has-sparse-map");
    return false;
}

bool PontraEngine::getSparseMap(Mesh* points, Mesh* lineSegments)
{
    if (!m_that->core)
        return false;
    (void)points;
    (void)lineSegments;
    coreOperationMissing("sparse map");
    return false;
}

bool PontraEngine::getSparseMap(Mesh* points) { return getSparseMap(points, nullptr); }

bool PontraEngine::getGlobalSparseLineMap(Mesh* lines)
{
    if (!m_that->core)
        return false;
    (void)lines;
    coreOperationMissing("global sparse line map");
    return false;
}

bool PontraEngine::getRoomLayoutFloor(Vector4& plane)
{
    plane = {NAN, NAN, NAN, NAN};
    if (!m_that->core)
        return false;
    coreOperationMissing("room layout");
    return false;
}

bool PontraEngine::getRoomLayoutMap(Mesh* floorMarker, Mesh* layoutPlanes)
{
    if (!m_that->core)
        return false;
    (void)floorMarker;
    (void)layoutPlanes;
    coreOperationMissing("room layout");
    return false;
}

Mesh PontraEngine::getDenseMap()
{
    That& t = *m_that;
    Mesh mesh;
    if (isRendererMode(t.effectiveMode)) {
        if (t.core)
            coreOperationMissing("dense map");
        return mesh;
    }
    if (isSceneMeshMode(t.effectiveMode) && t.sceneMesh) {
        std::lock_guard<std::recursive_mutex> lock(t.sceneMesh->lock);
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
    (void)enabled;
    coreOperationMissing("room-layout estimation switch");
}

void PontraEngine::resetPlaneDetection()
{
    if (!m_that->core) {
        BV_LOG_ERROR("Cannot reset plane detection: Pontra Engine hasn't been initialized.");
        return;
    }
    coreOperationMissing("plane-detection reset");
}

void PontraEngine::setUsageHint(AppUsageHint hint)
{
    if (!m_that->core) {
        BV_LOG_ERROR("Cannot set usage hint: Pontra Engine hasn't been initialized.");
        return;
    }
    if (!PE::coreUsageHint(hint))
        return;
    coreOperationMissing("usage hint");
}

void PontraEngine::stopMappingAndExportScene(const char* folder)
{
    if (!m_that->coreInitialized()) {
        BV_LOG_ERROR("Cannot finish: Pontra Engine hasn't been initialized.");
        return;
    }
    (void)folder;
    coreOperationMissing("scene export");
}

} // namespace KV
