// Forest training: keyframe training on the box room (saved, reloaded and relocalising held-out
// views), its independence of the worker count, the leaf and candidate rules, retraining a
// loaded forest, online training, and the bounds that keep odd input from spinning or reading
// out of bounds.

#include "reloc/forest/ForestTraining.h"
#include "reloc/relocalizer/Relocalizer.h"

#include "base/serialization/MemoryBlockBuffer.h"
#include "kvtest/Fuzz.h"
#include "relocalizer_frames.h"
#include "relocalizer_room.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <vector>

namespace {

using namespace bv::reloc;
using relocalizer_test::RoomView;

// Trains regression forests on rendered views of the box room and checks what they learn, that
// training repeats, and how it ends on awkward input. Some tests go through
// Relocalizer::insertFrame, where the last frame sets off training; others call the forest trainer
// or grow a single node directly. Forests are mostly compared by their serialised bytes, so a
// difference in any saved value shows. The rendered views are shared between tests and must not be
// modified; 40 of them around the orbit lie 9 degrees apart.
constexpr int kRoomKeyframes = 40;

std::vector<uint8_t> formOf(const Relocalizer& r) { return kvtest::serializedBytes(r); }

// The room's keyframes, rendered once for the whole program (read only).
const std::vector<std::shared_ptr<RoomView>>& roomKeyframes()
{
    // Built at the first call and not before, so tests that need no views do not pay for rendering
    // them.
    static const std::vector<std::shared_ptr<RoomView>> views = [] {
        std::vector<std::shared_ptr<RoomView>> all;
        for (int i = 0; i < kRoomKeyframes; ++i) {
            auto view = std::make_shared<RoomView>();
            relocalizer_test::renderRoomView(360.0 * i / kRoomKeyframes, *view);
            all.push_back(view);
        }
        return all;
    }();
    return views;
}

// Takes `count` views `stride` apart and stops early at the end of the orbit. For example, (10, 4)
// gives views 0, 4, ..., 36, which are 36 degrees apart, and (2, 10) gives the views at 0 and 90
// degrees.
TrainingKeyframeList trainingKeyframes(size_t count, size_t stride = 1)
{
    TrainingKeyframeList list;
    for (size_t i = 0; i < count * stride && i < roomKeyframes().size(); i += stride) {
        const RoomView& v = *roomKeyframes()[i];
        list.push_back(std::make_shared<TrainingKeyframe>(v.depth, v.grey, v.rgb,
                                                          RollMatrix::fromGravity(v.up[0], v.up[1], v.up[2]),
                                                          v.pose));
    }
    return list;
}

// Only the final frame carries the flag that starts training, so the forest is built from the
// complete set. A count of 0 inserts nothing and therefore trains nothing.
void insertRoom(Relocalizer& r, uint32_t pass, size_t count = kRoomKeyframes)
{
    for (size_t i = 0; i < count; ++i) {
        const RoomView& v = *roomKeyframes()[i];
        r.insertFrame(&pass, v.depth, v.grey, v.rgb, v.up, v.pose, i + 1 == count);
    }
}

// The fatal check on NaN leaves only this helper, not the calling test; it keeps the error from
// being computed on an invalid pose.
void expectNear(const Pose3f& estimate, const Pose3f& truth, double metres, double degrees)
{
    ASSERT_FALSE(estimate.hasNaN());
    double offMetres, offDegrees;
    relocalizer_test::poseError(estimate, truth, offMetres, offDegrees);
    EXPECT_LT(offMetres, metres);
    EXPECT_LT(offDegrees, degrees);
}

TEST(RelocalizerTraining, RoomForestSavedAndReloadedRelocalisesHeldOutViews)
{
    Relocalizer trainer(relocalizer_test::roomTraining(), relocalizer_test::roomEstimation());
    insertRoom(trainer, kRetrainingPass);
    ASSERT_TRUE(trainer.forest());
    ASSERT_EQ(trainer.forest()->trees.size(), 3u);
    const std::vector<uint8_t> bytes = formOf(trainer);
    EXPECT_EQ(bytes.size(), trainer.forest()->serializedSize() + 20);
    double time, ms;
    ASSERT_TRUE(trainer.lastInsertionTiming(time, ms));
    // The insertion is reported under the last keyframe's time: the view at 351 degrees, stamped
    // 352.
    EXPECT_EQ(time, roomKeyframes().back()->grey.metadata.timestamp);

    // A second relocaliser that has seen nothing but the bytes, so its estimates show that the
    // saved form is complete.
    Relocalizer loaded(relocalizer_test::roomTraining(), relocalizer_test::roomEstimation(), 2);
    ASSERT_EQ(loaded.deserialize(ByteBuffer::view(bytes.data(), bytes.size()), 0), bytes.size());
    // Each angle lies halfway between two training views: 4.5 between 0 and 9, 94.5 between 90 and
    // 99. No view is one the forest was trained on.
    for (double degrees : {4.5, 94.5, 184.5, 274.5}) {
        SCOPED_TRACE(degrees);
        RoomView held;
        relocalizer_test::renderRoomView(degrees, held);
        EstimationTrace trace;
        const bv::RelocalizerResult r = loaded.estimatePose(held.depth, held.grey, held.rgb, held.up, nullptr, &trace);
        std::printf("held-out view at %.1f degrees: %u of %zu samples final inliers\n", degrees,
                    trace.finalInliers, trace.sampleCount);
        EXPECT_EQ(r.sensorCode, 1);
        // The result carries the image's own stamp, which renderRoomView sets to the angle plus
        // one, for example 95.5 for 94.5 degrees.
        EXPECT_EQ(r.timestamp, degrees + 1.0);
        expectNear(r.cameraPose, held.pose, 0.05, 2.0);
    }
}

TEST(RelocalizerTraining, ForestIsTheSameForAnyWorkerCount)
{
    const TrainingKeyframeList keyframes = trainingKeyframes(10, 4);
    const TrainingOptions options = relocalizer_test::roomTraining();
    RegressionForest one, eight;
    // Two engines with the same seed, one per run. With a shared engine the second training would
    // continue the random sequence where the first left it, and the forests would differ for that
    // reason alone.
    ForestEngine a(0), b(0);
    trainForestFromKeyframes(one, 0, options, keyframes, a, 1);
    trainForestFromKeyframes(eight, 0, options, keyframes, b, 8);
    EXPECT_EQ(kvtest::serializedBytes(one), kvtest::serializedBytes(eight));
    // The root is split rather than a leaf, so the equality above compares real trees.
    EXPECT_FALSE(one.trees[0].modes);
}

TEST(RelocalizerTraining, LeavesAndCandidates)
{
    const TrainingKeyframeList keyframes = trainingKeyframes(2, 10);
    TrainingOptions options = relocalizer_test::roomTraining();
    const SplitFeatureDistributions d = splitFeatureDistributions(options);
    auto sample = std::make_shared<KeyframeSample>();
    sample->depthPixel[0] = sample->colourPixel[0] = 100;
    sample->depthPixel[1] = sample->colourPixel[1] = 80;
    sample->cameraPoint = {0, 0, 1.5f};
    sample->scenePoint = {0.25f, -1.0f, 2.0f};

    // One sample makes a leaf whatever the depth budget: its point is the one mode.
    TreeNode single;
    ForestEngine engine(0);
    // A depth budget of 16 leaves plenty of room to split, so it is the sample count that ends the
    // growth here.
    growFromKeyframeSamples(single, 0, options, 16, keyframes, {sample}, engine, d);
    ASSERT_TRUE(single.modes);
    ASSERT_EQ(single.modes->size(), 1u);
    EXPECT_EQ((*single.modes)[0].position, sample->scenePoint);
    EXPECT_FALSE(single.split || single.left || single.right);

    // Samples whose frame index is unknown all go left: every candidate sends them one way, so
    // every score is equal (criterion 1) or NaN (criterion 0), and the first candidate stays.
    KeyframeSampleList stray;
    // Copies of one sample that differ only in scene x, from 0 to 5. Keyframe 99 does not exist in
    // the list of two, which is what makes their index unknown.
    for (int i = 0; i < 6; ++i) {
        auto s = std::make_shared<KeyframeSample>(*sample);
        s->keyframe = 99;
        s->scenePoint[0] = float(i);
        stray.push_back(s);
    }
    for (int32_t criterion : {0, 1}) {
        SCOPED_TRACE(criterion);
        options.splitCriterion = criterion;
        TreeNode node;
        // Equal seeds let `reference` replay the draws of `growing`. This works only as long as
        // generating the candidates is the first thing a node does with its engine; an extra draw
        // before it would break the comparison below.
        ForestEngine growing(3), reference(3);
        // A budget of 1 allows the root to split but makes its children leaves.
        growFromKeyframeSamples(node, 0, options, 1, keyframes, stray, growing, d);
        std::vector<SplitFeature> candidates;
        generateSplitFeatures(uint32_t(options.candidateFeaturesPerNode), uint32_t(options.featureKind), d,
                              candidates, reference);
        ASSERT_TRUE(node.split);
        EXPECT_EQ(node.split->c.x, candidates[0].c.x);
        EXPECT_EQ(node.split->imageThreshold, candidates[0].imageThreshold);
        // The left child holds all six samples. The right one received none and is not created at
        // all, rather than being an empty leaf.
        ASSERT_TRUE(node.left && node.left->modes);
        EXPECT_FALSE(node.right);
    }

    // A depth budget of 0 makes the root a leaf from its first maxLeafSamples samples.
    options.maxLeafSamples = 2;
    TreeNode root;
    growFromKeyframeSamples(root, 0, options, 0, keyframes, stray, engine, d);
    ASSERT_TRUE(root.modes);
    ASSERT_FALSE(root.modes->empty());
    // The first two samples have x = 0 and 1, so a mode built from them cannot lie beyond 1; the
    // samples left out reach up to 5.
    EXPECT_LE((*root.modes)[0].position[0], 1.0f);
}

TEST(RelocalizerTraining, RetrainingALoadedForestKeepsItsSplits)
{
    Relocalizer trainer(relocalizer_test::roomTraining(), relocalizer_test::roomEstimation(), 2);
    insertRoom(trainer, 0, 10);
    const std::vector<uint8_t> bytes = formOf(trainer);
    Relocalizer again(relocalizer_test::roomTraining(), relocalizer_test::roomEstimation(), 2);
    ASSERT_EQ(again.deserialize(ByteBuffer::view(bytes.data(), bytes.size()), 0), bytes.size());
    // A copy, taken before retraining, because the next call changes the forest that `again`
    // holds.
    const RegressionForest loaded = *again.forest();
    insertRoom(again, kRetrainingPass, 10);
    ASSERT_EQ(again.forest()->trees.size(), loaded.trees.size());
    for (size_t t = 0; t < loaded.trees.size(); ++t) {
        const TreeNode& before = loaded.trees[t];
        const TreeNode& after = again.forest()->trees[t];
        ASSERT_TRUE(before.split && after.split);
        // Exact equality of floats is intended: a kept split is carried over, not computed anew.
        EXPECT_EQ(after.split->c.x, before.split->c.x);
        EXPECT_EQ(after.split->d.y, before.split->d.y);
        EXPECT_EQ(after.split->imageThreshold, before.split->imageThreshold);
        // Splits below the root are kept wherever samples still arrive.
        if (before.left && before.left->split && after.left && after.left->split) {
            EXPECT_EQ(after.left->split->imageThreshold, before.left->split->imageThreshold);
        }
    }
    // Any other pass starts a new forest: the same keyframes again give the first forest.
    Relocalizer fresh(relocalizer_test::roomTraining(), relocalizer_test::roomEstimation(), 2);
    insertRoom(fresh, 0, 10);
    // Identical bytes from a new relocaliser also show that pass 0 training depends only on its
    // keyframes and options.
    EXPECT_EQ(formOf(fresh), bytes);
}

TEST(RelocalizerTraining, OnlineTrainingRepeatsOnceRandIsSeeded)
{
    TrainingOptions options = relocalizer_test::roomTraining();
    // Selects online training, which stores a sample set for each frame instead of the keyframe,
    // hence 6 sets and 0 keyframes below.
    options.trainingMethod = 1;
    options.featurePoolSize = 200;
    std::vector<uint8_t> runs[2];
    for (auto& bytes : runs) {
        // Online training draws from the process-wide generator, so it is seeded afresh before
        // each run. Any other use of that generator inside the loop body would have to repeat
        // identically too.
        seedProcessRand(17);
        Relocalizer r(options, relocalizer_test::roomEstimation(), 2);
        insertRoom(r, kRetrainingPass, 6);
        EXPECT_EQ(r.storedSampleSets(), 6u);
        EXPECT_EQ(r.storedKeyframes(), 0u);
        ASSERT_TRUE(r.forest());
        bytes = formOf(r);
        // reset keeps the online sample sets.
        r.reset();
        EXPECT_EQ(r.storedSampleSets(), 6u);
        EXPECT_FALSE(r.forest());
    }
    EXPECT_EQ(runs[0], runs[1]);

    // Without the spread criterion an online node is not split: it becomes a leaf with modes.
    options.splitCriterion = 1;
    // Seeded again because the runs above have moved the process-wide generator on.
    seedProcessRand(17);
    Relocalizer balanced(options, relocalizer_test::roomEstimation(), 2);
    insertRoom(balanced, 0, 2);
    for (const TreeNode& tree : balanced.forest()->trees) {
        ASSERT_TRUE(tree.modes);
        EXPECT_FALSE(tree.modes->empty());
        EXPECT_FALSE(tree.split);
    }
}

TEST(RelocalizerTraining, OddInputEndsWithUsableTrees)
{
    TrainingOptions options = relocalizer_test::roomTraining();
    // A keyframe smaller than the first is sampled within its own size.
    TrainingKeyframeList keyframes = trainingKeyframes(1);
    const RoomView& big = *roomKeyframes()[5];
    DepthImage smallDepth;
    // A 40 x 30 crop from row 100 of the big view, so it holds real depth. A sampler that took its
    // range from the first keyframe, 320 x 240, would read past its end.
    smallDepth.allocate(40, 30);
    for (int32_t y = 0; y < 30; ++y)
        for (int32_t x = 0; x < 40; ++x)
            *smallDepth.pixelAt(x, y) = *big.depth.pixelAt(x, y + 100);
    // The intrinsics carry the crop's own width and height, and the colour and grey images below
    // share them.
    smallDepth.metadata.intrinsics = KV::Intrinsics(40, 30, 262.5f, 262.5f, 20, 15, 0, 0, 0, 0, 0);
    CameraImage smallGrey, smallRgb;
    smallGrey.allocate8bit(40, 30);
    smallRgb.allocate(40, 30, 3);
    smallGrey.metadata.intrinsics = smallRgb.metadata.intrinsics = smallDepth.metadata.intrinsics;
    keyframes.push_back(std::make_shared<TrainingKeyframe>(smallDepth, smallGrey, smallRgb, RollMatrix(), big.pose));
    // Lets a tree draw on both keyframes, the full-size one and the small one.
    options.maxFramesPerTree = 2;
    RegressionForest forest;
    ForestEngine engine(0);
    trainForestFromKeyframes(forest, 0, options, keyframes, engine, 2);
    ASSERT_EQ(forest.trees.size(), 3u);
    EXPECT_TRUE(forest.trees[0].split);

    // No keyframe for a tree, or none with depth: each root is a leaf without modes.
    DepthImage noDepth;
    noDepth.assign(smallDepth);
    for (int32_t y = 0; y < 30; ++y)
        for (int32_t x = 0; x < 40; ++x)
            *noDepth.pixelAt(x, y) = NAN;
    const auto withoutDepth =
        std::make_shared<TrainingKeyframe>(noDepth, smallGrey, smallRgb, RollMatrix(), big.pose);
    // First no keyframes at all, then one keyframe whose depth is NaN at each pixel.
    for (const TrainingKeyframeList& none : {TrainingKeyframeList{}, TrainingKeyframeList{withoutDepth}}) {
        // The frame limit matches the list: 0 for the empty one, 1 for the single keyframe.
        options.maxFramesPerTree = none.empty() ? 0 : 1;
        RegressionForest empty;
        ForestEngine e(0);
        trainForestFromKeyframes(empty, 0, options, none, e, 2);
        for (const TreeNode& tree : empty.trees) {
            // A leaf without modes still has its list, only empty; readers can tell it from a node
            // that was never grown.
            ASSERT_TRUE(tree.modes);
            EXPECT_TRUE(tree.modes->empty());
        }
    }
    // Depth in range but nowhere inside the colour image: sampling gives up.
    TrainingKeyframeList outside = trainingKeyframes(1);
    CameraImage tiny;
    tiny.allocate(2, 2, 3);
    // With focal length 1 and the centre at -1000, a point lands at x/z - 1000. It would need x/z
    // of at least 1000 to enter the 2 x 2 image, which nothing in the room reaches.
    tiny.metadata.intrinsics = KV::Intrinsics(2, 2, 1, 1, -1000, -1000, 0, 0, 0, 0, 0);
    // Depth and grey are kept from the good keyframe, so samples pass the depth check and fail
    // only at the colour image.
    outside[0] = std::make_shared<TrainingKeyframe>(outside[0]->depth, outside[0]->grey, tiny, RollMatrix(),
                                                    outside[0]->pose);
    RegressionForest unreachable;
    ForestEngine e(0);
    trainForestFromKeyframes(unreachable, 0, options, outside, e, 2);
    // Getting here is half of the test: sampling that retried until it found a usable pixel would
    // not return.
    for (const TreeNode& tree : unreachable.trees)
        EXPECT_TRUE(tree.modes && tree.modes->empty());
}

} // namespace
