#pragma once

// The dense depth tracker on the textured room: the room's mesh uploaded to a mesh renderer on an
// offscreen GL context of the test thread, frames of a known orbit as depth payloads and
// intensity images, and the tracker set up as the facade does (then switched as a case asks).

#include "DenseFrameFixtures.h"

#include "frames/depth/DepthFrameData.h"
#include "kvgl/OffscreenGL.h"
#include "render/gl/GLContext.h"
#include "render/mesh/GLMeshBuffers.h"
#include "render/renderer/MeshRendererVboGLES2.h"
#include "tracking/dense/depthtracker/DenseDepthTracker.h"

#include <scenemath/TrajectoryError.h>

#include <Eigen/Core>

#include <memory>
#include <vector>

namespace trackertest {

// A smaller camera keeps the end-to-end runs short: 320 × 240 with the room camera's field of
// view.
inline KV::Intrinsics smallCamera()
{
    KV::Intrinsics in = kvtest::roomCameraIntrinsics();
    in.width = 320;
    in.height = 240;
    in.fx = in.fy = 262.5f;
    in.cx = 160.0f;
    in.cy = 120.0f;
    return in;
}

constexpr double kFrameInterval = 1.0 / 30.0;
constexpr double kStartTime = 10.0;

// One frame as the tracker takes it.
struct TrackerFrame {
    DepthFrameData depth;
    std::shared_ptr<CameraImage> intensity;
    Pose3f truth;
    double time = 0;
};

// Depth and intensity of the room seen from cameraToWorld at time, reference 0 (the intensity
// camera) the depth camera itself. noisy adds the sensor's faults.
inline void makeFrame(TrackerFrame& out, const Pose3f& cameraToWorld, double time,
                      bool noisy = false, const KV::Intrinsics& camera = smallCamera())
{
    kvtest::RoomFrameOptions options;
    options.noise = options.quantise = options.edgeHoles = noisy;
    // Brightness constancy: a surface looks the same from every view.
    options.headlight = false;
    kvtest::RoomRgbdFrame frame;
    kvtest::renderRoomFrame(frame, cameraToWorld, options, camera);
    const float identity[7] = {0, 0, 0, 0, 0, 0, 1};
    DepthImageMetadata& metadata = frame.depth.metadata;
    metadata.timestamp = metadata.recordedTimestamp = time;
    metadata.exposureDuration = metadata.recordedExposureDuration = 0.0;
    metadata.recordedIntrinsics = camera;
    metadata.depthSource = kDepthSourceShiftRecorded;
    metadata.setReference(0, identity, true);
    out.depth.reset();
    out.depth.metadata = metadata;
    out.depth.millimeterImage = std::move(frame.depth);
    out.intensity = std::make_shared<CameraImage>(frame.intensity);
    out.intensity->metadata.intrinsics = camera;
    out.intensity->metadata.timestamp = time;
    out.intensity->metadata.exposureDuration = 0.0;
    out.intensity->metadata.cameraKind = 0;
    out.truth = cameraToWorld;
    out.time = time;
}

// The room's mesh on a renderer of a hidden context current on the test thread.
struct RoomScene {
    kvgltest::OffscreenGL gl{4, 4};
    bv::BigMesh mesh = kvtest::roomMesh();
    std::unique_ptr<bv::MeshRendererVboGLES2> renderer;

    RoomScene()
    {
        if (!gl.ready())
            return;
        renderer = std::make_unique<bv::MeshRendererVboGLES2>();
        if (!renderer->initialize(gl.context())) {
            renderer.reset();
            return;
        }
        renderer->uploadMesh(mesh, bv::GLMeshBuffers::kPositions | bv::GLMeshBuffers::kTriangles);
        mesh.setReady(true); // uploaded as the trackers' scene mesh
    }
    ~RoomScene()
    {
        if (renderer)
            bv::makeGLContextCurrent(gl.context());
        renderer.reset();
    }
    bool ready() const { return renderer != nullptr; }
};

// How a run sets the tracker up beyond the facade's defaults.
struct RunSetup {
    int32_t trackingMode = 0;
    bool asynchronous = true;
    bool waitForReference = false;
    int32_t qualityMode = -1; // -1: keep the construction's configuration
};

// The tracker as the facade makes it (asynchronous, tracking mode 0, no prediction, no pose
// history) on a scene model and its renderer (both may be null).
inline std::unique_ptr<bv::DenseDepthTracker> facadeTracker(const bv::BigMesh* mesh, bv::MeshRendererVboGLES2* renderer,
                                                            const bv::DenseDepthTrackerConfig& config =
                                                                bv::DenseDepthTrackerConfig())
{
    auto tracker = std::make_unique<bv::DenseDepthTracker>(mesh, renderer, config);
    tracker->setOptionFlagD(true);
    tracker->setOptionModeB(0);
    tracker->configure(false, false, 0, true, false);
    tracker->requestReset();
    return tracker;
}

// The facade's tracker on the room, switched to setup, starting at start.
inline std::unique_ptr<bv::DenseDepthTracker> makeTracker(RoomScene& scene, const RunSetup& setup,
                                                          const Pose3f& start,
                                                          const bv::DenseDepthTrackerConfig& config =
                                                              bv::DenseDepthTrackerConfig())
{
    auto tracker = facadeTracker(&scene.mesh, scene.renderer.get(), config);
    tracker->setOptionModeB(setup.trackingMode);
    if (setup.qualityMode >= 0)
        tracker->setOptionModeA(setup.qualityMode);
    tracker->setOptionFlagD(setup.asynchronous);
    tracker->setSynchronousImuIntake(setup.waitForReference);
    tracker->setInitialCameraPose(start, 0);
    return tracker;
}

// The orbit's pose of frame i: stepDegrees a frame from startDegrees.
inline Pose3f orbitPose(int32_t i, double stepDegrees, double startDegrees = 10.0)
{
    return kvtest::roomOrbitPose(startDegrees + stepDegrees * i);
}

struct RunResult {
    std::vector<Pose3f> poses;
    std::vector<int32_t> codes;
    std::vector<bool> results;
    double ate = 0;         // metres, after rigid alignment
    double maxError = 0;    // metres, without alignment
};

inline double positionError(const Pose3f& a, const Pose3f& b)
{
    const double dx = a.m[9] - b.m[9], dy = a.m[10] - b.m[10], dz = a.m[11] - b.m[11];
    return std::sqrt(dx * dx + dy * dy + dz * dz);
}

inline void summarise(RunResult& run, const std::vector<Pose3f>& truth)
{
    std::vector<Eigen::Vector3d> estimated, reference;
    for (size_t i = 0; i < run.poses.size(); ++i) {
        estimated.emplace_back(run.poses[i].m[9], run.poses[i].m[10], run.poses[i].m[11]);
        reference.emplace_back(truth[i].m[9], truth[i].m[10], truth[i].m[11]);
        run.maxError = std::max(run.maxError, positionError(run.poses[i], truth[i]));
    }
    run.ate = scenemath::absoluteTrajectoryError(estimated, reference);
}

} // namespace trackertest
