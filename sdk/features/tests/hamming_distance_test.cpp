// The library's one descriptor distance: counts against a bit-by-bit reference for every
// length class (whole 16-byte blocks, tails, empty), single-bit positions and the dispatch
// against the portable form.

#include "features/matching/HammingDistance.h"

#include <gtest/gtest.h>

#include <bitset>
#include <random>
#include <vector>

namespace {

uint32_t referenceDistance(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b)
{
    uint32_t count = 0;
    for (size_t i = 0; i < a.size(); ++i)
        count += uint32_t(std::bitset<8>(a[i] ^ b[i]).count());
    return count;
}

TEST(HammingDistance, IdenticalBlocksAreZeroAndComplementsDifferInEveryBit)
{
    std::mt19937 rng(3);
    std::vector<uint8_t> a(32), b(32);
    for (auto& x : a)
        x = uint8_t(rng());
    for (size_t i = 0; i < a.size(); ++i)
        b[i] = uint8_t(~a[i]);
    EXPECT_EQ(bv::hammingDistance(a.data(), a.data(), 32), 0u);
    EXPECT_EQ(bv::hammingDistance(a.data(), b.data(), 32), 256u);
}

TEST(HammingDistance, EverySingleBitCountsOnce)
{
    const std::vector<uint8_t> zero(32, 0);
    for (int bit = 0; bit < 256; ++bit) {
        std::vector<uint8_t> one(32, 0);
        one[size_t(bit / 8)] = uint8_t(1u << (bit % 8));
        ASSERT_EQ(bv::hammingDistance(zero.data(), one.data(), 32), 1u) << "bit " << bit;
    }
}

TEST(HammingDistance, MatchesTheReferenceForEveryLengthClass)
{
    std::mt19937 rng(11);
    for (const size_t length : {0, 1, 8, 15, 16, 17, 31, 32, 33, 48, 64, 100}) {
        for (int trial = 0; trial < 50; ++trial) {
            // Exactly length bytes on the heap: a read past them shows under the sanitiser.
            std::vector<uint8_t> a(length), b(length);
            for (size_t i = 0; i < length; ++i) {
                a[i] = uint8_t(rng());
                b[i] = uint8_t(rng());
            }
            const uint32_t expected = referenceDistance(a, b);
            ASSERT_EQ(bv::hammingDistance(a.data(), b.data(), length), expected)
                << "length " << length;
            ASSERT_EQ(bv::hammingDistancePortable(a.data(), b.data(), length), expected)
                << "length " << length;
        }
    }
}

} // namespace
