// Matching a frame without a pose to the landmarks its reference keyframes observe, by
// descriptor: on the synthetic sparse map nearly every visible landmark is found and none
// wrongly; on a hand-made map the distinct landmarks, the first observation's provisional value,
// the cut to the closest matches, a vanished point feature and an empty reference list.

#include "kvslam/SparseMapScene.h"
#include "slam/matching/ReferenceDescriptorMatching.h"
#include "slam/world/World.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <unordered_set>
#include <vector>

namespace {

using bv::slam::Descriptor;
using bv::slam::FeatureMatch;
using bv::slam::FeatureRef;
using bv::slam::Frame;
using bv::slam::FrameId;
using bv::slam::ReferenceCamera;

// Runs descriptor matching from reference keyframes to a target and checks the rows it appends. A
// synthetic scene with known truth measures how many landmarks are found and that none is matched
// wrongly or twice. A hand-made map with chosen descriptor distances then pins down single rules.
// There the keyframes, their points and the observations are set up before matching, because
// candidates are reached through the references' observations and then looked up in the map.
constexpr double kMinFoundShare = 0.95;

TEST(ReferenceDescriptorMatching, FindsTheVisibleLandmarksOfTheSceneWithoutAPose)
{
    kvslam::SparseMapScene scene;
    scene.live->setPose(Pose3d()); // the matcher never looks at the pose
    std::vector<ReferenceCamera> references;
    // References each keyframe of the scene with all its cameras, so no observation is left out by
    // a camera filter.
    for (const FrameId& id : scene.keyframeIds)
        references.push_back({id, ReferenceCamera::kAllCameras});
    bv::slam::IndexMatchParams params;
    params.maxDistance = 25;
    params.ratio = 0.8f;
    std::vector<FeatureMatch> out;
    bv::slam::matchReferencePointsByDescriptor(scene.config, *scene.world, params, references,
                                               *scene.live, out);
    // The two sets make the result one-to-one: a second insert of the same landmark or keypoint
    // fails the check.
    std::unordered_set<FeatureRef, bv::slam::FeatureRefHash> landmarks;
    std::set<int32_t> keypoints;
    for (const FeatureMatch& m : out) {
        ASSERT_EQ(m.frameId, scene.live->id);
        ASSERT_EQ(m.cameraIndex, Frame::kFrameCamera);
        EXPECT_EQ(m.feature, scene.truth[size_t(m.keypointIndex)]);
        EXPECT_EQ(m.depthState, scene.live->pointDepthState(size_t(m.keypointIndex)));
        EXPECT_TRUE(landmarks.insert(m.feature).second) << "a landmark matched twice";
        EXPECT_TRUE(keypoints.insert(m.keypointIndex).second) << "a keypoint matched twice";
    }
    // The matcher may miss a few: with 100 visible landmarks, at least 95 rows are required.
    EXPECT_GE(double(out.size()), kMinFoundShare * double(scene.visibleLandmarks.size()));

    // With a limit only the closest matches remain.
    scene.config.maxIndexMatches = 10;
    // A fresh vector, because the matcher appends to what it is given and the old rows would spoil
    // the count.
    std::vector<FeatureMatch> limited;
    bv::slam::matchReferencePointsByDescriptor(scene.config, *scene.world, params, references,
                                               *scene.live, limited);
    EXPECT_EQ(limited.size(), 10u);
}

// A keyframe map made by hand: keyframe 1 hosts five landmarks observed by keyframes 1 and 2
// (provisional 1 from keyframe 1, 0 from keyframe 2); the target's keypoint i is landmark i's
// descriptor with kFlips[i] bits inverted, among random keypoints.
class HandMadeReferences : public ::testing::Test
{
protected:
    static constexpr int kLandmarks = 5;
    // Each value is also the descriptor distance of that landmark, as different bits are flipped.
    // All lie below the maximum distance of 20, so without a limit all five match. The two equal
    // threes are the closest pair that the limit test expects.
    static constexpr int kFlips[kLandmarks] = {9, 3, 7, 3, 12};

    // The fixed seed makes the descriptors the same on each run; the sequence of mt19937 is laid
    // down by the standard.
    HandMadeReferences() : world(config), target(bv::slam::makeSharedFrame())
    {
        std::mt19937 random(17);
        for (uint64_t k = 1; k <= 2; ++k) {
            auto frame = bv::slam::makeSharedFrame();
            frame->id = FrameId{1, k};
            frame->setPose(Pose3d::identity());
            world.map.insert(frame);
            world.observationIndex.addFrame(frame->id);
            keyframes.push_back(frame);
        }
        target->id = FrameId{1, 50};
        target->cameraKind = 1;
        for (int i = 0; i < kLandmarks; ++i) {
            Descriptor d;
            for (uint8_t& byte : d)
                byte = uint8_t(random() & 0xFF);
            const FeatureRef ref = keyframes[0]->addPointFeature(
                Frame::kFrameCamera, i, 0, {0.0, 0.0, 2.0}, d, {0.0, 0.0, 1.0}, 1.0, 3.0);
            landmarks.push_back(ref);
            for (uint64_t k = 0; k < 2; ++k) {
                // The packed key holds the camera index in the low 32 bits and the keypoint index
                // in the high 32, so keypoint 3 contributes 3 << 32. Casting the camera to
                // uint32_t keeps a negative value from spreading into the upper half.
                FeatureMatch o = FeatureMatch::make(keyframes[k]->id,
                                                    uint32_t(Frame::kFrameCamera) |
                                                        (uint64_t(i) << 32),
                                                    ref, k == 0 ? 1 : 0, 0, 0);
                world.observationIndex.addPointObservation(o);
            }
            // The bits are flipped in a copy, so the descriptor given to the map's landmark stays
            // as drawn.
            Descriptor seen = d;
            // Flips the lowest bits first: for 9 flips that is all of byte 0 and bit 0 of byte 1.
            for (int bit = 0; bit < kFlips[i]; ++bit)
                seen[size_t(bit / 8)] ^= uint8_t(1u << (bit % 8));
            target->detectedKeypoints.keypoints.emplace_back(float(i), 0.0f, 31.0f, 0.0f, 1.0f);
            target->detectedKeypoints.descriptors.push_back(seen);
            // A finite depth, which the matched rows must report as coming from the depth image.
            target->detectedKeypoints.depths.push_back(1.5);
        }
        // Added after the landmarks' keypoints so that keypoint i still belongs to landmark i.
        // Random descriptors differ in about half of their bits, which makes them distractors.
        // Keypoints, descriptors and depths have to grow together, since they share one index.
        for (int i = 0; i < 20; ++i) {
            Descriptor d;
            for (uint8_t& byte : d)
                byte = uint8_t(random() & 0xFF);
            target->detectedKeypoints.keypoints.emplace_back(0.0f, 0.0f, 31.0f, 0.0f, 1.0f);
            target->detectedKeypoints.descriptors.push_back(d);
            target->detectedKeypoints.depths.push_back(bv::slam::kNaN);
        }
        params.maxDistance = 20;
        params.ratio = 0.8f;
    }

    // Takes the rows by value, so a caller can pass existing entries in and gets them back with
    // the new matches after them.
    std::vector<FeatureMatch> match(const std::vector<ReferenceCamera>& references,
                                    std::vector<FeatureMatch> out = {})
    {
        bv::slam::matchReferencePointsByDescriptor(config, world, params, references, *target,
                                                   out);
        return out;
    }

    bv::SparseConfig config;
    bv::slam::World world;
    std::vector<std::shared_ptr<Frame>> keyframes;
    std::vector<FeatureRef> landmarks;
    std::shared_ptr<Frame> target;
    bv::slam::IndexMatchParams params;
};

// The first reference that contributes an observation sets the provisional value: 1 from keyframe
// 1, 0 from keyframe 2. In the last case keyframe 2 is listed first but restricted to camera 3,
// where it has no observations, so keyframe 1 decides and the value is 1.
TEST_F(HandMadeReferences, ALandmarkOfTwoReferencesIsOneRowWithTheFirstProvisional)
{
    struct Case {
        std::vector<ReferenceCamera> references;
        int32_t provisional;
    };
    const FrameId k1 = keyframes[0]->id;
    const FrameId k2 = keyframes[1]->id;
    for (const Case& c : {Case{{{k1, -1}, {k2, -1}}, 1}, Case{{{k2, -1}, {k1, -1}}, 0},
                          Case{{{k2, Frame::kFrameCamera}, {k1, -1}}, 0},
                          Case{{{k2, 3}, {k1, -1}}, 1}}) {
        const std::vector<FeatureMatch> out = match(c.references);
        ASSERT_EQ(out.size(), size_t(kLandmarks));
        for (const FeatureMatch& m : out) {
            EXPECT_EQ(m.feature, landmarks[size_t(m.keypointIndex)]);
            EXPECT_EQ(m.provisional, c.provisional);
            EXPECT_EQ(m.depthState, FeatureMatch::kDepthFromDepthImage);
            EXPECT_EQ(m.frameId, target->id);
        }
    }
}

// The limit of 2 counts new rows only: one existing entry plus two matches gives three. Of the
// distances 9, 3, 7, 3 and 12, landmarks 1 and 3 remain.
TEST_F(HandMadeReferences, ALimitKeepsTheClosestMatchesAndExistingEntriesStay)
{
    config.maxIndexMatches = 2;
    FeatureMatch existing;
    existing.keypointIndex = 99;
    const std::vector<FeatureMatch> out = match({{keyframes[1]->id, -1}}, {existing});
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0].keypointIndex, 99);
    // Compared as a set because the two matches tie at the same distance and their order is not
    // part of the rule.
    const std::set<int32_t> kept = {out[1].keypointIndex, out[2].keypointIndex};
    EXPECT_EQ(kept, (std::set<int32_t>{1, 3})); // the two at distance 3
}

TEST_F(HandMadeReferences, AVanishedPointFeatureAndEmptyReferencesGiveNoRow)
{
    // Removes only the map's point; the test leaves the observation index alone, so the matcher
    // has to cope with a landmark it can no longer look up.
    world.map.removePointFeature(landmarks[2]);
    std::vector<FeatureMatch> out = match({{keyframes[0]->id, -1}});
    ASSERT_EQ(out.size(), size_t(kLandmarks - 1));
    for (const FeatureMatch& m : out)
        EXPECT_NE(m.keypointIndex, 2);

    EXPECT_TRUE(match({}).empty());
    // A keyframe without observations contributes nothing.
    EXPECT_TRUE(match({{FrameId{1, 77}, -1}}).empty());
}

// Passes a single camera's record as the target in place of a whole frame. It holds the same
// keypoints, so the same five matches are expected, but their rows must carry the record's camera
// index 4 and its frame id.
TEST_F(HandMadeReferences, ACameraRecordTargetCarriesItsCameraIndex)
{
    Frame::ImageData record;
    record.cameraKind = 1;
    record.cameraIndex = 4;
    record.frameId = target->id;
    record.detectedKeypoints = target->detectedKeypoints;
    std::vector<FeatureMatch> out;
    bv::slam::matchReferencePointsByDescriptor(config, world, params, {{keyframes[0]->id, -1}},
                                               record, out);
    ASSERT_EQ(out.size(), size_t(kLandmarks));
    for (const FeatureMatch& m : out) {
        EXPECT_EQ(m.cameraIndex, 4);
        EXPECT_EQ(m.frameId, target->id);
    }
}

} // namespace
