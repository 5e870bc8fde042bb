// The stereo consistency monitor's residual map, its gathering schedule and the rotation check of
// the stored stereo extrinsics, alone and as the sparse tracker runs it.

#include "frames/color/ColorFrameData.h"
#include "frames/depth/DepthFrameData.h"
#include "frames/images/CameraImage.h"
#include "slam/records/Frame.h"
#include "slam/records/SparseConfig.h"
#include "slam/tracker/SparseTracker.h"
#include "slam/world/FrameSummary.h"
#include "slam/world/LiveFrameSlot.h"
#include "slam/world/StereoEpipolarResiduals.h"
#include "slam/world/World.h"

#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include <cmath>
#include <cstring>
#include <random>

namespace {

using bv::slam::Frame;
using bv::slam::FrameImageData;
using bv::slam::StereoConsistencyMonitor;
using bv::slam::StereoPairRecord;

constexpr double kOneDegree = M_PI / 180.0;
constexpr int kRotationWidth = 640;
constexpr int kRotationHeight = 480;

KV::Intrinsics camera() { return KV::Intrinsics(kRotationWidth, kRotationHeight, 500, 500, 320, 240, 0, 0, 0, 0, 0); }

Pose3d pairPose(const Eigen::Matrix3d& r, const Eigen::Vector3d& t)
{
    Pose3d pose = Pose3d::identity();
    for (int c = 0; c < 3; ++c)
        for (int row = 0; row < 3; ++row)
            pose.r(row, c) = r(row, c);
    for (int i = 0; i < 3; ++i)
        pose.m[9 + i] = t[i];
    return pose;
}

// A horizontal rectified rig: a pair (x1, y, x2, y + offset) has the signed residual `offset` up to
// its sign, whatever the columns.
StereoPairRecord rectifiedRecord(std::vector<std::array<float, 4>> pairs)
{
    StereoPairRecord record;
    record.stereoPose = pairPose(Eigen::Matrix3d::Identity(), {-0.1, 0, 0});
    record.intrinsicsFirst = camera();
    record.intrinsicsSecond = camera();
    record.correspondences = std::move(pairs);
    record.keypointCount = record.correspondences.size();
    return record;
}

const uint8_t* colourAt(const StereoConsistencyMonitor& monitor, int x, int y)
{
    return monitor.residualColourImage->pixels.data() + y * monitor.residualColourImage->stride + x * 4;
}

bool sameColour(const uint8_t* pixel, const std::array<uint8_t, 4>& entry) { return std::memcmp(pixel, entry.data(), 4) == 0; }

TEST(StereoRotationCheck, ResidualMapKeepsRunningMeansAndColours)
{
    StereoConsistencyMonitor monitor;
    monitor.updateResidualMap(rectifiedRecord({{300, 100, 280, 100}}));
    ASSERT_EQ(monitor.mapWidth, kRotationWidth);
    ASSERT_EQ(monitor.residualMap.size(), size_t(kRotationWidth * kRotationHeight));
    const size_t at = 100 * kRotationWidth + 280;
    EXPECT_EQ(monitor.residualMap[at], 0.0f);
    EXPECT_EQ(monitor.sampleCountMap[at], 1);
    // A residual of 0 takes the middle colour; untouched pixels hold it too.
    EXPECT_TRUE(sameColour(colourAt(monitor, 280, 100), monitor.residualColourTable[256]));
    EXPECT_TRUE(sameColour(colourAt(monitor, 10, 10), monitor.residualColourTable[256]));
    EXPECT_EQ(monitor.residualColourTable[0][3], 255);

    // The same pixel seen one pixel off the line blends in with weight 0.01; a pixel first touched
    // now takes the residual itself.
    monitor.updateResidualMap(rectifiedRecord({{300, 100, 285, 101}}));
    const float r = monitor.residualMap[101 * kRotationWidth + 290];
    EXPECT_NEAR(std::abs(r), 1.0f, 1e-4f);
    EXPECT_FLOAT_EQ(monitor.residualMap[at], 0.01f * r);
    EXPECT_EQ(monitor.sampleCountMap[at], 2);
    EXPECT_EQ(monitor.sampleCountMap[106 * kRotationWidth + 290], 1);
    EXPECT_EQ(monitor.sampleCountMap[101 * kRotationWidth + 291], 0);

    // Residuals beyond ±2.5 pixels take the table's ends.
    monitor.updateResidualMap(rectifiedRecord({{300, 300, 100, 310}, {300, 300, 500, 290}}));
    const float far = monitor.residualMap[310 * kRotationWidth + 100];
    EXPECT_NEAR(std::abs(far), 10.0f, 1e-3f);
    const size_t farEnd = far > 0 ? 512 : 0;
    EXPECT_TRUE(sameColour(colourAt(monitor, 100, 310), monitor.residualColourTable[farEnd]));
    EXPECT_TRUE(sameColour(colourAt(monitor, 500, 290), monitor.residualColourTable[512 - farEnd]));
    EXPECT_FALSE(sameColour(colourAt(monitor, 100, 310), monitor.residualColourTable[256]));
}

TEST(StereoRotationCheck, ResidualWindowIsClippedAtTheImage)
{
    StereoConsistencyMonitor monitor;
    monitor.updateResidualMap(
        rectifiedRecord({{5, 2, 0.5f, 2}, {700, 470, kRotationWidth - 1, 479}, {9000, 9000, 1e30f, 1e30f}}));
    int64_t samples = 0;
    for (int32_t n : monitor.sampleCountMap)
        samples += n;
    // Columns 0..5 and rows 0..7 at the top left; columns 634..639 and rows 474..479 at the bottom
    // right; nothing for the point far outside.
    EXPECT_EQ(samples, 6 * 8 + 6 * 6);
    EXPECT_EQ(monitor.sampleCountMap[0], 1);
    EXPECT_EQ(monitor.sampleCountMap[size_t(kRotationWidth * kRotationHeight - 1)], 1);
}

// A frame with one stereo camera whose `matched` first keypoints have a second-camera partner.
std::shared_ptr<Frame> stereoFrame(int keypoints, int matched, const Pose3d& rig = pairPose(Eigen::Matrix3d::Identity(), {-0.1, 0, 0}))
{
    auto frame = std::make_shared<Frame>();
    frame->cameraKind = 2;
    frame->primaryIntrinsics = camera();
    frame->secondaryIntrinsics = camera();
    frame->secondaryFromPrimary = rig;
    for (int i = 0; i < keypoints; ++i) {
        bv::KeyPoint k(float(20 + (i * 7) % 600), float(20 + (i / 80) % 440), 7, 0, 1);
        frame->detectedKeypoints.keypoints.push_back(k);
        bv::KeyPoint partner = k;
        partner.x -= 10;
        if (i >= matched)
            partner.size = 0;
        frame->detectedKeypoints.secondaryKeypoints.push_back(partner);
    }
    return frame;
}

TEST(StereoRotationCheck, GathersEverySixthCallAndEstimatesAfterThirtyWithNewPairs)
{
    StereoConsistencyMonitor monitor;
    auto frame = stereoFrame(100, 40);
    for (int call = 1; call <= 5; ++call)
        monitor.update(*frame);
    EXPECT_TRUE(monitor.pairRecords.empty());
    monitor.update(*frame); // the sixth call gathers
    ASSERT_EQ(monitor.pairRecords.size(), 1u);
    EXPECT_EQ(monitor.residualCount, 40);
    EXPECT_EQ(monitor.keypointTotal, 100);
    EXPECT_TRUE(monitor.hasNewPairs);
    EXPECT_FALSE(monitor.residualMap.empty());
    EXPECT_TRUE(std::isnan(monitor.finalRms));

    // Frames without stereo matches gather nothing; the estimate waits for thirty calls.
    auto mono = stereoFrame(100, 0);
    mono->cameraKind = 1;
    for (int call = 7; call <= 30; ++call)
        monitor.update(*mono);
    EXPECT_EQ(monitor.pairRecords.size(), 1u);
    EXPECT_EQ(monitor.callsSinceEstimate, 30);
    EXPECT_TRUE(std::isnan(monitor.finalRms));
    monitor.update(*mono); // thirty calls passed with new pairs pending
    EXPECT_FALSE(monitor.hasNewPairs);
    EXPECT_EQ(monitor.callsSinceEstimate, 1);
    EXPECT_NEAR(monitor.finalRms, 0.0, 1e-9);
    EXPECT_DOUBLE_EQ(monitor.pairFraction, 0.4);

    // No new pairs since: the counter keeps growing and nothing is estimated ...
    monitor.finalRms = -1;
    for (int call = 0; call < 40; ++call)
        monitor.update(*mono);
    EXPECT_EQ(monitor.callsSinceEstimate, 41);
    EXPECT_EQ(monitor.finalRms, -1);
    // ... until the call that gathers new pairs, which estimates at once.
    monitor.update(*frame);
    EXPECT_EQ(monitor.pairRecords.size(), 2u);
    EXPECT_EQ(monitor.callsSinceEstimate, 1);
    EXPECT_NEAR(monitor.finalRms, 0.0, 1e-9);
}

TEST(StereoRotationCheck, OversizedRecordKeepsTheNewestOnly)
{
    StereoConsistencyMonitor monitor;
    monitor.callsSinceGather = StereoConsistencyMonitor::kGatherPeriod;
    monitor.update(*stereoFrame(100, 100));
    monitor.callsSinceGather = StereoConsistencyMonitor::kGatherPeriod;
    monitor.update(*stereoFrame(15001, 15001));
    ASSERT_EQ(monitor.pairRecords.size(), 1u);
    EXPECT_EQ(monitor.pairRecords.front().correspondences.size(), 15001u);
    EXPECT_EQ(monitor.residualCount, 15001);
    EXPECT_EQ(monitor.keypointTotal, 15001);
}

// Pairs of a rig whose true rotation and translation are `truthR`, `truthT`, seen through its
// stored extrinsics error · truth.
StereoPairRecord syntheticRecord(const Eigen::Matrix3d& truthR, const Eigen::Vector3d& truthT,
                                 const Eigen::Matrix3d& error, const KV::Intrinsics& second, unsigned seed)
{
    StereoPairRecord record;
    record.stereoPose = pairPose(error * truthR, error * truthT);
    record.intrinsicsFirst = camera();
    record.intrinsicsSecond = second;
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> lateral(-1.5, 1.5), depth(1.0, 6.0);
    while (record.correspondences.size() < 400) {
        const Eigen::Vector3d x1(lateral(random), lateral(random), depth(random));
        const Eigen::Vector3d x2 = truthR * x1 + truthT;
        const double u1 = 500 * x1.x() / x1.z() + 320, v1 = 500 * x1.y() / x1.z() + 240;
        const double u2 = second.fx * x2.x() / x2.z() + second.cx, v2 = second.fy * x2.y() / x2.z() + second.cy;
        if (u1 < 0 || u1 > kRotationWidth || v1 < 0 || v1 > kRotationHeight || u2 < 0 || u2 > second.width || v2 < 0 ||
            v2 > second.height)
            continue;
        record.correspondences.push_back({float(u1), float(v1), float(u2), float(v2)});
    }
    record.keypointCount = 800;
    return record;
}

void addRecord(StereoConsistencyMonitor& monitor, StereoPairRecord record)
{
    monitor.residualCount += int32_t(record.correspondences.size());
    monitor.keypointTotal += int32_t(record.keypointCount);
    monitor.pairRecords.push_back(std::move(record));
}

double degreesBetween(const Eigen::Matrix3d& a, const Eigen::Matrix3d& b)
{
    return Eigen::AngleAxisd(a * b.transpose()).angle() / kOneDegree;
}

Eigen::Matrix3d rotationOf(const Pose3d& pose)
{
    Eigen::Matrix3d r;
    for (int c = 0; c < 3; ++c)
        for (int row = 0; row < 3; ++row)
            r(row, c) = pose.r(row, c);
    return r;
}

TEST(StereoRotationCheck, RecoversARotationErrorOfTheExtrinsics)
{
    const Eigen::Matrix3d truthR = Eigen::AngleAxisd(1 * kOneDegree, Eigen::Vector3d::UnitY()).toRotationMatrix();
    const Eigen::Vector3d truthT(-0.1, 0.001, 0.002);
    const Eigen::Matrix3d error = Eigen::AngleAxisd(0.3 * kOneDegree, Eigen::Vector3d(1, 0.4, -0.6).normalized()).toRotationMatrix();
    StereoConsistencyMonitor monitor;
    addRecord(monitor, syntheticRecord(truthR, truthT, error, camera(), 1));
    monitor.estimate();
    EXPECT_NEAR(monitor.rotationAngleDeg, 0.3, 0.02);
    EXPECT_LT(degreesBetween(rotationOf(monitor.correctedStereoPose), truthR), 0.02);
    EXPECT_GT(monitor.initialRms, 10 * monitor.finalRms);
    EXPECT_DOUBLE_EQ(monitor.pairFraction, 0.5);
    const Eigen::Vector3d euler(monitor.eulerAnglesDeg[0], monitor.eulerAnglesDeg[1], monitor.eulerAnglesDeg[2]);
    EXPECT_NEAR(euler.norm(), 0.3, 0.03);
}

TEST(StereoRotationCheck, RecordsOfDifferentRigsAreEachFittedWithTheirOwn)
{
    // Two cameras of one frame: one rig horizontal, the other vertical with another second
    // camera; both stored with the same rotation error.
    const Eigen::Matrix3d error = Eigen::AngleAxisd(0.3 * kOneDegree, Eigen::Vector3d(0.2, 1, 0.3).normalized()).toRotationMatrix();
    const Eigen::Matrix3d truthA = Eigen::AngleAxisd(0.5 * kOneDegree, Eigen::Vector3d::UnitZ()).toRotationMatrix();
    const Eigen::Matrix3d truthB = Eigen::AngleAxisd(-2 * kOneDegree, Eigen::Vector3d::UnitX()).toRotationMatrix();
    const KV::Intrinsics otherSecond(800, 600, 600, 600, 400, 300, 0, 0, 0, 0, 0);
    StereoConsistencyMonitor monitor;
    addRecord(monitor, syntheticRecord(truthA, {-0.1, 0, 0.001}, error, camera(), 2));
    addRecord(monitor, syntheticRecord(truthB, {0.002, -0.08, 0}, error, otherSecond, 3));
    monitor.estimate();
    EXPECT_NEAR(monitor.rotationAngleDeg, 0.3, 0.02);
    EXPECT_LT(degreesBetween(rotationOf(monitor.correctedStereoPose), truthA), 0.02);
    EXPECT_LT(monitor.finalRms, 0.01);
}

TEST(StereoRotationCheck, ZeroCorrectionReturnsTheExtrinsicsThemselves)
{
    StereoConsistencyMonitor monitor;
    std::vector<std::array<float, 4>> pairs;
    for (int i = 0; i < 50; ++i)
        pairs.push_back({float(100 + 7 * i), float(30 + 8 * i), float(90 + 7 * i), float(30 + 8 * i)});
    addRecord(monitor, rectifiedRecord(pairs));
    monitor.estimate();
    EXPECT_EQ(monitor.rotationAngleDeg, 0.0);
    for (double angle : monitor.eulerAnglesDeg)
        EXPECT_EQ(angle, 0.0);
    for (int i = 0; i < 12; ++i)
        EXPECT_EQ(monitor.correctedStereoPose.m[i], monitor.pairRecords.front().stereoPose.m[i]) << i;
    // No residual map yet: the correlations stay unset.
    EXPECT_TRUE(std::isnan(monitor.residualXCorrelation));
}

TEST(StereoRotationCheck, ResidualCorrelationsWithImagePosition)
{
    StereoConsistencyMonitor monitor;
    addRecord(monitor, rectifiedRecord({{100, 100, 90, 100}}));
    monitor.mapWidth = 100;
    monitor.mapHeight = 50;
    monitor.residualMap.assign(100 * 50, 0.0f);
    monitor.sampleCountMap.assign(100 * 50, 0);
    // A residual growing with x only: correlation 1 with x, 0 with y.
    for (int y = 10; y < 40; ++y)
        for (int x = 20; x < 80; ++x) {
            monitor.residualMap[size_t(y * 100 + x)] = 0.1f * float(x) - 3.0f;
            monitor.sampleCountMap[size_t(y * 100 + x)] = 1;
        }
    monitor.estimate();
    EXPECT_NEAR(monitor.residualXCorrelation, 1.0, 1e-6);
    EXPECT_NEAR(monitor.residualYCorrelation, 0.0, 1e-6);

    // A constant map has no spread: both are NaN.
    for (float& v : monitor.residualMap)
        v = 0.75f;
    monitor.estimate();
    EXPECT_TRUE(std::isnan(monitor.residualXCorrelation));
    EXPECT_TRUE(std::isnan(monitor.residualYCorrelation));

    // Nothing held: the estimate does nothing.
    StereoConsistencyMonitor empty;
    empty.estimate();
    EXPECT_TRUE(std::isnan(empty.finalRms));
    EXPECT_TRUE(empty.correctedStereoPose.hasNaN());
}

// A stereo frame whose keypoints and second-camera partners are the pairs of the record, seen
// through the record's stored extrinsics.
std::shared_ptr<Frame> stereoFrameOf(const StereoPairRecord& record)
{
    auto frame = std::make_shared<Frame>();
    frame->cameraKind = 2;
    frame->trackingStatus = 2;
    frame->primaryIntrinsics = record.intrinsicsFirst;
    frame->secondaryIntrinsics = record.intrinsicsSecond;
    frame->secondaryFromPrimary = record.stereoPose;
    for (const std::array<float, 4>& pair : record.correspondences) {
        frame->detectedKeypoints.keypoints.emplace_back(pair[0], pair[1], 7, 0, 1);
        frame->detectedKeypoints.secondaryKeypoints.emplace_back(pair[2], pair[3], 7, 0, 1);
    }
    return frame;
}

// The sparse tracker runs the monitor on every tracked frame while its stereoRotationCheck is
// set and reports the estimate in the frame's result; with the switch off (the default) the
// frames leave the result unset.
TEST(StereoRotationCheck, TheTrackerRunsTheMonitorOnTrackedFramesWhenSwitchedOn)
{
    const Eigen::Matrix3d truthR = Eigen::AngleAxisd(1 * kOneDegree, Eigen::Vector3d::UnitY()).toRotationMatrix();
    const Eigen::Vector3d truthT(-0.1, 0.001, 0.002);
    const Eigen::Matrix3d error = Eigen::AngleAxisd(0.3 * kOneDegree, Eigen::Vector3d(1, 0.4, -0.6).normalized()).toRotationMatrix();
    const std::shared_ptr<Frame> stereo = stereoFrameOf(syntheticRecord(truthR, truthT, error, camera(), 4));

    for (const bool switchedOn : {false, true}) {
        SCOPED_TRACE(switchedOn ? "switched on" : "default");
        bv::SparseConfig config;
        EXPECT_FALSE(config.stereoRotationCheck);
        config.stereoRotationCheck = switchedOn;
        bv::SparseTracker tracker(config, nullptr);
        tracker.configure(true, true, 0, true, true);
        bv::SparseFrameSteps steps;
        steps.processFrameWithWindowRefinement = [&](const bv::SparseConfig&, bv::slam::World* world) {
            world->liveFrameSlot = std::make_shared<bv::slam::LiveFrameSlot>();
            world->liveFrameSlot->frame = stereo;
            auto summary = std::make_shared<bv::slam::FrameSummary>();
            summary->pose = Pose3d::identity();
            summary->trackingStatus = 2;
            world->frameSummary = summary;
        };
        tracker.setFrameSteps(steps);

        const auto depth = std::make_unique<DepthFrameData>();
        const auto track = [&](int frame) {
            auto colour = ColorFrameData::create();
            colour->allocatePlanes(8, 8);
            ImageMetadata metadata = colour->metadata;
            metadata.cameraKind = 0;
            metadata.instantExposure = 1;
            metadata.timestamp = 1.0 + frame / 30.0;
            colour->setMetadata(metadata);
            Pose3f pose;
            EXPECT_TRUE(tracker.trackFrames(depth.get(), colour, pose));
            return tracker.lastFrameResult().stereoRotation;
        };
        // The sixth frame gathers the pairs; the 31st estimates.
        for (int frame = 1; frame <= 30; ++frame)
            EXPECT_TRUE(std::isnan(track(frame).rotationAngleDeg)) << frame;
        const bv::StereoRotationStatus status = track(31);
        if (!switchedOn) {
            EXPECT_TRUE(std::isnan(status.rotationAngleDeg));
            EXPECT_TRUE(std::isnan(status.finalRms));
            EXPECT_TRUE(std::isnan(status.pairFraction));
            EXPECT_TRUE(status.firstFromSecond.hasNaN());
            continue;
        }
        EXPECT_NEAR(status.rotationAngleDeg, 0.3, 0.02);
        EXPECT_GT(status.initialRms, 10 * status.finalRms);
        EXPECT_DOUBLE_EQ(status.pairFraction, 1.0);
        const Eigen::Vector3d euler(status.eulerAnglesDeg[0], status.eulerAnglesDeg[1], status.eulerAnglesDeg[2]);
        EXPECT_NEAR(euler.norm(), 0.3, 0.03);
        // The result carries the corrected extrinsics inverted: first camera from second.
        EXPECT_LT(degreesBetween(rotationOf(status.firstFromSecond).transpose(), truthR), 0.02);
        // The estimate stays in the results of the frames that follow.
        EXPECT_EQ(track(32).rotationAngleDeg, status.rotationAngleDeg);
    }
}

} // namespace
