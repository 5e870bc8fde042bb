// The exported depth generator on a rendered side-by-side infrared frame at full size.

#include "frames/depth/DepthFrameThat.h"
#include "frames/depth/DepthKinds.h"
#include "frames/infrared/InfraredFrameData.h"

#include <KV/DepthImageGenerator.h>

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace {

// Runs the exported generator on a random-dot infrared pair whose right half is the left half
// shifted by a fixed number of pixels, so the correct depth is the same wherever both halves
// overlap. The depth frame supplies the stereo baseline and the infrared frame supplies pixels and
// intrinsics. Results are checked at half the size of one infrared half, and unusable input must
// come back as an invalid frame.
constexpr int kHalfWidth = 1280;
constexpr int kHeight = 960;
constexpr int kShift = 250; // −250 pixels of disparity: 600 · 50 / 250 = 120 mm

KV::DepthFrame stereoDepthFrame(float baseline)
{
    auto payload = std::make_shared<DepthFrameData>();
    auto kind = std::make_unique<StereoDisparityDepthKind>();
    // The baseline is in millimetres, which makes the expected depth millimetres too.
    kind->primary.calibration.block[1] = baseline;
    payload->kind = std::move(kind);
    return KV::DepthFrame(new KV::DepthFrame::That(std::move(payload)));
}

KV::InfraredFrame sideBySide(int halfWidth, int height)
{
    auto payload = std::make_shared<InfraredFrameData>();
    payload->metadata.setIntrinsics(
        KV::Intrinsics(halfWidth, height, 600.0f, 600.0f, halfWidth / 2.0f, height / 2.0f, 0, 0,
                       0, 0, 0));
    payload->metadata.timestamp = 12.5;
    payload->image.allocate(2 * halfWidth, height, 2);
    // The fixed seed renders the same dots on every run.
    std::mt19937 random(9);
    for (int y = 0; y < height; ++y) {
        auto* row = reinterpret_cast<uint16_t*>(payload->image.pixels.data() +
                                                y * payload->image.stride);
        for (int x = 0; x < halfWidth; ++x)
            row[x] = uint16_t(random() % 256);
        // The first 250 columns have no source in the left half and get fresh noise; column 250
        // repeats left column 0.
        for (int x = 0; x < halfWidth; ++x)
            row[halfWidth + x] = x >= kShift ? row[x - kShift] : uint16_t(random() % 256);
    }
    return KV::InfraredFrame(new KV::InfraredFrame::That(std::move(payload)));
}

TEST(DepthImageGenerator, HalfSizeDepthOfARenderedPair)
{
    KV::DepthImageGenerator generator;
    const KV::DepthFrame depth =
        generator.generateDepthFromSynchronizedDepthAndInfrared(stereoDepthFrame(50.0f),
                                                                sideBySide(kHalfWidth, kHeight));
    ASSERT_EQ(depth.width(), 640);
    ASSERT_EQ(depth.height(), 480);
    // The focal length halves with the image, from 600 to 300.
    EXPECT_NEAR(depth.intrinsics().fx, 300.0f, 1e-3f);
    const float* mm = depth.depthInMillimeters();
    ASSERT_NE(mm, nullptr);
    int inside = 0, close = 0;
    // Left pixel x is seen at x + 250 in the right half: half-size columns below (1280 − 250)/2.
    for (int y = 20; y < 460; y += 3)
        for (int x = 20; x < 500; x += 3) {
            ++inside;
            // The tolerance is 0.6 mm. A NaN fails the comparison and so counts as a miss, and up
            // to a tenth of the samples may miss.
            close += std::fabs(mm[y * 640 + x] - 120.0f) < 120.0f * 0.005f;
        }
    EXPECT_GT(close, inside * 9 / 10);
}

TEST(DepthImageGenerator, UnusableInputGivesAnInvalidFrame)
{
    KV::DepthImageGenerator generator;
    // Wrong half size, an empty infrared frame, a depth frame without a stereo kind.
    EXPECT_FALSE(generator
                     .generateDepthFromSynchronizedDepthAndInfrared(stereoDepthFrame(50.0f),
                                                                    sideBySide(640, 480))
                     .isValid());
    EXPECT_FALSE(generator
                     .generateDepthFromSynchronizedDepthAndInfrared(stereoDepthFrame(50.0f),
                                                                    KV::InfraredFrame())
                     .isValid());
    EXPECT_FALSE(generator
                     .generateDepthFromSynchronizedDepthAndInfrared(KV::DepthFrame(),
                                                                    sideBySide(640, 480))
                     .isValid());
    // Refused limits keep the defaults (the zero limit would make the range infinite).
    generator.setMinAndMaxDepthInMm(0.0f, 100.0f);
    // NaN fails every ordered comparison, so a plain min < max test refuses it as well.
    generator.setMinAndMaxDepthInMm(std::nanf(""), 100.0f);
    generator.setMinAndMaxDepthInMm(90.0f, 80.0f);
    const KV::DepthFrame depth = generator.generateDepthFromSynchronizedDepthAndInfrared(
        stereoDepthFrame(50.0f), sideBySide(kHalfWidth, kHeight));
    ASSERT_TRUE(depth.isValid());
    // Column 200 is full-size column 400, inside the overlap. Its 120 mm lies beyond all three
    // refused maxima, so a correct value here shows that none of them took effect.
    EXPECT_NEAR(depth.depthInMillimeters()[240 * 640 + 200], 120.0f, 1.0f);
}

} // namespace
