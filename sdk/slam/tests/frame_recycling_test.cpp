// Frames recycled through the World's Frame pool and the lease that resets them on release.

#include "slam/records/Frame.h"
#include "slam/records/FrameLease.h"

#include "base/pools/ObjectPool.h"
#include "base/pools/PoolRegistry.h"
#include "frames/images/CameraImage.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <thread>
#include <vector>

namespace {

using bv::slam::Frame;
using bv::slam::FrameId;
using bv::slam::FrameImageData;
using bv::slam::PointFeature;

// Must not be zero: the capacity checks after recycling use >=, which would hold trivially for
// vectors that had never been filled.
constexpr size_t kSlots = 64;
constexpr size_t kCameras = 3;

// Elements 9, 10 and 11 of m hold the x, y and z offsets; the rest stays identity, so composing
// two of these poses just adds their offsets.
Pose3d translation(double x, double y, double z)
{
    Pose3d pose = Pose3d::identity();
    pose.m[9] = x;
    pose.m[10] = y;
    pose.m[11] = z;
    return pose;
}

// Fills every kind of member a reset must empty, and those it must keep.
void useFrame(Frame& frame)
{
    // The second word, 41, is read back as w1: from the frame while a lease still holds it, and
    // later from its camera records.
    frame.id = FrameId{3, 41};
    frame.cameraKind = 2;
    frame.keyframeStatus = 2;
    frame.linearVelocity = {1, 0, 0};
    frame.pointFeatures.resize(kSlots);
    frame.freePointSlots.assign(kSlots, 1);
    frame.detectedKeypoints.keypoints.resize(kSlots);
    frame.detectedKeypoints.depths.assign(kSlots, 2.0);
    frame.levelScales = {1.0, 1.2};
    frame.pointFeatureCount = 5;
    frame.primaryImage = std::make_shared<CameraImage>();
    frame.auxHandle = std::make_shared<int>(1);
    frame.poseListeners = std::make_shared<bv::slam::PoseListenerList>();
    // This timestamp and the two auxiliary poses below survive a reset. The poses use different
    // axes, 4 along x and 5 along y, so that swapping them would show.
    frame.inputMotion.timestamp = 12.5;
    frame.auxiliaryPoseA = translation(4, 0, 0);
    frame.auxiliaryPoseB = translation(0, 5, 0);
    frame.cameras.resize(kCameras);
    for (size_t i = 0; i < kCameras; ++i) {
        FrameImageData& record = frame.cameras[i];
        record.cameraRole = FrameImageData::kReferenceRole;
        record.frameId = frame.id;
        record.cameraIndex = static_cast<int32_t>(i);
        // Camera i sits i units along x, which lets the test tell the records apart after
        // recycling: m[9] must read 0, 1, 2.
        record.bodyFromCamera = translation(static_cast<double>(i), 0, 0);
        record.primaryImage = std::make_shared<CameraImage>();
        record.matchListA.resize(kSlots);
        record.detectedKeypoints.keypoints.resize(kSlots);
        record.gravityDirection = {0, 0, 1};
    }
    frame.adoptCameraRecords();
    frame.setPose(translation(1, 2, 3)); // after the records, so that their camera poses follow
}

TEST(FrameRecycling, ANewPoolHandsOutItsReadyFrameThenMakesOne)
{
    bv::PoolRegistry registry;
    const auto pool = registry.poolFor<Frame>();
    EXPECT_EQ(pool->freeCount(), 1u);
    const std::shared_ptr<Frame> first = pool->acquire();
    EXPECT_EQ(pool->freeCount(), 0u);
    EXPECT_EQ(pool->pooledCount(), 1u);
    // The first frame is still held and the free stack is empty, so this call has to make a frame,
    // which raises the pooled count from 1 to 2.
    const std::shared_ptr<Frame> second = pool->acquire();
    EXPECT_EQ(pool->pooledCount(), 2u);
    EXPECT_NE(first.get(), second.get());
}

TEST(FrameRecycling, WithoutGrowthAnEmptyPoolGivesAFrameThatIsFreedNotPooled)
{
    // With growth off, acquire() on an empty pool still returns a usable frame, but one the pool
    // does not count: releasing it leaves both counts at zero.
    bv::ObjectPool<Frame> pool(false);
    std::shared_ptr<Frame> frame = pool.acquire();
    ASSERT_TRUE(frame);
    frame.reset();
    EXPECT_EQ(pool.freeCount(), 0u);
    EXPECT_EQ(pool.pooledCount(), 0u);
}

TEST(FrameRecycling, ALeasedFrameComesBackResetKeepingStorageAndRecordIdentity)
{
    bv::PoolRegistry registry;
    std::shared_ptr<Frame> lease = bv::slam::acquireLeasedFrame(registry);
    // Kept only to compare addresses after the release; the pointer owns nothing.
    Frame* raw = lease.get();
    useFrame(*lease);
    // Capacities are read before the release, since afterwards the vectors are empty and only
    // their storage can show that nothing was reallocated smaller.
    const size_t featureCapacity = lease->pointFeatures.capacity();
    const size_t keypointCapacity = lease->detectedKeypoints.keypoints.capacity();
    const size_t matchCapacity = lease->cameras[1].matchListA.capacity();

    // A second holder of the lease delays the reset.
    std::shared_ptr<Frame> other = lease;
    lease.reset();
    EXPECT_EQ(other->id.w1, 41u);
    // The last holder goes here, so the reset runs now and the frame is back in the pool before
    // the next acquire.
    other.reset();

    const std::shared_ptr<Frame> again = bv::slam::acquireLeasedFrame(registry);
    ASSERT_EQ(again.get(), raw); // the most recently returned frame first
    const Frame& f = *again;
    EXPECT_FALSE(f.id.isValid());
    EXPECT_EQ(f.cameraKind, 0);
    EXPECT_EQ(f.keyframeStatus, 0);
    // Poses and vectors are reset to NaN, not zero, and NaN never equals itself, hence isnan
    // instead of an equality check.
    EXPECT_TRUE(std::isnan(f.pose.m[9]));
    EXPECT_TRUE(std::isnan(f.inversePose.m[9]));
    EXPECT_TRUE(std::isnan(f.linearVelocity[0]));
    EXPECT_EQ(f.pointFeatureCount, 0);
    EXPECT_TRUE(f.pointFeatures.empty());
    EXPECT_TRUE(f.freePointSlots.empty());
    EXPECT_TRUE(f.levelScales.empty());
    EXPECT_TRUE(f.detectedKeypoints.keypoints.empty());
    EXPECT_FALSE(f.primaryImage || f.auxHandle || f.poseListeners);
    EXPECT_GE(f.pointFeatures.capacity(), featureCapacity);
    EXPECT_GE(f.detectedKeypoints.keypoints.capacity(), keypointCapacity);
    // Kept from the previous use.
    EXPECT_EQ(f.inputMotion.timestamp, 12.5);
    EXPECT_EQ(f.auxiliaryPoseA.m[9], 4.0);
    EXPECT_EQ(f.auxiliaryPoseB.m[10], 5.0);

    // The camera vector is not emptied: its three records stay in place, and each loses its role,
    // owner, image, matches, keypoints and gravity while keeping its id, index and poses.
    ASSERT_EQ(f.cameras.size(), kCameras);
    for (size_t i = 0; i < kCameras; ++i) {
        const FrameImageData& record = f.cameras[i];
        SCOPED_TRACE(i);
        EXPECT_EQ(record.cameraRole, FrameImageData::kDefaultRole);
        EXPECT_EQ(record.owner, nullptr);
        EXPECT_EQ(record.frameId.w1, 41u);
        EXPECT_EQ(record.cameraIndex, static_cast<int32_t>(i));
        EXPECT_EQ(record.bodyFromCamera.m[9], static_cast<double>(i));
        // The frame pose was (1, 2, 3) and the camera offsets move along x only, so y is 2 for all
        // three cameras.
        EXPECT_EQ(record.cameraPose.m[10], 2.0);
        EXPECT_FALSE(record.primaryImage);
        EXPECT_TRUE(record.matchListA.empty());
        EXPECT_TRUE(record.detectedKeypoints.keypoints.empty());
        EXPECT_TRUE(std::isnan(record.gravityDirection[2]));
    }
    EXPECT_GE(f.cameras[1].matchListA.capacity(), matchCapacity);
}

TEST(FrameRecycling, FramesReleasedAfterThePoolIsGoneAreResetOnTheirThreads)
{
    constexpr int kThreads = 4;
    auto registry = std::make_unique<bv::PoolRegistry>();
    std::vector<std::shared_ptr<Frame>> leases;
    std::vector<std::weak_ptr<bv::slam::PoseListenerList>> probes;
    for (int i = 0; i < kThreads; ++i) {
        leases.push_back(bv::slam::acquireLeasedFrame(*registry));
        auto listeners = std::make_shared<bv::slam::PoseListenerList>();
        probes.push_back(listeners);
        leases.back()->poseListeners = std::move(listeners);
    }
    // Nothing is released between the acquires, so the one ready frame is joined by three new
    // ones.
    EXPECT_EQ(registry->poolFor<Frame>()->pooledCount(), static_cast<size_t>(kThreads));
    registry.reset(); // the pool object goes; its free stack lives on in the leased frames

    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([lease = std::move(leases[static_cast<size_t>(i)])]() mutable {
            // The capture took over the vector's pointer, so this is the last owner and the reset
            // runs on this thread. The lambda is mutable because reset() changes the capture.
            lease.reset();
        });
    for (std::thread& t : threads)
        t.join();
    // Each frame was reset on release (its listeners let go) and went back to the surviving
    // free stack, which deleted it with the last frame (checked under the sanitizers).
    for (const auto& probe : probes)
        EXPECT_TRUE(probe.expired());
}

TEST(FrameRecycling, AnEmptyPointerLeasesNothing)
{
    EXPECT_FALSE(bv::slam::leaseFrame(nullptr));
}

} // namespace
