// The eight-lane gradients of the CPU SIFT engine against the scalar library forms, to the bit.

#include <ntk/features/sift_gradients.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

namespace sift_gradients_test {

bool sameBits(float a, float b)
{
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// Across the whole range of y (every 4099th bit pattern) against x = ±2 and ±0.75, across every
// interval of the argument reduction, and over random pairs of nearby and distant magnitudes,
// zeros, infinities and x = 1 among them.
TEST(SiftGradients, WideAtan2GivesTheLibrarysValues)
{
    if (!ntk::siftWideGradientsAvailable())
        GTEST_SKIP() << "no wide form on this processor or library";
    size_t mismatches = 0, checked = 0;
    float ys[8], xs[8], out[8];
    int n = 0;
    auto flush = [&] {
        ntk::siftAtan2Eight(ys, xs, out);
        for (int i = 0; i < n; ++i) {
            const float exact = std::atan2(ys[i], xs[i]);
            ++checked;
            if (!(std::isnan(exact) && std::isnan(out[i])) && !sameBits(exact, out[i])) {
                ADD_FAILURE() << "atan2(" << ys[i] << ", " << xs[i] << ") " << exact << " wide " << out[i];
                if (++mismatches > 5)
                    return false;
            }
        }
        n = 0;
        return true;
    };
    auto add = [&](float y, float x) {
        ys[n] = y;
        xs[n] = x;
        return ++n < 8 || flush();
    };
    for (float x : {2.0f, -2.0f, 0.75f, -0.75f})
        for (uint64_t bits = 0; bits < (1ull << 32); bits += 4099) {
            const uint32_t b = uint32_t(bits);
            float y;
            std::memcpy(&y, &b, sizeof y);
            if (!add(y, x))
                return;
        }
    std::mt19937 random(29);
    for (int k = 0; k < 400000; ++k) {
        uint32_t by = random(), bx = random();
        if (k % 4 != 0) // mostly magnitudes within a few octaves of each other, as image gradients are
            bx = (bx & 0x807fffffu) | ((((by >> 23) & 0xffu) + random() % 9u - 4u) & 0xffu) << 23;
        float y, x;
        std::memcpy(&y, &by, sizeof y);
        std::memcpy(&x, &bx, sizeof x);
        if (k % 97 == 0)
            x = 1.0f;
        if (k % 101 == 0)
            y = 0.0f;
        if (k % 103 == 0)
            x = -0.0f;
        if (k % 107 == 0)
            y = -INFINITY;
        if (!add(y, x))
            return;
    }
    flush();
    EXPECT_GT(checked, 4000000u);
}

// Every 1021st float, negative and positive, tiny to overflowing, infinities and NaN among them.
TEST(SiftGradients, WideExpGivesTheLibrarysValues)
{
    if (!ntk::siftWideExpAvailable())
        GTEST_SKIP() << "no wide exp on this processor or library";
    size_t mismatches = 0, checked = 0;
    float in[8], out[8];
    int n = 0;
    for (uint64_t bits = 0; bits < (1ull << 32) && mismatches <= 5; bits += 1021) {
        const uint32_t b = uint32_t(bits);
        std::memcpy(&in[n], &b, sizeof b);
        if (++n < 8)
            continue;
        n = 0;
        ntk::siftExpEight(in, out);
        for (int i = 0; i < 8; ++i, ++checked) {
            const float exact = std::exp(in[i]);
            if (!(std::isnan(exact) && std::isnan(out[i])) && !sameBits(exact, out[i])) {
                ADD_FAILURE() << "exp(" << in[i] << ") " << exact << " wide " << out[i];
                ++mismatches;
            }
        }
    }
    EXPECT_GT(checked, 4000000u);
}

// The pairs of a row of a level equal magnitude sqrt(gx² + gy²) and angle atan2(gy, gx) + 2 pi
// wrapped to [0, 2 pi) of the central differences, flat stretches (zero gradients) included.
TEST(SiftGradients, EightPixelsAtOnceEqualTheScalarGradient)
{
    if (!ntk::siftWideGradientsAvailable())
        GTEST_SKIP() << "no wide form on this processor or library";
    const int width = 40, height = 3;
    std::vector<float> level(size_t(width) * size_t(height));
    std::mt19937 random(3);
    for (size_t i = 0; i < level.size(); ++i)
        level[i] = i % 13 < 4 ? 0.25f : float(random() % 1000) / 999.0f;
    std::vector<float> values(2 * level.size(), -1.0f);
    const size_t first = size_t(width) + 1;
    for (size_t i = first; i + 8 <= size_t(2 * width) - 1; i += 8)
        ntk::siftGradientsEight(level.data(), i, size_t(width), values.data());
    constexpr float kTwoPi = 6.2831853071795864769f;
    for (size_t i = first; i < first + 32; ++i) {
        const float gx = 0.5f * (level[i + 1] - level[i - 1]);
        const float gy = 0.5f * (level[i + size_t(width)] - level[i - size_t(width)]);
        float angle = std::atan2(gy, gx) + kTwoPi;
        if (angle >= kTwoPi)
            angle -= kTwoPi;
        EXPECT_TRUE(sameBits(values[2 * i], std::sqrt(gx * gx + gy * gy))) << i;
        EXPECT_TRUE(sameBits(values[2 * i + 1], angle)) << i;
        EXPECT_GE(values[2 * i + 1], 0.0f);
        EXPECT_LT(values[2 * i + 1], kTwoPi);
    }
}

} // namespace sift_gradients_test
