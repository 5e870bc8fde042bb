/*
 * Checks the weighted least-squares sums of the photometric term and the histogram statistics
 * against values computed independently. Samples lays out Jacobians, residuals and weights as the
 * accumulator reads them, and its accumulate method passes them on with a choice of lane
 * implementation. Random data is compared with a double-precision loop, while single samples pin
 * the Huber and inlier thresholds.
 */
#include "tracking/dense/photometric/PhotometricResiduals.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace {

// Samples in the layout of a keyframe level's arrays (J0 … J5, residual, weight), padded to a
// multiple of four with zero weights.
struct Samples {
    int32_t count;
    int32_t padded;
    std::vector<float> values; // 8 arrays of padded floats

    // padded is declared before values because members are initialised in that order and the
    // buffer size depends on it. For n = 13, (13 + 3) / 4 · 4 = 16 floats per array, 128 in all.
    explicit Samples(int32_t n) : count(n), padded((n + 3) / 4 * 4), values(size_t(8 * padded), 0.0f) {}
    float* jacobian(int32_t j) { return values.data() + j * padded; }
    float* residuals() { return values.data() + 6 * padded; }
    float* weights() { return values.data() + 7 * padded; }

    void accumulate(double sigma, double g[6], double H[36], double& ll, int32_t& inliers,
                    PhotometricLanes lanes = PhotometricLanes::Sse2)
    {
        const float* j[6];
        for (int32_t k = 0; k < 6; ++k)
            j[k] = jacobian(k);
        // Passes the true count, not the padded one. Lanes filled up from the padding have weight
        // zero and add nothing to the sums or the inliers.
        accumulateHuberNormalEquations(j, residuals(), weights(), count, sigma, g, H, ll, inliers,
                                       lanes);
    }
};

} // namespace

TEST(PhotometricNormalEquationsTest, FourLaneSumsMatchADoubleReference)
{
    // 64 fills whole groups of four; the other lengths leave a remainder, such as 1001 = 4 · 250 +
    // 1.
    for (int32_t n : {1, 7, 13, 64, 1001}) {
        SCOPED_TRACE(n);
        std::mt19937 random{uint32_t(n)};
        // With sigma 3 the Huber threshold is 4.035, so residuals up to 12 in size exercise both
        // branches.
        std::uniform_real_distribution<float> jd(-2.0f, 2.0f), rd(-12.0f, 12.0f), wd(0.0f, 1.0f);
        Samples s(n);
        for (int32_t i = 0; i < n; ++i) {
            for (int32_t k = 0; k < 6; ++k)
                s.jacobian(k)[i] = jd(random);
            s.residuals()[i] = rd(random);
            s.weights()[i] = wd(random);
        }
        const double sigma = 3.0;
        // Reference in double, straight from the Huber rule.
        double gRef[6] = {}, HRef[36] = {}, llRef = 0;
        int32_t inRef = 0;
        const double k = 1.345 * sigma;
        for (int32_t i = 0; i < n; ++i) {
            const double r = s.residuals()[i], w = s.weights()[i], a = std::fabs(r);
            // Beyond the threshold the weight falls as k / a, so a residual of 2k counts half.
            const double wp = a > k ? w / (sigma * sigma) * k / a : w / (sigma * sigma);
            // The weight limit governs only the inlier count and the likelihood; the sums below
            // take lighter samples as well.
            if (w > 1e-5) {
                ++inRef;
                // The residual is clamped at k and the sample weight does not enter, so an inlier
                // costs at most 1.345² / 2 ≈ 0.905 beyond the constant.
                llRef += -std::log(std::sqrt(2 * M_PI) * sigma) - std::pow(std::min(a, k), 2) / (2 * sigma * sigma);
            }
            for (int32_t p = 0; p < 6; ++p) {
                gRef[p] += s.jacobian(p)[i] * wp * r;
                for (int32_t q = 0; q < 6; ++q)
                    HRef[p * 6 + q] += s.jacobian(p)[i] * wp * s.jacobian(q)[i];
            }
        }
        for (PhotometricLanes lanes : {PhotometricLanes::Sse2, PhotometricLanes::Plain}) {
            // Left uninitialised on purpose of the check: the call must set its outputs rather
            // than add to them.
            double g[6], H[36], ll;
            int32_t inliers;
            s.accumulate(sigma, g, H, ll, inliers, lanes);
            EXPECT_EQ(inliers, inRef);
            EXPECT_NEAR(ll, llRef, 1e-5 * std::fabs(llRef) + 1e-5);
            for (int32_t p = 0; p < 6; ++p)
                EXPECT_NEAR(g[p], gRef[p], 1e-5 * (std::fabs(gRef[p]) + 1.0) * std::sqrt(double(n)));
            for (int32_t e = 0; e < 36; ++e)
                EXPECT_NEAR(H[e], HRef[e], 1e-5 * (std::fabs(HRef[e]) + 1.0) * std::sqrt(double(n)));
        }
    }
}

TEST(PhotometricNormalEquationsTest, HuberAndInlierRules)
{
    const double sigma = 2.0;
    const float k = float(1.345 * sigma);
    struct Case {
        const char* name;
        float residual;
        float weight;
        double expectedH00; // J = (1, 0, …)
        int32_t expectedInliers;
    } cases[] = {
        {"inside the threshold", 0.5f * k, 1.0f, 1.0 / (sigma * sigma), 1},
        {"twice the threshold: half weight", 2.0f * k, 1.0f, 0.5 / (sigma * sigma), 1},
        {"weight 1e-5 adds to the sums only", 0.5f * k, 1e-5f, 1e-5 / (sigma * sigma), 0},
        {"weight 2e-5 is an inlier", 0.5f * k, 2e-5f, 2e-5 / (sigma * sigma), 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Samples s(1);
        // The other five Jacobian entries stay zero, so H[0] is the effective weight itself and
        // g[0] that weight times the residual. At 2k = 5.38 these are 0.125 and 0.6725.
        s.jacobian(0)[0] = 1.0f;
        s.residuals()[0] = c.residual;
        s.weights()[0] = c.weight;
        double g[6], H[36], ll;
        int32_t inliers;
        s.accumulate(sigma, g, H, ll, inliers);
        EXPECT_NEAR(H[0], c.expectedH00, 1e-6 * c.expectedH00);
        EXPECT_NEAR(g[0], c.expectedH00 * c.residual, 1e-5 * c.expectedH00 * std::fabs(c.residual));
        EXPECT_EQ(inliers, c.expectedInliers);
        if (c.expectedInliers == 0)
            EXPECT_EQ(ll, 0.0);
        else
            EXPECT_LT(ll, 0.0);
    }
}

TEST(PhotometricNormalEquationsTest, EmptyLevelSetsOnlySigma)
{
    PhotometricKeyframe reference, live;
    reference.levels.resize(1);
    live.levels.resize(1);
    live.extrinsics = Pose3f::identity();
    PhotometricTermResult result;
    // Stale values go in first, so the zeros below prove that an empty level overwrites the
    // result.
    result.score = 7;
    result.accepted = 3;
    std::fill(result.H, result.H + 36, 5.0);
    std::fill(result.b, result.b + 6, 5.0);
    PhotometricLevelRequest request;
    buildPhotometricNormalEquations(request, reference, live, Pose3f::identity(), result,
                                    PhotometricOptions(), nullptr, nullptr);
    EXPECT_EQ(result.sigma, 0.0);
    EXPECT_EQ(result.score, 0.0);
    EXPECT_EQ(result.accepted, 0);
    for (double h : result.H)
        EXPECT_EQ(h, 0.0);
    for (double b : result.b)
        EXPECT_EQ(b, 0.0);
}

TEST(HistogramTest, RobustStatistics)
{
    bv::Histogram h(-30.0, 30.0, 0.5, 0.25);
    // 60 / 0.5 = 120 bins, so the last index is 119.
    ASSERT_EQ(h.lastBin, 119);
    // Values beyond the range are counted in the end bins, not dropped.
    h.add(40.0);
    h.add(-40.0);
    EXPECT_EQ(h.histogram[119], 1.0);
    EXPECT_EQ(h.histogram[0], 1.0);
    bv::Histogram one(-30.0, 30.0, 0.5, 0.25);
    one.add(3.0);
    EXPECT_FALSE(one.computeStatistics()); // total weight below 2
    bv::Histogram spread(-30.0, 30.0, 0.5, 0.25);
    for (double r : {-4.0, -2.0, 0.1, 2.0, 4.0})
        spread.add(r);
    ASSERT_TRUE(spread.computeStatistics());
    // The median is reported as a bin centre: 0.1 falls in the bin from 0 to 0.5, hence 0.25.
    EXPECT_DOUBLE_EQ(spread.median, 0.25);
    // |deviations| in bins from the median bin: 8, 4, 0, 4, 8 -> median 4 bins = 2.0.
    EXPECT_DOUBLE_EQ(spread.spread, 1.4826 * 2.0);
    EXPECT_NEAR(spread.mean, 0.25, 1e-12); // mean of the bin centres
}
