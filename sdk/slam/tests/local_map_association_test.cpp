// The live frame's association with the local map on the synthetic sparse map: after a partial
// first association, refining or rebuilding brings the right landmark to nearly every visible
// one, once each; provisional matches are dropped, or come back only where their keypoint stayed
// free; established matches stay unique in every feature mode; the line stage of every method
// leaves the staying and restored line matches; metrics and the viewpoint offer follow their
// switches; and the inputs that change nothing or fail.

#include "kvslam/SparseMapScene.h"
#include "line_slam_fixture.h"

#include "slam/matching/LiveFrameSearch.h"
#include "slam/matching/LocalMapAssociation.h"
#include "slam/world/LiveFrameSlot.h"

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <set>
#include <stdexcept>
#include <unordered_set>

namespace local_map_association_test {

using bv::slam::FeatureMatch;
using bv::slam::FeatureRef;
using bv::slam::FeatureRefHash;
using bv::slam::Frame;
using bv::slam::FrameId;
using bv::slam::LiveFrameSlot;
using bv::slam::World;

// A share and not the full count, so a few landmarks may stay unmatched: with 200 visible
// landmarks at least 190 must sit at their true keypoint.
constexpr double kLeastCorrectShare = 0.95;
constexpr int32_t kPointsOnly = 1;
constexpr int32_t kLinesOnly = 2;

// Builds a reference to a landmark that the tests treat as absent from the map. Different n give
// different references, so a test can follow each one through the association by comparing
// features.
FeatureRef unknownLandmark(int64_t n)
{
    FeatureRef ref;
    ref.frame = FrameId{77, 77};
    ref.camera = Frame::kFrameCamera;
    ref.detection = int32_t(n);
    ref.slot = n;
    return ref;
}

// The scene with the live slot holding the live frame, every keyframe in the local map, and
// every `stride`-th visible landmark already matched to its true keypoint.
struct LiveScene {
    // Must stay the first member: world and live are references into it, and members are
    // initialised in the order of their declaration.
    kvslam::SparseMapScene scene;
    World& world;
    Frame& live;
    std::vector<size_t> trueKeypoints;  // live keypoints that observe a landmark
    std::vector<size_t> distractors;    // live keypoints that observe none

    // With the default stride of 3 the entries 0, 3, 6 and so on of trueKeypoints start out
    // matched, so entries 1 and 2 are free; several tests rely on that. A very large stride such
    // as 1000 leaves just entry 0 and the later multiples, if there are any.
    explicit LiveScene(size_t stride = 3) : world(*scene.world), live(*scene.live)
    {
        world.trackedFeatureKinds = kPointsOnly;
        world.liveFrameSlot = std::make_shared<LiveFrameSlot>();
        world.liveFrameSlot->frame = scene.live;
        world.localKeyframeIds = scene.keyframeIds;
        // truth runs parallel to the live keypoints. An unset slot means that the keypoint shows
        // no landmark, so every index lands in exactly one of the two lists.
        for (size_t k = 0; k < scene.truth.size(); ++k)
            (scene.truth[k].slot == FeatureRef::kUnsetSlot ? distractors : trueKeypoints)
                .push_back(k);
        for (size_t i = 0; i < trueKeypoints.size(); i += stride)
            matches().push_back(matchOf(trueKeypoints[i], scene.truth[trueKeypoints[i]]));
    }
    // Gives the slot's own list and not a copy. Matches pushed here are the input of the next
    // association, and its result is read back the same way; a test that needs the earlier state
    // copies it first.
    std::vector<FeatureMatch>& matches() { return world.liveFrameSlot->matchesA; }
    // Makes a match of the frame camera. provisional is 0 for an established match and 1 for one
    // that the refinement takes out and, with keepProvisionalMatches, may put back.
    FeatureMatch matchOf(size_t keypoint, const FeatureRef& landmark, int32_t provisional = 0) const
    {
        FeatureMatch m;
        m.frameId = live.id;
        m.feature = landmark;
        m.cameraIndex = Frame::kFrameCamera;
        m.keypointIndex = int32_t(keypoint);
        m.provisional = provisional;
        return m;
    }
};

// Correct associations among `matches`; fails on a keypoint or landmark taken twice.
size_t countCorrect(const kvslam::SparseMapScene& scene, const std::vector<FeatureMatch>& matches)
{
    std::set<int32_t> keypoints;
    std::unordered_set<FeatureRef, FeatureRefHash> landmarks;
    size_t correct = 0;
    for (const FeatureMatch& m : matches) {
        // insert() reports false for a value that is already in the set, so a second use of a
        // keypoint or landmark fails here. EXPECT lets the count run on, and the caller still gets
        // a share to compare.
        EXPECT_TRUE(keypoints.insert(m.keypointIndex).second) << "keypoint " << m.keypointIndex;
        EXPECT_TRUE(landmarks.insert(m.feature).second) << "landmark taken twice";
        // A negative index turns into a huge size_t and fails the bound, so it counts as wrong and
        // truth is not read with it. A match at a distractor is wrong as well, because the truth
        // there is unset.
        correct += size_t(m.keypointIndex) < scene.truth.size() &&
                   scene.truth[size_t(m.keypointIndex)] == m.feature;
    }
    return correct;
}

// The three switches pick the entry point and the search variant. The two search switches are set
// for each case and not left at their defaults, and the rebuild runs with both off.
struct EntryCase {
    const char* name;
    bool rebuild;           // associateLiveObservations instead of refineLiveMatches
    bool keyframeVariant;   // keyframeProjectionSearch
    bool wholeMap;          // wholeMapSearch
};

TEST(LocalMapAssociation, BothEntryPointsAssociateTheVisibleLandmarks)
{
    const EntryCase cases[] = {
        {"refine, candidate list", false, false, false},
        {"refine, keyframe by keyframe", false, true, false},
        {"refine, whole map", false, false, true},
        {"rebuild by reference projection", true, false, false},
    };
    for (const EntryCase& c : cases) {
        SCOPED_TRACE(c.name);
        LiveScene s;
        s.scene.config.keyframeProjectionSearch = c.keyframeVariant;
        s.scene.config.wholeMapSearch = c.wholeMap;
        // A copy, since the association changes the list in place. The order check further down
        // needs the matches as they were.
        const std::vector<FeatureMatch> before = s.matches();
        if (c.rebuild)
            bv::slam::associateLiveObservations(s.scene.config, s.world);
        else
            bv::slam::refineLiveMatches(s.scene.config, s.world);
        const size_t visible = s.scene.visibleLandmarks.size();
        // Guards the share below: with no visible landmark, 0 >= 0 would pass without a single
        // association.
        ASSERT_GT(visible, 100u);
        EXPECT_GE(double(countCorrect(s.scene, s.matches())), kLeastCorrectShare * double(visible));
        if (!c.rebuild) { // the established matches stay first, in their order
            for (size_t i = 0; i < before.size(); ++i)
                EXPECT_EQ(s.matches().at(i).feature, before[i].feature);
        }
        for (const FeatureMatch& m : s.matches()) {
            EXPECT_EQ(m.frameId, s.live.id);
            EXPECT_EQ(m.cameraIndex, Frame::kFrameCamera);
        }
    }
}

// Thirty live frames along a path through the synthetic map: each is first associated by
// projection from the previous frame (the first from the middle keyframe), then refined against
// the local map or rebuilt by reference projection; every frame ends with nearly every visible
// landmark at its true keypoint, none twice.
TEST(LocalMapAssociation, ATrajectoryAssociatesNearlyEveryVisibleLandmarkAfterTheFirstSearch)
{
    constexpr int kFrames = 30;
    for (const bool rebuild : {false, true}) {
        SCOPED_TRACE(rebuild ? "rebuild" : "refine");
        // Each step builds a scene of its own, which ends with the step. The shared pointer keeps
        // the last live frame alive beyond that, and its matches are held as a copy for the same
        // reason.
        std::shared_ptr<Frame> previous;
        std::vector<FeatureMatch> previousMatches;
        for (int i = 0; i < kFrames; ++i) {
            SCOPED_TRACE(i);
            kvslam::SparseMapOptions o;
            // Over the 30 steps the yaw runs from 1.5 to -1.4 and the pitch from -1.0 to 0.45,
            // while x goes from 0.05 to -0.066 and z from 0.15 to 0.005. The index runs from 100
            // to 129, so no two live frames share one.
            o.liveYaw = 1.5 - 0.1 * i;
            o.livePitch = -1.0 + 0.05 * i;
            o.livePosition = {0.05 - 0.004 * i, -0.03 + 0.002 * i, 0.15 - 0.005 * i};
            o.liveIndex = uint64_t(100 + i);
            // previousMatches names landmarks of the scene before. That works because the steps
            // change nothing but the live view in the options, so a reference has to mean the same
            // landmark in every scene.
            kvslam::SparseMapScene scene(o);
            World& world = *scene.world;
            world.trackedFeatureKinds = kPointsOnly;
            world.localKeyframeIds = scene.keyframeIds;
            world.referenceKeyframeId = scene.keyframeIds.at(1);
            world.liveFrameSlot = std::make_shared<LiveFrameSlot>();
            world.liveFrameSlot->frame = scene.live;
            // Only the first step comes here. It has no earlier live frame, so the reference
            // keyframe and its recorded point observations stand in for the previous frame and its
            // matches.
            if (!previous) {
                previous = world.map.findFrameShared(world.referenceKeyframeId);
                for (const auto& entry :
                     world.observationIndex.pointFrameObservations(world.referenceKeyframeId))
                    previousMatches.push_back(entry.second);
            }
            world.previousFrameSlot = std::make_shared<LiveFrameSlot>();
            world.previousFrameSlot->frame = previous;
            world.previousFrameSlot->matchesA = previousMatches;
            scene.config.searchMode = 1;
            scene.config.projectionTracking = rebuild;
            bv::slam::searchLiveMatches(scene.config, world);
            // Taken before the second stage, which works on the same list. The number serves the
            // check below and the failure message.
            const size_t first = world.liveFrameSlot->matchesA.size();
            // A low bar for the first stage, by integer division: with 203 visible landmarks, 203
            // / 4 = 50, so 51 matches pass. The strict share applies after the second stage.
            EXPECT_GT(first, scene.visibleLandmarks.size() / 4) << "the first search found matches";
            if (rebuild)
                bv::slam::associateLiveObservations(scene.config, world);
            else
                bv::slam::refineLiveMatches(scene.config, world);
            const size_t visible = scene.visibleLandmarks.size();
            ASSERT_GT(visible, 100u);
            const size_t correct = countCorrect(scene, world.liveFrameSlot->matchesA);
            EXPECT_GE(double(correct), kLeastCorrectShare * double(visible))
                << correct << " of " << visible << " after " << first << " first matches";
            // Hands this step's result to the next one, so errors would carry on along the path: a
            // poor association here weakens the next first search.
            previous = scene.live;
            previousMatches = world.liveFrameSlot->matchesA;
        }
    }
}

// A provisional match on a keypoint the search takes, and one on a keypoint nothing searches.
TEST(LocalMapAssociation, ProvisionalMatchesComeBackOnlyOnFreeKeypoints)
{
    for (const bool keep : {false, true}) {
        SCOPED_TRACE(keep ? "keep provisional" : "drop provisional");
        LiveScene s;
        s.scene.config.keepProvisionalMatches = keep;
        // The stride of 3 matched entries 0, 3, 6 and so on, so the landmark of entry 1 is still
        // to be found and the search should claim this keypoint for it.
        const size_t taken = s.trueKeypoints.at(1); // not among the established matches
        const size_t free = s.distractors.at(0);
        s.matches().push_back(s.matchOf(taken, unknownLandmark(1), 1));
        s.matches().push_back(s.matchOf(free, unknownLandmark(2), 1));
        bv::slam::refineLiveMatches(s.scene.config, s.world);

        const std::vector<FeatureMatch>& out = s.matches();
        size_t restored = 0;
        for (const FeatureMatch& m : out) {
            // Holds with and without the switch. Dropped matches are gone for good, and with the
            // switch on the keypoint is already taken by the searched match, so the provisional
            // one must not return.
            EXPECT_NE(m.feature, unknownLandmark(1));
            restored += m.feature == unknownLandmark(2);
        }
        EXPECT_EQ(restored, keep ? 1u : 0u);
        if (keep) { // after the searched matches
            EXPECT_EQ(out.back().feature, unknownLandmark(2));
            EXPECT_EQ(out.back().provisional, 1);
        }
        // countCorrect() also fails on a keypoint used twice, which would show a restored match
        // laid over a searched one.
        EXPECT_GE(double(countCorrect(s.scene, out)),
                  kLeastCorrectShare * double(s.scene.visibleLandmarks.size()));
    }
}

// A landmark already matched (even to a wrong keypoint) is not searched again, whatever the
// feature mode: no landmark and no keypoint is matched twice.
TEST(LocalMapAssociation, EstablishedMatchesStayUniqueInEveryMode)
{
    struct Case {
        const char* name;
        bool rebuild;
        int32_t featureKinds;
    };
    const Case cases[] = {
        {"refine, points", false, kPointsOnly},
        {"refine, lines only", false, kLinesOnly},
        {"rebuild, points", true, kPointsOnly},
        {"rebuild, lines only", true, kLinesOnly},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A stride of 4 matches entries 0, 4, 8 and so on, which leaves the landmarks of entries 1
        // and 2 unmatched for the wrong matches below.
        LiveScene s(4);
        s.world.trackedFeatureKinds = c.featureKinds;
        // Two landmarks held at distractor keypoints.
        const FeatureRef a = s.scene.truth.at(s.trueKeypoints.at(1));
        const FeatureRef b = s.scene.truth.at(s.trueKeypoints.at(2));
        // Both landmarks are held at a wrong keypoint while their true keypoints stay free. A
        // search that did not skip matched landmarks would find them again there, and
        // countCorrect() would report them as taken twice.
        s.matches().push_back(s.matchOf(s.distractors.at(0), a));
        s.matches().push_back(s.matchOf(s.distractors.at(1), b));
        const size_t before = s.matches().size();
        if (c.rebuild)
            bv::slam::associateLiveObservations(s.scene.config, s.world);
        else
            bv::slam::refineLiveMatches(s.scene.config, s.world);
        // The list must grow in the lines-only cases too, so the mode does not switch off the
        // point search that follows established matches.
        EXPECT_GT(s.matches().size(), before);
        countCorrect(s.scene, s.matches()); // fails on anything matched twice
        size_t aAt = 0;
        // Counts a at the very keypoint where it was placed. The association must neither move it
        // to its true keypoint nor drop it.
        for (const FeatureMatch& m : s.matches())
            aAt += m.feature == a && size_t(m.keypointIndex) == s.distractors.at(0);
        EXPECT_EQ(aAt, 1u);
    }
}

TEST(LocalMapAssociation, TheLaterMatchOfAKeypointWinsTheRebuild)
{
    LiveScene s(1000);
    const size_t k = s.trueKeypoints.at(5);
    const FeatureRef truth = s.scene.truth.at(k);
    const FeatureRef other = s.scene.truth.at(s.trueKeypoints.at(6));
    // The first match is the true one and the second is wrong, so the outcome shows that order
    // decides and not correctness. The whole list is replaced, which also removes the match the
    // scene started with.
    s.matches() = {s.matchOf(k, truth), s.matchOf(k, other)};
    bv::slam::associateLiveObservations(s.scene.config, s.world);
    size_t atK = 0;
    for (const FeatureMatch& m : s.matches())
        if (size_t(m.keypointIndex) == k) {
            ++atK;
            EXPECT_EQ(m.feature, other);
        }
    EXPECT_EQ(atK, 1u);
}

// The same absent landmark goes into both entry points as an established match on a distractor.
// The rebuild leaves it out of its new list; the refinement keeps established matches even when
// their landmark is not in the map.
TEST(LocalMapAssociation, GoneLandmarksLeaveTheRebuildButNotTheRefinement)
{
    LiveScene rebuilt;
    rebuilt.matches().push_back(rebuilt.matchOf(rebuilt.distractors.at(0), unknownLandmark(3)));
    bv::slam::associateLiveObservations(rebuilt.scene.config, rebuilt.world);
    for (const FeatureMatch& m : rebuilt.matches())
        EXPECT_NE(m.feature, unknownLandmark(3));

    LiveScene refined;
    refined.matches().push_back(refined.matchOf(refined.distractors.at(0), unknownLandmark(3)));
    bv::slam::refineLiveMatches(refined.scene.config, refined.world);
    size_t kept = 0;
    for (const FeatureMatch& m : refined.matches())
        kept += m.feature == unknownLandmark(3);
    EXPECT_EQ(kept, 1u);
}

TEST(LocalMapAssociation, NothingChangesWithoutKeyframesOrPose)
{
    const char* cases[] = {"no local keyframes", "NaN pose"};
    for (const char* name : cases) {
        SCOPED_TRACE(name);
        LiveScene s;
        // With the switch off, a refinement that ran would drop the provisional match added below.
        // Its survival therefore shows that the call returned before it touched the list.
        s.scene.config.keepProvisionalMatches = false;
        s.matches().push_back(s.matchOf(s.distractors.at(0), unknownLandmark(4), 1));
        // Compares pointers and not text. This works because name is copied from the same array
        // element.
        if (name == cases[0]) {
            s.world.localKeyframeIds.clear();
        } else {
            Pose3d pose = s.live.pose;
            // One NaN translation coordinate is enough to make the whole pose unusable.
            pose.m[9] = std::numeric_limits<double>::quiet_NaN();
            s.live.pose = pose;
        }
        const std::vector<FeatureMatch> before = s.matches();
        bv::slam::refineLiveMatches(s.scene.config, s.world);
        ASSERT_EQ(s.matches().size(), before.size());
        for (size_t i = 0; i < before.size(); ++i)
            EXPECT_EQ(s.matches()[i].feature, before[i].feature);
    }
}

// A match naming a keypoint past the live frame's is refused before anything changes.
TEST(LocalMapAssociation, OutOfRangeMatchIndicesAreRefused)
{
    for (const bool rebuild : {false, true}) {
        SCOPED_TRACE(rebuild ? "rebuild" : "refine");
        LiveScene s;
        // The provisional match stands first and the bad index last. A check made while the list
        // is being worked through would already have removed the first entry by the time it
        // reached the last, and the comparison below would show it.
        s.matches().insert(s.matches().begin(), s.matchOf(s.distractors.at(0), unknownLandmark(5), 1));
        // truth has one entry per live keypoint, so its size plus 3 lies past the end. The
        // landmark itself is a real one, which leaves the index as the reason for the refusal.
        s.matches().push_back(
            s.matchOf(s.scene.truth.size() + 3, s.scene.truth.at(s.trueKeypoints.at(1))));
        const std::vector<FeatureMatch> before = s.matches();
        if (rebuild)
            EXPECT_THROW(bv::slam::associateLiveObservations(s.scene.config, s.world),
                         std::out_of_range);
        else
            EXPECT_THROW(bv::slam::refineLiveMatches(s.scene.config, s.world), std::out_of_range);
        ASSERT_EQ(s.matches().size(), before.size());
        for (size_t i = 0; i < before.size(); ++i) {
            EXPECT_EQ(s.matches()[i].feature, before[i].feature);
            EXPECT_EQ(s.matches()[i].keypointIndex, before[i].keypointIndex);
        }
    }
}

// Without line landmarks in the local map every method keeps exactly the staying line matches
// and, with the keep switch, the provisional ones.
TEST(LocalMapAssociation, EveryLineMethodKeepsTheStayingLineMatches)
{
    constexpr size_t kSegments = 6;
    // The methods include 7, far from the others, so a value outside 0 to 2 must also leave the
    // line matches in place.
    for (const int32_t method : {0, 1, 2, 7}) {
        for (const bool keep : {false, true}) {
            SCOPED_TRACE(::testing::Message() << "method " << method << (keep ? " keep" : ""));
            LiveScene s;
            s.scene.config.trackLines = true;
            s.scene.config.lineMatchMethod = method;
            s.scene.config.keepProvisionalMatches = keep;
            // For line matches keypointIndex counts line segments. Six segments keep the indices
            // 1, 2 and 4 used below in range.
            s.live.lineSegments.resize(kSegments);
            std::vector<FeatureMatch>& lines = s.world.liveFrameSlot->matchesC;
            lines = {s.matchOf(1, unknownLandmark(10)), s.matchOf(2, unknownLandmark(11), 1),
                     s.matchOf(4, unknownLandmark(12))};
            bv::slam::refineLiveMatches(s.scene.config, s.world);
            // The order matters: staying matches come first and restored ones follow. With the
            // switch on, the list goes in as 10, 11, 12 and comes out as 10, 12, 11.
            std::vector<FeatureRef> expected = {unknownLandmark(10), unknownLandmark(12)};
            if (keep)
                expected.push_back(unknownLandmark(11));
            ASSERT_EQ(lines.size(), expected.size());
            for (size_t i = 0; i < expected.size(); ++i)
                EXPECT_EQ(lines[i].feature, expected[i]);
        }
    }
}

TEST(LocalMapAssociation, MetricsAreAppendedOnlyForEnabledNames)
{
    LiveScene s;
    // Enables one of the two names read below. Each call appends one value to that series, so two
    // calls give two entries, and the other series must not even exist.
    s.scene.config.enabledFlags = {bv::slam::kLocalMapExaminedMetric};
    bv::slam::associateLiveObservations(s.scene.config, s.world);
    bv::slam::associateLiveObservations(s.scene.config, s.world);
    const std::vector<int64_t>& examined =
        s.world.metrics.integerSeries(bv::slam::kLocalMapExaminedMetric);
    ASSERT_EQ(examined.size(), 2u);
    EXPECT_GT(examined[0], 0); // the first call examines the landmarks not yet matched
    EXPECT_FALSE(s.world.metrics.hasIntegerSeries(bv::slam::kLocalMapAssociatedMetric));
}

// A camera record holding the live frame's keypoints.
void addLiveRecord(LiveScene& s)
{
    // The record copies the frame's keypoints and grid in the same order, and its camera sits at
    // the frame's pose through the identity extrinsics. The scene's truth, which is indexed by the
    // frame's keypoints, therefore holds for the record's matches as well.
    bv::slam::FrameImageData record;
    record.frameId = s.live.id;
    record.cameraIndex = 0;
    record.cameraKind = s.live.cameraKind;
    record.primaryIntrinsics = s.live.primaryIntrinsics;
    record.bodyFromCamera = Pose3d::identity();
    record.detectedKeypoints = s.live.detectedKeypoints;
    record.featureGrid = s.live.featureGrid;
    s.live.cameras.push_back(record);
    // Set on the stored element, since push_back() took a copy of the local record. setPose()
    // follows last because it can place only records that are already in the list.
    s.live.cameras.back().owner = &s.live;
    s.live.setPose(s.live.pose); // places the record's camera
}

TEST(LocalMapAssociation, CameraRecordsAreMatchedAndOfferTheirPose)
{
    for (const bool offer : {false, true}) {
        SCOPED_TRACE(offer ? "offer" : "no offer");
        LiveScene s(1000);
        addLiveRecord(s);
        s.scene.config.offerViewPoses = offer;
        s.scene.config.enabledFlags = {bv::slam::kLocalMapExaminedMetric,
                                       bv::slam::kLocalMapAssociatedMetric};
        bv::slam::matchLiveImageToLocalMap(s.scene.config, s.world, 0);
        const bv::slam::FrameImageData& record = s.live.cameras[0];
        // The results of a camera record go to its own matchListA, not to the slot's list that the
        // other tests read.
        EXPECT_GE(double(countCorrect(s.scene, record.matchListA)),
                  kLeastCorrectShare * double(s.scene.visibleLandmarks.size()));
        // The record's list started empty, so the number associated equals its final size. The
        // number examined may be larger, because an examined landmark need not find a keypoint.
        EXPECT_EQ(s.world.metrics.integerSeries(bv::slam::kLocalMapAssociatedMetric),
                  std::vector<int64_t>{int64_t(record.matchListA.size())});
        EXPECT_GE(s.world.metrics.integerSeries(bv::slam::kLocalMapExaminedMetric).at(0),
                  int64_t(record.matchListA.size()));
        ASSERT_EQ(s.world.viewpointSet.entries.size(), offer ? 1u : 0u);
        if (offer) {
            EXPECT_GE(s.world.viewpointSet.entries[0].score, int32_t(record.matchListA.size()));
            EXPECT_DOUBLE_EQ(s.world.viewpointSet.entries[0].pose.m[9], record.cameraPose.m[9]);
        }
        // The frame has a single record at position 0, so 1 is the first position out of range.
        EXPECT_THROW(bv::slam::matchLiveImageToLocalMap(s.scene.config, s.world, 1),
                     std::out_of_range);
    }
}

TEST(LocalMapAssociation, CameraRecordsWithoutKeyframesOrPoseStayAsTheyAre)
{
    const char* cases[] = {"no local keyframes", "NaN camera pose"};
    for (const char* name : cases) {
        SCOPED_TRACE(name);
        LiveScene s;
        addLiveRecord(s);
        bv::slam::FrameImageData& record = s.live.cameras[0];
        // One provisional match in the point list and one in the line list, with line tracking on,
        // so that either stage would have something to take out. Both must still be there after
        // the call.
        record.matchListA = {s.matchOf(s.distractors.at(0), unknownLandmark(6), 1)};
        record.matchListC = {s.matchOf(0, unknownLandmark(7), 1)};
        s.scene.config.trackLines = true;
        if (name == cases[0])
            s.world.localKeyframeIds.clear();
        else
            record.cameraPose.m[10] = std::numeric_limits<double>::quiet_NaN();
        bv::slam::matchLiveImageToLocalMap(s.scene.config, s.world, 0);
        ASSERT_EQ(record.matchListA.size(), 1u);
        EXPECT_EQ(record.matchListA[0].feature, unknownLandmark(6));
        ASSERT_EQ(record.matchListC.size(), 1u);
        EXPECT_EQ(record.matchListC[0].feature, unknownLandmark(7));
    }
}

// A line landmark of a local keyframe and one live segment where it projects: the projection
// method matches the two unless an established line match holds the segment already.
TEST(LocalMapAssociation, TheProjectionLineMethodMatchesFreeSegments)
{
    using line_slam::segment;
    for (const bool held : {false, true}) {
        SCOPED_TRACE(held ? "segment held" : "segment free");
        line_slam::LineWorld scene;
        // The keyframe sees a horizontal segment at y = 120 from x = 100 to 220, and the line
        // landmark is built from the same end points.
        const auto keyframe = scene.keyframe(1, {segment(100, 120, 220, 120)});
        const FeatureRef line = scene.line(*keyframe, 0, 100, 120, 220, 120);
        scene.observe(*keyframe, line, 0);
        scene.world.localKeyframeIds = {keyframe->id};
        scene.world.trackedFeatureKinds = 3;
        auto live = bv::slam::makeSharedFrame();
        live->id = FrameId{1, 50};
        live->cameraKind = 1;
        live->primaryIntrinsics = line_scene::pinhole();
        live->setPose(Pose3d::identity());
        // Near the projection but not equal to it: one pixel lower and ten pixels shorter at each
        // end, so the match has to come from a tolerance and not from identical coordinates.
        live->lineSegments.push_back(segment(110, 121, 210, 121));
        scene.world.liveFrameSlot = std::make_shared<LiveFrameSlot>();
        scene.world.liveFrameSlot->frame = live;
        std::vector<FeatureMatch>& lines = scene.world.liveFrameSlot->matchesC;
        // The segment is taken by an established match with another landmark. The search must then
        // leave it alone, although the projected line would fit.
        if (held) {
            FeatureMatch m;
            m.frameId = live->id;
            m.feature = unknownLandmark(20);
            m.cameraIndex = Frame::kFrameCamera;
            m.keypointIndex = 0;
            lines.push_back(m);
        }
        scene.config.trackLines = true;
        scene.config.lineMatchMethod = 0;
        bv::slam::refineLiveMatches(scene.config, scene.world);
        // One match in both cases: the new one when the segment was free, the old one when it was
        // held. A second entry would mean that the segment was matched twice.
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].keypointIndex, 0);
        EXPECT_EQ(lines[0].feature, held ? unknownLandmark(20) : line);
    }
}

} // namespace local_map_association_test
