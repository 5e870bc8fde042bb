// Culling of redundant keyframes: which keyframes may go at all, the redundancy count (close
// observations only, landmarks seen often enough at the same or a finer scale), the strict ratio
// at its edge, deferral and the pause while removals wait, sparing the newest redundant keyframe,
// the time budget (an injected clock), the keyframe limit's criteria and spared intervals, and the
// covisible-support variant.

#include "slam/backend/KeyframeCulling.h"
#include "slam/backend/KeyframeMaintenanceTasks.h"
#include "slam/records/ImuInterval.h"
#include "slam/records/SparseConfig.h"
#include "slam/world/World.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <set>
#include <vector>

namespace keyframe_culling_test {

using bv::SparseConfig;
using bv::slam::FeatureMatch;
using bv::slam::FeatureRef;
using bv::slam::Frame;
using bv::slam::FrameId;
using bv::slam::ImuInterval;
using bv::slam::ImuIntervalChain;
using bv::slam::World;

using bv::slam::kNaN;
constexpr uint64_t kCullingSession = 0;
constexpr size_t kKeypoints = 40;
constexpr double kSpacing = 0.1; // seconds between keyframes

FrameId idOf(uint64_t index, uint64_t session = kCullingSession) { return FrameId{session, index}; }

// A clock that moves one millisecond on every reading.
struct SteppingClock {
    double now = 0.0;
    double operator()() { return now += 1.0; }
};

class KeyframeCulling : public ::testing::Test
{
protected:
    KeyframeCulling()
    {
        config.cullingCovisibleMinWeight = 1;
        world.createTaskSlots(false);
    }
    ~KeyframeCulling() override { world.drainQueues(); }

    // A keyframe of `session` whose keypoints lie at 1 m on level 0; the chain grows by one
    // interval ending at it.
    std::shared_ptr<Frame> addKeyframe(uint64_t index, uint64_t session = kCullingSession)
    {
        auto frame = std::make_shared<Frame>();
        frame->id = idOf(index, session);
        frame->cameraKind = 1;
        frame->keyframeStatus = 2;
        frame->setPose(Pose3d::identity());
        frame->detectedKeypoints.keypoints.assign(kKeypoints, bv::KeyPoint(1, 1, 7, 0, 1));
        frame->detectedKeypoints.depths.assign(kKeypoints, 1.0);
        world.map.insert(frame);
        world.observationIndex.addFrame(frame->id);
        world.recentKeyframes.push_front(frame->id);
        std::shared_ptr<ImuIntervalChain>& chain = world.imuChains[session];
        if (!chain) {
            chain = std::make_shared<ImuIntervalChain>();
            chain->start(frame->id);
        } else {
            const FrameId previous = chain->newestFrameId();
            chain->append(std::make_shared<ImuInterval>(previous, frame->id,
                                                        double(previous.w1) * kSpacing,
                                                        double(index) * kSpacing));
        }
        return frame;
    }
    Frame& keyframe(uint64_t index) { return *world.map.findFrameShared(idOf(index)); }
    bool inMap(uint64_t index) const { return world.map.findFrameShared(idOf(index)) != nullptr; }

    // A landmark hosted by keyframe 0.
    FeatureRef newLandmark()
    {
        return keyframe(0).addPointFeature(Frame::kFrameCamera, 0, 0, bv::slam::Vector3{0, 0, 1},
                                           {}, bv::slam::Vector3{0, 0, 1}, 0.1, 10);
    }
    void observe(uint64_t observer, const FeatureRef& landmark, int32_t keypoint)
    {
        FeatureMatch o;
        o.frameId = idOf(observer);
        o.feature = landmark;
        o.cameraIndex = Frame::kFrameCamera;
        o.keypointIndex = keypoint;
        world.observationIndex.addPointObservation(o);
    }
    // Keyframe `candidate` observes `close` landmarks (keypoints 0, 1, ...), `redundant` of them
    // also seen by every keyframe in `witnesses`; every landmark is seen by `seed` too.
    void observeLandmarks(uint64_t candidate, int32_t close, int32_t redundant,
                          const std::vector<uint64_t>& witnesses, uint64_t seed)
    {
        for (int32_t k = 0; k < close; ++k) {
            const FeatureRef landmark = newLandmark();
            observe(candidate, landmark, k);
            observe(seed, landmark, k);
            if (k < redundant)
                for (const uint64_t w : witnesses)
                    observe(w, landmark, k);
        }
    }
    // Keyframes 0 to 5; 1 and 3 are the witnesses (protected, so that only 2 is judged), 5 the
    // new keyframe, settled so that it seeds the run; 2 observes `close` landmarks of which
    // `redundant` are seen by 1, 3 and 4 as well.
    void buildCandidateScene(int32_t close, int32_t redundant)
    {
        for (uint64_t i = 0; i <= 5; ++i)
            addKeyframe(i);
        keyframe(1).cullingProtected = true;
        keyframe(3).cullingProtected = true;
        keyframe(4).cullingProtected = true;
        observeLandmarks(2, close, redundant, {1, 3, 4}, 5);
        settle(5);
    }
    void settle(uint64_t index)
    {
        world.addTriangulationRef(idOf(index));
        world.releaseTriangulationRef(idOf(index));
    }
    void cull(uint64_t newKeyframe = 5)
    {
        bv::slam::cullRedundantKeyframes(config, world, idOf(newKeyframe));
    }

    SparseConfig config;
    World world{config};
};

TEST_F(KeyframeCulling, RedundancyRatioIsStrict)
{
    struct Row {
        int32_t close, redundant;
        bool culled;
    };
    for (const Row& row : {Row{10, 9, false}, Row{11, 10, true}, Row{10, 10, true}, Row{0, 0, false}}) {
        SCOPED_TRACE(testing::Message() << row.redundant << " of " << row.close);
        SparseConfig fresh;
        fresh.cullingCovisibleMinWeight = 1;
        config = fresh;
        world.reset(false, false, false);
        buildCandidateScene(row.close, row.redundant);
        const auto counts = bv::slam::countRedundantObservations(config, world, keyframe(2));
        EXPECT_EQ(counts.first, row.redundant);
        EXPECT_EQ(counts.second, row.close);
        cull();
        EXPECT_EQ(inMap(2), !row.culled);
        EXPECT_TRUE(inMap(5));
        // The seed's hold entry is released after the run.
        EXPECT_EQ(world.frameReferenceCounts.count(idOf(5)), 0u);
    }
}

TEST_F(KeyframeCulling, OnlyCloseObservationsCount)
{
    buildCandidateScene(10, 10);
    std::vector<double>& depths = keyframe(2).detectedKeypoints.depths;
    depths[0] = 5.0;  // at the limit: close
    depths[1] = 5.01; // beyond
    depths[2] = -0.5; // behind the camera
    depths[3] = kNaN;
    EXPECT_EQ(bv::slam::countRedundantObservations(config, world, keyframe(2)),
              std::make_pair(7, 7));
    // A monocular camera, or one without depths, counts every observation as close.
    keyframe(2).cameraKind = 3;
    EXPECT_EQ(bv::slam::countRedundantObservations(config, world, keyframe(2)).second, 10);
    keyframe(2).cameraKind = 1;
    depths.clear();
    EXPECT_EQ(bv::slam::countRedundantObservations(config, world, keyframe(2)).second, 10);
}

TEST_F(KeyframeCulling, CoarserWitnessesDoNotMakeAnObservationRedundant)
{
    buildCandidateScene(4, 4);
    // Keypoint 0 of the candidate is on level 1: witnesses up to level 2 count.
    keyframe(2).detectedKeypoints.keypoints[0].octave = 1;
    for (const uint64_t w : {1, 3})
        keyframe(w).detectedKeypoints.keypoints[1].octave = 2; // level 0 + 2: too coarse
    EXPECT_EQ(bv::slam::countRedundantObservations(config, world, keyframe(2)),
              std::make_pair(3, 4));
    // A landmark seen no more often than the count needs is never redundant.
    config.redundantObservationCount = 5;
    EXPECT_EQ(bv::slam::countRedundantObservations(config, world, keyframe(2)).first, 0);
}

TEST_F(KeyframeCulling, CandidateRules)
{
    for (uint64_t i = 0; i <= 5; ++i)
        addKeyframe(i);
    struct Row {
        const char* what;
        uint64_t index;
        bool cullable;
    };
    keyframe(3).cullingProtected = true;
    world.addOptimisationRef(idOf(4)); // held
    const Row rows[] = {{"interior keyframe", 2, true},
                        {"first of its chain: no interval ends there", 0, false},
                        {"newest of its chain", 5, false},
                        {"culling-protected", 3, false},
                        {"held", 4, false},
                        {"not in the map", 9, false}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(bv::slam::keyframeCullingCandidate(config, world, idOf(row.index)) != nullptr,
                  row.cullable);
    }
    // In the hold modes the newest recent keyframe stays; in others it may go.
    world.recentKeyframes.push_front(idOf(2));
    EXPECT_EQ(bv::slam::keyframeCullingCandidate(config, world, idOf(2)), nullptr);
    config.triangulationHoldMode() = 1;
    EXPECT_NE(bv::slam::keyframeCullingCandidate(config, world, idOf(2)), nullptr);
    EXPECT_NE(bv::slam::keyframeCullingCandidate(config, world, idOf(4)), nullptr);
    // A recent keyframe with camera records stays.
    keyframe(2).cameras.resize(1);
    EXPECT_EQ(bv::slam::keyframeCullingCandidate(config, world, idOf(2)), nullptr);
    // Without a chain for its session nothing is cullable.
    world.imuChains.clear();
    EXPECT_EQ(bv::slam::keyframeCullingCandidate(config, world, idOf(1)), nullptr);
}

TEST_F(KeyframeCulling, InertialSpanRule)
{
    for (uint64_t i = 0; i <= 5; ++i)
        addKeyframe(i);
    // The intervals around keyframe 2 span 0.2 s.
    config.inertialPoseCoupling = 1;
    struct Row {
        float shortSpan, longSpan;
        bool cullable;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Beyond the short span with no long span it stays; with a long span it still needs 20
    // intervals after it, which this chain does not have.
    for (const Row& row : {Row{0.5f, nan, true}, Row{0.15f, nan, false}, Row{0.15f, 1.0f, false}}) {
        config.inertialCullSpanShort = row.shortSpan;
        config.inertialCullSpanLong = row.longSpan;
        EXPECT_EQ(bv::slam::keyframeCullingCandidate(config, world, idOf(2)) != nullptr,
                  row.cullable)
            << row.shortSpan << " " << row.longSpan;
    }
    // The rule is off without inertial coupling.
    config.inertialPoseCoupling = 0;
    EXPECT_NE(bv::slam::keyframeCullingCandidate(config, world, idOf(2)), nullptr);
}

TEST_F(KeyframeCulling, ASingleKeyframeChangesNothing)
{
    addKeyframe(0);
    config.maxKeyframes = 0;
    settle(0);
    cull(0);
    EXPECT_TRUE(inMap(0));
    EXPECT_EQ(world.frameReferenceCounts.count(idOf(0)), 1u); // not even the seed's release ran
}

TEST_F(KeyframeCulling, DeferredRemovalsStayInTheMapAndPauseLaterRuns)
{
    config.deferredRemovalBudgetMs() = 2.0f;
    config.pauseCullingWhilePending = true;
    buildCandidateScene(10, 10);
    cull();
    EXPECT_TRUE(inMap(2));
    EXPECT_EQ(world.framesToRetire.count(idOf(2)), 1u);

    // Keyframe 4 becomes redundant too, but the run waits for the pending removal.
    keyframe(4).cullingProtected = false;
    settle(5);
    cull();
    EXPECT_EQ(world.framesToRetire.size(), 1u);
    // Once the pending removal is drained, the next run goes on.
    std::shared_ptr<Frame> pending = world.map.findFrameShared(idOf(2));
    bv::slam::RetiredFrames drained;
    bv::slam::retireFrame(config, pending, world, drained);
    ASSERT_FALSE(pending);
    world.framesToRetire.clear();
    settle(5);
    cull();
    EXPECT_EQ(world.framesToRetire, std::set<FrameId>{idOf(4)});
}

TEST_F(KeyframeCulling, SparingTheNewestRedundantKeyframe)
{
    buildCandidateScene(10, 10);
    keyframe(4).cullingProtected = false; // 4 is redundant as well (it sees every landmark)
    config.spareNewestRedundantKeyframe = true;
    cull();
    EXPECT_FALSE(inMap(2));
    EXPECT_TRUE(inMap(4));
}

TEST_F(KeyframeCulling, ZeroTimeBudgetStopsTheWalkButNotTheLimit)
{
    struct Row {
        float budget;
        bool redundantCulled, limitRan;
    };
    for (const Row& row : {Row{0.0f, false, true}, Row{100.0f, true, false}}) {
        SCOPED_TRACE(row.budget);
        world.reset(false, false, false);
        world.sessionId = 9; // the chain is not the live stream's: no interval of it is spared
        buildCandidateScene(10, 10);
        // Keyframe 1 is held, so the walk passes it over, while the limit may take it.
        keyframe(1).cullingProtected = false;
        world.addOptimisationRef(idOf(1));
        config.cullingTimeBudgetMs = row.budget;
        config.maxKeyframes = 5;
        bv::slam::cullRedundantKeyframes(config, world, idOf(5), SteppingClock());
        EXPECT_EQ(inMap(2), !row.redundantCulled);
        EXPECT_EQ(inMap(1), !row.limitRan);
        EXPECT_EQ(world.map.frameCount(), 5u);
        EXPECT_EQ(world.frameReferenceCounts.count(idOf(5)), 0u); // the seed is released
    }
}

TEST_F(KeyframeCulling, KeyframeLimitTakesOnePerRunByItsCriterion)
{
    world.sessionId = 9;
    for (uint64_t i = 0; i <= 5; ++i)
        addKeyframe(i);
    keyframe(3).angularVelocity = {0.0, 2.0, 0.0};
    keyframe(4).angularVelocity = {kNaN, 5.0, 0.0};
    config.maxKeyframes = 3;
    struct Row {
        int32_t criterion;
        uint64_t first, second; // kNone: the second run takes nothing
    };
    constexpr uint64_t kNone = 99;
    // 0: smallest index; 2: fastest turning (NaN never, so only keyframe 3 ever goes); 1: fewest
    // unique close observations (all 0 here: the later candidate wins ties); others: the last
    // candidate.
    for (const Row& row : {Row{0, 1, 2}, Row{2, 3, kNone}, Row{1, 4, 3}, Row{7, 4, 3}}) {
        SCOPED_TRACE(row.criterion);
        world.reset(false, false, false);
        world.sessionId = 9;
        for (uint64_t i = 0; i <= 5; ++i)
            addKeyframe(i);
        keyframe(3).angularVelocity = {0.0, 2.0, 0.0};
        keyframe(4).angularVelocity = {kNaN, 5.0, 0.0};
        config.keyframeLimitCriterion = row.criterion;
        auto retired = std::make_shared<bv::slam::RetiredFrames>();
        bv::slam::enforceKeyframeLimit(config, world, *retired);
        EXPECT_FALSE(inMap(row.first));
        EXPECT_EQ(world.map.frameCount(), 5u);
        bv::slam::enforceKeyframeLimit(config, world, *retired);
        if (row.second != kNone) {
            EXPECT_FALSE(inMap(row.second));
        }
        EXPECT_EQ(retired->size(), row.second == kNone ? 1u : 2u);
        bv::slam::dispatchRetiredFrames(config, world, retired);
    }
}

TEST_F(KeyframeCulling, KeyframeLimitSparesTheLiveStreamsNewestAndCountsPendingRemovals)
{
    config.maxKeyframes = 5;
    world.sessionId = kCullingSession; // without a live frame the World's session is the live stream
    for (uint64_t i = 0; i <= 10; ++i) // ten intervals: each is among the newest ten
        addKeyframe(i);
    auto retired = std::make_shared<bv::slam::RetiredFrames>();
    bv::slam::enforceKeyframeLimit(config, world, *retired);
    EXPECT_EQ(world.map.frameCount(), 11u);
    addKeyframe(11); // the oldest interval now has ten after it
    bv::slam::enforceKeyframeLimit(config, world, *retired);
    EXPECT_FALSE(inMap(1));
    // Deferred: the choice goes to the pending removals, which count as gone, and is not chosen
    // again.
    config.deferredRemovalBudgetMs() = 1.0f;
    for (uint64_t i = 12; i <= 13; ++i)
        addKeyframe(i);
    bv::slam::enforceKeyframeLimit(config, world, *retired);
    bv::slam::enforceKeyframeLimit(config, world, *retired);
    EXPECT_EQ(world.framesToRetire, (std::set<FrameId>{idOf(2), idOf(3)}));
    EXPECT_EQ(world.map.frameCount(), 13u);
    bv::slam::dispatchRetiredFrames(config, world, retired);
}

TEST_F(KeyframeCulling, CovisibleSupportVariant)
{
    struct Row {
        int32_t supported;
        bool culled;
    };
    // Keyframe 2 observes `supported` landmarks hosted by keyframe 0 and seen by five keyframes,
    // and one landmark of its own: it goes only above 90 % support.
    for (const Row& row : {Row{9, false}, Row{10, true}}) {
        SCOPED_TRACE(row.supported);
        world.reset(false, false, false);
        config.triangulationHoldMode() = 4;
        for (uint64_t i = 0; i <= 5; ++i)
            addKeyframe(i);
        for (const uint64_t w : {1, 3, 4})
            keyframe(w).cullingProtected = true;
        observeLandmarks(2, row.supported, row.supported, {1, 3, 4}, 5);
        const FeatureRef own = keyframe(2).addPointFeature(
            Frame::kFrameCamera, 0, 0, bv::slam::Vector3{0, 0, 1}, {}, bv::slam::Vector3{0, 0, 1},
            0.1, 10);
        for (const uint64_t w : {2, 1, 3, 4, 5})
            observe(w, own, 20);
        cull(5);
        EXPECT_EQ(inMap(2), !row.culled);
        EXPECT_TRUE(inMap(5)); // the new keyframe and the chains' newest are never collected
    }
}

TEST_F(KeyframeCulling, TaskFormRefusesANullWorld)
{
    EXPECT_THROW(bv::slam::cullRedundantKeyframes(config, static_cast<World*>(nullptr), idOf(0)),
                 std::invalid_argument);
}

} // namespace keyframe_culling_test
