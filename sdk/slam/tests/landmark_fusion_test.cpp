// The fusion of landmarks into a keyframe: on the synthetic map, the landmarks a keyframe sees
// gain observations at their true keypoints, a second pass adds nothing, and a duplicated
// landmark on a chosen keypoint merges the way its observation counts decide; the gates of the
// single-candidate search on a one-keypoint target; the line dispatch over camera records; and
// the observation index stays consistent throughout.

#include "kvslam/SparseMapScene.h"
#include "line_slam_fixture.h"

#include "slam/matching/LandmarkFusion.h"
#include "slam/matching/LineProjectionMatching.h"
#include "slam/records/SparseConfig.h"
#include "slam/world/World.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>

namespace landmark_fusion_test {

using bv::slam::FeatureMatch;
using bv::slam::FeatureRef;
using bv::slam::Frame;
using bv::slam::FrameId;
using bv::slam::FusionCandidate;
using bv::slam::PointFusionRequest;
using bv::slam::World;

// Measured against every visible landmark, not against the observations added, so a landmark that
// finds no keypoint lowers the share just as one placed on the wrong keypoint does.
constexpr double kLeastCorrectShare = 0.95;
constexpr int32_t kNewObservationTag = 2;

// Every observation the landmark table lists is the one the frame table lists, and back.
void expectConsistentIndex(const World& world)
{
    // The two tables are walked separately and each entry is looked up from the other side. An
    // observation removed from one table but left in the other therefore fails, whichever side
    // still holds it.
    const bv::slam::ObservationGraph& graph = *world.observationIndex.pointGraph;
    size_t byLandmark = 0;
    for (const auto& landmark : graph.landmarks())
        for (const auto& entry : landmark.second) {
            ++byLandmark;
            EXPECT_EQ(entry.second.feature, landmark.first);
            EXPECT_TRUE(graph.hasObservation(entry.second.frameId, landmark.first));
        }
    size_t byFrame = 0;
    for (const auto& frame : graph.frames())
        for (const auto& entry : frame.second) {
            ++byFrame;
            EXPECT_EQ(entry.second.frameId, frame.first);
            EXPECT_TRUE(graph.hasObservation(frame.first, entry.second.feature));
        }
    // Lookups alone would miss a stored total that has drifted, so both walks must also agree with
    // the graph's own counter.
    EXPECT_EQ(byLandmark, byFrame);
    EXPECT_EQ(byLandmark, graph.observationCount());
}

// The synthetic map with its live frame entered as the target keyframe.
struct FusionScene {
    // Must stay the first member: world and target are initialised from it, and members are
    // initialised in the order of their declaration.
    kvslam::SparseMapScene scene;
    World& world;
    std::shared_ptr<Frame> target;

    FusionScene() : world(*scene.world), target(scene.live)
    {
        target->keyframeStatus = 2;
        world.map.insert(target);
        world.observationIndex.addFrame(target->id);
    }
    // Builds a request against the live frame with one candidate per reference, and each reference
    // has to be accepted. A test that searches another frame replaces request.target afterwards.
    PointFusionRequest requestOf(const std::vector<FeatureRef>& landmarks)
    {
        PointFusionRequest request;
        request.target = target;
        for (const FeatureRef& ref : landmarks)
            EXPECT_TRUE(bv::slam::addFusionCandidate(world, ref, request));
        return request;
    }
    // Index of the n-th keypoint, counted from zero, whose truth names a landmark. The && lets n
    // fall only on such keypoints, so n = 3 passes over three of them and returns the fourth. With
    // too few of them the result is 0.
    size_t trueKeypointOf(size_t n) const
    {
        for (size_t k = 0; k < scene.truth.size(); ++k)
            if (scene.truth[k].slot != FeatureRef::kUnsetSlot && n-- == 0)
                return k;
        return 0;
    }
    // Packs the place of the observation into 64 bits: camera index in the low half, keypoint
    // index in the high half. The cast through uint32_t keeps a negative camera index from
    // spreading into the keypoint's half.
    void observe(const FrameId& frame, size_t keypoint, const FeatureRef& landmark)
    {
        const uint64_t location = uint32_t(Frame::kFrameCamera) | (uint64_t(keypoint) << 32);
        world.observationIndex.addPointObservation(FeatureMatch::make(frame, location, landmark, 0,
                                                                      0, 0));
    }
    // Where the target observes the landmark; -1 when it does not.
    int32_t observedAt(const FeatureRef& landmark) const
    {
        for (const auto& entry : world.observationIndex.pointFrameObservations(target->id))
            if (entry.second.feature == landmark)
                return entry.second.keypointIndex;
        return -1;
    }
};

TEST(LandmarkFusion, VisibleLandmarksGainObservationsOnce)
{
    FusionScene s;
    PointFusionRequest request = s.requestOf(s.scene.visibleLandmarks);
    uint64_t added = 0;
    uint64_t fused = 0;
    // The return value is the sum of both counters. No fusion is expected here, since none of the
    // keypoints chosen may already carry another landmark.
    const int64_t total = bv::slam::fusePointsIntoFrame(s.scene.config, s.world, request, added, fused);
    EXPECT_EQ(uint64_t(total), added + fused);
    EXPECT_EQ(fused, 0u);
    size_t correct = 0;
    for (const auto& entry : s.world.observationIndex.pointFrameObservations(s.target->id)) {
        const FeatureMatch& o = entry.second;
        EXPECT_EQ(o.matchTag, kNewObservationTag);
        EXPECT_EQ(o.cameraIndex, Frame::kFrameCamera);
        EXPECT_EQ(o.provisional, 0);
        // Adds one when the landmark placed on this keypoint is the one the scene's truth names
        // there; at() throws if the index lies beyond the truth table.
        correct += s.scene.truth.at(size_t(o.keypointIndex)) == o.feature;
    }
    // Equality holds only because the target starts with no point observations, so whatever it
    // lists now came from this pass.
    EXPECT_EQ(s.world.observationIndex.pointFrameObservations(s.target->id).size(), added);
    EXPECT_GE(double(correct), kLeastCorrectShare * double(s.scene.visibleLandmarks.size()));

    // Everything is observed now: a second pass counts nothing.
    uint64_t addedAgain = 0;
    // The same request is used again, so its candidates must survive a pass that merges nothing. A
    // return of zero covers fusions as well as additions.
    EXPECT_EQ(bv::slam::fusePointsIntoFrame(s.scene.config, s.world, request, addedAgain, fused), 0);
    EXPECT_EQ(addedAgain, 0u);
    expectConsistentIndex(s.world);
}

// One outcome of meeting a landmark that already occupies the chosen keypoint. The observation
// counts decide who survives, unless the occupant belongs to the request too, in which case
// nothing happens.
struct DuplicateCase {
    const char* name;
    int32_t extraObservations;  // of the duplicate, beyond the candidate's count less one
    bool duplicateInRequest;
    // Also true when no merge takes place, so it has to be read together with counted.
    bool candidateSurvives;
    // Expected return value; zero doubles as the sign that the two landmarks stay separate.
    int64_t counted;
};

// Landmark L and its duplicate M, observed by the target at L's true keypoint.
TEST(LandmarkFusion, ADuplicateOnTheChosenKeypointMerges)
{
    const DuplicateCase cases[] = {
        {"equal counts: the duplicate into the candidate", 0, false, true, 1},
        {"the duplicate observed more: the candidate into it", 1, false, false, 1},
        {"the duplicate is itself a candidate", 0, true, true, 0},
    };
    for (const DuplicateCase& c : cases) {
        SCOPED_TRACE(c.name);
        FusionScene s;
        const size_t k = s.trueKeypointOf(3);
        const FeatureRef l = s.scene.truth[k];
        // Taken by value, so the arguments below do not depend on the landmark storage while
        // another landmark is being added.
        const bv::slam::PointFeature original = *s.world.map.findPointFeature(l);
        const std::shared_ptr<Frame> host = s.world.map.findFrameShared(s.scene.keyframeIds[0]);
        // M gets L's position, descriptor and viewing values, which makes it a duplicate in
        // everything but its reference and its observations.
        const FeatureRef m = host->addPointFeature(
            Frame::kFrameCamera, 9999, 0, s.scene.worldPoint(l), original.descriptor,
            original.values, original.valueA, original.valueB);
        const bv::slam::ObservationGraph& graph = *s.world.observationIndex.pointGraph;
        // One observation of M comes from the target, the rest from made-up frames. If L has 3 and
        // the extra is 0, two others give M 3, a tie; with an extra of 1, three others give M 4
        // and M outweighs L.
        const int64_t others = int64_t(graph.landmarkObservationCount(l)) - 1 + c.extraObservations;
        s.observe(s.target->id, k, m);
        for (int64_t i = 0; i < others; ++i) {
            // These frames are entered in the observation index but not in the map. Each iteration
            // needs its own id, so that every observation of M comes from a different frame.
            const FrameId other{5, uint64_t(500 + i)};
            s.world.observationIndex.addFrame(other);
            s.observe(other, size_t(i), m);
        }

        // L stands in the list twice, so the check at the end notices if a merge removes only its
        // first entry.
        s.world.recentPointFeatures = {l, m, l};
        PointFusionRequest request = s.requestOf({l});
        // M joins the set of requested landmarks without becoming a candidate, so only L is
        // searched. Finding M in that set is what must stop the merge.
        if (c.duplicateInRequest)
            request.landmarks.insert(m);
        uint64_t added = 0;
        uint64_t fused = 0;
        EXPECT_EQ(bv::slam::fusePointsIntoFrame(s.scene.config, s.world, request, added, fused),
                  c.counted);
        EXPECT_EQ(fused, uint64_t(c.counted));
        // The keypoint is already occupied by M, so a result here is a merge or nothing, never a
        // new observation.
        EXPECT_EQ(added, 0u);
        const bool merged = c.counted != 0;
        // A candidate that was merged away has its pointer cleared and its reference taken out of
        // the set, so later use of the request cannot reach the erased landmark.
        EXPECT_EQ(request.candidates[0].feature != nullptr, c.candidateSurvives);
        EXPECT_EQ(request.landmarks.count(l), c.candidateSurvives ? 1u : 0u);
        EXPECT_EQ(s.world.map.findPointFeature(l) != nullptr, c.candidateSurvives);
        EXPECT_EQ(s.world.map.findPointFeature(m) != nullptr, !merged || !c.candidateSurvives);
        // The landmark expected on keypoint k afterwards: L when it absorbed M, M when it absorbed
        // L, and M again when nothing merged, because its observation was there first.
        const FeatureRef survivor = c.candidateSurvives ? (merged ? l : m) : m;
        EXPECT_EQ(s.observedAt(survivor), int32_t(k));
        // Every entry of the merged landmark leaves the recent list; the others stay.
        const FeatureRef gone = merged ? (c.candidateSurvives ? m : l) : FeatureRef();
        // The list began as L, M, L. The expected counts of L and M are 2 and 0 when M is gone, 0
        // and 1 when L is gone, and 2 and 1 without a merge.
        const auto& recent = s.world.recentPointFeatures;
        EXPECT_EQ(std::count(recent.begin(), recent.end(), l), l == gone ? 0 : 2);
        EXPECT_EQ(std::count(recent.begin(), recent.end(), m), m == gone ? 0 : 1);
        expectConsistentIndex(s.world);
    }
}

// The other direction: a landmark of the new keyframe that duplicates one its neighbour already
// observes is searched in the neighbour, finds the duplicate's keypoint and merges into it (the
// neighbour's landmark has more observations); the new keyframe then observes the survivor.
TEST(LandmarkFusion, ADuplicateOfTheNewKeyframeMergesIntoItsNeighboursLandmark)
{
    FusionScene s;
    const size_t k = s.trueKeypointOf(5);
    const FeatureRef l = s.scene.truth[k];
    const bv::slam::PointFeature original = *s.world.map.findPointFeature(l);
    // D is hosted by the new keyframe and copies L's position and descriptor, so a search in the
    // neighbour is drawn to the keypoint where L is observed.
    const FeatureRef d = s.target->addPointFeature(Frame::kFrameCamera, int32_t(k), 0,
                                                   s.scene.worldPoint(l), original.descriptor,
                                                   original.values, original.valueA,
                                                   original.valueB);
    s.observe(s.target->id, k, d);
    const std::shared_ptr<Frame> neighbour = s.world.map.findFrameShared(s.scene.keyframeIds[1]);
    // The case rests on this: if the neighbour did not observe L, D would be added to a free
    // keypoint instead of being merged.
    ASSERT_TRUE(s.world.observationIndex.pointGraph->hasObservation(neighbour->id, l));
    // The search looks keypoints up through the frame's grid, so the neighbour's grid is built
    // before the fusion runs.
    neighbour->featureGrid.build(s.scene.config.gridCellWidth, s.scene.config.gridCellHeight,
                                 {0.0f, 0.0f}, {640.0f, 480.0f},
                                 neighbour->detectedKeypoints.keypoints);

    PointFusionRequest request = s.requestOf({d});
    // requestOf always aims at the live frame; here the direction is turned round by pointing the
    // finished request at the neighbour.
    request.target = neighbour;
    uint64_t added = 0;
    uint64_t fused = 0;
    EXPECT_EQ(bv::slam::fusePointsIntoFrame(s.scene.config, s.world, request, added, fused), 1);
    EXPECT_EQ(fused, 1u);
    EXPECT_EQ(added, 0u);
    EXPECT_EQ(request.candidates[0].feature, nullptr) << "merged away";
    EXPECT_EQ(request.landmarks.count(d), 0u);
    EXPECT_EQ(s.world.map.findPointFeature(d), nullptr);
    // D's only observation was on keypoint k of the new keyframe. The merge hands it to L without
    // moving it, so this frame now sees L at the same k.
    EXPECT_EQ(s.observedAt(l), int32_t(k));
    expectConsistentIndex(s.world);
}

// A one-keypoint target of 640 x 480 pixels (f 500) at the origin looking down z, and a landmark
// 2 m in front of it at the principal point.
struct GateRig {
    bv::SparseConfig config;
    Frame target;
    bv::slam::PointFeature landmark;
    FusionCandidate candidate;
    // Inverse squared scale per pyramid level: 1 at scale 1, and 1 / 1.44, about 0.69, at scale
    // 1.2. It shrinks the squared pixel error of keypoints found on coarser levels.
    std::vector<float> weights;
    bv::slam::ProjectionScratch scratch;

    static constexpr double kDepth = 2.0;

    GateRig(int32_t kind, int32_t level)
    {
        target.cameraKind = kind;
        target.primaryIntrinsics =
            KV::Intrinsics(640, 480, 500.f, 500.f, 320.f, 240.f, 0.f, 0.f, 0.f, 0.f, 0.f);
        target.secondaryIntrinsics = target.primaryIntrinsics;
        target.secondaryFromPrimary = Pose3d::identity();
        // At focal length 500 and depth 2 the shift of 0.1 moves the projection by 500 * 0.1 / 2 =
        // 25 pixels, from column 320 to 295.
        target.secondaryFromPrimary.m[9] = -0.1; // the right camera column is 25 px less
        target.levelScales = kvslam::levelScales(8, 1.2);
        for (double s : target.levelScales)
            weights.push_back(float(1.0 / (s * s)));
        target.setPose(Pose3d::identity());
        // With an all-zero descriptor the Hamming distance to a keypoint is simply the number of
        // bits set in that keypoint's descriptor.
        landmark.descriptor.fill(0);
        landmark.values = {0.0, 0.0, 1.0};
        landmark.valueA = 0.5;
        // Range divided by distance picks the level: 2.0 / 2.0 = 1 is the first scale, while 2.2 /
        // 2.0 = 1.1 lies above it but below 1.2 and gives level 1.
        landmark.valueB = level == 0 ? kDepth : kDepth * 1.1; // predicted level 0 or 1
        // The candidate points at the landmark inside this same object, so the rig has to stay
        // where it is; a copy would still refer to the first rig's landmark.
        candidate = {&landmark, {0.0, 0.0, kDepth}};
    }
    // Adds a keypoint dx pixels right of the projection with `bits` descriptor bits set.
    void addKeypoint(float dx, int32_t octave, int32_t bits, double depth = bv::slam::kNaN,
                     float partnerX = -1.0f)
    {
        bv::KeyPoint k(320.0f + dx, 240.0f, 31.0f, 0.0f, 1.0f);
        k.octave = octave;
        // Bits are filled from the lowest upward: 10 bits make the first byte 0xFF and the second
        // 0x03.
        bv::slam::Descriptor d{};
        for (int32_t b = 0; b < bits; ++b)
            d[size_t(b / 8)] |= uint8_t(1u << (b % 8));
        // The four arrays run in parallel and share one index per keypoint, so each call appends
        // exactly one entry to each of them.
        bv::slam::KeypointSet& set = target.detectedKeypoints;
        set.keypoints.push_back(k);
        set.descriptors.push_back(d);
        set.depths.push_back(depth);
        // A negative column means no match in the right camera; the entry is still stored, with
        // size 0, to keep the arrays aligned.
        bv::KeyPoint partner(partnerX, 240.0f, partnerX >= 0.0f ? 31.0f : 0.0f, 0.0f, 1.0f);
        set.secondaryKeypoints.push_back(partner);
    }
    // The chosen keypoint, or -1.
    int64_t search()
    {
        // Rebuilt on each search because keypoints are added after construction; the grid then
        // covers all those added so far.
        target.featureGrid.build(config.gridCellWidth, config.gridCellHeight, {0.0f, 0.0f},
                                 {640.0f, 480.0f}, target.detectedKeypoints.keypoints);
        bv::slam::KeypointPairMatch result;
        if (!bv::slam::searchFusionCandidate(config, target, candidate, weights, scratch, result))
            return -1;
        EXPECT_EQ(result.query, bv::slam::KeypointPairMatch::kNone);
        return int64_t(result.index);
    }
};

// One keypoint against one landmark, with a perfect descriptor match, so that only the geometric
// gates can refuse it.
struct GateCase {
    const char* name;
    int32_t kind;
    // Sets both the level predicted for the landmark and the octave of the keypoint, so the two
    // agree and the level itself never causes a refusal.
    int32_t level;
    float dx;
    double depth;
    bool depthCheck;
    float partnerOffset; // from the right-camera column; negative: no partner
    bool kept;
};

TEST(LandmarkFusion, ReprojectionAndDepthGates)
{
    // The error e is dx squared: 2.4 gives 5.76 and passes, 2.5 gives 6.25 and fails. At level 1
    // the single camera scales 6.76 down to about 4.69 and keeps it, whereas stereo without a
    // partner compares the plain 6.76. With a partner, 2.7 squared, 7.29, still passes and 2.9
    // squared, 8.41, does not.
    const GateCase cases[] = {
        {"single camera, e 5.76", 1, 0, 2.4f, bv::slam::kNaN, false, -1.0f, true},
        {"single camera, e 6.25", 1, 0, 2.5f, bv::slam::kNaN, false, -1.0f, false},
        {"single camera level 1, e 6.76 weighted", 1, 1, 2.6f, bv::slam::kNaN, false, -1.0f, true},
        {"depth gate, measured 1.0", 1, 0, 0.0f, 1.0, true, -1.0f, true},
        {"depth gate, measured 4.0", 1, 0, 0.0f, 4.0, true, -1.0f, false},
        {"depth gate off, measured 4.0", 1, 0, 0.0f, 4.0, false, -1.0f, true},
        {"depth gate, no measurement", 1, 0, 0.0f, bv::slam::kNaN, true, -1.0f, true},
        {"stereo, partner 2.7 px off", 2, 0, 0.0f, bv::slam::kNaN, false, 2.7f, true},
        {"stereo, partner 2.9 px off", 2, 0, 0.0f, bv::slam::kNaN, false, 2.9f, false},
        {"stereo without partner level 0, e 5.76", 2, 0, 2.4f, bv::slam::kNaN, false, -1.0f, true},
        {"stereo without partner level 1, e 6.76 unweighted", 2, 1, 2.6f, bv::slam::kNaN, false,
         -1.0f, false},
        {"third kind, e 6.25", 3, 0, 2.5f, bv::slam::kNaN, false, -1.0f, false},
        {"no camera kind: no gate", 0, 0, 2.9f, bv::slam::kNaN, false, -1.0f, true},
    };
    // The landmark's column in the right camera: 320 less the 25 pixels that the rig's shift makes
    // at depth 2.
    constexpr float kRightColumn = 295.0f;
    for (const GateCase& c : cases) {
        SCOPED_TRACE(c.name);
        GateRig rig(c.kind, c.level);
        rig.config.fusionDepthCheck = c.depthCheck;
        rig.addKeypoint(c.dx, c.level, 0, c.depth,
                        c.partnerOffset < 0.0f ? -1.0f : kRightColumn + c.partnerOffset);
        EXPECT_EQ(rig.search(), c.kept ? 0 : -1);
    }
}

TEST(LandmarkFusion, HammingLimitAndTies)
{
    struct Case {
        const char* name;
        std::vector<int32_t> bits; // per keypoint, all at the projection
        int64_t chosen;
    };
    // The limit includes 50. The tie case fixes the order of preference: of two equal distances
    // the one with the higher index is returned.
    const Case cases[] = {
        {"50 bits accepted", {50}, 0},
        {"51 bits refused", {51}, -1},
        {"the nearest wins", {20, 10, 30}, 1},
        {"the later keypoint wins a tie", {10, 10}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GateRig rig(1, 0);
        // Same place and same octave for each keypoint, so the descriptor distance alone decides
        // between them.
        for (int32_t b : c.bits)
            rig.addKeypoint(0.0f, 0, b);
        EXPECT_EQ(rig.search(), c.chosen);
    }
}

TEST(LandmarkFusion, CandidatesOutOfViewFindNothing)
{
    struct Case {
        const char* name;
        bv::slam::Vector3 position;
        double maxDistance;
        bv::slam::Vector3 normal;
    };
    // Each row is meant to fail on one condition. The second projects to column 320 + 500 * 3 / 2
    // = 1070, past the width of 640, yet its distance of about 3.6 is within 4 and its normal lies
    // nearly along the view. In the last, the cosine 0.436 means about 64 degrees.
    const Case cases[] = {
        {"behind the camera", {0.0, 0.0, -2.0}, 2.0, {0.0, 0.0, -1.0}},
        {"outside the image", {3.0, 0.0, 2.0}, 4.0, {0.8, 0.0, 0.6}},
        {"too far for its range", {0.0, 0.0, 2.0}, 1.5, {0.0, 0.0, 1.0}},
        {"seen more than 60 degrees off its normal", {0.0, 0.0, 2.0}, 2.0, {0.9, 0.0, 0.43589}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GateRig rig(1, 0);
        rig.landmark.valueB = c.maxDistance;
        rig.candidate.position = c.position;
        rig.landmark.values = c.normal;
        // A perfect match waits at the image centre. The point behind the camera would land
        // exactly there if only x / z and y / z were looked at, so its depth has to be checked as
        // well.
        rig.addKeypoint(0.0f, 0, 0);
        EXPECT_EQ(rig.search(), -1);
    }
}

TEST(LandmarkFusion, FusionWithoutTargetIsRefused)
{
    bv::SparseConfig config;
    World world(config);
    PointFusionRequest request;
    uint64_t added = 0;
    uint64_t fused = 0;
    // The request has no candidates either, so the missing target must be refused even when there
    // would be nothing to search.
    EXPECT_THROW(bv::slam::fusePointsIntoFrame(config, world, request, added, fused),
                 std::invalid_argument);
}

// Two line landmarks of a neighbour, each seen by one camera record of the target; the records
// that cannot be searched (no frame id, no intrinsics, no segments) add nothing.
TEST(LandmarkFusion, LineFusionSumsTheCameraRecords)
{
    using line_slam::segment;
    struct Case {
        const char* name;
        bool withRecords;
        int64_t expected;
    };
    const Case cases[] = {{"the frame itself", false, 1}, {"its camera records", true, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        line_slam::LineWorld scene;
        const auto neighbour =
            scene.keyframe(1, {segment(100, 120, 220, 120), segment(100, 60, 220, 60)});
        const FeatureRef a = scene.line(*neighbour, 0, 100, 120, 220, 120);
        const FeatureRef b = scene.line(*neighbour, 1, 100, 60, 220, 60);
        std::vector<FeatureMatch> candidates = {scene.observe(*neighbour, a, 0),
                                                scene.observe(*neighbour, b, 1)};
        // The frame's own segment lies one pixel from line a and 61 rows from line b, which is why
        // only one observation is expected without camera records.
        const auto target = scene.keyframe(2, {segment(110, 121, 210, 121)});
        if (c.withRecords) {
            const auto record = [&](int32_t camera, std::vector<bv::ImageLineSegment> segments) {
                Frame::ImageData r;
                r.frameId = target->id;
                r.cameraIndex = camera;
                r.cameraKind = 1;
                r.primaryIntrinsics = line_scene::pinhole();
                r.bodyFromCamera = Pose3d::identity();
                r.lineSegments = std::move(segments);
                r.lineSegmentDepths.resize(r.lineSegments.size());
                return r;
            };
            // Searched first if at all: no intrinsics, then no frame id, each over a landmark's
            // segment; then one record per landmark and one without segments.
            target->cameras.push_back(record(5, {}));
            target->cameras.push_back(record(6, {}));
            target->cameras.push_back(record(0, {}));
            target->cameras.push_back(record(1, {}));
            target->cameras.push_back(record(7, {}));
            // Positions in the vector are not camera indices: entries 0 and 1 are cameras 5 and 6,
            // which cannot be searched, while entries 2 and 3 are cameras 0 and 1, which hold the
            // same two segments and can.
            target->cameras[0].lineSegments.push_back(segment(110, 121, 210, 121));
            target->cameras[0].primaryIntrinsics = bv::slam::unsetIntrinsics();
            target->cameras[1].lineSegments.push_back(segment(110, 61, 210, 61));
            target->cameras[1].frameId = FrameId{};
            target->cameras[2].lineSegments.push_back(segment(110, 121, 210, 121));
            target->cameras[3].lineSegments.push_back(segment(110, 61, 210, 61));
            // The records were created empty and got their segments afterwards, so the depth
            // arrays have to be brought back to the same length.
            for (auto& r : target->cameras)
                r.lineSegmentDepths.resize(r.lineSegments.size());
            // Adopted only once the records have their final segments, intrinsics and ids.
            target->adoptCameraRecords();
            target->setPose(Pose3d::identity());
        }
        uint64_t added = 0;
        uint64_t fused = 0;
        EXPECT_EQ(bv::slam::fuseLinesIntoFrame(scene.config, scene.world, candidates, *target,
                                               added, fused),
                  c.expected);
        EXPECT_EQ(added, uint64_t(c.expected));
        EXPECT_EQ(fused, 0u);
        FeatureMatch o;
        ASSERT_TRUE(scene.world.observationIndex.lineGraph->findObservation(target->id, a, o));
        // The camera index shows which record supplied the match: 0 for line a and 1 for line b. A
        // 5 or 6 would mean that a record lacking intrinsics or a frame id had been searched.
        EXPECT_EQ(o.cameraIndex, c.withRecords ? 0 : Frame::kFrameCamera);
        if (c.withRecords) {
            ASSERT_TRUE(scene.world.observationIndex.lineGraph->findObservation(target->id, b, o));
            EXPECT_EQ(o.cameraIndex, 1);
        }
    }
}

} // namespace landmark_fusion_test
