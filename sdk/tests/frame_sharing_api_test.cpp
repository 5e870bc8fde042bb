// A program that reads a colour and a depth frame from a POSIX shared-memory object that another
// process wrote, through the shared library and its public headers only.

#include <KV/ColorFrame.h>
#include <KV/DepthFrame.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <string>

extern char** environ;

namespace {

TEST(KelvoraFrameSharingApiTest, ReadsFramesThatAnotherProcessWrote)
{
    const std::string name = "/kv_frames_" + std::to_string(getpid());
    const char* argv[] = {KV_SHM_FRAME_WRITER, name.c_str(), nullptr};
    pid_t child = 0;
    ASSERT_EQ(posix_spawn(&child, KV_SHM_FRAME_WRITER, nullptr, nullptr,
                          const_cast<char* const*>(argv), environ),
              0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    const int fd = shm_open(name.c_str(), O_RDWR, 0600);
    ASSERT_GE(fd, 0);
    struct stat info {};
    ASSERT_EQ(fstat(fd, &info), 0);
    void* mapped = mmap(nullptr, size_t(info.st_size), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    shm_unlink(name.c_str());
    ASSERT_NE(mapped, MAP_FAILED);
    uint8_t* bytes = static_cast<uint8_t*>(mapped);
    uint64_t colourSize = 0, depthSize = 0;
    std::memcpy(&colourSize, bytes, 8);
    std::memcpy(&depthSize, bytes + 8, 8);
    ASSERT_EQ(16 + colourSize + depthSize, uint64_t(info.st_size));

    {
        KV::ColorFrame colour;
        ASSERT_EQ(colour.deserializeFromSharedMemory(bytes + 16, colourSize, KV::CopyPixels),
                  colourSize);
        ASSERT_TRUE(colour.isValid());
        EXPECT_EQ(colour.width(), 64);
        EXPECT_DOUBLE_EQ(colour.presentationTimestamp(), 12.0);
        // A grey camera: R, G and B of the RGB copy are the luma (x + 2y).
        const uint8_t* rgb = colour.rgbData();
        ASSERT_NE(rgb, nullptr);
        EXPECT_EQ(colour.rgbSize(), 64u * 48u * 3u);
        EXPECT_EQ(rgb[(3 * 64 + 5) * 3], 5 + 2 * 3);
        EXPECT_EQ(rgb[(3 * 64 + 5) * 3 + 1], 5 + 2 * 3);

        const KV::ColorFrame straight = colour.undistorted();
        EXPECT_EQ(straight.intrinsics().k1, 0.0f);
        EXPECT_LT(straight.intrinsics().fx, 50.0f);
        ASSERT_NE(straight.yData(), nullptr);

        KV::ColorFrame half;
        colour.downsample2x(half, false);
        EXPECT_EQ(half.width(), 32);
        EXPECT_EQ(half.intrinsics().fx, 25.0f);
        // The 2 × 2 mean of the ramp (x + 2y) over x = 2, 3 and y = 2, 3 is 7.5, rounded down.
        EXPECT_EQ(half.yData()[1 * 32 + 1], 7);
    }
    {
        KV::DepthFrame depth;
        ASSERT_EQ(depth.deserializeFromSharedMemory(bytes + 16 + colourSize, depthSize,
                                                    KV::CopyPixels),
                  depthSize);
        ASSERT_TRUE(depth.isValid());
        EXPECT_EQ(depth.width(), 32);
        EXPECT_EQ(depth(10, 10), 1500.0f);
        EXPECT_FLOAT_EQ(depth.depthInMeters()[0], 1.5f);
        EXPECT_DOUBLE_EQ(depth.timestamp(), 12.0);
    }
    munmap(mapped, size_t(info.st_size));
}

} // namespace
