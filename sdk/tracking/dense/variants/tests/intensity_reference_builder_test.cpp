// The live intensity tracker's reference builder: seeding the keyframe ring from recorded frames,
// the choice of the texturing keyframe, the projective texturing of the model view against a CPU
// projection of the keyframe image, and the reuse of cached keyframe textures.

#include "IntensityTrackerFixtures.h"

#include "base/geometry/Rotations.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace intensitytest {

namespace {

// A tiny camera keeps the recorded frames of the seeding cases cheap.
KV::Intrinsics tinyCamera()
{
    KV::Intrinsics in = trackertest::smallCamera();
    in.width = 16;
    in.height = 12;
    in.fx = in.fy = 13.0f;
    in.cx = 8.0f;
    in.cy = 6.0f;
    return in;
}

// Record i carries the time firstTime + i, so a ring entry's time tells which record it came from:
// with firstTime 100, time 176 is record 76.
bv::RelocalizationKeyframeSet recordedList(int32_t count, double firstTime)
{
    bv::RelocalizationKeyframeSet set;
    for (int32_t i = 0; i < count; ++i)
        set.frames.push_back(recordedKeyframe(trackertest::orbitPose(i, 1.0), firstTime + i, tinyCamera()));
    return set;
}

// The builder is handed the address of config, so config is declared first: members are destroyed
// in reverse order, and it outlives the builder.
struct Builder {
    bv::LiveIntensityTrackerConfig config;
    std::unique_ptr<bv::ReferenceBuilder> builder;
    Builder()
    {
        bv::ReferenceSources sources;
        sources.config = &config;
        builder = std::make_unique<bv::ReferenceBuilder>(sources);
    }
};

// Interpolates with pixel centres on whole coordinates: x = 2.25 mixes columns 2 and 3 with
// weights 0.75 and 0.25. The result is NaN as soon as one of the four neighbours is outside the
// image, so also for x exactly on the last column.
float bilinear(const CameraImage& image, float x, float y)
{
    // floor and not a plain cast: −0.3 must become −1 and be rejected, where a cast would give 0
    // and extrapolate with a negative weight.
    const int32_t x0 = int32_t(std::floor(x)), y0 = int32_t(std::floor(y));
    if (x0 < 0 || y0 < 0 || x0 + 1 >= image.width || y0 + 1 >= image.height)
        return NAN;
    const float fx = x - float(x0), fy = y - float(y0);
    auto at = [&](int32_t c, int32_t r) { return float(image.pixels.data()[r * image.stride + c]); };
    return (1 - fy) * ((1 - fx) * at(x0, y0) + fx * at(x0 + 1, y0)) + fy * ((1 - fx) * at(x0, y0 + 1) + fx * at(x0 + 1, y0 + 1));
}

} // namespace

// A list longer than the ring is thinned while entries are free, with the step recomputed from
// what is left. The integer division gives 100 / 19 = 5 at first; after record 70, with 15 entries
// taken, it gives 30 / 5 = 6.
TEST(IntensityReferenceBuilder, SeedingSamplesEvenlyAndAFullRingTakesOverItsOldest)
{
    Builder b;
    const bv::RelocalizationKeyframeSet first = recordedList(100, 100.0);
    b.builder->seedKeyframes(first);
    const bv::TextureKeyframeRing& ring = b.builder->keyframeRing();
    // Steps of (100 − a) / (20 − count) after each record: 5 up to record 70, then 6.
    std::vector<int32_t> records;
    for (int32_t a = 0; a <= 70; a += 5)
        records.push_back(a);
    for (int32_t a = 76; a < 100; a += 6)
        records.push_back(a);
    // 15 entries from 0 to 70 and four from 76 to 94 make 19, since the step after 94 leads to
    // 100, past the list. That leaves one entry free for the second list.
    ASSERT_EQ(ring.count(), int32_t(records.size()));
    for (int32_t i = 0; i < ring.count(); ++i) {
        const int32_t record = records[size_t(i)];
        EXPECT_DOUBLE_EQ(ring.at(i)->time, 100.0 + record) << "entry " << i;
        EXPECT_EQ(ring.at(i)->validCount, 0);
        EXPECT_EQ(ring.at(i)->intensity->width, tinyCamera().width);
        EXPECT_EQ(ring.at(i)->depth.width, tinyCamera().width);
        EXPECT_LT(trackertest::positionError(ring.at(i)->pose, trackertest::orbitPose(record, 1.0)), 1e-6);
    }
    // The last free entry takes the next list's first record; the full ring then takes the
    // records one by one, each replacing the oldest entry.
    b.builder->seedKeyframes(recordedList(30, 500.0));
    ASSERT_EQ(ring.count(), bv::ReferenceBuilder::kRingCapacity);
    // Record 0 fills the free entry and records 1 to 29 each push one out, so the last 20 remain:
    // 10 to 29.
    EXPECT_DOUBLE_EQ(ring.at(0)->time, 500.0 + 10);
    EXPECT_DOUBLE_EQ(ring.newest()->time, 500.0 + 29);
    // A reset empties it.
    b.builder->reset();
    EXPECT_EQ(ring.count(), 0);
}

// The 3200-pixel image comes out 800 wide, two halvings, and the focal length must shrink by the
// same factor, 1000 / 4 = 250, or projections into the reduced image would miss.
TEST(IntensityReferenceBuilder, WideRecordedImagesAreHalvedAndRecordsWithoutImagesSkipped)
{
    Builder b;
    bv::RelocalizationKeyframeSet set;
    bv::RelocalizationKeyframe wide;
    wide.colour = std::make_shared<ColorFrameData>();
    wide.colour->allocatePlanes(3200, 4);
    ImageMetadata metadata;
    metadata.intrinsics = tinyCamera();
    metadata.intrinsics.width = 3200;
    metadata.intrinsics.height = 4;
    metadata.intrinsics.fx = metadata.intrinsics.fy = 1000.0f;
    metadata.timestamp = 3.0;
    wide.colour->setMetadata(metadata);
    // Placed ahead of the good record, so the count of 1 also shows that seeding goes on past a
    // record it cannot use.
    set.frames.push_back(bv::RelocalizationKeyframe()); // no colour frame
    set.frames.push_back(wide);
    b.builder->seedKeyframes(set);
    const bv::TextureKeyframeRing& ring = b.builder->keyframeRing();
    ASSERT_EQ(ring.count(), 1);
    EXPECT_EQ(ring.at(0)->intensity->width, 800);
    EXPECT_FLOAT_EQ(ring.at(0)->intensity->metadata.intrinsics.fx, 250.0f);
    EXPECT_DOUBLE_EQ(ring.at(0)->time, 3.0);
    EXPECT_EQ(ring.at(0)->depth.width, 0) << "no recorded depth";
}

// Between equal orientations the cost is the squared distance: from 0.4 to 0.5 it is 0.1² = 0.01.
TEST(IntensityReferenceBuilder, TheKeyframeOfLeastCostIsChosenTheFirstOnTies)
{
    bv::TextureKeyframeRing ring(bv::ReferenceBuilder::kRingCapacity);
    // The keyframes carry a pose and no images, as the choice needs no more. The push order gives
    // the indices 0 to 3 expected below.
    auto entry = [&](const Pose3f& pose) {
        auto keyframe = std::make_shared<TextureKeyframe>();
        keyframe->pose = pose;
        ring.push(keyframe);
    };
    const float angle = 0.2f; // radians about y
    const BVMatrix3<float> turn = rotationMatrixFromQuaternion3f(
        BVVector4<float>{0.0f, std::sin(angle / 2), 0.0f, std::cos(angle / 2)});
    entry(Pose3f::identity());
    entry(Pose3f::fromTranslation(0.5f, 0.0f, 0.0f));
    entry(Pose3f::fromRotationAndTranslation(turn, {0.4f, 0.0f, 0.0f}));
    entry(Pose3f::fromTranslation(0.5f, 0.0f, 0.0f));
    float cost = 0;
    // Entry 2 sits at the queried position but is turned by 0.2 radians, so its rotation has to
    // cost more than the 0.01 of entry 1's offset. Entry 3 ties with entry 1 and loses by coming
    // later.
    EXPECT_EQ(bv::ReferenceBuilder::chooseKeyframe(ring, Pose3f::fromTranslation(0.4f, 0.0f, 0.0f), cost), 1);
    EXPECT_NEAR(cost, 0.01f, 1e-6f);
    EXPECT_EQ(bv::ReferenceBuilder::chooseKeyframe(ring, Pose3f::fromRotationAndTranslation(turn, {0.4f, 0, 0}), cost), 2);
    EXPECT_NEAR(cost, 0.0f, 1e-5f);
    EXPECT_EQ(bv::ReferenceBuilder::chooseKeyframe(ring, Pose3f::fromTranslation(0.0f, 0.0f, 0.0f), cost), 0);
    // Half way between the first two: equal costs, the first wins (as entry 1 beat its copy 3).
    EXPECT_EQ(bv::ReferenceBuilder::chooseKeyframe(ring, Pose3f::fromTranslation(0.25f, 0.0f, 0.0f), cost), 0);
    EXPECT_NEAR(cost, 0.0625f, 1e-6f);
    bv::TextureKeyframeRing empty(bv::ReferenceBuilder::kRingCapacity);
    // An empty ring has no index to give, so a caller must check for −1 before using the result.
    EXPECT_EQ(bv::ReferenceBuilder::chooseKeyframe(empty, Pose3f::identity(), cost), -1);
}

class IntensityModelView : public ::testing::Test
{
protected:
    // A skip in SetUp keeps the test body from running, so the bodies need no check for OpenGL
    // themselves.
    void SetUp() override
    {
        if (!scene.ready())
            GTEST_SKIP() << "no OpenGL on this machine";
    }
    trackertest::RoomScene scene;
};

TEST_F(IntensityModelView, TheTexturedModelViewMatchesACpuProjectionOfTheKeyframe)
{
    auto tracker = makeTracker(scene, TrackerSetup());
    // One keyframe recorded 4 degrees along the orbit textures the view at its start.
    const Pose3f keyframePose = trackertest::orbitPose(10, kOrbitStepDegrees);
    auto set = std::make_shared<bv::RelocalizationKeyframeSet>();
    set->frames.push_back(recordedKeyframe(keyframePose, 1.0));
    tracker->setRelocalizationKeyframes(set);
    const Pose3f start = trackertest::orbitPose(0, kOrbitStepDegrees);
    tracker->applyPoseSample(poseSample(start), kStartTime);
    TrackerFrame frame;
    trackertest::makeFrame(frame, start, kStartTime);
    Pose3f pose;
    ASSERT_TRUE(tracker->trackDepthFrame(frame.depth, frame.intensity, pose));
    ASSERT_EQ(tracker->referenceBuilder().texturedViews(), 1);

    // The shared pointer and the pose are copied between lock and unlock, so the keyframe stays
    // alive afterwards even if a new reference takes over the slot.
    bv::ReferenceSlot& front = tracker->referenceBuilder().lockFront();
    const std::shared_ptr<bv::TrackingKeyframe> model = front.modelKeyframe;
    const Pose3f modelPose = front.modelPose;
    tracker->referenceBuilder().unlockFront();
    ASSERT_FALSE(model->levels.empty());
    float cost = 0;
    bv::ReferenceBuilder::chooseKeyframe(tracker->referenceBuilder().keyframeRing(), modelPose, cost);
    EXPECT_FLOAT_EQ(model->matchCost, cost);
    EXPECT_GT(model->depthFrame.validBox.xEnd, model->depthFrame.validBox.xBegin);

    const CameraImage& synthetic = *model->levels[0].intensity;
    const DepthImage& depth = model->levels[0].depth;
    const TextureKeyframe& keyframe = *tracker->referenceBuilder().keyframeRing().at(0);
    const CameraImage& image = *keyframe.intensity;
    const KV::Intrinsics& dc = depth.metadata.intrinsics;
    const KV::Intrinsics& kc = image.metadata.intrinsics;
    // Poses take camera coordinates to the room's frame, so this product leads from the model
    // view's camera into the keyframe's.
    const Pose3f toKeyframe = keyframe.secondPose.inversed() * modelPose;
    std::vector<float> differences;
    int32_t valid = 0;
    for (int32_t r = 0; r < depth.height; ++r)
        for (int32_t c = 0; c < depth.width; ++c) {
            const float d = depth.row(r)[c];
            // d == d fails for NaN, so a pixel without depth is skipped whether it holds NaN or
            // zero.
            if (!(d == d && d > 0))
                continue;
            ++valid;
            const uint8_t s = synthetic.pixels.data()[r * synthetic.stride + c];
            ASSERT_GT(s, 0) << "depth without texture is masked";
            const float z = d * 0.001f;
            const BVVector3<float> q = toKeyframe * BVVector3<float>{(float(c) + 0.5f - dc.cx) / dc.fx * z,
                                                                    (float(r) + 0.5f - dc.cy) / dc.fy * z, z};
            // The half pixel added for the back-projection is taken off again, because bilinear
            // expects pixel centres on whole coordinates. With equal cameras and an identity
            // transform, u comes out as c.
            const float u = kc.fx * q.x / q.z + kc.cx - 0.5f, v = kc.fy * q.y / q.z + kc.cy - 0.5f;
            const float expected = bilinear(image, u, v);
            if (expected == expected)
                differences.push_back(std::fabs(expected - float(s)));
        }
    ASSERT_GT(valid, depth.width * depth.height / 2) << "most of the view is textured";
    // Pixels that project outside the keyframe image gave NaN and were left out; this bound keeps
    // the statistics from resting on a few pixels.
    ASSERT_GT(differences.size(), size_t(valid) * 9 / 10);
    std::sort(differences.begin(), differences.end());
    // The sorted values are read by rank: of 1000, entry 500 is the median and entry 900 the 90th
    // percentile. A maximum would be too strict, as a tiny shift at a pattern edge gives a large
    // grey-level difference.
    EXPECT_LE(differences[differences.size() / 2], 3.0f) << "median grey-level difference";
    EXPECT_LE(differences[differences.size() * 9 / 10], 12.0f) << "90th percentile (edges of the pattern)";
}

TEST_F(IntensityModelView, RecentKeyframesKeepTheirCachedTextures)
{
    auto tracker = makeTracker(scene, TrackerSetup());
    tracker->setRelocalizationKeyframes(orbitKeyframes(40, 10));
    tracker->applyPoseSample(poseSample(trackertest::orbitPose(0, kOrbitStepDegrees)), kStartTime);
    TrackerFrame frame;
    constexpr int32_t kFrames = 12; // chooses the keyframes at frames 0 and 10
    for (int32_t i = 0; i < kFrames; ++i) {
        trackertest::makeFrame(frame, trackertest::orbitPose(i, kOrbitStepDegrees), kStartTime + i * kFrameInterval);
        Pose3f pose;
        tracker->trackDepthFrame(frame.depth, frame.intensity, pose);
    }
    bv::ReferenceBuilder& builder = tracker->referenceBuilder();
    // Builds can run on a queue, so the counters are read once it is idle.
    builder.waitIdle();
    EXPECT_EQ(builder.texturedViews(), kFrames);
    const auto recent = builder.recentKeyframes();
    ASSERT_EQ(recent.size(), 2u);
    EXPECT_DOUBLE_EQ(recent[0]->time, builder.keyframeRing().at(0)->time);
    EXPECT_DOUBLE_EQ(recent[1]->time, builder.keyframeRing().at(1)->time);
    // Twelve textured views from two uploads: the other ten reused a cached texture.
    EXPECT_EQ(builder.textureUploads(), 2) << "each keyframe image is uploaded once";
}

} // namespace intensitytest
