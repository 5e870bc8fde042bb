// Memory blocks and the small camera values.

#include <KV/Extrinsics.h>
#include <KV/MemoryBlock.h>

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

// Copying the whole range into a vector lets one comparison check length, order and content
// together.
std::vector<uint8_t> bytesOf(const KV::MemoryBlock& block)
{
    return std::vector<uint8_t>(block.begin(), block.end());
}

TEST(MemoryBlock, ContentsAndCopies)
{
    const KV::MemoryBlock empty;
    EXPECT_EQ(empty.size(), 0u);
    EXPECT_EQ(empty.begin(), empty.end());

    const uint8_t five[] = {1, 2, 3, 4, 5};
    KV::MemoryBlock block(five, 5);
    EXPECT_EQ(bytesOf(block), (std::vector<uint8_t>{1, 2, 3, 4, 5}));
    // A copy owns its own bytes: changing or destroying one leaves the other intact.
    auto copy = std::make_unique<KV::MemoryBlock>(block);
    const uint8_t three[] = {9, 8, 7};
    // Three bytes replace five, so a size left over from the old contents would show in the
    // comparison.
    block.replaceData(three, 3);
    EXPECT_EQ(bytesOf(block), (std::vector<uint8_t>{9, 8, 7}));
    EXPECT_EQ(bytesOf(*copy), (std::vector<uint8_t>{1, 2, 3, 4, 5}));
    KV::MemoryBlock assigned;
    assigned = *copy;
    // The source of the assignment is destroyed before the check, so a buffer shared between the
    // two blocks could not pass unnoticed.
    copy.reset();
    EXPECT_EQ(bytesOf(assigned), (std::vector<uint8_t>{1, 2, 3, 4, 5}));
    // A null pointer with size 0 is the accepted way to empty a block.
    block.replaceData(nullptr, 0);
    EXPECT_EQ(block.size(), 0u);
}

TEST(CameraValues, DefaultsSettersAndCopies)
{
    KV::Extrinsics extrinsics;
    // NaN never compares equal, not even to itself, so unset values are tested with isnan.
    EXPECT_TRUE(std::isnan(extrinsics.getTx()) && std::isnan(extrinsics.getQw()));
    extrinsics.setExtrinsics(1, 2, 3, 0, 0, 0, 2); // stored as given, not normalised
    EXPECT_EQ(extrinsics.getTz(), 3.0f);
    EXPECT_EQ(extrinsics.getQw(), 2.0f);

    KV::KBIntrinsics kb;
    // Integers have no NaN, so an unset image size is 0.
    EXPECT_EQ(kb.getWidth(), 0);
    EXPECT_EQ(kb.getHeight(), 0);
    EXPECT_TRUE(std::isnan(kb.getK4()));
    // Taken before the setter runs; the last two checks show that it keeps the unset values.
    const KV::KBIntrinsics before(kb);
    kb.setKBIntrinsics(300, 301, 320, 240, 0.1f, 0.2f, 0.3f, 0.4f, 640, 480);
    EXPECT_EQ(kb.getK3(), 0.3f);
    EXPECT_EQ(kb.getHeight(), 480);
    EXPECT_EQ(before.getWidth(), 0);
    EXPECT_TRUE(std::isnan(before.getFx()));

    KV::WhiteBalanceGains gains;
    EXPECT_TRUE(std::isnan(gains.getGreenGain()));
    gains.setWhiteBalanceGains(1.5f, 1.0f, 2.0f);
    KV::WhiteBalanceGains copy;
    copy = gains;
    EXPECT_EQ(copy.getBlueGain(), 2.0f);
}

} // namespace
