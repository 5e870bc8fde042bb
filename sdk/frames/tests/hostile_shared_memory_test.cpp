// Shared-memory blocks from another process that claim far larger images than they carry: each
// reader makes a frame without pixels instead of allocating what the metadata says, and reads a
// whole block exactly as before.

#include "frames/color/ColorFrameThat.h"
#include "frames/color/MultiCameraColorFrameThat.h"
#include "frames/depth/DepthFrameThat.h"

#include "kvtest/BoundedChild.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace hostile_shared_memory_test {

constexpr int32_t kGiantSide = 16384; // the largest image a block may describe
constexpr const char* kCaseVariable = "KV_HOSTILE_SHARED_MEMORY";
constexpr const char* kChildTest = "HostileSharedMemoryChild.ReadsEveryCraftedBlock";
// What the child may map beyond its own address space: far below any claimed image (256 MiB to
// 1 GiB a camera), well above the blocks themselves.
constexpr uint64_t kExtraAddressSpace = uint64_t(64) << 20;
constexpr unsigned kChildSeconds = 120;

KV::Intrinsics pinhole(int32_t width, int32_t height)
{
    return KV::Intrinsics(width, height, 50, 50, width / 2.0f, height / 2.0f, 0, 0, 0, 0, 0);
}

// The block of a colour frame of width × height whose metadata then claims `claimed`.
std::vector<uint8_t> colourBlock(int32_t width, int32_t height, const KV::Intrinsics& claimed)
{
    auto payload = ColorFrameData::create();
    payload->allocatePlanes(width, height);
    for (uint64_t i = 0; i < payload->planes->luma.pixels.size(); ++i)
        payload->planes->luma.pixels.data()[i] = uint8_t(3 + i * 5);
    ImageMetadata metadata;
    metadata.intrinsics = pinhole(width, height);
    metadata.timestamp = 4.5;
    payload->setMetadata(metadata);
    payload->metadata.intrinsics = claimed;
    const KV::ColorFrame frame(new KV::ColorFrame::That(payload));
    std::vector<uint8_t> block(frame.serializeToSharedMemory(nullptr, 0, KV::OwnImage));
    EXPECT_EQ(frame.serializeToSharedMemory(block.data(), block.size(), KV::OwnImage), block.size());
    return block;
}

std::vector<uint8_t> depthBlock(int32_t width, int32_t height, const KV::Intrinsics& claimed)
{
    auto payload = std::make_shared<DepthFrameData>();
    payload->metadata.recordedIntrinsics = pinhole(width, height);
    payload->metadata.recordedTimestamp = 6.0;
    payload->millimeterImage.allocate(width, height);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            payload->millimeterImage.row(y)[x] = float(700 + 3 * x + y);
    const KV::DepthFrame frame(new KV::DepthFrame::That(payload));
    std::vector<uint8_t> block(frame.serializeToSharedMemory(nullptr, 0, KV::OwnImage));
    EXPECT_EQ(frame.serializeToSharedMemory(block.data(), block.size(), KV::OwnImage), block.size());
    payload->metadata.recordedIntrinsics = claimed;
    std::memcpy(block.data() + 8, &payload->metadata, DepthImageMetadata::kByteSize);
    return block;
}

// A multi-camera block of `cameras` copies of one colour block.
std::vector<uint8_t> multiCameraBlock(const std::vector<uint8_t>& camera, uint64_t cameras)
{
    std::vector<uint8_t> block(8);
    std::memcpy(block.data(), &cameras, 8);
    for (uint64_t i = 0; i < cameras; ++i) {
        const uint64_t size = camera.size();
        block.insert(block.end(), reinterpret_cast<const uint8_t*>(&size),
                     reinterpret_cast<const uint8_t*>(&size) + 8);
        block.insert(block.end(), camera.begin(), camera.end());
    }
    return block;
}

const KV::Intrinsics kGiant = pinhole(kGiantSide, kGiantSide);

// Reads every crafted block; each must give a frame without pixels.
void readCraftedBlocks()
{
    std::vector<uint8_t> depth = depthBlock(1, 1, kGiant);
    KV::DepthFrame depthFrame;
    EXPECT_EQ(depthFrame.deserializeFromSharedMemory(depth.data(), depth.size(), KV::CopyPixels),
              depth.size());
    EXPECT_EQ(depthFrame.width(), kGiantSide);
    EXPECT_EQ(depthFrame.depthInMillimeters(), nullptr);

    std::vector<uint8_t> colour = colourBlock(2, 2, kGiant);
    std::vector<uint8_t> multi = multiCameraBlock(colour, 8);
    for (KV::Ownership ownership : {KV::CopyPixels, KV::BorrowPixels}) {
        KV::ColorFrame colourFrame;
        EXPECT_EQ(colourFrame.deserializeFromSharedMemory(colour.data(), colour.size(), ownership),
                  colour.size());
        EXPECT_EQ(colourFrame.width(), kGiantSide);
        EXPECT_EQ(colourFrame.yData(), nullptr);
        KV::MultiCameraColorFrame multiFrame;
        EXPECT_EQ(multiFrame.deserializeFromSharedMemory(multi.data(), multi.size(), ownership),
                  multi.size());
        ASSERT_EQ(multiFrame.getNumberOfCameras(), 8);
        for (int i = 0; i < 8; ++i)
            EXPECT_EQ(multiFrame.getColorFrame(i).yData(), nullptr) << i;
    }
}

TEST(HostileSharedMemory, GiantImageClaimsGiveFramesWithoutPixels) { readCraftedBlocks(); }

// The child half: the same reads with an address space far below any claimed image.
TEST(HostileSharedMemoryChild, ReadsEveryCraftedBlock)
{
    if (!std::getenv(kCaseVariable))
        GTEST_SKIP() << "runs as the child of HostileSharedMemory.GiantImageClaimsStayWithinALimit";
    readCraftedBlocks();
}

TEST(HostileSharedMemory, GiantImageClaimsStayWithinALimit)
{
    EXPECT_EQ(kvtest::runTestInBoundedChild(kChildTest, kCaseVariable, "1", kExtraAddressSpace,
                                            kChildSeconds),
              0);
}

// Images one pixel wide or high have no chroma pairs; their luma still travels whole.
TEST(HostileSharedMemory, OnePixelWideAndHighColourFramesKeepTheirLuma)
{
    for (const auto& size : {std::make_pair(1, 5), std::make_pair(7, 1), std::make_pair(1, 1)}) {
        SCOPED_TRACE(std::to_string(size.first) + " x " + std::to_string(size.second));
        const KV::Intrinsics in = pinhole(size.first, size.second);
        std::vector<uint8_t> block = colourBlock(size.first, size.second, in);
        for (KV::Ownership ownership : {KV::CopyPixels, KV::BorrowPixels}) {
            KV::ColorFrame frame;
            ASSERT_EQ(frame.deserializeFromSharedMemory(block.data(), block.size(), ownership),
                      block.size());
            ASSERT_EQ(frame.ySize(), uint64_t(size.first * size.second));
            for (uint64_t i = 0; i < frame.ySize(); ++i)
                EXPECT_EQ(frame.yData()[i], uint8_t(3 + i * 5));
        }
    }
}

// A real frame's block still reads whole, pixel for pixel, in every reader.
TEST(HostileSharedMemory, WholeBlocksReadAsBefore)
{
    std::vector<uint8_t> depth = depthBlock(12, 9, pinhole(12, 9));
    KV::DepthFrame depthFrame;
    ASSERT_EQ(depthFrame.deserializeFromSharedMemory(depth.data(), depth.size(), KV::CopyPixels),
              depth.size());
    ASSERT_NE(depthFrame.depthInMillimeters(), nullptr);
    for (int y = 0; y < 9; ++y)
        for (int x = 0; x < 12; ++x)
            ASSERT_EQ(depthFrame(x, y), float(700 + 3 * x + y));
    EXPECT_EQ(std::memcmp(&depthFrame.that()->payload->metadata, depth.data() + 8,
                          DepthImageMetadata::kByteSize),
              0);

    std::vector<uint8_t> colour = colourBlock(10, 6, pinhole(10, 6));
    std::vector<uint8_t> multi = multiCameraBlock(colour, 2);
    KV::MultiCameraColorFrame multiFrame;
    ASSERT_EQ(multiFrame.deserializeFromSharedMemory(multi.data(), multi.size(), KV::CopyPixels),
              multi.size());
    ASSERT_EQ(multiFrame.getNumberOfCameras(), 2);
    for (int i = 0; i < 2; ++i) {
        const KV::ColorFrame camera = multiFrame.getColorFrame(i);
        ASSERT_EQ(camera.ySize(), 60u);
        EXPECT_EQ(std::memcmp(camera.yData(), colour.data() + 404, 60), 0);
        EXPECT_DOUBLE_EQ(camera.presentationTimestamp(), 4.5);
    }
}

} // namespace hostile_shared_memory_test
