// New-point triangulation from job to map: the job body (neighbour order and masking, a missing
// observation entry, no neighbours), the driver's neighbour choice (counts by camera kind, the
// covisibility floor, the interval-chain top-up, reversal), one keyframe doing nothing, the slot
// (busy for a second deterministic asynchronous keyframe, holds by mode, released after
// delivery), and the synthetic sparse map: removed landmarks recreated within a millimetre, the
// same map inline and asynchronous.

#include "local_map_fixture.h"

#include "kvslam/SparseMapScene.h"

#include "slam/backend/NewPointTriangulation.h"
#include "slam/backend/TriangulationInsertion.h"
#include "slam/backend/TriangulationJob.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <tuple>

namespace new_point_triangulation_test {

using bv::slam::BackgroundTaskSlot;
using bv::slam::FeatureMatch;
using bv::slam::FeatureRef;
using bv::slam::Frame;
using bv::slam::FrameId;
using bv::slam::PointCandidate;
using bv::slam::TriangulationJob;
using bv::slam::Vector3;
using local_map::kf;
using local_map::LocalMap;
using local_map::poseAt;

constexpr int32_t kFrameCamera = FeatureRef::kFrameCamera;
// A frame whose inverse pose is the identity sees this point at 320 + 500 * 0.3 / 5 = 350 and 240
// + 500 * -0.2 / 5 = 220, well inside the 640 by 480 image.
const Vector3 kPoint{0.3, -0.2, 5.0};

// A keyframe copy with one keypoint on the ray to kPoint.
std::shared_ptr<Frame> viewOfPoint(uint64_t index, const Pose3d& pose)
{
    auto f = std::make_shared<Frame>();
    f->id = kf(index);
    f->cameraKind = 1;
    f->primaryIntrinsics =
        KV::Intrinsics(640, 480, 500.f, 500.f, 320.f, 240.f, 0.f, 0.f, 0.f, 0.f, 0.f);
    f->levelScales = {1.0, 1.2, 1.44};
    // The pose has to be set before the projection, because the keypoint is computed from
    // inversePose. The keypoint is exact up to float rounding, so the rays of two such views meet
    // at kPoint.
    f->setPose(pose);
    const BVVector3<double> c = f->inversePose * BVVector3<double>{kPoint[0], kPoint[1], kPoint[2]};
    bv::KeyPoint k(float(320.0 + 500.0 * c.x / c.z), float(240.0 + 500.0 * c.y / c.z), 31.0f,
                   0.0f, 1.0f);
    k.octave = 0;
    k.levelScale = 1.0f;
    // Keypoints, descriptors and depths are parallel arrays, so each gets one entry. The
    // descriptor is the same default value in each view, and the NaN depth leaves the position to
    // come from the two rays.
    f->detectedKeypoints.keypoints.push_back(k);
    f->detectedKeypoints.descriptors.push_back({});
    f->detectedKeypoints.depths.push_back(bv::slam::kNaN);
    return f;
}

// Fills in by hand what a launched job carries, so the job body can be called directly. The
// observation lists are new for each job, which matters because running a job writes to the
// keyframe's list.
TriangulationJob jobOf(const std::shared_ptr<Frame>& keyframe,
                       const std::vector<std::shared_ptr<Frame>>& neighbours, bool withEntries)
{
    TriangulationJob job;
    job.config.triangulatePoints = true;
    job.keyframe = keyframe;
    job.neighbours = std::make_shared<std::vector<std::shared_ptr<Frame>>>(neighbours);
    job.cameras = {kFrameCamera};
    job.keyframePointObservations = std::make_shared<std::vector<FeatureMatch>>();
    job.keyframeLineObservations = std::make_shared<std::vector<FeatureMatch>>();
    job.neighbourPointObservations = std::make_shared<bv::slam::ObservationsByFrame>();
    job.neighbourLineObservations = std::make_shared<bv::slam::ObservationsByFrame>();
    if (withEntries) {
        // Indexing inserts an empty list for the neighbour. A neighbour with no observations is
        // thus still present as a key, which is not the same as having no entry.
        for (const auto& n : neighbours)
            (*job.neighbourPointObservations)[n->id];
    }
    job.gauge = {1.0, 0.0, 0.0, 0.0};
    return job;
}

// The keyframe has a single keypoint, so the first neighbour that matches it takes it and the next
// finds nothing left to pair. Swapping near and far therefore changes the partner but not the
// number of candidates.
TEST(TriangulationJobBody, PairsInOrderAndMasksUsedKeypoints)
{
    const auto keyframe = viewOfPoint(1, poseAt(0, 0, 0));
    const auto near = viewOfPoint(2, poseAt(0.5, 0, 0));
    const auto far = viewOfPoint(3, poseAt(0.8, 0, 0));
    struct Case {
        std::vector<std::shared_ptr<Frame>> neighbours;
        bool withEntries;
        size_t candidates;
        FrameId partner;
    };
    const Case cases[] = {
        {{near, far}, true, 1, near->id},
        {{far, near}, true, 1, far->id},
        {{}, true, 0, FrameId{}},
    };
    for (const Case& c : cases) {
        // A new job for each case, since the run marks the keypoint as used through the shared
        // list. With a reused job the second case would start with its one keypoint already
        // masked.
        const TriangulationJob job = jobOf(keyframe, c.neighbours, c.withEntries);
        const auto result = job();
        ASSERT_TRUE(result);
        EXPECT_EQ(result->keyframe, keyframe->id);
        // The frame list holds the keyframe first and then each neighbour, whether or not it gave
        // a candidate: with near and far it has three entries for one point.
        ASSERT_EQ(result->frames.size(), c.neighbours.size() + 1);
        EXPECT_EQ(result->frames[0], keyframe->id);
        ASSERT_EQ(result->points.size(), c.candidates);
        ASSERT_TRUE(result->gauge);
        EXPECT_FALSE(std::isnan(result->jobMilliseconds));
        if (c.candidates == 0)
            continue;
        EXPECT_EQ(result->points[0].secondFrame, c.partner);
        // The keypoint is now marked as used in the job's keyframe observations.
        ASSERT_EQ(job.keyframePointObservations->size(), 1u);
        const FeatureMatch& used = job.keyframePointObservations->front();
        EXPECT_EQ(used.frameId, keyframe->id);
        EXPECT_EQ(used.keypointIndex, 0);
        EXPECT_EQ(used.cameraIndex, kFrameCamera);
        // No landmark exists yet when the job runs, so the mark carries a default reference. It
        // takes the keypoint out of later pairings without naming a feature.
        EXPECT_EQ(used.feature, FeatureRef());
    }
}

TEST(TriangulationJobBody, NeighbourWithoutObservationEntryThrows)
{
    const auto keyframe = viewOfPoint(1, poseAt(0, 0, 0));
    const TriangulationJob job = jobOf(keyframe, {viewOfPoint(2, poseAt(0.5, 0, 0))}, false);
    // The lookup of a neighbour's observations is strict: a missing key throws instead of being
    // read as an empty list.
    EXPECT_THROW(job(), std::out_of_range);
}

// Moves a frame's own keypoints into camera record 0 (same pose) and gives it an empty record 1.
void intoCameraRecords(Frame& f)
{
    // Turns a frame with keypoints of its own into one whose keypoints live in camera records. The
    // camera sits at the body origin, so the keypoint still lies on the ray to kPoint.
    bv::slam::FrameImageData record;
    record.frameId = f.id;
    record.cameraIndex = 0;
    record.cameraKind = f.cameraKind;
    record.primaryIntrinsics = f.primaryIntrinsics;
    record.bodyFromCamera = Pose3d::identity();
    record.detectedKeypoints = f.detectedKeypoints;
    bv::slam::FrameImageData empty = record;
    empty.cameraIndex = 1;
    empty.detectedKeypoints = bv::slam::KeypointSet();
    f.cameras = {record, empty};
    // The frame's own keypoints are cleared after the record has copied them. From here on they
    // can be found through camera 0 alone.
    f.detectedKeypoints = bv::slam::KeypointSet();
    f.adoptCameraRecords();
    // Sets the same pose again now that the records are in place; the frame itself does not move.
    f.setPose(f.pose);
}

// Camera 1 is asked first to show that a camera without keypoints does not end the loop before
// camera 0 has had its turn.
TEST(TriangulationJobBody, CameraRecordsArePairedCameraByCamera)
{
    const auto keyframe = viewOfPoint(1, poseAt(0, 0, 0));
    const auto neighbour = viewOfPoint(2, poseAt(0.5, 0, 0));
    intoCameraRecords(*keyframe);
    intoCameraRecords(*neighbour);
    TriangulationJob job = jobOf(keyframe, {neighbour}, true);
    // Camera 1 holds no keypoints in either frame: nothing, and no error.
    job.cameras = {1, 0};
    const auto result = job();
    ASSERT_EQ(result->points.size(), 1u);
    const PointCandidate& c = result->points[0];
    EXPECT_EQ(c.firstCamera, 0);
    EXPECT_EQ(c.secondCamera, 0);
    EXPECT_LT(std::abs(c.worldPoint[2] - kPoint[2]), 1e-4);
    // A camera index neither frame has is refused, not read past the records.
    job.cameras = {2};
    EXPECT_THROW(job(), std::out_of_range);
}

// Drives the stage through the world instead of a handmade job. Tests set covisibility with share,
// launch into the slot and read the frame holds to see what the driver did. Each test gets a new
// fixture, so no hold or pending result carries over.
class TriangulationDriver : public LocalMap
{
protected:
    // Keyframe 1 shares `weight` landmarks with each other keyframe.
    void share(uint64_t other, int32_t weight)
    {
        // Each landmark number is used once, so a landmark links keyframe 1 with one other
        // keyframe and the weights stay independent. A first call with 20 takes numbers 0 to 19
        // and the next call starts at 20.
        for (int32_t i = 0; i < weight; ++i) {
            see(m_nextLandmark, {1, other});
            ++m_nextLandmark;
        }
    }
    BackgroundTaskSlot slot{"kv.slam.test.triangulation", 2};

private:
    int64_t m_nextLandmark = 0;
};

TEST_F(TriangulationDriver, NeighbourCountFollowsCameraKindAndCovisibilityFloor)
{
    auto keyframe = addKeyframe(1, poseAt(0, 0, 0));
    // Keyframe k gets weight k + 3, so keyframe 12 is the first to reach 15 and keyframes 12 to 26
    // make up the 15 that qualify.
    for (uint64_t k = 2; k <= 26; ++k) {
        addKeyframe(k, poseAt(double(k), 0, 0));
        share(k, int32_t(k) + 3); // weights 5 to 29
    }
    struct Case {
        int32_t kind;
        size_t expected;
    };
    // Weights 15 to 29 qualify: 15 keyframes; a monocular keyframe asks 20, another 10.
    for (const Case& c : {Case{3, 15}, Case{1, 10}, Case{2, 10}}) {
        SCOPED_TRACE(c.kind);
        // The camera kind is changed on the keyframe in place while the map stays as it is, so a
        // different count can come from the kind alone.
        keyframe->cameraKind = c.kind;
        const auto neighbours = bv::slam::triangulationNeighbours(config, world, *keyframe);
        ASSERT_EQ(neighbours.size(), c.expected);
        EXPECT_EQ(neighbours.front(), kf(26)); // strongest first
        for (const FrameId& id : neighbours)
            EXPECT_GE(world.observationIndex.sharedObservationCount(0, keyframe->id, id), 15u);
    }
}

// Keyframes 3, 4 and 5 share no landmark with keyframe 1 and are not even added to the map. An id
// of theirs in the result can come from the interval chain alone.
TEST_F(TriangulationDriver, TopUpFromTheIntervalChainStopsAtAQuarter)
{
    auto keyframe = addKeyframe(1, poseAt(0, 0, 0));
    addKeyframe(2, poseAt(1, 0, 0));
    share(2, 20);
    auto chain = std::make_shared<bv::slam::ImuIntervalChain>();
    // The intervals join end to end, 3 to 4, 4 to 5, 5 to 1, and finish at the keyframe being
    // triangulated. Walking back from the newest interval therefore meets keyframe 5 first.
    ASSERT_TRUE(chain->start(kf(3)));
    ASSERT_TRUE(chain->append(std::make_shared<bv::slam::ImuInterval>(kf(3), kf(4), 0.0, 1.0)));
    ASSERT_TRUE(chain->append(std::make_shared<bv::slam::ImuInterval>(kf(4), kf(5), 1.0, 2.0)));
    ASSERT_TRUE(chain->append(std::make_shared<bv::slam::ImuInterval>(kf(5), kf(1), 2.0, 3.0)));
    world.imuChains[kf(1).w0] = chain;
    config.topUpTriangulationNeighbours = true;
    struct Case {
        int32_t n;
        int32_t reverse;
        std::vector<FrameId> expected;
    };
    const Case cases[] = {
        {10, 0, {kf(2), kf(5)}}, // 10 / 4 = 2: one id from the newest interval
        {3, 0, {kf(2)}},         // 3 / 4 = 0: nothing added
        {10, 1, {kf(5), kf(2)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.n);
        config.triangulationNeighbours() = c.n;
        config.reverseTriangulationNeighbours = c.reverse;
        EXPECT_EQ(bv::slam::triangulationNeighbours(config, world, *keyframe), c.expected);
    }
}

TEST_F(TriangulationDriver, OneKeyframeLaunchesNothing)
{
    auto keyframe = addKeyframe(1, poseAt(0, 0, 0));
    // The metric is switched on so that a missing series shows that nothing ran, rather than that
    // nothing was recorded.
    config.enabledFlags = {bv::slam::kTriangulationTimeMetric};
    bv::slam::triangulateKeyframe(config, world, keyframe, {kFrameCamera}, 0.02, slot);
    EXPECT_TRUE(world.frameReferenceCounts.empty());
    EXPECT_FALSE(world.metrics.hasDoubleSeries(bv::slam::kTriangulationTimeMetric));

    // The second keyframe shares no landmark with the first, yet one timing sample appears. What
    // stops the stage is a map with a single keyframe, not an empty neighbour list.
    addKeyframe(2, poseAt(1, 0, 0));
    bv::slam::triangulateKeyframe(config, world, keyframe, {kFrameCamera}, 0.02, slot);
    EXPECT_EQ(world.metrics.doubleSeries(bv::slam::kTriangulationTimeMetric).size(), 1u);
}

TEST_F(TriangulationDriver, AsynchronousDeterministicSlotHoldsAndIsBusy)
{
    auto first = addKeyframe(1, poseAt(0, 0, 0));
    auto second = addKeyframe(2, poseAt(1, 0, 0));
    share(2, 20);
    config.asyncTriangulation = true;
    // The checks below depend on this mode: the result waits in the slot until it is collected.
    // Otherwise it would move to the low-priority tasks and the slot could become free at any
    // moment.
    ASSERT_TRUE(config.deterministicMode());
    struct Case {
        int32_t holdMode;
        bool neighbourHeld;
    };
    for (const Case& c : {Case{2, true}, Case{3, false}}) {
        SCOPED_TRACE(c.holdMode);
        config.triangulationHoldMode() = c.holdMode;
        // Starts each hold mode from zero counts, so a hold seen below was taken in this round.
        world.frameReferenceCounts.clear();
        bv::slam::triangulateKeyframe(config, world, first, {kFrameCamera}, 0.02, slot);
        EXPECT_TRUE(slot.isBusy());
        EXPECT_TRUE(world.isFrameReferenced(first->id));
        // Both modes hold the keyframe itself; mode 2 holds its neighbours as well, mode 3 does
        // not.
        EXPECT_EQ(world.isFrameReferenced(second->id), c.neighbourHeld);

        // A second keyframe before the first result was collected finds the slot busy.
        const auto countsBefore = world.frameReferenceCounts;
        // The refused call must leave the counts exactly as they were. A hold taken here would
        // have no result of its own to release it later.
        bv::slam::triangulateKeyframe(config, world, second, {kFrameCamera}, 0.02, slot);
        EXPECT_EQ(world.frameReferenceCounts, countsBefore);

        slot.waitAndApply(config, &world);
        EXPECT_FALSE(slot.isBusy());
        EXPECT_FALSE(world.isFrameReferenced(first->id));
        EXPECT_FALSE(world.isFrameReferenced(second->id));
    }
}

// In search mode 2 a neighbour needs a descriptor index to take part. The job's input is not
// visible from here, so the hold on the neighbour serves as the sign that it was taken.
TEST_F(TriangulationDriver, IndexSearchSkipsNeighboursWithoutDescriptorIndex)
{
    auto first = addKeyframe(1, poseAt(0, 0, 0));
    auto second = addKeyframe(2, poseAt(1, 0, 0));
    share(2, 20);
    config.triangulationSearchMode() = 2;
    config.triangulationHoldMode() = 2; // holds show which neighbours were copied
    config.asyncTriangulation = true;
    bv::slam::triangulateKeyframe(config, world, first, {kFrameCamera}, 0.02, slot);
    EXPECT_FALSE(world.isFrameReferenced(second->id));
    // The first result has to be collected before the next launch, or the second call would find
    // the slot busy and the neighbour would again not be held.
    slot.waitAndApply(config, &world);

    second->detectedKeypoints.buildDescriptorIndex(12, 20, 0, true);
    ASSERT_TRUE(second->detectedKeypoints.descriptorIndex);
    bv::slam::triangulateKeyframe(config, world, first, {kFrameCamera}, 0.02, slot);
    EXPECT_TRUE(world.isFrameReferenced(second->id));
    slot.waitAndApply(config, &world);
    EXPECT_FALSE(world.isFrameReferenced(second->id));
}

TEST_F(TriangulationDriver, ResultsGoToTheLowPriorityTasksWithoutDeterministicMode)
{
    auto first = addKeyframe(1, poseAt(0, 0, 0));
    addKeyframe(2, poseAt(1, 0, 0));
    share(2, 20);
    config.asyncTriangulation = true;
    config.deterministicMode() = false;
    bv::slam::triangulateKeyframe(config, world, first, {kFrameCamera}, 0.02, slot);
    // Waits for the job without applying its result. The result is then queued in the world, and
    // the hold on the keyframe lasts until that queued task runs.
    slot.waitForJobs();
    EXPECT_FALSE(slot.isPending());
    ASSERT_EQ(world.lowPriorityTasks.size(), 1u);
    EXPECT_TRUE(world.isFrameReferenced(first->id));
    std::deque<bv::slam::Task> tasks = world.lowPriorityTasks.takeAll();
    EXPECT_EQ(tasks.front().nameText(), bv::slam::kTriangulationLabel);
    // Running the task by hand inserts the result and releases the hold, the part that
    // waitAndApply plays in deterministic mode.
    tasks.front().run(config, &world);
    EXPECT_FALSE(world.isFrameReferenced(first->id));
}

TEST_F(TriangulationDriver, HoldsAreReleasedWhenLineInsertionFails)
{
    auto first = addKeyframe(1, poseAt(0, 0, 0));
    addKeyframe(2, poseAt(1, 0, 0));
    // No launch happens in this test, so the hold is taken by hand. The insertion has to release
    // it even when it leaves by an exception, or the keyframe would stay referenced.
    world.addTriangulationRef(first->id);
    auto result = std::make_shared<bv::slam::TriangulationResult>();
    result->keyframe = first->id;
    result->frames = {first->id};
    bv::slam::LineCandidate line;
    line.firstFrame = first->id;
    line.secondFrame = kf(2);
    line.firstCamera = line.secondCamera = kFrameCamera;
    line.firstSegment = 5; // keyframe 1 has no segments
    result->lines.push_back(line);
    EXPECT_THROW(bv::slam::insertTriangulationResult(config, world, result), std::out_of_range);
    EXPECT_FALSE(world.isFrameReferenced(first->id));
}

// The synthetic map with every fifth landmark removed; the middle keyframe is triangulated.
struct UnmappedScene {
    // Builds the map, takes landmarks out and triangulates, all in the constructor. The two kinds
    // of run differ in the asynchronous flag alone, so their maps can be compared.
    explicit UnmappedScene(bool asynchronous)
    {
        kvslam::SparseMapOptions options;
        options.keyframeCount = 11;
        options.landmarkCount = 600;
        scene = std::make_unique<kvslam::SparseMapScene>(options);
        bv::slam::World& world = *scene->world;
        // Index 5 of 11 has five keyframes on either side.
        keyframe = world.map.findFrameShared(scene->keyframeIds[5]);

        std::vector<FeatureRef> landmarks;
        for (const auto& entry : world.observationIndex.pointGraph->landmarks())
            landmarks.push_back(entry.first);
        // Sorted by host frame and slot so that taking every fifth landmark gives the same choice
        // in each scene, whatever order the graph lists them in.
        std::sort(landmarks.begin(), landmarks.end(), [](const FeatureRef& a, const FeatureRef& b) {
            return std::tie(a.frame.w1, a.slot) < std::tie(b.frame.w1, b.slot);
        });
        for (size_t i = 0; i < landmarks.size(); i += 5) {
            const FeatureRef& ref = landmarks[i];
            // The observations and the true position are read before the landmark is removed
            // below, as neither can be counted on afterwards.
            const auto& observations = world.observationIndex.pointLandmarkObservations(ref);
            for (const auto& o : observations) {
                // A landmark seen by the keyframe alone is removed too but not expected back,
                // since a single ray cannot fix its depth.
                if (o.second.frameId == keyframe->id && observations.size() > 1)
                    removed.push_back({o.second.keypointIndex, scene->worldPoint(ref)});
            }
            world.observationIndex.removePointLandmark(ref);
            world.map.findFrameShared(ref.frame)->removePointFeature(ref);
        }

        config.triangulatePoints = true;
        config.asyncTriangulation = asynchronous;
        bv::slam::triangulateKeyframe(config, world, keyframe, {kFrameCamera}, 0.02, slot);
        slot.waitAndApply(config, &world);
    }

    std::unique_ptr<kvslam::SparseMapScene> scene;
    std::shared_ptr<Frame> keyframe;
    std::vector<std::pair<int32_t, Vector3>> removed; // keyframe keypoint, true point
    bv::SparseConfig config;
    // Declared last and so destroyed first, while the scene whose world receives the results still
    // exists.
    BackgroundTaskSlot slot{"kv.slam.test.scene", 2};
};

TEST(NewPointTriangulationScene, RemovedLandmarksComeBackWithinAMillimetre)
{
    UnmappedScene s(false);
    bv::slam::World& world = *s.scene->world;
    // Guards the ratio below against a scene with too few cases: with 21 removed landmarks, at
    // least 20 must come back.
    ASSERT_GT(s.removed.size(), 20u);
    size_t recreated = 0;
    for (const auto& entry : s.removed) {
        for (const FeatureRef& ref : world.recentPointFeatures) {
            Vector3 x;
            // A new landmark answers a removed one when the keyframe hosts it at the same keypoint
            // index. The distance is checked afterwards, so a wrong depth counts as not recreated.
            if (ref.frame != s.keyframe->id || ref.detection != entry.first ||
                !world.pointFeatureWorldPosition(ref, x))
                continue;
            const double dx = x[0] - entry.second[0], dy = x[1] - entry.second[1],
                         dz = x[2] - entry.second[2];
            if (std::sqrt(dx * dx + dy * dy + dz * dz) < 1e-3)
                ++recreated;
        }
    }
    EXPECT_GE(double(recreated), 0.95 * double(s.removed.size()));
    // Every new point has its two observations.
    for (const FeatureRef& ref : world.recentPointFeatures)
        EXPECT_EQ(world.observationIndex.pointLandmarkObservations(ref).size(), 2u);
}

TEST(NewPointTriangulationScene, InlineAndAsynchronousRunsGiveTheSameMap)
{
    UnmappedScene inlineRun(false), asyncRun(true);
    const auto positions = [](const UnmappedScene& s) {
        std::vector<std::pair<FeatureRef, Vector3>> out;
        for (const FeatureRef& ref : s.scene->world->recentPointFeatures) {
            // Zeroed so that a position the lookup does not write still has a defined value to
            // compare.
            Vector3 x{};
            s.scene->world->pointFeatureWorldPosition(ref, x);
            out.emplace_back(ref, x);
        }
        return out;
    };
    const auto a = positions(inlineRun), b = positions(asyncRun);
    // Two empty maps would compare as equal, so at least one new point is required first. The
    // comparison then covers references, order and exact coordinates with no tolerance.
    ASSERT_FALSE(a.empty());
    EXPECT_EQ(a, b);
}

} // namespace new_point_triangulation_test
