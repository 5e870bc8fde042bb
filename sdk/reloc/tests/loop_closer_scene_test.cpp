// The loop closer's scene set-up on an offscreen GL context, and the keyframe-relative poses it
// records.
#include "loop_closer_scene.h"

#include "frames/images/DepthImage.h"
#include "reloc/keyframes/KeyframeIndex.h"
#include "reloc/loop_closure/LoopClosureKeyframe.h"
#include "reloc/loop_closure/PoseGraph.h"
#include "render/scene/SharedMapMesh.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

// Pixels of the room the model renderer sees from the orbit's start, rendered on the work queue.
int modelPixels(kvloop::SceneCloser& f)
{
    int finite = 0;
    f.onWorkQueue([&] {
        bv::ScopedGLContext bound(f.closer->modelContext());
        ASSERT_TRUE(bound.bound());
        DepthImage depth;
        const KV::Intrinsics camera = kvtest::roomCameraIntrinsics();
        depth.resetTo(camera.width, camera.height);
        ASSERT_TRUE(f.closer->modelRenderer()->renderDepthFromPose(depth, camera, kvtest::roomOrbitPose(0), 10.0f));
        for (int y = 0; y < depth.height; ++y)
            for (int x = 0; x < depth.width; ++x)
                finite += std::isfinite(*depth.pixelAt(x, y));
    });
    return finite;
}

} // namespace

TEST(LoopCloserScene, SetUpSharesTheEngineRenderersObjectsAndBuildsTheScene)
{
    kvloop::SceneCloser f;
    KVLOOP_REQUIRE_SCENE(f);
    LoopCloser& closer = *f.closer;
    // The caller's context is current again.
    EXPECT_EQ(bv::currentGLContext(), f.engine.gl.context());

    ASSERT_NE(closer.modelRenderer(), nullptr);
    EXPECT_EQ(closer.modelRenderer()->gpuMesh(), f.engine.renderer.gpuMesh());
    EXPECT_EQ(closer.modelContext(), closer.modelRenderer()->context());
    EXPECT_NE(closer.modelContext(), f.engine.gl.context());
    // The model renderer draws what the engine uploaded.
    EXPECT_GT(modelPixels(f), 640 * 480 * 9 / 10);

    ASSERT_NE(closer.detectorRenderer(), nullptr);
    ASSERT_NE(closer.detectorContext(), nullptr);
    EXPECT_EQ(closer.detectorRenderer()->context(), closer.detectorContext());
    EXPECT_NE(closer.detectorContext(), closer.modelContext());
    ASSERT_NE(closer.detectorRenderer()->gpuMesh(), nullptr);
    EXPECT_NE(closer.detectorRenderer()->gpuMesh(), f.engine.renderer.gpuMesh());
    ASSERT_NE(closer.detectorMesh(), nullptr);
    EXPECT_TRUE(closer.detectorMesh()->isInitialised());

    ASSERT_NE(closer.globalModel(), nullptr);
    ASSERT_NE(closer.globalModel()->mesh, nullptr);
    ASSERT_NE(closer.globalModel()->volume, nullptr);
    EXPECT_EQ(closer.globalModel()->volume->mapId, 2147483647);
    EXPECT_EQ(f.mappersMade->load(), 1);
    ASSERT_NE(closer.poseGraph(), nullptr);
    EXPECT_TRUE(closer.poseGraph()->keyframes().empty());
    EXPECT_NE(closer.keyframeIndex(), nullptr);
    EXPECT_EQ(closer.keyframeRenderer(), nullptr); // made on first need

    f.onWorkQueue([&] { closer.ensureKeyframeRenderer(); });
    ASSERT_NE(closer.keyframeRenderer(), nullptr);
    EXPECT_EQ(closer.keyframeRenderer()->context(), closer.modelContext());
    EXPECT_EQ(closer.keyframeRenderer()->renderTarget().width, 320);
    EXPECT_EQ(closer.keyframeRenderer()->renderTarget().height, 240);
    const std::shared_ptr<bv::MeshRendererVboGLES2> lent = closer.keyframeRenderer();
    f.onWorkQueue([&] { closer.ensureKeyframeRenderer(); });
    EXPECT_EQ(closer.keyframeRenderer(), lent);
}

TEST(LoopCloserScene, ASecondSetUpReplacesEveryMember)
{
    kvloop::SceneCloser f;
    KVLOOP_REQUIRE_SCENE(f);
    LoopCloser& closer = *f.closer;
    f.onWorkQueue([&] {
        closer.ensureKeyframeRenderer();
        closer.poseGraph()->addKeyframe();
        closer.shareRendererWithKeyframes();
    });
    ASSERT_EQ(closer.poseGraph()->keyframes().size(), 1u);
    EXPECT_EQ(closer.poseGraph()->keyframes()[0]->renderer, closer.keyframeRenderer());
    std::weak_ptr<bv::MeshRendererVboGLES2> oldKeyframeRenderer = closer.keyframeRenderer();
    std::weak_ptr<bv::DoubleBufferedGLMesh> oldDetectorMesh = closer.detectorMesh();

    ASSERT_TRUE(closer.setUp(kvloop::tsdfFactory(f.mappersMade), &f.engine.renderer));
    EXPECT_TRUE(oldKeyframeRenderer.expired());
    EXPECT_TRUE(oldDetectorMesh.expired());
    EXPECT_EQ(closer.keyframeRenderer(), nullptr);
    ASSERT_NE(closer.poseGraph(), nullptr);
    EXPECT_TRUE(closer.poseGraph()->keyframes().empty());
    EXPECT_EQ(closer.currentKeyframe(), nullptr);
    EXPECT_EQ(f.mappersMade->load(), 2);
    EXPECT_EQ(closer.globalModel()->volume->mapId, 2147483647);
    ASSERT_NE(closer.detectorMesh(), nullptr);
    EXPECT_EQ(closer.modelRenderer()->gpuMesh(), f.engine.renderer.gpuMesh());
    EXPECT_EQ(bv::currentGLContext(), f.engine.gl.context());
    EXPECT_GT(modelPixels(f), 640 * 480 * 9 / 10);
}

TEST(LoopCloserScene, WideModelIntrinsicsSeeEightyFiveDegrees)
{
    const KV::Intrinsics camera(640, 480, 525.0f, 530.0f, 320.0f, 240.0f, 0.1f, -0.05f, 0.001f, 0.002f, 0.01f);
    const KV::Intrinsics wide = LoopCloser::wideModelIntrinsics(camera);
    const float expectedFx = float(320.0 / std::tan(42.5 * M_PI / 180.0));
    EXPECT_NEAR(wide.fx, expectedFx, 1e-3f);
    EXPECT_NEAR(wide.fy / wide.fx, 530.0f / 525.0f, 1e-6f);
    EXPECT_EQ(wide.width, 640);
    EXPECT_EQ(wide.height, 480);
    EXPECT_FLOAT_EQ(wide.cx, 320.0f);
    EXPECT_EQ(wide.k1, 0.0f);
    EXPECT_EQ(wide.k2, 0.0f);
    EXPECT_EQ(wide.k3, 0.0f);
    EXPECT_EQ(wide.p1, 0.0f);
    EXPECT_EQ(wide.p2, 0.0f);
}

// Poses recorded before the first keyframe refer to an anchor (index -1) made once at the first
// sample; later ones to the current keyframe.
TEST(LoopCloserScene, KeyframeRelativePosesReferToTheAnchorBeforeTheFirstKeyframe)
{
    kvloop::FakeLoopCloserHost host;
    LoopCloser closer(host);
    const Pose3f first = kvloop::posed(0.5f, 0.1f, -0.2f, 0.4f);
    const Pose3f second = kvloop::posed(0.7f, 0.1f, -0.1f, 0.5f);
    std::vector<ReprocessedPose> out;
    for (const Pose3f& p : {first, second}) {
        ReprocessedPose sample;
        sample.pose.pose = p;
        sample.pose.frameId = 0;
        sample.time = out.empty() ? 1.25 : 1.5;
        closer.recordKeyframeRelativePose(sample, out);
    }
    ASSERT_NE(host.anchor, nullptr);
    EXPECT_EQ(host.anchor->index, -1);
    EXPECT_EQ(host.anchor->timestamp, 1.25);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].keyframeIndex, -1);
    EXPECT_EQ(out[1].keyframeIndex, -1);
    EXPECT_EQ(out[1].pose.frameId, 0);
    EXPECT_EQ(out[1].time, 1.5);
    const Pose3f identity = Pose3f::identity();
    const Pose3f back = host.anchor->pose * out[1].pose.pose;
    for (int i = 0; i < 12; ++i) {
        EXPECT_NEAR(out[0].pose.pose.m[i], identity.m[i], 1e-6f);
        EXPECT_NEAR(back.m[i], second.m[i], 1e-6f);
    }

    // A colour-camera pose is resolved to the depth camera first.
    ReprocessedPose colour;
    colour.pose.pose = second;
    colour.pose.frameId = 1;
    colour.pose.frameTransform1 = Pose3f::fromTranslation(0.025f, 0, 0);
    closer.recordKeyframeRelativePose(colour, out);
    const Pose3f resolved = host.anchor->pose * out[2].pose.pose;
    const Pose3f expected = second * colour.pose.frameTransform1.inversed();
    for (int i = 0; i < 12; ++i)
        EXPECT_NEAR(resolved.m[i], expected.m[i], 1e-6f);
}

TEST(LoopCloserScene, TheFinalPassRebuildsTheKeyframePoolThenTheReprocessingPool)
{
    kvloop::FakeLoopCloserHost host;
    LoopCloser closer(host);
    closer.rebuildKeyframePools();
    ASSERT_EQ(host.rebuiltPools.size(), 2u);
    EXPECT_EQ(host.rebuiltPools[0], LoopCloserHost::KeyframePoolSlot::Keyframes);
    EXPECT_EQ(host.rebuiltPools[1], LoopCloserHost::KeyframePoolSlot::Reprocessing);
}
