// The engine core's queries between frames: pose prediction, maps, room layout, last poses,
// initial poses, the sparse-map dump, the comparison result and the rendered mesh.

#include "xr/engine/PontraEngineCore.h"

#include "xr/engine/LiveBackendAdapters.h"
#include "xr/engine/MappedSceneExport.h"
#include "xr/engine/PredictionWindow.h"

#include "engine/backend/EngineBackend.h"
#include "engine/backend/TrackingEngineBackend.h"
#include "engine/live/LiveEngineBackend.h"
#include "frames/mesh/BigMesh.h"
#include "render/renderer/MeshRendererVboGLES2.h"
#include "render/scene/SharedMapMesh.h"
#include "frames/color/ColorFrameData.h"
#include "frames/color/MultiCameraColorFrame.h"
#include "slam/tracker/SparseTracker.h"
#include "slam/world/World.h"
#include "tracking/tracker/Tracker.h"

namespace PE {

// Answers a pose query between frames by passing it to the active tracker, which fills the
// caller's answer. False means there is no active tracker or the tracker refused the query; in
// both cases the predicted window stays as it was.
bool PontraEngineCore::predictCameraPose(const bv::StateQuery& query, bv::StateQueryAnswer& answer, bool record)
{
    // This lock also guards the predicted window, which metricsRun reads under it, so an append
    // here cannot overlap that read.
    std::lock_guard<std::mutex> lock(m_state->predictionLock);
    bv::Tracker* tracker = activeTracker();
    if (!tracker)
        return false;
    if (!tracker->stateForQuery(query, answer))
        return false;
    if (!record) {
        const bv::ReferencedPose& state = answer.state;
        PoseInFrame pose;
        pose.pose = state.pose;
        pose.frame = static_cast<bv::FrameOfReference>(state.frameId);
        pose.depthFromColor = state.frameTransform1;
        pose.depthFromVisible = state.frameTransform2;
        // The answer's own time wins; the query's time stands in only when that is NaN. With a
        // query at 12.5 and a status time of 12.4 the entry gets 12.4, with NaN it gets 12.5.
        const double time = std::isnan(answer.status.time) ? query.time : answer.status.time;
        const BVVector3<float> none{bv::unsetFloat(), bv::unsetFloat(), bv::unsetFloat()};
        appendPrediction(m_state->predictedWindow, pose, none, answer.status.filterReady, time);
    }
    return true;
}

// Copies the live back end's global mesh into the caller's mesh. It needs kind 2, and
// createLiveBackEnd sets the kind to 0 until the new back end is in place, so a half-built one
// yields false and leaves the output untouched.
bool PontraEngineCore::getDenseMap(bv::BigMesh& out)
{
    auto* live = dynamic_cast<bv::LiveEngineBackend*>(m_state->liveBackend.get());
    SharedMapMesh* mesh = live && m_state->backendKind.load() == 2 ? live->globalMesh() : nullptr;
    if (!mesh)
        return false;
    // The mesh has its own lock, held for the whole copy so that a holder of that lock cannot
    // change it midway. The cast picks the BigMesh part, which is all the caller receives.
    std::lock_guard<std::recursive_mutex> lock(mesh->lock);
    out = static_cast<const bv::BigMesh&>(*mesh);
    return true;
}

bool PontraEngineCore::getGlobalSparseLineMap(std::vector<std::array<std::array<float, 3>, 2>>& segments)
{
    // Set-ups and resets take all five core locks, so holding this one keeps the tracker alive
    // while its map is collected.
    std::lock_guard<std::mutex> lock(m_state->stateLock);
    // Cleared before the tracker check, so a false result leaves no segments from an earlier call.
    segments.clear();
    bv::EngineBackend* backend = m_state->activeBackend();
    bv::SparseTracker* sparse = backend ? backend->sparseTracker() : nullptr;
    if (!sparse)
        return false;
    std::vector<float> records;
    sparse->collectMapPoints(records, bv::SparseTracker::kMapSegmentRecords, nullptr);
    // Six floats make one segment, two end points of three. An incomplete tail is dropped: 13
    // floats give segments at 0 and 6, and the last float is ignored.
    for (size_t i = 0; i + 6 <= records.size(); i += 6)
        segments.push_back({{{{records[i], records[i + 1], records[i + 2]}},
                             {{records[i + 3], records[i + 4], records[i + 5]}}}});
    return !segments.empty();
}

// Tells whether the active back end has a sparse tracker, not whether its map holds anything: this
// can be true while getSparseMap returns false for an empty map.
bool PontraEngineCore::hasSparseMap()
{
    std::lock_guard<std::mutex> lock(m_state->stateLock);
    bv::EngineBackend* backend = m_state->activeBackend();
    return backend && backend->sparseTracker();
}

bool PontraEngineCore::getSparseMap(std::vector<std::array<float, 3>>& points,
                                    std::vector<std::array<std::array<float, 3>, 2>>& segments)
{
    std::lock_guard<std::mutex> lock(m_state->stateLock);
    points.clear();
    segments.clear();
    bv::EngineBackend* backend = m_state->activeBackend();
    bv::SparseTracker* sparse = backend ? backend->sparseTracker() : nullptr;
    if (!sparse)
        return false;
    std::vector<std::array<float, 6>> flat;
    // Every point however often it was matched; established lines only.
    sparse->querySparseMap(0, points, flat, true, nullptr);
    segments.reserve(flat.size());
    for (const std::array<float, 6>& f : flat)
        segments.push_back({{{{f[0], f[1], f[2]}}, {{f[3], f[4], f[5]}}}});
    // One kind of content is enough, so a map with points but no established lines still counts as
    // a result.
    return !points.empty() || !segments.empty();
}

bool PontraEngineCore::getRoomLayoutPlanes(std::vector<RoomLayoutPlane>& planes)
{
    // resetPlaneDetection swaps the recorder under this lock, so the pointer tested here is still
    // valid when the planes are copied.
    std::lock_guard<std::mutex> lock(m_state->roomLayoutLock);
    planes.clear();
    if (!m_state->roomLayoutRecorder)
        return false;
    m_state->roomLayoutRecorder->copyPlanes(planes);
    return !planes.empty();
}

Pose3f PontraEngineCore::lastWorldFromCamera(int32_t frameKind)
{
    std::lock_guard<std::mutex> lock(m_state->frameLock);
    bv::Tracker* tracker = activeTracker();
    // After a frame that was not tracked the tracker's last pose is stale: no pose.
    if (!tracker || m_state->lastFrameFailed)
        return Pose3f();
    // The pose comes with its own frame id and two frame transforms; poseInFrameKind needs them to
    // express it in the frame the caller asked for.
    bv::ReferencedPose state;
    tracker->lastFrameState(state, nullptr);
    return poseInFrameKind(state.pose, state.frameId, frameKind, state.frameTransform1, state.frameTransform2);
}

namespace {

// Walks from back end to tracker to world and gives null when a link is absent. Call it with the
// frame lock held, as both callers do; the shared pointer keeps the frame alive while they read
// it.
std::shared_ptr<bv::MultiCameraColorFrame> currentSparseFrame(bv::EngineBackend* backend)
{
    bv::SparseTracker* sparse = backend ? backend->sparseTracker() : nullptr;
    bv::slam::World* world = sparse ? sparse->world() : nullptr;
    return world ? world->frameInput.multiCameraColorFrame : nullptr;
}

} // namespace

KV::Intrinsics PontraEngineCore::roomLayoutCameraIntrinsics()
{
    std::lock_guard<std::mutex> lock(m_state->frameLock);
    const std::shared_ptr<bv::MultiCameraColorFrame> frame = currentSparseFrame(m_state->activeBackend());
    if (!frame || frame->cameraCount() < 1 || !frame->cameraAt(0))
        return KV::Intrinsics();
    const ColorFrameData& camera = *frame->cameraAt(0);
    // The intrinsics must match the image in use, so those of the undistorted copy take precedence
    // when one is cached.
    return camera.undistortedCache ? camera.undistortedCache->metadata.intrinsics : camera.metadata.intrinsics;
}

Pose3f PontraEngineCore::roomLayoutCameraPose()
{
    std::lock_guard<std::mutex> lock(m_state->frameLock);
    const std::shared_ptr<bv::MultiCameraColorFrame> frame = currentSparseFrame(m_state->activeBackend());
    // The pose is read from the camera at index 1, so a single-camera frame gives a default pose.
    if (!frame || frame->cameraCount() < 2 || !frame->cameraAt(1))
        return Pose3f();
    const float* e = frame->cameraAt(1)->metadata.cameraPose;
    // The seven stored values are a translation (0 to 2) followed by a quaternion (3 to 6); the
    // result is the inverse of that stored transform.
    return Pose3f::fromTranslationAndQuaternion({e[0], e[1], e[2]}, {e[3], e[4], e[5], e[6]}).inversed();
}

Pose3f PontraEngineCore::getInitialPose(bool live) const
{
    std::lock_guard<std::mutex> lock(m_state->comparisonLock);
    return live ? m_state->livePose.pose : m_state->trackingPose.pose;
}

// Replaces only the pose of the chosen record and leaves its other fields alone. The lock is the
// one getInitialPose reads under.
void PontraEngineCore::setInitialPose(bool live, const Pose3f& pose)
{
    std::lock_guard<std::mutex> lock(m_state->comparisonLock);
    (live ? m_state->livePose : m_state->trackingPose).pose = pose;
}

bool PontraEngineCore::dumpSparseMapToFile(const std::string& path)
{
    bv::EngineBackend* backend = m_state->activeBackend();
    bv::SparseTracker* sparse = backend ? backend->sparseTracker() : nullptr;
    if (!sparse)
        return false;
    const std::unique_ptr<bv::BigMesh> mesh = sparse->exportMapMesh();
    // False covers a missing mesh as well as a failed write; the exported mesh is freed on return
    // either way.
    return mesh && mesh->writePly(path, false);
}

PoseComparisonResult PontraEngineCore::internalState() const
{
    std::lock_guard<std::mutex> lock(m_state->comparisonLock);
    // Returned by value, so the copy is complete before the lock is released.
    return m_state->comparisonResult;
}

std::shared_ptr<bv::DoubleBufferedGLMesh> PontraEngineCore::renderedMapMesh() const
{
    // The kind is read once, so the whole choice rests on one value even if a set-up changes it
    // meanwhile.
    switch (m_state->backendKind.load()) {
    case 1:
        if (auto* backend = dynamic_cast<bv::TrackingEngineBackend*>(m_state->trackingBackend.get()))
            if (bv::MeshRendererVboGLES2* renderer = backend->renderer())
                return renderer->gpuMesh();
        return {};
    case 2:
        // The live renderer is the one handed to initializeLive, which may be null.
        return m_state->liveRenderer ? m_state->liveRenderer->gpuMesh() : nullptr;
    default:
        // Kind 0, as set during a live set-up or after shutdown, has no rendered mesh.
        return {};
    }
}

} // namespace PE
