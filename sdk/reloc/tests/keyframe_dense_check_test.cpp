// The keyframe index's dense check on an offscreen GL context: the map (the room's mesh) rendered
// at the RANSAC pose, the live depth aligned to it, the correction applied within its limits.

#include "keyframe_room_scene.h"

#include "reloc/keyframes/KeyframeIndex.h"
#include "render/mesh/GLMeshBuffers.h"
#include "render/renderer/MeshRendererVboGLES2.h"

#include "kvgl/OffscreenGL.h"

#include <gtest/gtest.h>

namespace {

using bv::KeyframeIndex;
using namespace keyframetest;

constexpr uint32_t kFaceMask =
    bv::GLMeshBuffers::kPositions | bv::GLMeshBuffers::kTriangles | bv::GLMeshBuffers::kNormals;

Pose3f turnAboutY(double degrees)
{
    const float a = float(degrees * M_PI / 180.0);
    Pose3f turn = Pose3f::identity();
    turn.r(0, 0) = turn.r(2, 2) = std::cos(a);
    turn.r(0, 2) = std::sin(a);
    turn.r(2, 0) = -std::sin(a);
    return turn;
}

// 60 pairs whose camera points, carried by `solved`, land on their world points: the rigid
// RANSAC finds `solved`.
KeyframeIndex::Correspondences pairsSolvedAt(const Pose3f& solved)
{
    KeyframeIndex::Correspondences m;
    for (int i = 0; i < 60; ++i) {
        const std::array<float, 3> c = {-0.6f + 0.02f * float(i), 0.3f * std::sin(float(i)), 1.0f + 0.025f * float(i)};
        const BVVector3<float> w = solved * BVVector3<float>{c[0], c[1], c[2]};
        m.cameraPoints3d.push_back(c);
        m.worldPoints3d.push_back({w.x, w.y, w.z});
        m.keys3d.push_back(3);
    }
    return m;
}

TEST(KeyframeDenseCheck, CorrectsSmallErrorsAndRefusesLargeOnes)
{
    kvgltest::OffscreenGL gl(8, 8);
    bv::MeshRendererVboGLES2 scene;
    if (!gl.ready() || !scene.initialize(gl.context()))
        GTEST_SKIP() << "no OpenGL on this machine";
    scene.uploadMesh(kvtest::roomMesh(), kFaceMask);

    const Pose3f truth = kvtest::roomOrbitPose(20.0);
    kvtest::RoomFrameOptions options;
    options.noise = false;
    kvtest::RoomRgbdFrame live;
    kvtest::renderRoomFrame(live, truth, options);
    const float atColour[7] = {0, 0, 0, 0, 0, 0, 1};
    live.depth.metadata.setReference(0, atColour, true);
    CameraImage camera;
    camera.metadata.intrinsics = kvtest::roomCameraIntrinsics();
    camera.metadata.cameraKind = 0;

    KeyframeIndex::RelocalizationSettings settings;
    settings.denseCheck = true;
    KeyframeIndex index(KeyframeIndex::IndexSettings(), settings);
    index.setRenderContext(nullptr); // ignored
    index.setRenderContext(&scene);

    struct Case {
        const char* what;
        Pose3f solved; // the RANSAC pose handed to the check
        bool valid;
    };
    const Case cases[] = {
        {"5 cm off", truth * Pose3f::fromTranslation(0.05f, 0.0f, 0.0f), true},
        {"3 cm and 2 degrees off", truth * turnAboutY(2.0) * Pose3f::fromTranslation(0.0f, 0.03f, 0.0f), true},
        {"35 cm off", truth * Pose3f::fromTranslation(0.35f, 0.0f, 0.0f), false},
        {"16 degrees off", truth * turnAboutY(16.0), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const KeyframeIndex::QueryReport report =
            index.verifyMatches(1.0, camera, &live.depth, pairsSolvedAt(c.solved), nullptr);
        EXPECT_EQ(report.inlierCount3d, 57);
        EXPECT_EQ(report.result.key, 3); // the vote stands whatever the check decides
        ASSERT_EQ(report.result.isValid(), c.valid);
        if (c.valid) {
            EXPECT_LT(translationError(report.result.cameraPose, truth), 0.01);
            EXPECT_LT(rotationErrorDegrees(report.result.cameraPose, truth), 0.5);
        }
    }
}

} // namespace
