// A program that builds, shares and passes multi-camera colour frames through the shared library
// and its public headers only.

#include <KV/FrameContainers.h>
#include <KV/MultiCameraColorFrame.h>
#include <KV/XRRecords.h>

#include <gtest/gtest.h>

#include <vector>

namespace {

// Builds one two-camera frame, then round-trips it through a plain heap block in the same process,
// checking the same right-camera pixel before and after.
TEST(KelvoraMultiCameraApiTest, BuildShareAndPassThroughSharedMemory)
{
    const int width = 64, height = 48;
    // Two 64 x 48 one-byte images side by side: each row holds 128 bytes, the left camera's 64
    // first.
    std::vector<uint8_t> rig(size_t(width) * height * 2);
    // The pattern repeats every 251 bytes, not every 128, so neighbouring rows differ.
    for (size_t i = 0; i < rig.size(); ++i)
        rig[i] = uint8_t(i % 251);
    const KV::SampleBuffer buffer{rig.data(), rig.size()};
    KV::MultiColorFrameContainer container;
    ASSERT_TRUE(KV::createMultiCameraColorFrame(container.multiCameraColorFrame, 2, width, height,
                                                &buffer, "openvr_raw_monochrome", 3.0, 1));
    const KV::MultiCameraColorFrame& frame = container.multiCameraColorFrame;
    ASSERT_EQ(frame.getNumberOfCameras(), 2);
    const KV::ColorFrame right = frame.getColorFrame(1);
    ASSERT_TRUE(right.isValid());
    // rig[64] is 64 while the left image starts with 0, so swapped cameras would fail here.
    EXPECT_EQ(right.yData()[0], rig[size_t(width)]); // the right half of the first row

    // The call without a destination only returns the size needed, which allocates the block for
    // the real write.
    std::vector<uint8_t> block(frame.serializeToSharedMemory(nullptr, 0, 2, KV::OwnImage));
    ASSERT_EQ(frame.serializeToSharedMemory(block.data(), block.size(), 2, KV::OwnImage), block.size());
    KV::MultiCameraColorFrame read;
    EXPECT_EQ(read.deserializeFromSharedMemory(block.data(), block.size(), KV::CopyPixels), block.size());
    EXPECT_EQ(read.width(1), width);
    EXPECT_EQ(read.getColorFrame(1).yData()[0], rig[size_t(width)]);

    KV::XRPose pose;
    EXPECT_FALSE(pose.isValid());
}

} // namespace
