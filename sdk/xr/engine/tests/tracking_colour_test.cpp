/*
 * Checks which frame widths are reduced for tracking, and that a null frame gives null back.
 */
#include "xr/engine/TrackingColour.h"

#include "frames/color/ColorFrameData.h"

#include <gtest/gtest.h>

namespace {

std::shared_ptr<ColorFrameData> colourOfWidth(int32_t width)
{
    // The division comes first and drops the remainder, so the height is even: 1279 gives 319 * 2
    // = 638.
    const int32_t height = width / 4 * 2;
    auto payload = ColorFrameData::create();
    payload->allocatePlanes(width, height);
    ImageMetadata m;
    m.intrinsics = KV::Intrinsics(width, height, 500.0f, 500.0f, width / 2.0f, height / 2.0f, 0, 0, 0, 0, 0);
    m.timestamp = 3.0;
    payload->setMetadata(m);
    return payload;
}

TEST(TrackingColour, WideFramesAreHalvedBelow1280)
{
    // Each pair is input width, then expected width. 2560 must be halved twice, as 1280 is still
    // too wide.
    const std::pair<int32_t, int32_t> cases[] = {{1280, 640}, {2560, 640}, {1279, 1279}, {640, 640}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        const std::shared_ptr<ColorFrameData> colour = colourOfWidth(c.first);
        const std::shared_ptr<ColorFrameData> out = PE::halvedForTracking(colour);
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(out->metadata.intrinsics.width, c.second);
        // A narrow frame comes back as the same object, not a copy.
        if (c.first == c.second) {
            EXPECT_EQ(out, colour);
        }
        EXPECT_EQ(colour->metadata.intrinsics.width, c.first); // the caller's frame is untouched
    }
    EXPECT_EQ(PE::halvedForTracking(nullptr), nullptr);
}

} // namespace
