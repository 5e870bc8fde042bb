// The feature preparation of a live frame's camera records and its feature job: which records
// are prepared and what the job gate refuses, the merge of projected map points with a fresh
// detection, the border of the projections, and the job's consumer deciding the tracking
// reference, discarding an older job and clearing the waiting slot, with the job's producer on
// the slot's own queue.

#include "slam/records/Frame.h"
#include "slam/records/SparseConfig.h"
#include "slam/world/FeatureJobConsumer.h"
#include "slam/world/KeyframeJob.h"
#include "slam/world/LiveFeaturePreparation.h"
#include "slam/world/World.h"

#include "frames/images/CameraImage.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <future>
#include <memory>
#include <stdexcept>
#include <vector>

namespace live_feature_preparation_test {

using bv::KeyPoint;
using bv::SparseConfig;
using bv::slam::FeatureJobState;
using bv::slam::FeatureMatch;
using bv::slam::FeatureRef;
using bv::slam::Frame;
using bv::slam::FrameId;
using bv::slam::FrameImageData;
using bv::slam::LiveFrameSlot;
using bv::slam::World;

constexpr int kLiveWidth = 640;
constexpr int kLiveHeight = 480;
constexpr double kDepth = 2.0;

KV::Intrinsics pinhole() { return KV::Intrinsics(kLiveWidth, kLiveHeight, 500, 500, 320, 240, 0, 0, 0, 0, 0); }

KeyPoint keypointAt(float x, float y, float response = 1.0f)
{
    KeyPoint k(x, y, 7.0f, 0.0f, response);
    k.octave = 0;
    return k;
}

// The camera-frame point (depth kDepth) that the pinhole camera sees at pixel (x, y).
bv::slam::Vector3 pointSeenAt(double x, double y)
{
    return {(x - 320.0) * kDepth / 500.0, (y - 240.0) * kDepth / 500.0, kDepth};
}

bv::slam::Descriptor descriptorOf(uint8_t value)
{
    bv::slam::Descriptor d;
    d.fill(value);
    return d;
}

FrameImageData cameraRecord(const FrameId& id, int32_t index)
{
    FrameImageData record;
    record.cameraRole = 0;
    record.cameraKind = 1;
    record.frameId = id;
    record.cameraIndex = index;
    record.primaryIntrinsics = pinhole();
    record.primaryMetadata.intrinsics = pinhole();
    record.bodyFromCamera = Pose3d::identity();
    record.primaryImage = std::make_shared<CameraImage>();
    record.primaryImage->allocate8bit(kLiveWidth, kLiveHeight);
    record.featureGrid.build(10, 10, {0, 0}, {float(kLiveWidth), float(kLiveHeight)}, {});
    return record;
}

std::shared_ptr<LiveFrameSlot> slotWithFrame(const FrameId& id, int32_t records)
{
    auto slot = std::make_shared<LiveFrameSlot>();
    slot->frame = std::make_shared<Frame>();
    slot->frame->id = id;
    slot->frame->primaryMetadata.timestamp = double(id.w1);
    for (int32_t i = 0; i < records; ++i)
        slot->frame->cameras.push_back(cameraRecord(id, i));
    slot->frame->adoptCameraRecords();
    slot->frame->setPose(Pose3d::identity());
    return slot;
}

// A World whose detector returns `detected` on every image (from any thread) and a map keyframe
// (the host) holding point landmarks, each with a descriptor of its own.
class LiveFeatures : public ::testing::Test
{
protected:
    LiveFeatures() : world(config)
    {
        config.reprojectionGateMono() = std::sqrt(5.991);
        world.keypointExtractor = [this](const CameraImage&, std::shared_ptr<void>&,
                                         const bv::slam::Vector3&, const bv::slam::Vector3&,
                                         const bv::KeypointPrior&,
                                         std::vector<KeyPoint>& keypoints,
                                         std::vector<bv::slam::Descriptor>& descriptors,
                                         bv::slam::DetectionTiming*) {
            ++detections;
            keypoints = detected;
            descriptors = detectedDescriptors;
            descriptors.resize(keypoints.size());
        };
        host = std::make_shared<Frame>();
        host->id = FrameId{0, 1};
        host->keyframeStatus = 2;
        host->setPose(Pose3d::identity());
        world.map.insert(host);
    }

    // A landmark of the host seen at pixel (x, y) of an identity camera, made from host keypoint
    // `keypoint` (which the host gets).
    FeatureRef addLandmark(double x, double y)
    {
        const int32_t keypoint = int32_t(host->detectedKeypoints.keypoints.size());
        host->detectedKeypoints.keypoints.push_back(keypointAt(float(x), float(y)));
        host->detectedKeypoints.descriptors.push_back(descriptorOf(uint8_t(keypoint)));
        return host->addPointFeature(Frame::kFrameCamera, keypoint, 0, pointSeenAt(x, y),
                                     descriptorOf(uint8_t(keypoint)), {0, 0, 1}, 0.1, 20.0);
    }

    // A tracking reference whose first record matched each landmark through keypoint i.
    void makeTrackingReference(const FrameId& id, const std::vector<FeatureRef>& landmarks)
    {
        std::shared_ptr<LiveFrameSlot> slot = slotWithFrame(id, 1);
        FrameImageData& record = slot->frame->cameras[0];
        for (size_t i = 0; i < landmarks.size(); ++i) {
            record.detectedKeypoints.keypoints.push_back(keypointAt(1, 1, 10.0f + float(i)));
            record.detectedKeypoints.descriptors.push_back(descriptorOf(uint8_t(100 + i)));
            FeatureMatch seen;
            seen.frameId = id;
            seen.feature = landmarks[i];
            seen.cameraIndex = 0;
            seen.keypointIndex = int32_t(i);
            record.matchListA.push_back(seen);
        }
        world.trackingReference = std::make_shared<bv::slam::TrackingReference>(slot);
    }

    SparseConfig config;
    World world;
    std::vector<KeyPoint> detected;
    std::vector<bv::slam::Descriptor> detectedDescriptors;
    std::atomic<int> detections{0};
    std::shared_ptr<Frame> host;
};

TEST_F(LiveFeatures, InactiveRecordsAndABusyJobSlot)
{
    // Every record inactive: nothing detected, no matches, prepared.
    std::shared_ptr<LiveFrameSlot> slot = slotWithFrame(FrameId{0, 5}, 2);
    for (FrameImageData& record : slot->frame->cameras)
        record.cameraRole = 1;
    slot->matchesA.push_back(FeatureMatch());
    std::weak_ptr<LiveFrameSlot> watch = slot;
    world.liveFrameSlot = slot;
    EXPECT_EQ(bv::slam::prepareLiveFeatures(config, world, std::move(slot)),
              bv::slam::kLiveFeaturesPrepared);
    EXPECT_TRUE(world.liveFrameSlot->matchesA.empty());
    EXPECT_EQ(detections.load(), 0);

    // Job mode 1 while the job slot still runs a job: dropped, the frame untouched.
    std::promise<void> gate;
    std::shared_future<void> opened = gate.get_future().share();
    bv::slam::BackgroundJobProducer blocking;
    blocking.produce = [opened]() -> std::shared_ptr<void> {
        opened.wait();
        return nullptr;
    };
    world.taskSlot2->submit(config, world, 0.0, blocking,
                            bv::slam::BackgroundJobConsumer(1, [](const SparseConfig&, World&,
                                                                  const std::shared_ptr<void>&) {}),
                            2, "blocking");
    config.featureJobMode = 1;
    std::shared_ptr<LiveFrameSlot> next = slotWithFrame(FrameId{0, 6}, 1);
    next->frame->cameras[0].detectedKeypoints.keypoints = {keypointAt(5, 5)};
    const std::shared_ptr<Frame> frame = next->frame;
    EXPECT_EQ(bv::slam::prepareLiveFeatures(config, world, next), bv::slam::kLiveFeaturesDeferred);
    EXPECT_EQ(frame->cameras[0].detectedKeypoints.keypoints.size(), 1u);
    EXPECT_FALSE(world.pendingFeatureSlot);
    EXPECT_EQ(detections.load(), 0);
    gate.set_value();
    world.taskSlot2->waitAndApply(config, &world);
    EXPECT_FALSE(world.taskSlot2->isBusy());
}

TEST_F(LiveFeatures, TheKeyframeJobPreparesAKeyframeTrackedAgainstTheReference)
{
    detected = {keypointAt(100, 100), keypointAt(200, 150), keypointAt(300, 300)};
    config.featureJobMode = 2; // the job prepares at once whatever the live path's mode
    for (const bool reference : {false, true}) {
        SCOPED_TRACE(reference ? "the tracking reference itself" : "tracked against it");
        detections = 0;
        auto job = std::make_shared<bv::slam::KeyframeJobState>();
        job->config = config;
        job->world = &world;
        job->keyframeSlot = slotWithFrame(FrameId{0, 7}, 1);
        job->keyframeSlot->frameState = 3;
        job->keyframeSlot->isTrackingReference = reference;
        const std::shared_ptr<Frame> keyframe = job->keyframeSlot->frame;
        bv::slam::runKeyframeJobStep(job);
        EXPECT_EQ(detections.load(), reference ? 0 : 1);
        EXPECT_EQ(keyframe->cameras[0].detectedKeypoints.keypoints.size(), reference ? 0u : 3u);
        EXPECT_FALSE(world.taskSlot2->isBusy());
    }
}

TEST_F(LiveFeatures, ProjectionsKeepClearOfTheImageBorder)
{
    struct Case {
        int32_t patchSize;
        double x;
        bool kept;
    };
    // Border = patch / 2 + 3: 18 pixels for 31, 13 for 21; the far edge excludes x > w - border.
    const Case cases[] = {{31, 17.9, false}, {31, 18.1, true},         {21, 13.1, true},
                          {31, 621.9, true}, {31, kLiveWidth - 17.5, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "patch " << c.patchSize << " at x " << c.x);
        config.primaryExtractor.patchSize() = c.patchSize;
        const FeatureRef landmark = addLandmark(c.x, 100.0);
        makeTrackingReference(FrameId{0, 2}, {landmark});
        detected = {keypointAt(300, 300)};
        std::shared_ptr<LiveFrameSlot> slot = slotWithFrame(FrameId{0, 5}, 1);
        FrameImageData& record = slot->frame->cameras[0];
        ASSERT_TRUE(bv::slam::prepareRecordFromProjections(config, world, record, 0, false));
        // Projection-only: the projections in front of the fresh detection, one match each.
        ASSERT_EQ(record.detectedKeypoints.keypoints.size(), c.kept ? 2u : 1u);
        ASSERT_EQ(record.matchListA.size(), c.kept ? 1u : 0u);
        if (c.kept) {
            EXPECT_NEAR(record.detectedKeypoints.keypoints[0].x, c.x, 1e-3);
            EXPECT_EQ(record.matchListA[0].feature, landmark);
            EXPECT_EQ(record.matchListA[0].keypointIndex, 0);
            // The projection carries the keypoint the landmark was made from.
            EXPECT_EQ(record.detectedKeypoints.descriptors[0],
                      host->detectedKeypoints.descriptors[size_t(landmark.detection)]);
        }
        EXPECT_EQ(record.detectedKeypoints.keypoints.back().x, 300.0f);
    }
}

// The merge of projections with a fresh detection whose matches the record holds.
TEST_F(LiveFeatures, MergeKeepsCandidatesWithinTheGateAndStopsAtHalf)
{
    auto candidate = [](double x, float response, int64_t slot) {
        bv::slam::ProjectedKeypoint p;
        p.keypoint = keypointAt(float(x), 100.0f, response);
        p.raw = p.keypoint;
        p.descriptor = descriptorOf(0xC0);
        p.entry.feature.frame = FrameId{0, 1};
        p.entry.feature.camera = Frame::kFrameCamera;
        p.entry.feature.detection = int32_t(slot);
        p.entry.feature.slot = slot;
        return p;
    };
    struct Case {
        double offset; // the candidate's distance from the fresh keypoint of its landmark
        bool candidateKept;
    };
    for (const Case c : {Case{2.4, true}, Case{2.5, false}}) {
        SCOPED_TRACE(testing::Message() << "offset " << c.offset);
        FrameImageData record = cameraRecord(FrameId{0, 5}, 0);
        record.detectedKeypoints.keypoints = {keypointAt(100, 100), keypointAt(200, 200)};
        record.detectedKeypoints.descriptors = {descriptorOf(1), descriptorOf(2)};
        record.griddedKeypoints = record.detectedKeypoints;
        const bv::slam::ProjectedKeypoint projected = candidate(100 + c.offset, 5.0f, 0);
        FeatureMatch fresh = projected.entry;
        fresh.keypointIndex = 0;
        record.matchListA = {fresh};
        bv::slam::mergeProjectedKeypoints(config, record, 0, {projected}, true);

        // The landmark's keypoint first, then the unmatched fresh keypoint; the other fresh
        // keypoint of the landmark is not kept twice.
        const auto& merged = record.detectedKeypoints;
        ASSERT_EQ(merged.keypoints.size(), 2u);
        ASSERT_EQ(record.matchListA.size(), 1u);
        EXPECT_EQ(record.matchListA[0].keypointIndex, 0);
        EXPECT_EQ(record.matchListA[0].feature, projected.entry.feature);
        EXPECT_FLOAT_EQ(merged.keypoints[0].x, c.candidateKept ? float(100 + c.offset) : 100.0f);
        EXPECT_EQ(merged.descriptors[0], c.candidateKept ? descriptorOf(0xC0) : descriptorOf(1));
        EXPECT_EQ(merged.keypoints[1].x, 200.0f);
        EXPECT_EQ(record.griddedKeypoints.keypoints.size(), 2u);
    }

    // Three unmatched candidates and one fresh keypoint: two decisions (half of four), by
    // descending response.
    FrameImageData record = cameraRecord(FrameId{0, 5}, 0);
    record.detectedKeypoints.keypoints = {keypointAt(400, 400)};
    record.griddedKeypoints = record.detectedKeypoints;
    bv::slam::mergeProjectedKeypoints(
        config, record, 0, {candidate(50, 1.0f, 1), candidate(60, 3.0f, 2), candidate(70, 2.0f, 3)},
        true);
    ASSERT_EQ(record.detectedKeypoints.keypoints.size(), 3u);
    EXPECT_EQ(record.detectedKeypoints.keypoints[0].x, 60.0f);
    EXPECT_EQ(record.detectedKeypoints.keypoints[1].x, 70.0f);
    EXPECT_EQ(record.detectedKeypoints.keypoints[2].x, 400.0f);
    ASSERT_EQ(record.matchListA.size(), 2u);
    EXPECT_EQ(record.matchListA[1].keypointIndex, 1);
    EXPECT_EQ(record.matchListA[1].feature.slot, 3);
}

// A job of frame {0, 5} with one record holding `matches` matches of host landmarks whose
// keypoints lie where the landmarks project.
class FeatureJob : public LiveFeatures
{
protected:
    std::shared_ptr<FeatureJobState> jobWithMatches(size_t matches, bool nanPose = false)
    {
        pending = slotWithFrame(FrameId{0, 5}, 1);
        world.pendingFeatureSlot = pending;
        auto job = std::make_shared<FeatureJobState>();
        job->frameId = pending->frame->id;
        FrameImageData record = cameraRecord(pending->frame->id, 0);
        record.owner = pending->frame.get();
        record.cameraPose = Pose3d::identity();
        record.inverseCameraPose = Pose3d::identity();
        for (size_t i = 0; i < 20; ++i) {
            const double x = 40.0 + 25.0 * double(i);
            const double y = 100.0 + 10.0 * double(i);
            const FeatureRef landmark = addLandmark(x, y);
            record.detectedKeypoints.keypoints.push_back(keypointAt(float(x), float(y)));
            record.detectedKeypoints.descriptors.push_back(descriptorOf(uint8_t(i)));
            if (i < matches) {
                FeatureMatch match;
                match.frameId = record.frameId;
                match.feature = landmark;
                match.cameraIndex = 0;
                match.keypointIndex = int32_t(i);
                record.matchListA.push_back(match);
            }
        }
        record.griddedKeypoints = record.detectedKeypoints;
        record.featureGrid.build(10, 10, {0, 0}, {float(kLiveWidth), float(kLiveHeight)},
                                 record.detectedKeypoints.keypoints);
        if (nanPose)
            record.cameraPose = Pose3d();
        job->records.push_back(record);
        return job;
    }

    std::shared_ptr<LiveFrameSlot> pending;
};

TEST_F(FeatureJob, SixteenMatchesMakeTheWaitingFrameTheTrackingReference)
{
    struct Case {
        size_t matches;
        bool becomesReference;
    };
    for (const Case c : {Case{15, false}, Case{16, true}}) {
        SCOPED_TRACE(testing::Message() << c.matches << " matches");
        makeTrackingReference(FrameId{0, 2}, {});
        const auto job = jobWithMatches(c.matches);
        bv::slam::finishFeatureJob(config, world, job);
        EXPECT_FALSE(world.pendingFeatureSlot);
        const FrameImageData& record = pending->frame->cameras[0];
        EXPECT_EQ(record.matchListA.size(), c.matches);
        if (!c.becomesReference) {
            EXPECT_FALSE(world.trackingReference);
            EXPECT_TRUE(record.detectedKeypoints.keypoints.empty()); // not copied
            continue;
        }
        ASSERT_TRUE(world.trackingReference);
        EXPECT_EQ(world.trackingReference->slot, pending);
        EXPECT_TRUE(pending->isTrackingReference);
        EXPECT_EQ(pending->matchesA.size(), c.matches);
        EXPECT_EQ(record.detectedKeypoints.keypoints.size(), 20u);
        EXPECT_EQ(record.owner, pending->frame.get());
        EXPECT_FALSE(world.trackingReference->windowRadius.empty());
    }
}

TEST_F(FeatureJob, AnOlderJobIsDiscardedAndANanPoseRecordBringsNoMatches)
{
    makeTrackingReference(FrameId{0, 9}, {});
    const auto reference = world.trackingReference;
    bv::slam::finishFeatureJob(config, world, jobWithMatches(20));
    EXPECT_EQ(world.trackingReference, reference);
    EXPECT_FALSE(world.pendingFeatureSlot);
    EXPECT_TRUE(pending->frame->cameras[0].detectedKeypoints.keypoints.empty());

    // A record without a pose: its keypoints reach the frame, its matches do not.
    world.trackingReference.reset();
    const auto job = jobWithMatches(20, true);
    pending->frame->cameras[0].matchListA.assign(16, FeatureMatch());
    bv::slam::finishFeatureJob(config, world, job);
    ASSERT_TRUE(world.trackingReference);
    EXPECT_EQ(pending->frame->cameras[0].detectedKeypoints.keypoints.size(), 20u);
    EXPECT_EQ(pending->frame->cameras[0].matchListA.size(), 20u); // the job record's, ungated
    EXPECT_FALSE(world.pendingFeatureSlot);
}

TEST_F(FeatureJob, BackgroundJobRunsItsProducerOnTheSlotQueue)
{
    config.featureJobMode = 2;
    detected = {keypointAt(100, 100), keypointAt(200, 120)};
    std::shared_ptr<LiveFrameSlot> slot = slotWithFrame(FrameId{0, 5}, 2);
    slot->frame->cameras[1].cameraRole = 1;
    world.liveFrameSlot = slot;
    const std::shared_ptr<Frame> frame = slot->frame;
    EXPECT_EQ(bv::slam::prepareLiveFeatures(config, world, slot), bv::slam::kLiveFeaturesDeferred);
    EXPECT_EQ(world.pendingFeatureSlot, world.liveFrameSlot);
    // While the job waits for its consumer, further frames are dropped.
    EXPECT_EQ(bv::slam::prepareLiveFeatures(config, world, slotWithFrame(FrameId{0, 6}, 1)),
              bv::slam::kLiveFeaturesDeferred);

    world.taskSlot2->waitAndApply(config, &world);
    EXPECT_EQ(detections.load(), 1); // the active record only
    EXPECT_FALSE(world.pendingFeatureSlot);
    // No matches: not a tracking reference, keypoints not taken over.
    EXPECT_FALSE(world.trackingReference);
    EXPECT_FALSE(world.taskSlot2->isBusy());
}

TEST_F(FeatureJob, JobRunAtOnceCommitsAFrameThatMatchesTheLocalMap)
{
    config.featureJobMode = 1;
    config.keyframeProjectionSearch = true;
    world.trackedFeatureKinds = 1;
    host->levelScales = {1.0};
    for (size_t i = 0; i < 20; ++i) {
        const double x = 40.0 + 25.0 * double(i);
        const double y = 100.0 + 10.0 * double(i);
        addLandmark(x, y);
        detected.push_back(keypointAt(float(x), float(y)));
        detectedDescriptors.push_back(descriptorOf(uint8_t(i)));
    }
    world.observationIndex.addFrame(host->id);
    world.localKeyframeIds = {host->id};
    world.referenceKeyframeId = host->id;

    std::shared_ptr<LiveFrameSlot> slot = slotWithFrame(FrameId{0, 5}, 1);
    slot->frame->levelScales = {1.0};
    world.liveFrameSlot = slot;
    const std::shared_ptr<Frame> frame = slot->frame;
    EXPECT_EQ(bv::slam::prepareLiveFeatures(config, world, slot), bv::slam::kLiveFeaturesPrepared);
    ASSERT_TRUE(world.trackingReference);
    EXPECT_EQ(world.trackingReference->slot->frame, frame);
    EXPECT_EQ(frame->cameras[0].matchListA.size(), 20u);
    EXPECT_FALSE(world.pendingFeatureSlot);

    // Too few landmarks in view: the job runs but the tracking reference goes.
    detected.resize(10);
    detectedDescriptors.resize(10);
    world.localKeyframeIds = {host->id};
    std::shared_ptr<LiveFrameSlot> next = slotWithFrame(FrameId{0, 6}, 1);
    next->frame->levelScales = {1.0};
    world.liveFrameSlot = next;
    host->pointFeatures.resize(10);
    EXPECT_EQ(bv::slam::prepareLiveFeatures(config, world, next), bv::slam::kLiveFeaturesFailed);
    EXPECT_FALSE(world.trackingReference);
}

TEST_F(FeatureJob, AFailingDetectionStillFreesTheWaitingSlot)
{
    config.featureJobMode = 1;
    world.keypointExtractor = [this](const CameraImage&, std::shared_ptr<void>&,
                                     const bv::slam::Vector3&, const bv::slam::Vector3&,
                                     const bv::KeypointPrior&, std::vector<KeyPoint>&,
                                     std::vector<bv::slam::Descriptor>&,
                                     bv::slam::DetectionTiming*) {
        ++detections;
        throw std::runtime_error("no detector");
    };
    makeTrackingReference(FrameId{0, 2}, {});
    const auto reference = world.trackingReference;
    for (uint64_t frame : {5, 6}) {
        EXPECT_EQ(bv::slam::prepareLiveFeatures(config, world, slotWithFrame(FrameId{0, frame}, 1)),
                  bv::slam::kLiveFeaturesFailed);
        EXPECT_FALSE(world.pendingFeatureSlot);
        EXPECT_EQ(world.trackingReference, reference);
    }
    EXPECT_EQ(detections.load(), 2); // the second frame was not dropped
}

} // namespace live_feature_preparation_test
