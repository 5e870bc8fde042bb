// The SLAM frame, its camera records, keypoint sets and grid: defaults, pooling and copy rules.

#include "frames/images/CameraImage.h"
#include "slam/records/Frame.h"
#include "base/pools/ObjectPool.h"
#include "base/pools/PoolRegistry.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>

namespace {

using bv::slam::Frame;
using bv::slam::FrameImageData;
using bv::slam::KeypointSet;
using bv::slam::OwnedMatrix;

constexpr uint64_t kAllOnes = ~uint64_t(0);

bool allNaN(const Pose3d& pose)
{
    for (double v : pose.m)
        if (!std::isnan(v))
            return false;
    return true;
}

template <typename Container>
bool allNaN(const Container& values)
{
    for (double v : values)
        if (!std::isnan(v))
            return false;
    return true;
}

bool unsetIntrinsics(const KV::Intrinsics& k)
{
    return k.width == 0 && k.height == 0 && std::isnan(k.fx) && std::isnan(k.fy) &&
           std::isnan(k.cx) && std::isnan(k.cy) && std::isnan(k.k1) && std::isnan(k.k2) &&
           std::isnan(k.k3) && std::isnan(k.p1) && std::isnan(k.p2);
}

std::shared_ptr<CameraImage> greyImage(int width, int height, uint8_t value)
{
    auto image = std::make_shared<CameraImage>();
    image->allocate8bit(width, height);
    for (int i = 0; i < width * height; ++i)
        image->pixels.data()[i] = value;
    return image;
}

KeypointSet filledSet(int count)
{
    KeypointSet set;
    for (int i = 0; i < count; ++i) {
        set.keypoints.emplace_back(float(i), float(2 * i), 7.0f, 0.0f, 1.0f);
        set.descriptors.push_back({});
        set.depths.push_back(1.0 + i);
        set.secondaryKeypoints.emplace_back(float(i) + 0.5f, float(2 * i), 7.0f, 0.0f, 1.0f);
        set.secondaryDescriptors.push_back({});
    }
    set.descriptorIndex = std::make_shared<bv::LshIndex>(bv::DescriptorMatrix(),
                                                        bv::makeLshIndexParams(12, 20, 0));
    set.handleB = std::make_shared<int>(2);
    set.handleC = std::make_shared<int>(3);
    set.handleD = std::make_shared<int>(4);
    return set;
}

TEST(FrameRecords, DefaultFrameIsUnset)
{
    const Frame frame;
    EXPECT_EQ(frame.id.w0, kAllOnes);
    EXPECT_EQ(frame.id.w1, kAllOnes);
    EXPECT_FALSE(frame.id.isValid());
    EXPECT_EQ(frame.cameraKind, 0);
    EXPECT_EQ(frame.keyframeStatus, 0);
    for (const Pose3d* pose : {&frame.pose, &frame.inversePose, &frame.auxiliaryPoseA,
                               &frame.auxiliaryPoseB, &frame.secondaryFromPrimary,
                               &frame.inputMotion.pose, &frame.poseBeforeRefinement})
        EXPECT_TRUE(allNaN(*pose));
    EXPECT_TRUE(std::isnan(frame.inputMotion.timestamp));
    EXPECT_TRUE(allNaN(frame.linearVelocity));
    EXPECT_TRUE(allNaN(frame.angularVelocity));
    EXPECT_TRUE(allNaN(frame.imuBiases.gyroBias));
    EXPECT_TRUE(allNaN(frame.imuBiases.accelBias));
    EXPECT_TRUE(allNaN(frame.imuBiases.gravity));
    EXPECT_FALSE(frame.imuBiases.isValid());
    EXPECT_TRUE(allNaN(frame.gravityDirection));
    EXPECT_TRUE(allNaN(frame.secondaryExtrinsics));
    EXPECT_TRUE(std::isnan(frame.photometricValue));
    EXPECT_TRUE(unsetIntrinsics(frame.primaryIntrinsics));
    EXPECT_TRUE(unsetIntrinsics(frame.secondaryIntrinsics));
    EXPECT_EQ(frame.auxRecord.index, -1);
    EXPECT_TRUE(allNaN(frame.auxRecord.values));

    EXPECT_FALSE(frame.depthFrame || frame.primaryImage || frame.secondaryImage ||
                 frame.auxImageA || frame.auxImageB || frame.primaryDetectorCache ||
                 frame.secondaryDetectorCache || frame.poseListeners || frame.auxHandle);
    EXPECT_TRUE(frame.cameras.empty() && frame.pointFeatures.empty() &&
                frame.lineFeatures.empty() && frame.freePointSlots.empty() &&
                frame.freeLineSlots.empty() && frame.lineSegments.empty() &&
                frame.lineSegmentDepths.empty() && frame.auxValues.empty());
    EXPECT_TRUE(frame.detectedKeypoints.empty() && frame.griddedKeypoints.empty());
    EXPECT_EQ(frame.pointFeatureCount, 0);
    EXPECT_EQ(frame.lineFeatureCount, 0);
    EXPECT_FALSE(frame.stateFlagA || frame.stateFlagB);
    EXPECT_EQ(frame.windowFactorCount, 0);

    const auto& block = frame.estimateBlock;
    EXPECT_TRUE(allNaN(block.values) && allNaN(block.blockA) && allNaN(block.blockB) &&
                allNaN(block.blockC));
    EXPECT_EQ(block.id, -1);
    EXPECT_EQ(block.indexA, -1);
    EXPECT_EQ(block.indexB, -1);
    EXPECT_EQ(block.indexC, -1);
    EXPECT_EQ(block.matrixA.data(), nullptr);
    EXPECT_EQ(frame.featureGrid.cols(), 0);
    EXPECT_TRUE(std::isnan(frame.featureGrid.occupancy()));
    EXPECT_EQ(frame.referenceCameraIndex(), Frame::kFrameCamera);
}

TEST(FrameRecords, DefaultCameraRecordIsUnsetAndNotUsable)
{
    const FrameImageData record;
    EXPECT_EQ(record.cameraRole, 1);
    EXPECT_EQ(record.cameraKind, 0);
    EXPECT_EQ(record.cameraIndex, -1);
    EXPECT_EQ(record.frameId.w0, kAllOnes);
    EXPECT_EQ(record.frameId.w1, kAllOnes);
    for (const Pose3d* pose : {&record.cameraPose, &record.inverseCameraPose,
                               &record.bodyFromCamera, &record.secondaryFromPrimary})
        EXPECT_TRUE(allNaN(*pose));
    EXPECT_TRUE(allNaN(record.linearVelocity));
    EXPECT_TRUE(allNaN(record.gravityDirection));
    EXPECT_EQ(record.owner, nullptr);
    EXPECT_TRUE(unsetIntrinsics(record.primaryIntrinsics));
    EXPECT_EQ(record.matchCountersAB[0], 0);
    EXPECT_EQ(record.matchCountersCD[1], 0);
}

TEST(FramePool, StartsWithOneFrameAndTakesReleasedFramesBack)
{
    bv::PoolRegistry registry;
    auto pool = registry.poolFor<Frame>();
    EXPECT_EQ(pool->freeCount(), 1u);
    EXPECT_EQ(registry.poolFor<Frame>(), pool);

    Frame* prebuilt = nullptr;
    {
        std::shared_ptr<Frame> first = pool->acquire();
        prebuilt = first.get();
        EXPECT_EQ(pool->freeCount(), 0u);
        std::shared_ptr<Frame> second = pool->acquire(); // the pool grows when empty
        EXPECT_NE(second.get(), first.get());
        first->id = {1, 2};
    }
    EXPECT_EQ(pool->freeCount(), 2u);
    // Last returned, first handed out; a returned frame keeps its contents until reused.
    std::shared_ptr<Frame> again = pool->acquire();
    std::shared_ptr<Frame> other = pool->acquire();
    EXPECT_TRUE(again.get() == prebuilt || other.get() == prebuilt);
    EXPECT_EQ(prebuilt->id.w1, 2u);
    // A pooled frame is held by a shared pointer it can name.
    EXPECT_EQ(again->weak_from_this().lock(), again);
}

TEST(FramePool, FramesOutlivingTheirPoolAreFreed)
{
    std::shared_ptr<Frame> kept;
    {
        bv::PoolRegistry registry;
        kept = registry.poolFor<Frame>()->acquire();
    }
    kept->cameraKind = 2; // still a live frame; its release frees it (checked under ASan)
    kept.reset();
}

TEST(FrameCopies, ShareImagesButNotKeypoints)
{
    auto source = std::make_unique<Frame>();
    source->primaryImage = greyImage(4, 3, 10);
    source->depthFrame = nullptr;
    source->detectedKeypoints = filledSet(3);
    FrameImageData camera;
    camera.primaryImage = greyImage(2, 2, 20);
    camera.detectedKeypoints = filledSet(2);
    source->cameras.push_back(camera);

    Frame copy(*source);
    EXPECT_EQ(copy.primaryImage, source->primaryImage);
    EXPECT_EQ(copy.cameras[0].primaryImage, source->cameras[0].primaryImage);
    EXPECT_EQ(copy.detectedKeypoints.descriptorIndex, source->detectedKeypoints.descriptorIndex);

    copy.detectedKeypoints.clear();
    copy.cameras[0].detectedKeypoints.keypoints.clear();
    EXPECT_EQ(source->detectedKeypoints.keypoints.size(), 3u);
    EXPECT_EQ(source->cameras[0].detectedKeypoints.keypoints.size(), 2u);
    EXPECT_TRUE(source->detectedKeypoints.descriptorIndex);

    const std::shared_ptr<CameraImage> sourceImage = source->primaryImage;
    copy.primaryImage->pixels.data()[5] = 99;
    EXPECT_EQ(sourceImage->pixels.data()[5], 99);
    source.reset();
    ASSERT_TRUE(copy.primaryImage);
    EXPECT_EQ(copy.primaryImage->pixels.data()[0], 10);
}

TEST(FrameCopies, OwnedMatricesAreDeepCopiedAndEmptyOnesAllocateNothing)
{
    Frame source;
    source.estimateBlock.matrixA = OwnedMatrix(0, 6);
    source.estimateBlock.matrixB = OwnedMatrix(4, 0);
    source.estimateBlock.matrixC = OwnedMatrix(2, 3);
    source.estimateBlock.matrixC.at(1, 2) = 4.5;

    const Frame copy(source);
    for (const OwnedMatrix* m : {&copy.estimateBlock.matrixA, &copy.estimateBlock.matrixB}) {
        EXPECT_EQ(m->data(), nullptr);
        EXPECT_FALSE(m->ownsBuffer());
    }
    EXPECT_EQ(copy.estimateBlock.matrixA.rows(), 0);
    EXPECT_EQ(copy.estimateBlock.matrixA.columns(), 6);
    EXPECT_EQ(copy.estimateBlock.matrixB.rows(), 4);
    const OwnedMatrix& c = copy.estimateBlock.matrixC;
    EXPECT_TRUE(c.ownsBuffer());
    EXPECT_NE(c.data(), source.estimateBlock.matrixC.data());
    EXPECT_EQ(c.at(1, 2), 4.5);
    source.estimateBlock.matrixC.at(1, 2) = 0.0;
    EXPECT_EQ(c.at(1, 2), 4.5);
}

TEST(FrameCopies, CopiedAndMovedFramesOwnTheirCameraRecords)
{
    Frame source;
    source.cameras.resize(2);
    source.adoptCameraRecords();

    // A record's own copy keeps its owner; the frame's copies re-point theirs.
    const FrameImageData recordCopy(source.cameras[0]);
    EXPECT_EQ(recordCopy.owner, &source);

    Frame copy(source);
    Frame assigned;
    assigned = source;
    Frame moved{Frame(source)};
    for (const Frame* frame : {&copy, &assigned, &moved}) {
        ASSERT_EQ(frame->cameras.size(), 2u);
        for (const auto& record : frame->cameras)
            EXPECT_EQ(record.owner, frame);
    }
    for (const auto& record : source.cameras)
        EXPECT_EQ(record.owner, &source);
}

TEST(KeypointSets, MovingLeavesTheSourceEmpty)
{
    auto expectEmpty = [](const KeypointSet& set) {
        EXPECT_TRUE(set.keypoints.empty() && set.descriptors.empty() && set.depths.empty() &&
                    set.secondaryKeypoints.empty() && set.secondaryDescriptors.empty());
        EXPECT_FALSE(set.descriptorIndex || set.handleB || set.handleC || set.handleD);
    };
    KeypointSet source = filledSet(4);
    const KeypointSet constructed(std::move(source));
    expectEmpty(source);
    EXPECT_EQ(constructed.keypoints.size(), 4u);
    EXPECT_EQ(constructed.depths[3], 4.0);

    KeypointSet target = filledSet(1);
    KeypointSet another = filledSet(2);
    const void* handle = another.handleD.get();
    target = std::move(another);
    expectEmpty(another);
    EXPECT_EQ(target.secondaryKeypoints.size(), 2u);
    EXPECT_EQ(target.handleD.get(), handle);

    // Clearing keeps capacity.
    const size_t capacity = target.keypoints.capacity();
    target.clear();
    expectEmpty(target);
    EXPECT_EQ(target.keypoints.capacity(), capacity);
}

TEST(KeypointSets, CopyAssignmentReplacesVectorsAndRepointsHandles)
{
    const KeypointSet source = filledSet(2);
    KeypointSet target = filledSet(5);
    target = source;
    EXPECT_EQ(target.keypoints.size(), 2u);
    EXPECT_EQ(target.handleB, source.handleB);
    EXPECT_NE(target.keypoints.data(), source.keypoints.data());
}

TEST(CameraRecords, MovingTakesVectorsAndHandles)
{
    FrameImageData source;
    source.primaryImage = greyImage(2, 2, 1);
    source.auxHandle = std::make_shared<int>(3);
    source.matchListA.resize(3);
    source.lineSegments.resize(2);
    source.detectedKeypoints = filledSet(2);
    source.cameraIndex = 4;

    const FrameImageData moved(std::move(source));
    EXPECT_EQ(moved.cameraIndex, 4);
    EXPECT_EQ(moved.matchListA.size(), 3u);
    EXPECT_EQ(moved.detectedKeypoints.keypoints.size(), 2u);
    EXPECT_TRUE(moved.primaryImage && moved.auxHandle);
    EXPECT_FALSE(source.primaryImage || source.auxHandle);
    EXPECT_TRUE(source.matchListA.empty() && source.lineSegments.empty());
    EXPECT_TRUE(source.detectedKeypoints.empty());
    EXPECT_EQ(source.cameraIndex, 4); // values are copied
}

} // namespace
