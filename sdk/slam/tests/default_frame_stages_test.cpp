// The library's own stages behind the per-frame steps: a lost frame recovered from the external
// prior takes the gyroscope's turn since the prior's time, the plain step matches a multi-camera
// frame camera by camera and the window-refinement step solves it camera by camera, and the
// line-match optimisation refines the live frame's line matches in either form and records the
// live viewpoint of the matched line landmarks.

#include "slam/frontend/FrameStages.h"
#include "slam/frontend/PerFrameSteps.h"

#include "line_refinement_scene.h"
#include "per_frame_fixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

namespace default_frame_stages_test {

using bv::slam::FrameId;
using perframetest::PerFrameRig;
using perframetest::translation;

constexpr double kTurnRate = 0.5; // rad/s about z

// The rotation angle of a pose that turns about z alone (radians).
double yawAbout(const Pose3d& pose) { return std::atan2(pose.r(1, 0), pose.r(0, 0)); }

TEST(DefaultFrameStages, ExternalPriorIsTurnedByTheGyroscopeSinceItsTime)
{
    struct Row {
        const char* what;
        bool chain;
        bool samples;
        bool applied;
    };
    const Row rows[] = {
        {"samples cover the prior's age", true, true, true},
        {"no samples", true, false, false},
        {"no chain for the session", false, true, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        PerFrameRig rig;
        bv::slam::World& world = *rig.world;
        world.sessionId = 0;
        world.clearBiasesPerFrame(0);
        auto keyframe = std::make_shared<bv::slam::Frame>();
        keyframe->id = FrameId{0, 40};
        keyframe->setPose(translation(0, 0, 0));
        world.map.insert(keyframe);
        rig.stages->nearestKeyframe = [](const bv::SparseConfig&, bv::slam::World&,
                                         const Pose3d&) { return FrameId{0, 40}; };
        if (row.chain) {
            world.imuChains[0] = std::make_shared<bv::slam::ImuIntervalChain>();
            world.imuChains[0]->start(keyframe->id);
        }
        world.inertialState.imuFromColor = Pose3d::identity();
        if (row.samples)
            perframetest::addTurningSamples(world, kTurnRate);
        rig.next = {3, 11.0, Pose3d(), 1};
        rig.world->frameCallback(rig.config, rig.world.get());
        world.posePrior.pose = translation(0.2, 0, 0).toFloat();
        world.posePrior.kind = 1;
        world.posePrior.timestamp = 10.5;
        world.posePrior.consumed = false;
        world.poseCameraKind = 0;
        bv::SparseConfig working = rig.config;
        bv::slam::relocaliseFromPrior(rig.config, &world, working);

        const bv::slam::LiveFrameSlot& slot = *world.liveFrameSlot;
        EXPECT_EQ(slot.priorSource, 2);
        EXPECT_EQ(slot.priorRejected, 0);
        EXPECT_EQ(slot.imuPoseApplied, row.applied ? 1 : 0);
        const Pose3d pose = rig.live().worldFromBody();
        // Half a second at 0.5 rad/s; the translation is the prior's.
        EXPECT_NEAR(std::fabs(yawAbout(pose)), row.applied ? 0.5 * kTurnRate : 0.0, 1e-3);
        EXPECT_NEAR(pose.m[9], 0.2, 1e-6);
        EXPECT_NEAR(pose.m[10], 0.0, 1e-12);
    }
}

// A two-camera frame in an empty map, camera set-up 3. The plain step only matches camera by
// camera (trackLiveCamerasAgainstMap): the frame keeps the pose it came with. The window step
// solves camera by camera (trackAndSolveLiveCameras): no camera is tracked, so the frame loses
// its pose.
TEST(DefaultFrameStages, MultiCameraFramesAreMatchedByThePlainStepAndSolvedByTheWindowStep)
{
    for (const bool window : {false, true}) {
        SCOPED_TRACE(window ? "window step" : "plain step");
        PerFrameRig rig;
        rig.config.frontEndMode = 3;
        const auto makeFrame = rig.world->frameCallback;
        rig.world->frameCallback = [makeFrame](const bv::SparseConfig& config,
                                               bv::slam::World* w) {
            makeFrame(config, w);
            bv::slam::Frame& frame = *w->liveFrameSlot->frame;
            for (int32_t i = 0; i < 2; ++i) {
                bv::slam::FrameImageData record;
                record.cameraIndex = i;
                record.frameId = frame.id;
                record.bodyFromCamera = Pose3d::identity();
                frame.cameras.push_back(std::move(record));
            }
            for (bv::slam::FrameImageData& record : frame.cameras)
                record.owner = &frame;
            frame.setPose(translation(1, 0, 0));
            // Matches of an earlier step, which the merge of the camera lists replaces.
            w->liveFrameSlot->matchesA.resize(3);
        };
        rig.stages->windowRefinement = [](const bv::SparseConfig&, bv::slam::World&) {
            return false;
        };
        rig.next = {2, 10.0, translation(1, 0, 0), 1};
        if (window)
            bv::slam::processFrameWithWindowRefinement(rig.config, rig.world.get());
        else
            bv::slam::processFrame(rig.config, rig.world.get(), nullptr);
        const bv::slam::Frame& live = rig.live();
        EXPECT_TRUE(rig.world->liveFrameSlot->matchesA.empty());
        // The anchor, camera 0, was searched: its role says whether its pose holds.
        EXPECT_EQ(live.cameras[0].cameraRole, window ? bv::slam::FrameImageData::kDefaultRole
                                                     : bv::slam::FrameImageData::kReferenceRole);
        if (!window) {
            EXPECT_NEAR(live.pose.m[9], 1.0, 1e-12);
            EXPECT_EQ(live.trackingStatus, 2);
            continue;
        }
        EXPECT_NEAR(live.poseBeforeRefinement.m[9], 1.0, 1e-12);
        // Neither camera finds anything to track in an empty map: the frame loses its pose.
        EXPECT_TRUE(live.poseAfterRefinement.hasNaN());
        EXPECT_TRUE(live.pose.hasNaN());
    }
}

TEST(DefaultFrameStages, LineMatchOptimisationRefinesTheFrameOrEachCameraRecord)
{
    for (const bool records : {false, true}) {
        SCOPED_TRACE(records ? "camera records" : "the frame itself");
        line_refinement_scene::SceneOptions options;
        options.records = records;
        line_refinement_scene::LineRefinementScene scene(options);
        scene.inliers().push_back(scene.liveMatch());
        ASSERT_FALSE(scene.feature().extentRefined);
        bv::slam::defaultFrameStages().lineMatchOptimisation(scene.config, scene.world);
        EXPECT_TRUE(scene.feature().extentRefined);
        EXPECT_LT((scene.worldStart() - scene.truthA).norm(), 0.02);
        EXPECT_LT((scene.worldEnd() - scene.truthB).norm(), 0.02);
    }
}

// The line stage records the live camera centre among the viewpoints of every line landmark the
// slot matched, only with both the line refinement and the viewpoint recording on.
TEST(DefaultFrameStages, LineMatchOptimisationRecordsTheLiveViewpointWithBothSwitches)
{
    struct Row {
        bool refinement;
        bool recording;
    };
    for (const bool records : {false, true}) {
        for (const Row row : {Row{true, true}, Row{true, false}, Row{false, true}}) {
            SCOPED_TRACE(::testing::Message() << (records ? "camera records" : "the frame itself")
                                              << " refinement " << row.refinement << " recording "
                                              << row.recording);
            line_refinement_scene::SceneOptions options;
            options.records = records;
            line_refinement_scene::LineRefinementScene scene(options);
            scene.config.lineRefinementEnabled = row.refinement;
            scene.config.lineViewpointRecording = row.recording;
            scene.inliers().push_back(scene.liveMatch());
            ASSERT_EQ(scene.feature().samplePointCount(), 0u);
            const bv::slam::FrameStages& stages = bv::slam::defaultFrameStages();
            stages.lineMatchOptimisation(scene.config, scene.world);
            const bool recorded = row.refinement && row.recording;
            ASSERT_EQ(scene.feature().samplePointCount(), recorded ? 1u : 0u);
            if (!recorded)
                continue;
            const Pose3d& pose = scene.live->pose;
            const bv::slam::Vector3& centre = scene.feature().samplePoints[0];
            for (int axis = 0; axis < 3; ++axis)
                EXPECT_NEAR(centre[axis], pose.m[9 + axis], 1e-9);
            // The same place again adds nothing.
            stages.lineMatchOptimisation(scene.config, scene.world);
            EXPECT_EQ(scene.feature().samplePointCount(), 1u);
        }
    }
}

} // namespace default_frame_stages_test
