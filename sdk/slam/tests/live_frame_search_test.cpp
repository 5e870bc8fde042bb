// The live frame's first search on the synthetic sparse map: every strategy of the dispatcher
// associates the landmarks a source observes with the right live keypoints, once each; the rules
// of the list-driven projection search (pose, ties, limit, counters of the losing landmark); the
// order rule of the projection search from the previous frame; the hint parameters of a frame
// whose keyframe decision was withdrawn; the missing-hint error; and the per-record twin.

#include "kvslam/SparseMapScene.h"

#include "features/matching/HammingDistance.h"
#include "slam/matching/LandmarkImageSearch.h"
#include "slam/matching/LiveFrameSearch.h"
#include "slam/world/LiveFrameSlot.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <unordered_set>

namespace live_frame_search_test {

using bv::slam::FeatureMatch;
using bv::slam::FeatureRef;
using bv::slam::FeatureRefHash;
using bv::slam::Frame;
using bv::slam::FrameId;
using bv::slam::LiveFrameSlot;
using bv::slam::World;

// The share is taken of the landmarks the source observes that also have a live keypoint, so with
// 40 of them at least 38 matches must be correct.
constexpr double kLeastCorrectShare = 0.95;
constexpr size_t kSourceKeyframe = 1; // the middle keyframe of three

// The scene with the live slot holding the live frame, the previous slot holding the middle
// keyframe with its observations as point matches, and that keyframe as reference.
struct LiveScene {
    // The scene must stay declared before the reference, because members are initialised in
    // declaration order and world binds to an object the scene holds.
    kvslam::SparseMapScene scene;
    World& world;
    std::shared_ptr<Frame> source;

    LiveScene() : world(*scene.world)
    {
        world.trackedFeatureKinds = 1;
        world.liveFrameSlot = std::make_shared<LiveFrameSlot>();
        // The slot and scene.live share one frame, so a pose or camera record a test sets through
        // scene.live is what the search sees.
        world.liveFrameSlot->frame = scene.live;
        const FrameId id = scene.keyframeIds.at(kSourceKeyframe);
        source = world.map.findFrameShared(id);
        world.previousFrameSlot = std::make_shared<LiveFrameSlot>();
        world.previousFrameSlot->frame = source;
        // The list holds copies of the observations, so tests may change flags, camera indices or
        // the whole list without touching the observation index.
        for (const auto& entry : world.observationIndex.pointFrameObservations(id))
            world.previousFrameSlot->matchesA.push_back(entry.second);
        world.referenceKeyframeId = id;
    }

    // The landmarks the source observes that have a live keypoint.
    size_t visibleSourceLandmarks() const
    {
        const std::unordered_set<FeatureRef, FeatureRefHash> visible(
            scene.visibleLandmarks.begin(), scene.visibleLandmarks.end());
        size_t n = 0;
        // Looking a landmark up in a set gives 0 or 1, so the sum is the number of source matches
        // whose landmark is visible in the live frame.
        for (const FeatureMatch& m : world.previousFrameSlot->matchesA)
            n += visible.count(m.feature);
        return n;
    }
};

// Correct associations among `matches`; fails the test on a keypoint or landmark taken twice or
// on a record that does not describe the live frame's keypoint.
size_t countCorrect(const kvslam::SparseMapScene& scene, const std::vector<FeatureMatch>& matches,
                    int32_t camera)
{
    std::set<int32_t> keypoints;
    std::unordered_set<FeatureRef, FeatureRefHash> landmarks;
    size_t correct = 0;
    for (const FeatureMatch& m : matches) {
        // insert reports false for a value already present. The expectations are non-fatal, so the
        // loop goes on, reports each bad record and still returns a count.
        EXPECT_TRUE(keypoints.insert(m.keypointIndex).second) << "keypoint taken twice";
        EXPECT_TRUE(landmarks.insert(m.feature).second) << "landmark taken twice";
        EXPECT_EQ(m.frameId, scene.live->id);
        EXPECT_EQ(m.cameraIndex, camera);
        EXPECT_EQ(m.outlier, 0);
        EXPECT_EQ(m.matchTag, 0);
        // The truth list is indexed by live keypoint. An index outside it, including a negative
        // one turned into a huge size_t, throws instead of reading past the end.
        correct += scene.truth.at(size_t(m.keypointIndex)) == m.feature;
    }
    return correct;
}

struct StrategyCase {
    const char* name;
    int32_t searchMode;
    int32_t referenceSearchMode;
    bool projectionTracking;
};

TEST(LiveFrameSearch, EveryStrategyAssociatesTheSourceLandmarks)
{
    // referenceSearchMode varies only under searchMode 0 and projectionTracking only under
    // searchMode 1, which gives five distinct settings.
    const StrategyCase cases[] = {
        {"around the reference keyframe", 0, 0, false},
        {"reference keyframe by descriptor", 0, 1, false},
        {"search hints", 2, 0, false},
        {"around the previous matches", 1, 0, false},
        {"projection from the previous frame", 1, 0, true},
    };
    for (const StrategyCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case builds its own scene, since a search writes into the live slot and the flags
        // below alter the previous matches.
        LiveScene s;
        s.scene.config.searchMode = c.searchMode;
        s.scene.config.referenceSearchMode = c.referenceSearchMode;
        s.scene.config.projectionTracking = c.projectionTracking;
        // The search with hints needs this entry, keyed by the live camera and naming the source
        // frame and its camera; without it searchMode 2 throws, as the missing-hint test shows.
        s.world.perCameraMatchSets[Frame::kFrameCamera] = {
            {s.source->id, Frame::kFrameCamera}};
        // A provisional source match must stay provisional in the live frame.
        std::vector<FeatureMatch>& previous = s.world.previousFrameSlot->matchesA;
        // Marking every other match leaves both kinds in the list, so a search that gave all
        // results the same flag would fail the check further down.
        for (size_t i = 0; i < previous.size(); i += 2)
            previous[i].provisional = 1;

        bv::slam::searchLiveMatches(s.scene.config, s.world);
        const std::vector<FeatureMatch>& out = s.world.liveFrameSlot->matchesA;
        const size_t correct = countCorrect(s.scene, out, Frame::kFrameCamera);
        const size_t visible = s.visibleSourceLandmarks();
        // Without this floor an empty scene would pass the share test, as 0 correct of 0 visible
        // satisfies it.
        ASSERT_GT(visible, 20u);
        EXPECT_GE(double(correct), kLeastCorrectShare * double(visible))
            << correct << " of " << visible;
        if (c.searchMode == 1) {
            std::unordered_set<FeatureRef, FeatureRefHash> provisional;
            for (const FeatureMatch& m : previous)
                if (m.provisional == 1)
                    provisional.insert(m.feature);
            // The comparison works in both directions: a provisional source match gives 1, and an
            // established one must give 0.
            for (const FeatureMatch& m : out)
                EXPECT_EQ(m.provisional, int32_t(provisional.count(m.feature)));
        }
    }
}

// A second landmark on A's host at A's position, its descriptor A's with `flips` bits inverted
// among those where A agrees with `reference` (so that it lies exactly `flips` bits farther from
// it).
FeatureRef cloneLandmark(World& world, const FeatureRef& a, int32_t flips,
                         const bv::slam::Descriptor& reference)
{
    const std::shared_ptr<Frame> host = world.findFrame(a.frame);
    // The feature is copied by value, so its fields stay usable whatever adding the clone does to
    // the host's storage.
    const bv::slam::PointFeature original = *host->pointFeature(a);
    bv::slam::Descriptor descriptor = original.descriptor;
    // Inverting a bit that agrees with the reference adds exactly one to the Hamming distance,
    // while inverting a differing bit would reduce it. If A is 4 bits from the reference, 6 flips
    // put the clone at 10. Bit 10, for example, is mask 4 in byte 1. Should fewer bits agree than
    // flips asks for, the loop ends at 256 with a smaller difference.
    for (size_t bit = 0; bit < 256 && flips > 0; ++bit) {
        const uint8_t mask = uint8_t(1u << (bit % 8));
        if (((descriptor[bit / 8] ^ reference[bit / 8]) & mask) == 0) {
            descriptor[bit / 8] ^= mask;
            --flips;
        }
    }
    // The stored position is relative to the host, so it goes through the host's pose before it is
    // handed over.
    const BVVector3<double> x = host->pose * BVVector3<double>{
        original.position()[0], original.position()[1], original.position()[2]};
    // The offset on the detection index gives the clone a reference different from A's, which is
    // how the tests tell who won a keypoint.
    return host->addPointFeature(Frame::kFrameCamera, original.ref.detection + 100000, 0,
                                 {x.x, x.y, x.z}, descriptor, original.values, original.valueA,
                                 original.valueB);
}

// The descriptor of the live keypoint that truly observes the landmark.
bv::slam::Descriptor liveDescriptorOf(const kvslam::SparseMapScene& scene, const FeatureRef& f)
{
    // When no keypoint matches, the failure is recorded but not fatal, so the caller carries on
    // with a value-initialised descriptor.
    for (size_t k = 0; k < scene.truth.size(); ++k)
        if (scene.truth[k] == f)
            return scene.live->detectedKeypoints.descriptors[k];
    ADD_FAILURE() << "the landmark has no live keypoint";
    return {};
}

// The first source match whose landmark has a live keypoint.
FeatureMatch visibleSourceMatch(const LiveScene& s)
{
    const std::unordered_set<FeatureRef, FeatureRefHash> visible(
        s.scene.visibleLandmarks.begin(), s.scene.visibleLandmarks.end());
    for (const FeatureMatch& m : s.world.previousFrameSlot->matchesA)
        if (visible.count(m.feature))
            return m;
    ADD_FAILURE() << "no visible source landmark";
    return {};
}

struct ClaimCase {
    const char* name;
    int32_t loserFlips; // bits by which the second landmark's descriptor differs
    bool countSightings;
};

TEST(LandmarkImageSearch, AKeypointGoesToTheFirstOfTheCheapestLandmarks)
{
    // The clone shares A's position, so both landmarks project to the same place and compete for
    // one keypoint. Zero flips makes an exact tie; six makes the clone lose by exactly 6 bits.
    const ClaimCase cases[] = {
        {"equal distance keeps the first", 0, true},
        {"a farther second landmark loses", 6, true},
        {"without counting the counters stay", 6, false},
    };
    for (const ClaimCase& c : cases) {
        SCOPED_TRACE(c.name);
        LiveScene s;
        const FeatureMatch a = visibleSourceMatch(s);
        const FeatureRef b = cloneLandmark(s.world, a.feature, c.loserFlips,
                                           liveDescriptorOf(s.scene, a.feature));
        FeatureMatch second = a;
        second.feature = b;
        second.provisional = 1;
        // A stands first on purpose: in the tie only the list order decides, so swapping the two
        // would make the clone the expected winner.
        const std::vector<FeatureMatch> sources{a, second};
        std::vector<FeatureMatch> out;
        bv::slam::searchReferencePointsByProjection(s.scene.config, s.world, sources,
                                                    Frame::kFrameCamera,
                                                    s.source->detectedKeypoints.keypoints,
                                                    *s.scene.live, out, c.countSightings);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].feature, a.feature);
        EXPECT_EQ(out[0].provisional, a.provisional);
        EXPECT_EQ(s.scene.truth.at(size_t(out[0].keypointIndex)), a.feature);
        const bv::slam::PointFeature& loser = *s.world.findFrame(b.frame)->pointFeature(b);
        // The losing landmark still counts as projected and tracked once when counting is on. Its
        // counters start at 0, so they must read 1 with counting and 0 without.
        const int32_t expected = c.countSightings ? 1 : 0;
        EXPECT_EQ(loser.projectedCount, expected);
        EXPECT_EQ(loser.trackedCount, expected);
    }
}

TEST(LandmarkImageSearch, ALimitKeepsTheCheapestInIncreasingOrder)
{
    LiveScene s;
    const std::vector<FeatureMatch>& sources = s.world.previousFrameSlot->matchesA;
    // The lambda captures by reference, so the limit set between the two calls applies to the
    // second. Counting is off so that the first run leaves the landmarks' counters alone.
    const auto search = [&](std::vector<FeatureMatch>& out) {
        bv::slam::searchReferencePointsByProjection(s.scene.config, s.world, sources,
                                                    Frame::kFrameCamera,
                                                    s.source->detectedKeypoints.keypoints,
                                                    *s.scene.live, out, false);
    };
    const auto distance = [&](const FeatureMatch& m) {
        const bv::slam::PointFeature& p = *s.world.findFrame(m.feature.frame)->pointFeature(m.feature);
        // The length is in bytes: 32 bytes cover the descriptor's 256 bits.
        return bv::hammingDistance(p.descriptor.data(),
                                   s.scene.live->detectedKeypoints.descriptors.at(
                                       size_t(m.keypointIndex)).data(), 32);
    };
    std::vector<FeatureMatch> all;
    search(all);
    std::vector<uint32_t> distances;
    for (const FeatureMatch& m : all)
        distances.push_back(distance(m));
    // Sorting the distances of the unlimited search gives the expected values without relying on
    // the order in which that search returns its matches.
    std::sort(distances.begin(), distances.end());

    constexpr size_t kLimit = 7;
    // There must be more matches than the limit, at least 8 here, or the limited search would have
    // nothing to drop.
    ASSERT_GT(all.size(), kLimit);
    s.scene.config.maxProjectionMatches = kLimit;
    std::vector<FeatureMatch> limited;
    search(limited);
    ASSERT_EQ(limited.size(), kLimit);
    // Distances are compared, not landmarks, because several matches may tie at the cut and any of
    // them would be a valid choice.
    for (size_t i = 0; i < kLimit; ++i)
        EXPECT_EQ(distance(limited[i]), distances[i]) << i;
}

TEST(LandmarkImageSearch, ATargetWithoutAFinitePoseGetsNothing)
{
    LiveScene s;
    Pose3d pose = s.scene.live->pose;
    // One NaN entry is enough to make the pose non-finite. The sources are the same full list that
    // gives matches in the limit test, so the empty result is due to the pose.
    pose.m[9] = std::numeric_limits<double>::quiet_NaN();
    s.scene.live->setPose(pose);
    std::vector<FeatureMatch> out;
    bv::slam::searchReferencePointsByProjection(s.scene.config, s.world,
                                                s.world.previousFrameSlot->matchesA,
                                                Frame::kFrameCamera,
                                                s.source->detectedKeypoints.keypoints,
                                                *s.scene.live, out, true);
    EXPECT_TRUE(out.empty());
}

TEST(LiveFrameSearch, AWithdrawnKeyframeUsesTheConfiguredHintLimits)
{
    bv::SparseConfig config;
    config.keyframeMatchDistance = 61;
    config.keyframeMatchRatio = 0.7;
    Frame frame;
    // Status 0 and 2 give the fixed 35 and 0.5 although the configuration says otherwise; only
    // status 3 takes the configured 61 and 0.7. The two pairs share no value, so a mix-up would
    // show.
    const struct {
        int32_t status;
        int32_t maxDistance;
        float ratio;
    } cases[] = {{0, 35, 0.5f}, {2, 35, 0.5f}, {3, 61, 0.7f}};
    for (const auto& c : cases) {
        frame.keyframeStatus = c.status;
        const bv::slam::IndexMatchParams p = bv::slam::hintSearchParams(config, frame);
        EXPECT_EQ(p.maxDistance, c.maxDistance) << c.status;
        EXPECT_FLOAT_EQ(p.ratio, c.ratio) << c.status;
        EXPECT_FALSE(p.rotationCheck);
    }
}

TEST(LiveFrameSearch, AMissingHintEntryIsAnErrorThatLeavesTheLiveLists)
{
    LiveScene s;
    s.scene.config.searchMode = 2;
    const FeatureMatch kept = visibleSourceMatch(s);
    // The live list starts with one match, so that the checks after the error can tell an
    // untouched list from a cleared one.
    s.world.liveFrameSlot->matchesA = {kept};
    s.world.perCameraMatchSets[0] = {{s.source->id, Frame::kFrameCamera}}; // another camera
    try {
        bv::slam::searchLiveMatches(s.scene.config, s.world);
        ADD_FAILURE() << "no error";
    } catch (const std::out_of_range& e) {
        // The message is compared in full, so rewording it where it is thrown breaks this test.
        EXPECT_EQ(std::string(e.what()), "invalid unordered_map<K, T> key");
    }
    ASSERT_EQ(s.world.liveFrameSlot->matchesA.size(), 1u);
    EXPECT_EQ(s.world.liveFrameSlot->matchesA[0].feature, kept.feature);
}

TEST(LiveFrameSearch, ALaterPreviousMatchTakesAKeypointUnlessTheEarlierIsEstablished)
{
    // With a provisional earlier match the later one takes the keypoint; with an established one,
    // flag 0, the earlier keeps it.
    for (const int32_t earlierProvisional : {1, 0}) {
        SCOPED_TRACE(earlierProvisional);
        LiveScene s;
        s.scene.config.searchMode = 1;
        s.scene.config.projectionTracking = true;
        FeatureMatch a = visibleSourceMatch(s);
        a.provisional = earlierProvisional;
        FeatureMatch b = a;
        // Zero flips makes both landmarks equally distant from the live descriptor, so only order
        // and the provisional flag can decide.
        b.feature = cloneLandmark(s.world, a.feature, 0, liveDescriptorOf(s.scene, a.feature));
        b.provisional = 1;
        // The later match comes from a copy of the same source keypoint, later in sorted order.
        std::vector<bv::KeyPoint>& keypoints = s.source->detectedKeypoints.keypoints;
        // The copy goes to the end, so its index is larger than that of a's keypoint: with 300
        // keypoints it becomes number 300.
        keypoints.push_back(keypoints.at(size_t(a.keypointIndex)));
        b.keypointIndex = int32_t(keypoints.size() - 1);
        // The list is given in reverse, b before a, so the expected owner follows from the
        // search's own ordering and not from the order of the input.
        s.world.previousFrameSlot->matchesA = {b, a};

        bv::slam::searchLiveMatches(s.scene.config, s.world);
        // The blocked later match may find another keypoint; the true one has one owner.
        size_t owners = 0;
        for (const FeatureMatch& m : s.world.liveFrameSlot->matchesA) {
            if (s.scene.truth.at(size_t(m.keypointIndex)) != a.feature)
                continue;
            ++owners;
            EXPECT_EQ(m.feature, earlierProvisional == 0 ? a.feature : b.feature);
        }
        // The loop checks nothing if no match lands on the true keypoint, so the count must also
        // rule out zero owners.
        EXPECT_EQ(owners, 1u);
    }
}

// Gives a frame one camera record (index 0) holding its own keypoints, grid and pose.
void addOwnRecord(Frame& frame)
{
    // The record receives copies, so later changes to the frame's own keypoints, grid or pose do
    // not reach it.
    Frame::ImageData record;
    record.frameId = frame.id;
    record.cameraIndex = 0;
    record.cameraKind = frame.cameraKind;
    record.primaryIntrinsics = frame.primaryIntrinsics;
    record.detectedKeypoints = frame.detectedKeypoints;
    record.featureGrid = frame.featureGrid;
    record.cameraPose = frame.pose;
    record.inverseCameraPose = frame.inversePose;
    frame.cameras.push_back(record);
}

TEST(LiveFrameSearch, ThePerRecordTwinSearchesTheRecordAndNeverProjects)
{
    LiveScene s;
    s.scene.config.searchMode = 1;
    s.scene.config.projectionTracking = true;
    addOwnRecord(*s.scene.live);
    addOwnRecord(*s.source);
    // The matches must name camera 0 to refer to the record added to the source, not to the
    // frame's own keypoints.
    for (FeatureMatch& m : s.world.previousFrameSlot->matchesA)
        m.cameraIndex = 0;

    bv::slam::searchLiveMatches(s.scene.config, s.world, 0, 0);
    // Results of this overload go to the match list of the live frame's record, so the slot's list
    // must stay empty.
    EXPECT_TRUE(s.world.liveFrameSlot->matchesA.empty());
    const std::vector<FeatureMatch>& out = s.scene.live->cameras[0].matchListA;
    const size_t correct = countCorrect(s.scene, out, 0);
    EXPECT_GE(double(correct), kLeastCorrectShare * double(s.visibleSourceLandmarks()));

    // Each frame has a single record, so index 1 names none and must raise an error.
    EXPECT_THROW(bv::slam::searchLiveMatches(s.scene.config, s.world, 1, 0), std::out_of_range);
}

} // namespace live_frame_search_test
