// What the sparse tracker hands its World and what it tells the engine: the ground-truth
// description, the renderer or scene object, the World's links after a load and a restored
// snapshot, the external pose sample, the preprocessing it asks for and the sparse-map query.

#include "slam/records/Frame.h"
#include "slam/records/SparseConfig.h"
#include "slam/tracker/SparseTracker.h"
#include "slam/world/LiveFrameSlot.h"
#include "slam/world/World.h"

#include "sparse_map_staging.h"

#include "base/ByteBuffer.h"
#include "base/serialization/MemoryBlockBuffer.h"
#include "calibration/groundtruth/GroundTruthConfig.h"
#include "calibration/preprocess/FramePreprocessor.h"
#include "frames/color/ColorFrameData.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <memory>
#include <vector>

namespace sparse_tracker_hand_overs_test {

using bv::SparseConfig;
using bv::SparseTracker;
using bv::slam::World;

// The links every World the tracker holds must carry.
void expectLinked(SparseTracker& tracker, const char* when)
{
    World& world = *tracker.world();
    EXPECT_EQ(world.trackerContext, &tracker) << when;
    EXPECT_EQ(world.selfReference.lock().get(), &world) << when;
    EXPECT_TRUE(bool(world.keypointExtractor)) << when;
    EXPECT_EQ(world.frontEndQueue != nullptr, tracker.config().frontEndQueueEnabled()) << when;
    EXPECT_EQ(world.groundTruthSource.get(), &tracker.groundTruthSource()) << when;
}

TEST(SparseTrackerHandOvers, GroundTruthAndRendererReachTheWorld)
{
    auto scene = std::make_shared<int>(7);
    struct Row {
        bool first, second, handedOver;
    };
    for (const Row& row : {Row{true, true, true}, Row{true, false, false}, Row{false, true, false}}) {
        SparseConfig config;
        config.miscValue7 = row.first;
        config.miscValue8 = row.second;
        SparseTracker tracker(config, scene);
        EXPECT_EQ(tracker.world()->sceneRenderer.get(), row.handedOver ? scene.get() : nullptr)
            << row.first << row.second;
        // The renderer publishes model depths into the one source the World reads.
        EXPECT_EQ(tracker.modelDepthSource() != nullptr, row.handedOver) << row.first << row.second;
        EXPECT_EQ(tracker.world()->modelDepthSource, tracker.modelDepthSource());
        expectLinked(tracker, "construction");
    }
    {
        // Both switches on but no renderer: nothing to draw model depths.
        SparseConfig config;
        config.miscValue7 = config.miscValue8 = true;
        SparseTracker tracker(config, nullptr);
        EXPECT_EQ(tracker.world()->sceneRenderer, nullptr);
        EXPECT_EQ(tracker.modelDepthSource(), nullptr);
        EXPECT_EQ(tracker.world()->modelDepthSource, nullptr);
    }

    SparseConfig config;
    SparseTracker tracker(config, nullptr);
    auto replaced = std::make_shared<bv::GroundTruthSource>();
    tracker.setGroundTruthSource(replaced);
    EXPECT_EQ(tracker.world()->groundTruthSource, replaced);
    EXPECT_EQ(&tracker.groundTruthSource(), replaced.get());
}

TEST(SparseTrackerHandOvers, LoadedAndRestoredWorldsAreLinkedAndCanTrack)
{
    SparseConfig config;
    config.option620 = true; // with a front-end queue
    SparseTracker tracker(config, nullptr);
    tracker.configure(true, true, 0, true, true);
    auto groundTruth = std::make_shared<bv::GroundTruthSource>();
    tracker.setGroundTruthSource(groundTruth);

    // A snapshot's World is a copy without extractors or front-end queue of its own.
    std::unique_ptr<bv::StateSnapshot> snapshot = tracker.getState();
    EXPECT_FALSE(static_cast<bv::SparseTrackerSnapshot&>(*snapshot).world->keypointExtractor);
    tracker.setState(*snapshot);
    expectLinked(tracker, "restore");

    ByteBuffer block;
    bv::MemoryBlockBuffer buffer(block);
    ASSERT_GT(tracker.serialize(buffer), 0u);
    ASSERT_EQ(tracker.deserialize(block, 0), block.size());
    expectLinked(tracker, "load");

    // The loaded World runs the library's own per-frame step on a real image.
    auto image = ColorFrameData::create();
    image->allocatePlanes(64, 48);
    ImageMetadata metadata = image->metadata;
    metadata.cameraKind = 0;
    metadata.timestamp = 3.0;
    image->setMetadata(metadata);
    Pose3f pose;
    EXPECT_TRUE(tracker.trackFrames(nullptr, image, pose));
    EXPECT_EQ(tracker.world()->processedFrameCount, 1);
}

TEST(SparseTrackerHandOvers, ExternalPoseSampleFillsThePriorSlotOnce)
{
    bv::ReferencedPose sample;
    sample.pose = Pose3f::fromTranslation(1.0f, 2.0f, 3.0f);
    sample.frameId = 2;
    sample.frameTransform1 = Pose3f::identity();
    sample.frameTransform2 = Pose3f::fromTranslation(0.0f, 0.1f, 0.0f);

    SparseConfig config;
    SparseTracker tracker(config, nullptr);
    tracker.world()->posePrior.consumed = true;
    tracker.applyPoseSample(sample, 4.5);
    const bv::slam::PosePrior& slot = tracker.world()->posePrior;
    EXPECT_EQ(slot.kind, 2);
    EXPECT_DOUBLE_EQ(slot.timestamp, 4.5);
    EXPECT_FLOAT_EQ(slot.pose.m[10], 2.0f);
    EXPECT_FLOAT_EQ(slot.transformB.m[10], 0.1f);
    EXPECT_FALSE(slot.flag);
    EXPECT_FALSE(slot.consumed);
    EXPECT_TRUE(slot.isUsable());

    SparseConfig refusing;
    refusing.option890 = false;
    SparseTracker closed(refusing, nullptr);
    closed.applyPoseSample(sample, 4.5);
    EXPECT_FALSE(closed.world()->posePrior.isUsable());
    EXPECT_TRUE(closed.world()->posePrior.pose.hasNaN());
}

TEST(SparseTrackerHandOvers, PreprocessingNeedsFollowTheConfiguration)
{
    struct Row {
        int32_t mode;
        bool lines, secondLines;
        bool rectified;
    };
    for (const Row& row : {Row{0, false, false, false}, Row{0, true, false, true}, Row{0, false, true, true},
                           Row{1, false, false, false}, Row{2, false, false, true}, Row{3, false, false, true}}) {
        SparseConfig config;
        config.frontEndMode = row.mode;
        config.lineFeaturesEnabled = row.lines;
        config.option806 = row.secondLines;
        SparseTracker tracker(config, nullptr);
        PreprocessorConfig record;
        record.implementationKind = 5;
        record.maxImageWidth = 42; // fields the tracker has no say in stay as the engine set them
        record.gpuStageFlagC = 9;
        record.gpuStageFlagB = 0;
        tracker.describeCapabilities(record);
        EXPECT_EQ(record.fisheyeRectification, row.rectified) << row.mode << row.lines << row.secondLines;
        EXPECT_EQ(record.implementationKind, 0);
        EXPECT_TRUE(record.downscaleWideImages);
        EXPECT_TRUE(record.gpuFeatureStage);
        EXPECT_EQ(record.gpuStageFlagB, 1);
        EXPECT_EQ(record.gpuStageParameter, 8);
        EXPECT_EQ(record.gpuStageFlagA, 0);
        EXPECT_EQ(record.gpuStageFlagD, 0);
        EXPECT_EQ(record.maxImageWidth, 42);
        EXPECT_EQ(record.gpuStageFlagC, 9);
    }
    SparseConfig config;
    config.primaryExtractor.pyramidLevels = 3;
    config.primaryExtractor.option38 = true;
    config.option441 = true;
    SparseTracker tracker(config, nullptr);
    PreprocessorConfig record;
    record.fisheyeRectification = true; // asked for elsewhere: not switched off
    tracker.describeCapabilities(record);
    EXPECT_EQ(record.gpuStageParameter, 3);
    EXPECT_EQ(record.gpuStageFlagA, 1);
    EXPECT_EQ(record.gpuStageFlagD, 1);
    EXPECT_TRUE(record.fisheyeRectification);
}

TEST(SparseTrackerHandOvers, SparseMapQueryReadsTheWorld)
{
    SparseConfig config;
    SparseTracker tracker(config, nullptr);
    std::vector<std::array<float, 3>> points{{9, 9, 9}};
    std::vector<std::array<float, 6>> segments{{1, 2, 3, 4, 5, 6}};
    // No live frame: both lists come back empty.
    tracker.querySparseMap(0, points, segments, true, nullptr);
    EXPECT_TRUE(points.empty());
    EXPECT_TRUE(segments.empty());

    // A live frame at the origin looking down +z and a local keyframe with one point 2 m ahead
    // that five matches confirmed.
    slamtest::stageOneMapPoint(tracker, {0.5, 0.0, 2.0}, 5);

    tracker.querySparseMap(5, points, segments, true, nullptr);
    ASSERT_EQ(points.size(), 1u);
    EXPECT_FLOAT_EQ(points[0][0], 0.5f);
    EXPECT_FLOAT_EQ(points[0][2], 2.0f);
    // A stricter minimum leaves it out.
    tracker.querySparseMap(6, points, segments, true, nullptr);
    EXPECT_TRUE(points.empty());
}

} // namespace sparse_tracker_hand_overs_test
