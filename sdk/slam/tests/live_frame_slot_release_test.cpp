// Releasing the bulky data of a retired frame's slot: what each mode keeps.

#include "slam/world/LiveFrameSlot.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

namespace {

// Fills each container with a non-zero size, so that a later size check can tell kept data from
// freed data. Each call returns an independent slot.
std::shared_ptr<bv::slam::LiveFrameSlot> fullSlot()
{
    auto slot = std::make_shared<bv::slam::LiveFrameSlot>();
    slot->frame = bv::slam::makeSharedFrame();
    bv::slam::Frame& frame = *slot->frame;
    frame.id = bv::slam::FrameId{1, 4};
    frame.setPose(Pose3d::identity());
    frame.detectedKeypoints.keypoints.resize(5);
    frame.griddedKeypoints.keypoints.resize(5);
    frame.pointFeatures.resize(3);
    frame.freeLineSlots = {0, 1};
    frame.cameras.resize(2);
    for (bv::slam::FrameImageData& record : frame.cameras) {
        record.detectedKeypoints.keypoints.resize(4);
        record.matchListA.resize(2);
        record.matchListD.resize(1);
    }
    for (auto* list : {&slot->matchesA, &slot->matchesB, &slot->matchesC, &slot->matchesD})
        list->resize(3);
    return slot;
}

TEST(LiveFrameSlotRelease, KeepingKeypointsKeepsTheFirstMatchListsAndEveryKeypointSet)
{
    auto slot = fullSlot();
    // The first flag drops the image data and the second keeps the keypoints. With false and true
    // the camera records survive but lose their match lists.
    slot->releaseData(false, true);
    const bv::slam::Frame& frame = *slot->frame;
    EXPECT_TRUE(slot->dataReleased);
    EXPECT_FALSE(slot->preintegration);
    EXPECT_EQ(slot->matchesA.size(), 3u);
    EXPECT_EQ(slot->matchesB.size(), 3u);
    // Clearing a vector leaves its capacity, so a capacity of 0 shows that the memory itself was
    // given back.
    EXPECT_TRUE(slot->matchesC.empty() && slot->matchesC.capacity() == 0);
    EXPECT_TRUE(slot->matchesD.empty());
    EXPECT_EQ(frame.detectedKeypoints.keypoints.size(), 5u);
    EXPECT_EQ(frame.griddedKeypoints.keypoints.size(), 5u);
    ASSERT_EQ(frame.cameras.size(), 2u);
    EXPECT_EQ(frame.cameras[1].detectedKeypoints.keypoints.size(), 4u);
    EXPECT_TRUE(frame.cameras[0].matchListA.empty() && frame.cameras[0].matchListD.empty());
    EXPECT_TRUE(frame.pointFeatures.empty() && frame.freeLineSlots.empty());
    // The record of the frame stays.
    EXPECT_EQ(frame.id.w1, 4u);
    EXPECT_EQ(frame.pose.m[0], 1.0);
}

TEST(LiveFrameSlotRelease, DroppingImageDataFreesEverything)
{
    auto slot = fullSlot();
    slot->releaseData(true, false);
    EXPECT_TRUE(slot->matchesA.empty() && slot->matchesB.empty());
    EXPECT_TRUE(slot->frame->cameras.empty());
    EXPECT_TRUE(slot->frame->detectedKeypoints.keypoints.empty());
    EXPECT_EQ(slot->frame->detectedKeypoints.keypoints.capacity(), 0u);

    // Dropping image data while keeping keypoints keeps the first match lists.
    auto kept = fullSlot();
    // With both flags set the keep flag wins for the first match lists and the frame's detected
    // keypoints.
    kept->releaseData(true, true);
    EXPECT_EQ(kept->matchesA.size(), 3u);
    EXPECT_EQ(kept->frame->detectedKeypoints.keypoints.size(), 5u);
}

TEST(LiveFrameSlotRelease, SlotWithoutFrameIsRefused)
{
    bv::slam::LiveFrameSlot slot;
    slot.matchesC.resize(2);
    // The refusal must come before anything is freed: the third list keeps its 2 entries and the
    // slot is not marked as released.
    EXPECT_THROW(slot.releaseData(false, false), std::logic_error);
    EXPECT_EQ(slot.matchesC.size(), 2u);
    EXPECT_FALSE(slot.dataReleased);
}

TEST(LiveFrameSlotRelease, ResetGivesAFreshSlot)
{
    auto slot = fullSlot();
    slot->frameState = 3;
    // The preintegration is removed first, so finding one afterwards proves that reset creates it
    // anew.
    slot->preintegration.reset();
    slot->reset();
    EXPECT_FALSE(slot->frame);
    EXPECT_TRUE(slot->preintegration);
    EXPECT_EQ(slot->frameState, 0);
    // A fresh slot has -1 here, not 0, so zeroing the fields would not be a correct reset.
    EXPECT_EQ(slot->priorSource, -1);
    EXPECT_TRUE(slot->matchesA.empty());
}

} // namespace
