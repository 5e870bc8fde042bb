/*
 * Checks when a frame without depth may still be tracked: the last status code must be 3 or 4, and
 * the remembered depth metadata must pass a usability check before it is copied with its times and
 * sync id cleared.
 */
#include "tracking/dense/depthtracker/DepthlessFrame.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

TEST(DepthlessFrameTest, OnlyTrackedFramesMayBeFollowedWithoutDepth)
{
    const struct {
        int32_t code;
        bool allowed;
    } cases[] = {{-1, false}, {0, false}, {1, false}, {2, false}, {3, true}, {4, true}};
    for (const auto& c : cases)
        EXPECT_EQ(bv::mayTrackWithoutDepth(c.code), c.allowed) << c.code;
}

TEST(DepthlessFrameTest, RememberedMetadataLosesItsTimesAndMustBeUsable)
{
    const KV::Intrinsics intrinsics(640, 480, 570, 570, 320, 240, 0, 0, 0, 0, 0);
    DepthImageMetadata last = DepthImageMetadata::forIntrinsics(intrinsics, 12.5);
    // Times and sync id get real values first, so the checks below can tell clearing from never
    // having been set.
    last.depthSource = kDepthSourceStereo;
    last.arrivalTimestamp = 12.6;
    last.syncId = 77;
    DepthImageMetadata out;
    ASSERT_TRUE(bv::metadataForDepthlessFrame(last, out));
    EXPECT_TRUE(std::isnan(out.recordedTimestamp));
    EXPECT_TRUE(std::isnan(out.arrivalTimestamp));
    EXPECT_EQ(out.syncId, -1);
    EXPECT_EQ(out.recordedIntrinsics, last.recordedIntrinsics);

    // A live shift source needs its shift model and a pixel-size factor of 1 or 2.
    last.depthSource = kDepthSourceShift;
    // This metadata was made from intrinsics and has no shift model, so changing the source alone
    // makes it unusable.
    EXPECT_FALSE(bv::metadataForDepthlessFrame(last, out));
    DepthImageMetadata shift = DepthImageMetadata::forShiftFrame(640, 480, 3.0);
    shift.depthSource = kDepthSourceShift;
    shift.pixelSizeFactor = 1;
    ASSERT_TRUE(bv::metadataForDepthlessFrame(shift, out));
    shift.pixelSizeFactor = 3;
    EXPECT_FALSE(bv::metadataForDepthlessFrame(shift, out));

    const DepthImageMetadata unset;
    // A marker value: failure must leave the caller's output as it was.
    out.syncId = 5;
    EXPECT_FALSE(bv::metadataForDepthlessFrame(unset, out));
    EXPECT_EQ(out.syncId, 5); // untouched
}

} // namespace
