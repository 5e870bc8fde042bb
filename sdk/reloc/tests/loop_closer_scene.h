#pragma once

// The loop closer's GL fixture: an engine renderer on an offscreen context holding the
// test-support room, a fake host and a loop closer set up with 2 cm TSDF mappers.

#include "loop_closer_fixture.h"

#include "frames/color/ColorFrameData.h"
#include "frames/depth/DepthFrameData.h"
#include "frames/images/CameraImage.h"
#include "frames/images/ImageMetadata.h"
#include "mapping/TsdfMapper.h"
#include "reloc/loop_closure/LoopCloser.h"
#include "reloc/loop_closure/LoopClosureKeyframe.h"
#include "render/gl/GLContext.h"
#include "render/mesh/GLMeshBuffers.h"
#include "render/renderer/MeshRendererVboGLES2.h"

#include "kvgl/OffscreenGL.h"
#include "kvtest/RoomFrames.h"
#include "kvtest/TumStretch.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>

namespace kvloop {

constexpr float kVoxelSize = 0.02f; // metres

// The public dense mapper's 16-bit options at kVoxelSize, unbounded.
inline bv::MapperOptions submapMapperOptions()
{
    bv::MapperOptions o;
    o.reservedFlag = true;
    o.voxelSize = kVoxelSize;
    o.depthNoiseCoefficient = 0.012f;
    o.truncationVoxels = 2.5f;
    o.maxDepth = 4.0f;
    o.volumeBoundsInVoxels[0] = o.volumeBoundsInVoxels[1] = o.volumeBoundsInVoxels[2] = -1;
    return o;
}

// The room's camera at 320 × 240.
inline KV::Intrinsics smallRoomCamera()
{
    return KV::Intrinsics(320, 240, 262.5f, 262.5f, 160.0f, 120.0f, 0, 0, 0, 0, 0);
}

// A tracked result of the room seen from the orbit at `degrees` at time t (seconds): a shift
// depth frame (its kind decodes released pixels again), a colour frame of camera kind
// colourKind (none when negative), status 4 and the depth camera's pose.
inline TrackedFrameResult roomResult(double degrees, double t, int32_t colourKind = 0)
{
    kvtest::RoomRgbdFrame frame;
    kvtest::RoomFrameOptions options;
    options.seed = uint32_t(degrees * 10.0) + 1;
    kvtest::renderRoomFrame(frame, kvtest::roomOrbitPose(degrees), options, smallRoomCamera());
    frame.depth.metadata.timestamp = frame.depth.metadata.recordedTimestamp = t;
    frame.depth.metadata.exposureDuration = frame.depth.metadata.recordedExposureDuration = 0.0;
    TrackedFrameResult result;
    result.status = 4;
    result.pose.pose = frame.cameraToWorld;
    result.pose.frameId = 0;
    result.depthFrame = std::make_shared<DepthFrameData>();
    const float noExtrinsics[7] = {0, 0, 0, 0, 0, 0, 1};
    result.depthFrame->buildShiftFromMillimeters(frame.depth, true, 255, noExtrinsics);
    if (colourKind >= 0) {
        result.colorFrame = ColorFrameData::create();
        result.colorFrame->metadata.cameraKind = uint8_t(colourKind);
        result.colorFrame->metadata.timestamp = t;
    }
    result.gravity[0] = 0.0f;
    result.gravity[1] = 1.0f;
    result.gravity[2] = 0.0f;
    return result;
}

// The result of roomResult at `degrees` with a colour frame of the room's shading (grey in every
// channel, fixed light, camera kind 0, instant exposure at t) instead of an empty one, posed at
// drift · truth. truth gets the camera's true pose and grey the shading as an 8-bit image.
inline TrackedFrameResult roomTurnResult(double degrees, double t, const Pose3f& drift, Pose3f& truth,
                                         std::shared_ptr<CameraImage>& grey)
{
    kvtest::RoomRgbdFrame frame;
    kvtest::RoomFrameOptions options;
    options.seed = uint32_t(degrees * 10.0) + 1;
    // Shading that stays on the surfaces, as features need it.
    options.headlight = false;
    kvtest::renderRoomFrame(frame, kvtest::roomOrbitPose(degrees), options, smallRoomCamera());
    TrackedFrameResult result = roomResult(degrees, t, 0);
    truth = frame.cameraToWorld;
    grey = std::make_shared<CameraImage>();
    grey->allocate(frame.intensity.width, frame.intensity.height, 1);
    for (int32_t y = 0; y < grey->height; ++y)
        std::copy_n(frame.intensity.pixels.data() + y * frame.intensity.stride, grey->width,
                    grey->pixels.data() + y * grey->stride);
    grey->metadata.intrinsics = smallRoomCamera();
    CameraImage rgba;
    rgba.allocate(frame.intensity.width, frame.intensity.height, 4);
    for (int32_t y = 0; y < rgba.height; ++y)
        for (int32_t x = 0; x < rgba.width; ++x)
            for (int c = 0; c < 4; ++c)
                rgba.pixels.data()[y * rgba.stride + 4 * x + c] =
                    c == 3 ? 255 : frame.intensity.pixels.data()[y * frame.intensity.stride + x];
    ImageMetadata metadata;
    metadata.intrinsics = smallRoomCamera();
    metadata.cameraKind = 0;
    metadata.instantExposure = 1;
    metadata.timestamp = t;
    result.colorFrame = ColorFrameData::create();
    result.colorFrame->planes = std::make_shared<YCbCrImage>();
    rgba.convertToYCbCr(*result.colorFrame->planes);
    result.colorFrame->setMetadata(metadata);
    result.pose.pose = drift * truth;
    return result;
}

// A recorded frame at its ground-truth pose (depth camera to world: TUM's depth is registered to
// the colour camera).
struct PosedFrame {
    std::shared_ptr<DepthFrameData> depth;
    Pose3f pose;
};

// Frame i of the stretch as a shift frame, as the sensor delivers it (its kind decodes released
// pixels again), at its ground-truth pose; no depth when it cannot be read.
inline PosedFrame tumShiftFrame(const kvtest::TumStretch& stretch, size_t i)
{
    DepthFrameData loaded;
    CameraImage intensity;
    PosedFrame frame;
    if (!stretch.loadTrackingFrame(i, loaded, intensity) ||
        !stretch.groundTruthPose(stretch.frame(i).depthTime, frame.pose))
        return frame;
    frame.depth = std::make_shared<DepthFrameData>();
    const float identity[7] = {0, 0, 0, 0, 0, 0, 1};
    frame.depth->buildShiftFromMillimeters(loaded.millimeterImage, true, 0, identity);
    return frame;
}

// A mapper factory of 16-bit TSDF mappers that counts what it made.
inline LoopCloser::MapperFactory tsdfFactory(std::shared_ptr<std::atomic<int>> made = nullptr)
{
    return [made](SharedMapMesh* mesh, bv::MeshRendererVboGLES2* renderer) -> std::unique_ptr<bv::VolumetricMapper> {
        if (made)
            ++*made;
        return std::make_unique<bv::TsdfMapper16>(nullptr, mesh, renderer, submapMapperOptions(), bv::TsdfOptions());
    };
}

// The engine's renderer on the test thread's offscreen context, with the room uploaded (or
// nothing: the mappers then render no model depth of the room's).
struct EngineRenderer {
    kvgltest::OffscreenGL gl{8, 8};
    bv::MeshRendererVboGLES2 renderer;
    bool ready = false;
    explicit EngineRenderer(bool withRoom = true)
    {
        if (!gl.ready() || !renderer.initialize(gl.context()))
            return;
        if (withRoom)
            renderer.uploadMesh(kvtest::roomMesh(), bv::GLMeshBuffers::kPositions | bv::GLMeshBuffers::kTriangles |
                                                    bv::GLMeshBuffers::kNormals);
        ready = true;
    }
};

// On the work queue: a new keyframe at result follows the current one, which is finished.
inline void changeKeyframe(LoopCloser& closer, const TrackedFrameResult& result)
{
    LoopClosureKeyframe* previous = closer.currentKeyframe();
    if (previous)
        previous->current = false;
    closer.createKeyframe(result, previous ? previous->index : -1);
    if (previous)
        closer.finishKeyframe(*previous);
}

// Host, engine renderer and a loop closer (mode 0: every posting call waits) set up on them.
struct SceneCloser {
    EngineRenderer engine;
    FakeLoopCloserHost host;
    std::shared_ptr<std::atomic<int>> mappersMade = std::make_shared<std::atomic<int>>(0);
    std::unique_ptr<LoopCloser> closer;
    bool ready = false;
    // configure: changes the options before the set-up (which hands some of them on).
    explicit SceneCloser(int32_t mode = 0, bool withRoom = true,
                         const std::function<void(LoopCloserOptions&)>& configure = nullptr)
        : engine(withRoom)
    {
        host.options.loopCloserMode = mode;
        if (configure)
            configure(host.options);
        closer = std::make_unique<LoopCloser>(host);
        if (engine.ready)
            ready = closer->setUp(tsdfFactory(mappersMade), &engine.renderer);
    }
    ~SceneCloser() { closer.reset(); }
    // Runs f on the work queue and waits for it.
    template <typename F>
    void onWorkQueue(F f)
    {
        cxx_dispatch_sync(closer->workQueue(), kDispatchPriorityOrdinary, f);
    }
};

} // namespace kvloop

// Skips the test where there is no OpenGL; fails it when the scene could not be set up.
#define KVLOOP_REQUIRE_SCENE(closer)                                                                                 \
    do {                                                                                                             \
        if (!(closer).engine.ready)                                                                                  \
            GTEST_SKIP() << "no OpenGL on this machine";                                                             \
        ASSERT_TRUE((closer).ready);                                                                                 \
    } while (false)
