// Device memory handles and camera records of the GPU fusion library, on the host device and on
// the default device of this machine (which has no GPU).

#include "kinfu_host_device.h"

#include <marv/reconstruct/kinfu-cuda/camera_intrinsics.h>
#include <marv/reconstruct/kinfu-cuda/device_memory.h>

#include <ntk/utils/debug.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numeric>
#include <vector>

namespace {

using kfusion::CameraIntrinsics;
using kfusion::cuda::DeviceBuffer;
using kfusion::cuda::DeviceBuffer2D;
using kinfutest::ScopedHostDevice;

TEST(GpuDeviceMemory, CopiesShareTheBlockAndTheLastOneFreesIt)
{
    // Declared before any handle, so it is destroyed after them and is still there when they
    // return their blocks. The inner scope ends the handles early enough to read the live count.
    ScopedHostDevice host;
    {
        DeviceBuffer2D first;
        first.create(4, 40);
        DeviceBuffer2D second(first);
        DeviceBuffer2D third;
        third = second;
        EXPECT_EQ(first.refCount(), 3);
        EXPECT_EQ(third.data(), first.data());

        first.release();
        EXPECT_TRUE(first.empty());
        EXPECT_EQ(first.rows(), 0);
        EXPECT_EQ(second.refCount(), 2);
        // Step times rows covers the whole block, padding included. The write is valid only
        // because two owners remain after first let go.
        std::memset(second.data(), 7, second.step() * 4); // still usable
        second.release();
        EXPECT_EQ(host.device().frees(), 0);
        third.release();
        EXPECT_EQ(host.device().frees(), 1);
        third.release(); // an empty handle frees nothing
        EXPECT_EQ(host.device().frees(), 1);
    }
    EXPECT_EQ(host.device().liveBlocks(), 0);
}

TEST(GpuDeviceMemory, AssignmentKeepsCountsRight)
{
    ScopedHostDevice host;
    {
        DeviceBuffer2D a, b;
        a.create(2, 16);
        b.create(3, 16);
        const void* blockOfA = a.data();
        // An assignment that released its old block before taking the new one would free the last
        // reference here.
        a = a; // self-assignment changes nothing
        EXPECT_EQ(a.data(), blockOfA);
        EXPECT_EQ(a.refCount(), 1);
        b = a; // b's old block goes, a's is shared
        EXPECT_EQ(host.device().frees(), 1);
        EXPECT_EQ(a.refCount(), 2);
        EXPECT_EQ(b.rows(), 2);

        DeviceBuffer linear;
        linear.create(64);
        DeviceBuffer copy(linear);
        // Both handles already share the block, so the count must stay at 2, neither dropping to 1
        // nor growing to 3.
        copy = linear;
        EXPECT_EQ(linear.refCount(), 2);
    }
    EXPECT_EQ(host.device().liveBlocks(), 0);
}

TEST(GpuDeviceMemory, CreateReallocatesOnlyForANewPositiveSize)
{
    ScopedHostDevice host;
    DeviceBuffer2D image;
    image.create(4, 40);
    const void* block = image.data();
    // The second owner shows that a reallocation detaches only the handle that asked for it.
    DeviceBuffer2D sharer(image);

    struct Case
    {
        int rows, colsBytes;
        bool keepsBlock;
    };
    const Case cases[] = {
        {4, 40, true},   // same size: kept, even though it is shared
        {0, 40, true},   // non-positive sizes are ignored
        {4, -8, true},
        {-1, 0, true},
        {5, 40, false},
    };
    // The cases run in order on one handle. The reallocating size must come last, since image no
    // longer holds the old block after it.
    for (const Case& c : cases) {
        image.create(c.rows, c.colsBytes);
        EXPECT_EQ(image.data() == block, c.keepsBlock) << c.rows << " x " << c.colsBytes;
    }
    EXPECT_EQ(image.rows(), 5);
    EXPECT_EQ(sharer.data(), block) << "the other owner keeps the old block";
    EXPECT_EQ(sharer.refCount(), 1);
    EXPECT_GE(image.step(), size_t(image.colsBytes()));
    EXPECT_EQ(image.step() % kinfutest::HostDevice::kPitchAlignment, 0u);

    DeviceBuffer linear;
    linear.create(100);
    const void* linearBlock = linear.data();
    // The ignored request must not clear the remembered size either, or the next create(100) would
    // allocate a new block.
    linear.create(0);
    linear.create(100);
    EXPECT_EQ(linear.data(), linearBlock);
    EXPECT_EQ(linear.sizeBytes(), 100u);
}

TEST(GpuDeviceMemory, ForeignMemoryIsNeverFreed)
{
    ScopedHostDevice host;
    std::vector<uint32_t> pixels(8 * 6, 0);
    {
        // A view of the left 4 of 8 columns: each row uses 16 bytes, but rows are 32 bytes apart.
        DeviceBuffer2D left(6, 4 * 4, pixels.data(), 8 * 4);
        DeviceBuffer2D copy(left);
        // A count of 0 marks memory the handles do not own; freeing it would hand the vector's
        // storage to the device.
        EXPECT_EQ(copy.refCount(), 0);
        EXPECT_EQ(copy.data(), pixels.data());
        left.create(6, 16); // same size over foreign memory: nothing happens
        EXPECT_EQ(left.data(), pixels.data());
    }
    EXPECT_EQ(host.device().frees(), 0);
}

TEST(GpuDeviceMemory, UploadAndDownloadRespectBothPitches)
{
    ScopedHostDevice host;
    const int rows = 3, cols = 5;
    std::vector<uint16_t> source(size_t(rows) * 8);
    // Distinct values make an element copied from the wrong row or column visible.
    std::iota(source.begin(), source.end(), uint16_t(1));
    DeviceBuffer2D image;
    // Three pitches meet here: 16 bytes in the source, the device's aligned step, and 10 bytes in
    // the packed result. Only 5 of the 8 source columns are copied.
    image.upload(source.data(), 8 * sizeof(uint16_t), rows, cols * int(sizeof(uint16_t)));
    EXPECT_EQ(image.cols<uint16_t>(), cols);
    EXPECT_EQ(image.view<uint16_t>()(2, 4), source[2 * 8 + 4]);

    std::vector<uint16_t> packed(size_t(rows) * cols, 0);
    image.download(packed.data(), cols * sizeof(uint16_t));
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c)
            EXPECT_EQ(packed[size_t(r) * cols + c], source[size_t(r) * 8 + c]);

    DeviceBuffer linear;
    linear.create(sizeof(float) * 4);
    // Writing through data() directly works because the host device hands out ordinary memory.
    std::memcpy(linear.data(), std::vector<float>{1, 2, 3, 4}.data(), sizeof(float) * 4);
    std::vector<float> back(4);
    linear.download(back.data());
    EXPECT_EQ(back, (std::vector<float>{1, 2, 3, 4}));
}

TEST(GpuDeviceMemory, FailedAllocationLeavesAnEmptyHandleThatAllocatesOnRetry)
{
    ScopedHostDevice host;
    DeviceBuffer2D image;
    DeviceBuffer linear;
    // One refusal for the pitched buffer and one for the linear one; both kinds of allocation draw
    // on the same count.
    host.device().failNextAllocations(2);
    EXPECT_THROW(image.create(4, 64), ntk::exception);
    EXPECT_THROW(linear.create(256), ntk::exception);
    EXPECT_TRUE(image.empty());
    // The sizes have to return to zero. If the failed size were remembered, the retry would look
    // like an unchanged size and be skipped.
    EXPECT_EQ(image.rows(), 0);
    EXPECT_EQ(image.colsBytes(), 0);
    EXPECT_EQ(linear.sizeBytes(), 0u);

    image.create(4, 64); // same size again: allocates now
    linear.create(256);
    EXPECT_FALSE(image.empty());
    EXPECT_FALSE(linear.empty());
    // Refused attempts are not counted, so only the two retries show.
    EXPECT_EQ(host.device().allocations(), 2);
}

// This machine has no GPU (or the program no CUDA): the default device refuses allocations with
// the runtime's text, and a handle stays empty so that every create tries again.
TEST(GpuDeviceMemory, WithoutADeviceAllocationRaisesTheRuntimeText)
{
    // No ScopedHostDevice here, so the handle uses the default device.
    DeviceBuffer2D image;
    // The second attempt must throw as well; a handle that remembered the failed size would return
    // quietly.
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            image.create(4, 64);
            // Reached only if create succeeds; GTEST_SKIP then returns from the test.
            GTEST_SKIP() << "a CUDA device answers on this machine";
        } catch (const ntk::exception& e) {
#ifdef MARAVEL_HAVE_CUDA
            EXPECT_NE(std::string(e.what()), "");
            EXPECT_EQ(std::string(e.what()).find(": "), std::string::npos) << "the runtime's text alone";
#else
            EXPECT_EQ(std::string(e.what()), "CUDA support is not built into this program.");
#endif
        }
        EXPECT_TRUE(image.empty());
    }
}

TEST(GpuCameraIntrinsics, LevelsDivideEveryValueAndUnsetValuesAreNaN)
{
    struct Case
    {
        int level;
        float fx, cx;
    };
    const CameraIntrinsics vga(525.0f, 525.0f, 319.5f, 239.5f);
    // The divisor is 2 to the power of the level, 525 / 2 = 262.5 at level 1. Dividing by a power
    // of two is exact for these values, so they are compared without a tolerance.
    const Case cases[] = {{0, 525.0f, 319.5f}, {1, 262.5f, 159.75f}, {2, 131.25f, 79.875f}, {3, 65.625f, 39.9375f}};
    for (const Case& c : cases) {
        const CameraIntrinsics level = vga.atLevel(c.level);
        EXPECT_EQ(level.fx, c.fx);
        EXPECT_EQ(level.fy, c.fx);
        EXPECT_EQ(level.cx, c.cx);
        EXPECT_EQ(level.cy, 239.5f / float(1 << c.level));
    }
    const CameraIntrinsics unset;
    for (float v : {unset.fx, unset.fy, unset.cx, unset.cy}) {
        // Only a NaN differs from itself. The bits are checked as well because a NaN has many
        // encodings and this test pins down one.
        EXPECT_NE(v, v);
        uint32_t bits;
        std::memcpy(&bits, &v, sizeof(bits));
        EXPECT_EQ(bits, 0xFFC00000u);
    }
}

} // namespace
