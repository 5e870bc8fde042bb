// The model keyframe tracker's reference builder on the room mesh: what a posted frame becomes
// (stored keyframe, kept or replaced frame reference), the model frame's reference points in the
// frame reference's camera, the colouring of the model from a stored keyframe only when it is
// close enough, and inputs that change nothing.

#include "MeshTrackerFixtures.h"
#include "ModelKeyframeFixtures.h"

#include "base/geometry/Rotations.h"
#include "tracking/dense/variants/modelkeyframe/ModelReferenceBuilder.h"

#include <gtest/gtest.h>

namespace modeltest {

namespace {

class ModelReferenceBuilderTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!room.ready())
            GTEST_SKIP() << "no OpenGL on this machine";
        mesh = kvtest::roomMesh();
        mesh.setReady(true); // the room renderer holds it
        bv::ModelReferenceSources sources;
        sources.config = &config;
        sources.renderer = &room.renderer;
        sources.sceneMesh = &mesh;
        builder = std::make_unique<bv::ModelReferenceBuilder>(sources);
    }
    void TearDown() override { builder.reset(); }

    // Posts the room seen from pose at time t as a tracked frame with the given tracker flags
    // (inline, tracking mode 1).
    void post(const Pose3f& pose, double t, bool tracked = true, int32_t countdown = 0)
    {
        rgbdtest::RgbdInput input;
        rgbdtest::roomInput(input, pose, t, false, smallCamera());
        auto live = std::make_shared<bv::ModelTrackingFrame>();
        live->setFrame(config.keyframeOptions, input.depth.millimeterImage, input.intensity,
                       int32_t(config.iterationsPerLevel.size()), Pose3f());
        live->buildIntensityPyramid();
        bv::DepthReferenceInput<bv::ModelTrackingFrame> posted;
        posted.pose = pose;
        posted.live = live;
        posted.frameValid = tracked;
        posted.anchorCountdown = countdown;
        posted.frameTime = live->timestamp;
        bv::DepthReferenceSettings settings;
        settings.trackingMode = 1;
        builder->scheduler().postTrackedFrame(std::move(posted), settings);
    }

    bv::ModelReferenceSlot front()
    {
        bv::ModelReferenceSlot copy = builder->scheduler().lockFront();
        builder->scheduler().unlockFront();
        return copy;
    }

    icptest::RoomRenderer room;
    bv::BigMesh mesh;
    bv::ModelKeyframeTrackerConfig config;
    std::unique_ptr<bv::ModelReferenceBuilder> builder;
};

bool samePose(const Pose3f& a, const Pose3f& b)
{
    return std::memcmp(a.m, b.m, sizeof(a.m)) == 0;
}

// pose turned by angle radians about its own x axis (the optical axis turns by the angle).
Pose3f turned(const Pose3f& pose, float angle)
{
    const Pose3f turn = Pose3f::fromRotationAndTranslation(
        rotationMatrixFromQuaternion3f(BVVector4<float>{std::sin(angle / 2), 0, 0, std::cos(angle / 2)}),
        {0.0f, 0.0f, 0.0f});
    return pose * turn;
}

} // namespace

TEST_F(ModelReferenceBuilderTest, StoresTheFirstSettledFrameAndKeepsTheReferenceForNearbyOnes)
{
    const Pose3f p0 = orbitPose(0);
    post(p0, kStartTime);
    // The empty ring counts as moved: the first well-tracked frame is stored and is the reference.
    EXPECT_EQ(builder->scheduler().ring().count(), 1);
    bv::ModelReferenceSlot f = front();
    EXPECT_TRUE(samePose(f.framePose, p0));
    ASSERT_TRUE(f.modelKeyframe->hasIcpFrame());
    EXPECT_TRUE(samePose(f.modelKeyframe->pointsPose, p0));
    EXPECT_GT(builder->scheduler().ring().newest()->validCount, 0);

    // A small move keeps the frame reference: the model is rendered at the new pose with its points
    // in the reference's camera.
    const Pose3f p1 = orbitPose(2);
    post(p1, kStartTime + kFrameInterval);
    EXPECT_EQ(builder->scheduler().ring().count(), 1);
    f = front();
    EXPECT_TRUE(samePose(f.framePose, p0));
    EXPECT_TRUE(samePose(f.modelPose, p1));
    EXPECT_TRUE(samePose(f.modelKeyframe->pointsPose, p0));
    const Pose3f X = p0.inversed() * p1;
    EXPECT_LT(translationError(f.modelKeyframe->icp.pose, X), 1e-5);
    EXPECT_DOUBLE_EQ(f.time, kStartTime + kFrameInterval);
}

TEST_F(ModelReferenceBuilderTest, AnUntrackedFrameBecomesTheReferenceButIsNeitherStoredNorRendered)
{
    post(orbitPose(0), kStartTime);
    const int32_t views = builder->modelViews();
    const Pose3f predicted = orbitPose(1);
    post(predicted, kStartTime + kFrameInterval, false);
    EXPECT_EQ(builder->modelViews(), views);
    EXPECT_EQ(builder->scheduler().ring().count(), 1);
    const bv::ModelReferenceSlot f = front();
    EXPECT_TRUE(samePose(f.framePose, predicted));
    // The model frame stays the one rendered for the old reference.
    EXPECT_FALSE(samePose(f.modelKeyframe->pointsPose, f.framePose));
}

TEST_F(ModelReferenceBuilderTest, AnInputWithinAMillisecondOfTheFrontChangesNothing)
{
    post(orbitPose(0), kStartTime);
    const int32_t dropped = builder->scheduler().droppedBuilds();
    const int32_t views = builder->modelViews();
    post(orbitPose(3), kStartTime + 0.0005);
    EXPECT_EQ(builder->scheduler().droppedBuilds(), dropped + 1);
    EXPECT_EQ(builder->modelViews(), views);
    EXPECT_TRUE(samePose(front().modelPose, orbitPose(0)));
}

TEST_F(ModelReferenceBuilderTest, ColoursTheModelOnlyFromAKeyframeCloseEnough)
{
    const Pose3f p0 = orbitPose(0);
    post(p0, kStartTime);
    ASSERT_EQ(builder->scheduler().ring().count(), 1);
    // While anchoring, 0.35 rad off the keyframe's axis at distance 0: score 10 · 0.35² = 1.225.
    post(turned(p0, 0.35f), kStartTime + kFrameInterval, true, 40);
    EXPECT_NEAR(builder->lastTexturingScore(), 1.225f, 1e-3f);
    EXPECT_FALSE(front().modelKeyframe->hasModelIntensity);
    EXPECT_EQ(builder->texturedViews(), 0);
    // Back at the keyframe's pose the model gets the keyframe's intensity.
    post(p0, kStartTime + 2 * kFrameInterval, true, 40);
    EXPECT_NEAR(builder->lastTexturingScore(), 0.0f, 1e-6f);
    const bv::ModelReferenceSlot f = front();
    EXPECT_TRUE(f.modelKeyframe->hasModelIntensity);
    EXPECT_TRUE(f.modelKeyframe->hasIntensity());
    EXPECT_EQ(builder->texturedViews(), 1);
    // Without anchoring the model frame carries no intensity.
    post(p0, kStartTime + 3 * kFrameInterval, true, 0);
    EXPECT_FALSE(front().modelKeyframe->hasModelIntensity);
    EXPECT_TRUE(front().modelKeyframe->levels.empty());
}

} // namespace modeltest
