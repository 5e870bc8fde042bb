// The closest approach of two rays.

#include "slam/geometry/RayClosestApproach.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

using bv::slam::Point3;

TEST(RayClosestApproach, DistancesAndRayParameters)
{
    struct Case {
        std::string name;
        Point3 origin1, direction1, origin2, direction2;
        float distance, t1, t2;
    };
    // In the skew case t2 = 0.5 reaches (5, -1, 1) + 0.5·(0, 2, 0) = (5, 0, 1), one above (5, 0,
    // 0) on the first ray: parameters count in lengths of the direction as given, not in unit
    // lengths. The last case expects t1 = -2, so the rays are treated as whole lines.
    const std::vector<Case> cases = {
        {"crossing at a common point", {1, 2, 3}, {1, 0, 0}, {1, 2, 3}, {0, 1, 0}, 0, 0, 0},
        {"crossing ahead of both origins", {-2, 0, 0}, {1, 0, 0}, {0, -3, 0}, {0, 1, 0}, 0, 2, 3},
        {"skew rays one apart along z", {0, 0, 0}, {1, 0, 0}, {5, -1, 1}, {0, 2, 0}, 1, 5, 0.5f},
        {"closest points behind the origins", {2, 0, 0}, {1, 0, 0}, {0, 4, -2}, {0, 0, 1}, 4, -2, 2},
    };
    for (const Case& c : cases) {
        // Starting from NaN makes an out-parameter that is never written fail its comparison
        // below.
        float t1 = NAN, t2 = NAN;
        const float d = c.origin1.rayClosestApproach(c.direction1, c.origin2, c.direction2, &t1, &t2);
        EXPECT_NEAR(d, c.distance, 1e-5f) << c.name;
        EXPECT_NEAR(t1, c.t1, 1e-5f) << c.name;
        EXPECT_NEAR(t2, c.t2, 1e-5f) << c.name;
        // The out-parameters are optional.
        EXPECT_NEAR(c.origin1.rayClosestApproach(c.direction1, c.origin2, c.direction2), d, 1e-6f)
            << c.name;
    }
}

TEST(RayClosestApproach, ParallelRaysGiveNaN)
{
    float t1 = 7.0f, t2 = 8.0f;
    const Point3 origin{0, 0, 0};
    EXPECT_TRUE(std::isnan(origin.rayClosestApproach({1, 0, 0}, {0, 1, 0}, {2, 0, 0}, &t1, &t2)));
    EXPECT_EQ(t1, 7.0f); // left alone
    EXPECT_EQ(t2, 8.0f);
    // Opposite directions of unequal length count as parallel, and so does a zero direction, which
    // fixes no line at all.
    EXPECT_TRUE(std::isnan(origin.rayClosestApproach({0, 0, 1}, {1, 1, 1}, {0, 0, -3})));
    EXPECT_TRUE(std::isnan(origin.rayClosestApproach({0, 0, 0}, {1, 1, 1}, {0, 1, 0})));
}

} // namespace
