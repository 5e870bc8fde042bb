// Matching the local map's point landmarks into a frame: candidate collection (listed keyframes,
// recent frames, the whole map, camera alignment, the candidate limit), the per-keypoint
// lowest-cost rule and the keyframe-by-keyframe search.

#include "slam/matching/LocalMapMatching.h"
#include "slam/records/SparseConfig.h"
#include "slam/world/World.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

namespace {

using bv::slam::FeatureMatch;
using bv::slam::FeatureRef;
using bv::slam::Frame;
using bv::slam::LocalMapCandidate;
using bv::slam::Vector3;

// A power of two keeps the projections in the border cases exact: 512 * 0.64453125 is 330 without
// rounding.
constexpr float kLocalFocal = 512.0f;
constexpr uint64_t kLocalSession = 3;

// Sets the lowest `flips` bits of a zero descriptor, so two results differ in as many bits as
// their flip counts differ, and a result differs from the zero descriptor in exactly `flips` bits.
// Ten flips give 0xFF in byte 0 and 0x03 in byte 1. The count must not exceed the bits a
// descriptor holds.
bv::slam::Descriptor localDescriptor(int32_t flips)
{
    bv::slam::Descriptor d{};
    for (int32_t i = 0; i < flips; ++i)
        d[size_t(i / 8)] ^= uint8_t(1u << (i % 8));
    return d;
}

// Every frame made here has the same pose and intrinsics, so a world point falls on the same pixel
// in keyframes and target alike: (0.5, 0, 4) lands at u = 512 * 0.5 / 4 + 320 = 384, v = 240.
std::shared_ptr<Frame> localMapFrame(uint64_t index)
{
    auto f = bv::slam::makeSharedFrame();
    f->id = {kLocalSession, index};
    f->cameraKind = 1;
    f->primaryIntrinsics =
        KV::Intrinsics(640, 480, kLocalFocal, kLocalFocal, 320.0f, 240.0f, 0, 0, 0, 0, 0);
    f->levelScales = {1.0, 2.0, 4.0, 8.0};
    f->setPose(Pose3d::identity());
    return f;
}

// A World with keyframes at the origin looking along +z, landmarks whose descriptors are the
// zero descriptor with a few bits flipped, and a target frame at the origin too.
struct LocalMapRig {
    // Must stay declared before world, because members are initialised in declaration order and
    // world is constructed from it. Tests that change a setting afterwards pass this object to the
    // search functions themselves.
    bv::SparseConfig config;
    std::unique_ptr<bv::slam::World> world = std::make_unique<bv::slam::World>(config);
    std::shared_ptr<Frame> target = localMapFrame(50);
    bv::slam::PointSearchParams params;
    // Landmarks already taken. Collecting from listed keyframes both skips what is in here and
    // adds what it takes, so a second call on the same rig sees the result of the first.
    bv::slam::FeatureRefSet landmarks;
    // One bit per target keypoint, with keypoint 0 in the lowest bit of word 0. It starts empty,
    // and a search fills it in.
    std::vector<uint32_t> used;
    std::vector<FeatureMatch> out;

    std::shared_ptr<Frame> addKeyframe(uint64_t index)
    {
        auto keyframe = localMapFrame(index);
        world->map.insert(keyframe);
        world->observationIndex.addFrame(keyframe->id);
        return keyframe;
    }

    // A landmark of `host` at the world point, seen at level 0 from the origin; observed by each
    // of `observers` through `camera`.
    FeatureRef addLandmark(Frame& host, const Vector3& x, int32_t flips,
                           const std::vector<Frame*>& observers,
                           int32_t camera = Frame::kFrameCamera)
    {
        // The frames stand at the origin, so the length of x is also its distance from the camera.
        // For (0, 0, 4) the last argument below becomes 3.96.
        const double distance = std::sqrt(x[0] * x[0] + x[1] * x[1] + x[2] * x[2]);
        // Numbers the landmarks of a host 0, 1, 2 in the order they are added. The same number
        // serves as the keypoint in the observations below, also for observers other than the
        // host.
        const int32_t detection = int32_t(host.pointFeatures.size());
        const FeatureRef ref = host.addPointFeature(
            Frame::kFrameCamera, detection, 0, x, localDescriptor(flips), x, 0.5, distance * 0.99);
        // With no observers the landmark exists in its host but not in the observation index,
        // which is enough for tests that do not look landmarks up by observation.
        for (Frame* observer : observers) {
            // Packs the camera into the low 32 bits and the detection into the high 32. Camera 4
            // with detection 1 gives 4 + 2^32. The cast to uint32_t keeps a negative camera value
            // from spreading its sign into the detection half.
            const uint64_t location = uint32_t(camera) | (uint64_t(detection) << 32);
            world->observationIndex.addPointObservation(
                FeatureMatch::make(observer->id, location, ref, 0, 0, FeatureMatch::kNoDepth));
        }
        return ref;
    }

    // A target keypoint where the world point projects, with a descriptor of `flips` bits.
    size_t addTargetKeypoint(const Vector3& x, int32_t flips)
    {
        // Keypoints, descriptors and depths are parallel arrays, so each call appends one entry to
        // all three. The grid is not touched here and has to be built after the last keypoint is
        // added.
        bv::slam::KeypointSet& set = target->detectedKeypoints;
        // The projection divides by x[2], so the point needs a nonzero depth, and a positive one
        // to lie in front of the camera.
        bv::KeyPoint k(float(kLocalFocal * x[0] / x[2] + 320.0),
                       float(kLocalFocal * x[1] / x[2] + 240.0), 31.0f, 0.0f, 1.0f);
        k.octave = 0;
        k.levelScale = 1.0f;
        set.keypoints.push_back(k);
        set.descriptors.push_back(localDescriptor(flips));
        set.depths.push_back(x[2]);
        return set.keypoints.size() - 1;
    }

    // matchCandidates calls this itself; a test that searches the target through another function
    // has to call it first.
    void buildGrid()
    {
        target->featureGrid.build(10, 10, {0.0f, 0.0f}, {640.0f, 480.0f},
                                  target->detectedKeypoints.keypoints);
    }

    // Runs matchCandidatePoints over the candidates with fresh per-keypoint arrays.
    void matchCandidates(const std::vector<LocalMapCandidate>& candidates)
    {
        buildGrid();
        const size_t n = target->detectedKeypoints.keypoints.size();
        std::vector<FeatureMatch> slots(n, bv::slam::unsetFeatureMatch());
        // Starting at the largest double lets the first real cost win its keypoint. Slots and
        // costs are new on each call, whereas used and out belong to the rig and carry over.
        std::vector<double> costs(n, std::numeric_limits<double>::max());
        bv::slam::ProjectionScratch scratch;
        // The target is passed twice, once as the image to search and once as the frame the
        // matches belong to. The two differ only when a single camera record is searched.
        bv::slam::matchCandidatePoints(config, params, *target, candidates, *target, slots, costs,
                                       scratch, used, out, true);
    }
};

TEST(LocalMapMatching, AUsedKeypointNeverReceivesAMatch)
{
    LocalMapRig rig;
    auto keyframe = rig.addKeyframe(1);
    const Vector3 x{0.0, 0.0, 4.0};
    const FeatureRef ref = rig.addLandmark(*keyframe, x, 0, {});
    rig.addTargetKeypoint(x, 0);
    // Marks keypoint 0 as used beforehand. It agrees with the landmark in both position and
    // descriptor, so only this bit can prevent the match.
    rig.used = {1u};
    rig.matchCandidates({{keyframe->pointFeature(ref), keyframe, 0}});
    EXPECT_TRUE(rig.out.empty());
    EXPECT_EQ(rig.used[0], 1u);
    // The two counters separate the stages: the landmark counts as projected once it falls into
    // the image, but as tracked only when it claims a keypoint.
    EXPECT_EQ(keyframe->pointFeature(ref)->trackedCount, 0);
    EXPECT_EQ(keyframe->pointFeature(ref)->projectedCount, 1);
}

TEST(LocalMapMatching, TheLowerCostTakesAKeypointAndTiesKeepTheFirst)
{
    struct Case {
        int32_t firstFlips;
        int32_t secondFlips;
        bool secondWins;
    };
    // The keypoint has the zero descriptor, so the flip counts are the descriptor distances. With
    // 5 against 3 the second landmark displaces the first; with 4 against 4 the cost is not lower
    // and the first stays.
    for (const Case& c : std::vector<Case>{{5, 3, true}, {3, 5, false}, {4, 4, false}}) {
        SCOPED_TRACE(std::to_string(c.firstFlips) + " vs " + std::to_string(c.secondFlips));
        LocalMapRig rig;
        auto keyframe = rig.addKeyframe(1);
        const FeatureRef first = rig.addLandmark(*keyframe, {0.0, 0.0, 4.0}, c.firstFlips, {});
        // Moving the point by 0.001 at depth 4 shifts its projection by 512 * 0.001 / 4 = 0.128
        // pixels, so both landmarks compete for the same keypoint.
        const FeatureRef second = rig.addLandmark(*keyframe, {0.001, 0.0, 4.0}, c.secondFlips, {});
        rig.addTargetKeypoint({0.0, 0.0, 4.0}, 0);
        // The last value of each candidate is its provisional mark. Giving 0 to the first and 1 to
        // the second shows in the match which candidate it was written from.
        rig.matchCandidates({{keyframe->pointFeature(first), keyframe, 0},
                             {keyframe->pointFeature(second), keyframe, 1}});
        ASSERT_EQ(rig.out.size(), 1u);
        const FeatureMatch& m = rig.out[0];
        EXPECT_EQ(m.feature, c.secondWins ? second : first);
        EXPECT_EQ(m.provisional, c.secondWins ? 1 : 0);
        EXPECT_EQ(m.frameId, rig.target->id);
        EXPECT_EQ(m.cameraIndex, Frame::kFrameCamera);
        EXPECT_EQ(m.keypointIndex, 0);
        EXPECT_EQ(m.depthState, FeatureMatch::kDepthFromDepthImage);
        // The first landmark keeps the found count of its overwritten claim.
        EXPECT_EQ(keyframe->pointFeature(first)->trackedCount, 1);
        // A candidate that never held the keypoint is not counted, so the second landmark stays at
        // 0 when it loses or ties.
        EXPECT_EQ(keyframe->pointFeature(second)->trackedCount, c.secondWins ? 1 : 0);
        EXPECT_EQ(rig.used[0], 1u);
    }
}

TEST(LocalMapMatching, ACandidateLimitOfThreeStopsAfterTheThirdCandidate)
{
    LocalMapRig rig;
    rig.config.localMapCandidateLimit = 3;
    auto first = rig.addKeyframe(1);
    auto second = rig.addKeyframe(2);
    // The five points project to u = 320 up to 422.4, well inside the image, so the limit is what
    // shortens the list.
    for (int i = 0; i < 5; ++i)
        rig.addLandmark(*first, {0.2 * i, 0.0, 4.0}, 0, {first.get()});
    rig.addLandmark(*second, {0.0, 0.5, 4.0}, 0, {second.get()});
    std::vector<LocalMapCandidate> candidates;
    bv::slam::collectLocalMapPoints(rig.config, *rig.world, {first->id, second->id}, *rig.target,
                                    rig.landmarks, candidates, false);
    EXPECT_EQ(candidates.size(), 3u);
    // The set grows together with the candidate list, so landmarks cut off by the limit are not
    // marked as taken. The limit is used up within the first keyframe and the second adds nothing.
    EXPECT_EQ(rig.landmarks.size(), 3u);
    for (const LocalMapCandidate& c : candidates)
        EXPECT_EQ(c.keyframe, first);
}

TEST(LocalMapMatching, ALandmarkObservedByTwoListedKeyframesIsOneCandidate)
{
    LocalMapRig rig;
    auto first = rig.addKeyframe(1);
    auto second = rig.addKeyframe(2);
    const FeatureRef shared =
        rig.addLandmark(*first, {0.0, 0.0, 4.0}, 0, {first.get(), second.get()});
    rig.addLandmark(*second, {0.5, 0.0, 4.0}, 0, {second.get()});
    std::vector<LocalMapCandidate> candidates;
    bv::slam::collectLocalMapPoints(rig.config, *rig.world, {first->id, second->id}, *rig.target,
                                    rig.landmarks, candidates, false);
    // Three observations lead to two candidates. The shared landmark comes first because its first
    // observer heads the keyframe list, and it is passed over when the second keyframe is read.
    ASSERT_EQ(candidates.size(), 2u);
    EXPECT_EQ(candidates[0].feature->ref, shared);
    EXPECT_EQ(rig.landmarks.count(shared), 1u);
    // Already taken by the caller: passed over.
    std::vector<LocalMapCandidate> again;
    bv::slam::collectLocalMapPoints(rig.config, *rig.world, {first->id}, *rig.target, rig.landmarks,
                                    again, false);
    EXPECT_TRUE(again.empty());
}

TEST(LocalMapMatching, WholeMapCandidatesAreGatedByDepthAndImageBorder)
{
    LocalMapRig rig;
    auto keyframe = rig.addKeyframe(1);
    // u = 512 x / z + 320: x = ±0.64453125 at z = 1 gives u = 650 and u = -10.
    struct Case {
        Vector3 x;
        bool qualifies;
    };
    // Both depth limits, 0.05 and 10, are inclusive. The image limits include the low side and
    // exclude the high one: u = -10 qualifies and 650 does not, and with v = 512 y / z + 240 the
    // value -10 qualifies and 490 does not.
    const std::vector<Case> cases = {
        {{0.0, 0.0, 0.05}, true},        {{0.0, 0.0, 10.0}, true},
        {{0.0, 0.0, 0.0499}, false},     {{0.0, 0.0, 10.001}, false},
        {{0.64453125, 0.0, 1.0}, false}, {{-0.64453125, 0.0, 1.0}, true},
        {{0.0, -0.48828125, 1.0}, true}, {{0.0, 0.48828125, 1.0}, false},
    };
    std::vector<FeatureRef> refs;
    for (const Case& c : cases)
        refs.push_back(rig.addLandmark(*keyframe, c.x, 0, {}));
    // Projects to (345.6, 265.6) at depth 2 and would pass every gate, so its absence from the
    // result is due to the set alone.
    const FeatureRef taken = rig.addLandmark(*keyframe, {0.1, 0.1, 2.0}, 0, {});
    rig.landmarks.insert(taken);
    std::vector<LocalMapCandidate> candidates;
    // With an empty keyframe list and the last argument true, candidates come from the map itself,
    // which is why these landmarks need no observers.
    bv::slam::collectLocalMapPoints(rig.config, *rig.world, {}, *rig.target, rig.landmarks,
                                    candidates, true);
    std::vector<FeatureRef> collected;
    for (const LocalMapCandidate& c : candidates)
        collected.push_back(c.feature->ref);
    for (size_t i = 0; i < cases.size(); ++i) {
        const bool found =
            std::find(collected.begin(), collected.end(), refs[i]) != collected.end();
        EXPECT_EQ(found, cases[i].qualifies) << i;
    }
    EXPECT_EQ(std::count(collected.begin(), collected.end(), taken), 0);
    // Unlike collecting from listed keyframes, the whole-map pass leaves the set as it was: four
    // candidates were gathered, yet it still holds only the landmark inserted above.
    EXPECT_EQ(rig.landmarks.size(), 1u);
}

TEST(LocalMapMatching, CameraAlignmentTakesOnlyTheBestAlignedCamerasObservations)
{
    for (const bool aligned : {false, true}) {
        SCOPED_TRACE(aligned);
        LocalMapRig rig;
        rig.config.alignedCameraCandidates = aligned;
        auto keyframe = rig.addKeyframe(1);
        // Camera 4 looks sideways (90° about y), camera 7 straight ahead like the target.
        keyframe->cameras.resize(2);
        keyframe->cameras[0].cameraIndex = 4;
        keyframe->cameras[0].bodyFromCamera = Pose3d::identity();
        // These four entries turn the optical axis from (0, 0, 1) to (1, 0, 0). Its dot product
        // with the target's axis is then 0, against 1 for camera 7.
        keyframe->cameras[0].bodyFromCamera.r(0, 0) = 0.0;
        keyframe->cameras[0].bodyFromCamera.r(2, 2) = 0.0;
        keyframe->cameras[0].bodyFromCamera.r(0, 2) = 1.0;
        keyframe->cameras[0].bodyFromCamera.r(2, 0) = -1.0;
        keyframe->cameras[1].cameraIndex = 7;
        keyframe->cameras[1].bodyFromCamera = Pose3d::identity();
        // Set again because the call in localMapFrame ran before these camera transforms were
        // written.
        keyframe->setPose(Pose3d::identity());
        // Both points lie in front of the target, so position does not separate them; the
        // difference is the camera number in their observations.
        const FeatureRef sideways =
            rig.addLandmark(*keyframe, {0.0, 0.0, 4.0}, 0, {keyframe.get()}, 4);
        const FeatureRef ahead =
            rig.addLandmark(*keyframe, {0.5, 0.0, 4.0}, 0, {keyframe.get()}, 7);
        std::vector<LocalMapCandidate> candidates;
        bv::slam::collectLocalMapPoints(rig.config, *rig.world, {keyframe->id}, *rig.target,
                                        rig.landmarks, candidates, false);
        EXPECT_EQ(rig.landmarks.count(ahead), 1u);
        EXPECT_EQ(rig.landmarks.count(sideways), aligned ? 0u : 1u);
        EXPECT_EQ(candidates.size(), aligned ? 1u : 2u);
    }
}

TEST(LocalMapMatching, ARecentFrameOutsideTheMapContributesItsPointMatches)
{
    LocalMapRig rig;
    rig.config.localMapCandidateLimit = 1;
    auto keyframe = rig.addKeyframe(1);
    const FeatureRef a = rig.addLandmark(*keyframe, {0.0, 0.0, 4.0}, 0, {});
    const FeatureRef b = rig.addLandmark(*keyframe, {0.5, 0.0, 4.0}, 0, {});
    auto slot = std::make_shared<bv::slam::LiveFrameSlot>();
    // This frame is never inserted into the map. It can be found by its id only through the window
    // slot registered below.
    slot->frame = localMapFrame(20);
    // Landmark a appears twice, first with provisional 1 and then with 0. The candidate is
    // expected to carry 1, so the first record decides and the later one is dropped.
    slot->matchesA = {FeatureMatch::make(slot->frame->id, 0, a, 1, 0, 0),
                      FeatureMatch::make(slot->frame->id, 0, b, 0, 0, 0),
                      FeatureMatch::make(slot->frame->id, 0, a, 0, 0, 0)};
    rig.world->windowSlots.push_back(slot);
    std::vector<LocalMapCandidate> candidates;
    bv::slam::collectLocalMapPoints(rig.config, *rig.world, {slot->frame->id}, *rig.target,
                                    rig.landmarks, candidates, false);
    // Not held to the limit; each landmark once, with its record's provisional value.
    ASSERT_EQ(candidates.size(), 2u);
    EXPECT_EQ(candidates[0].feature, keyframe->pointFeature(a));
    EXPECT_EQ(candidates[0].provisional, 1);
    EXPECT_EQ(candidates[1].feature, keyframe->pointFeature(b));
}

TEST(LocalMapMatching, SearchingTheListedKeyframesAppendsInKeypointOrder)
{
    LocalMapRig rig;
    auto keyframe = rig.addKeyframe(1);
    const Vector3 xa{0.5, 0.0, 4.0};
    const Vector3 xb{-0.5, 0.2, 4.0};
    const FeatureRef a = rig.addLandmark(*keyframe, xa, 2, {keyframe.get()});
    const FeatureRef b = rig.addLandmark(*keyframe, xb, 1, {keyframe.get()});
    // The keypoints are added in the opposite order to the landmarks, b before a, so the expected
    // result tells keypoint order from landmark order. They lie 128 pixels apart in u, at 256 and
    // 384.
    rig.addTargetKeypoint(xb, 0);
    rig.addTargetKeypoint(xa, 0);
    rig.buildGrid();
    const FeatureMatch earlier = bv::slam::unsetFeatureMatch();
    // An entry already in the list shows that the search appends: it stays at index 0 and the new
    // matches follow from index 1.
    rig.out.push_back(earlier);
    bv::slam::ProjectionSearchStats stats;
    EXPECT_TRUE(bv::slam::searchLocalMapPoints(rig.config, *rig.world, {keyframe->id}, rig.params,
                                               *rig.target, *rig.target, rig.landmarks, rig.used,
                                               rig.out, true, false, &stats));
    ASSERT_EQ(rig.out.size(), 3u);
    EXPECT_EQ(rig.out[1].feature, b);
    EXPECT_EQ(rig.out[1].keypointIndex, 0);
    EXPECT_EQ(rig.out[2].feature, a);
    EXPECT_EQ(rig.out[2].keypointIndex, 1);
    EXPECT_EQ(stats.candidates, 2);
    EXPECT_EQ(stats.visible, 2);
    // Counts the whole list, the earlier entry included: 1 + 2 = 3. The other two figures cover
    // just the landmarks of this search.
    EXPECT_EQ(stats.matches, 3);
    // Bits 0 and 1 are set for the two matched keypoints, 1 + 2 = 3.
    EXPECT_EQ(rig.used[0], 3u);

    // An empty list finds nothing and tells whether the list held matches before.
    std::vector<FeatureMatch> none;
    EXPECT_FALSE(bv::slam::searchLocalMapPoints(rig.config, *rig.world, {}, rig.params, *rig.target,
                                                *rig.target, rig.landmarks, rig.used, none, true,
                                                false));
    EXPECT_TRUE(bv::slam::searchLocalMapPoints(rig.config, *rig.world, {}, rig.params, *rig.target,
                                               *rig.target, rig.landmarks, rig.used, rig.out, true,
                                               false));
    EXPECT_EQ(rig.out.size(), 3u);
}

TEST(LocalMapMatching, KeyframeSearchSkipsExcludedLandmarksAndCountsSightings)
{
    LocalMapRig rig;
    auto keyframe = rig.addKeyframe(1);
    const Vector3 xa{0.5, 0.0, 4.0};
    const Vector3 xb{-0.5, 0.2, 4.0};
    const FeatureRef a = rig.addLandmark(*keyframe, xa, 2, {});
    const FeatureRef b = rig.addLandmark(*keyframe, xb, 1, {});
    rig.addTargetKeypoint(xa, 0);
    rig.addTargetKeypoint(xb, 0);
    rig.buildGrid();
    bv::slam::FeatureRefSet excluded;
    // Landmark b has a fitting keypoint in the target, so without this entry it would be matched
    // as well.
    excluded.insert(b);
    // No frame has the id {99, 99}. It stands first in the list to show that an unknown keyframe
    // is skipped and the search goes on to the next one.
    EXPECT_TRUE(bv::slam::matchKeyframePoints(*rig.world, {{99, 99}, keyframe->id}, rig.params,
                                              *rig.target, *rig.target, excluded, rig.used,
                                              rig.out));
    ASSERT_EQ(rig.out.size(), 1u);
    EXPECT_EQ(rig.out[0].feature, a);
    EXPECT_EQ(rig.out[0].provisional, 0);
    EXPECT_EQ(keyframe->pointFeature(a)->projectedCount, 1);
    EXPECT_EQ(keyframe->pointFeature(a)->trackedCount, 1);
    // An excluded landmark is dropped before projection, so not even its projected count moves.
    EXPECT_EQ(keyframe->pointFeature(b)->projectedCount, 0);
}

TEST(LocalMapMatching, ACameraRecordTargetWritesItsOwnCameraIndex)
{
    LocalMapRig rig;
    auto keyframe = rig.addKeyframe(1);
    const Vector3 x{0.5, 0.0, 4.0};
    rig.addLandmark(*keyframe, x, 2, {});
    rig.addTargetKeypoint(x, 0);
    bv::slam::FrameImageData camera;
    camera.cameraKind = 1;
    camera.cameraIndex = 6;
    camera.frameId = rig.target->id;
    camera.primaryIntrinsics = rig.target->primaryIntrinsics;
    // Both directions of the pose are filled in by hand, since no setPose call on a frame reaches
    // this standalone record.
    camera.cameraPose = Pose3d::identity();
    camera.inverseCameraPose = Pose3d::identity();
    // A copy, so it has to follow addTargetKeypoint. The grid is then built over the record's own
    // keypoints, and the target's grid is not needed here.
    camera.detectedKeypoints = rig.target->detectedKeypoints;
    camera.featureGrid.build(10, 10, {0.0f, 0.0f}, {640.0f, 480.0f},
                             camera.detectedKeypoints.keypoints);
    EXPECT_TRUE(bv::slam::matchKeyframePoints(*rig.world, {keyframe->id}, rig.params, camera,
                                              *rig.target, {}, rig.used, rig.out));
    ASSERT_EQ(rig.out.size(), 1u);
    // The index comes from the searched record, not from the frame passed beside it, while the
    // frame id is the same for both.
    EXPECT_EQ(rig.out[0].cameraIndex, 6);
    EXPECT_EQ(rig.out[0].frameId, rig.target->id);
}

} // namespace
