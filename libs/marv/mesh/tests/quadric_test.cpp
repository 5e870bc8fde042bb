// The error quadric: plane construction, sums, scaling and the optimal point.

#include <marv/mesh/quadric.h>

#include <gtest/gtest.h>

namespace {

// Checks the quadric against planes simple enough to work out by hand. The helper packs a point
// and a normal into the arrays that fromPlane takes, and the tests then sum or scale the results
// and read them back through evaluate and optimalPoint.
marv::Quadric plane(float px, float py, float pz, float nx, float ny, float nz)
{
    const float p[3] = {px, py, pz};
    const float n[3] = {nx, ny, nz};
    return marv::Quadric::fromPlane(p, n);
}

TEST(Quadric, threeAxisPlanesMeetAtTheirCorner)
{
    marv::Quadric q;
    q += plane(1, 0, 0, 1, 0, 0);
    q += plane(0, 2, 0, 0, 1, 0);
    q += plane(0, 0, 3, 0, 0, 1);
    // Start values far from the answer show that a successful call writes both the point and the
    // error.
    float p[3] = {-7, -7, -7};
    double error = -1;
    ASSERT_TRUE(q.optimalPoint(p, error));
    EXPECT_NEAR(p[0], 1.f, 1e-6);
    EXPECT_NEAR(p[1], 2.f, 1e-6);
    EXPECT_NEAR(p[2], 3.f, 1e-6);
    EXPECT_NEAR(error, 0.0, 1e-9);
    // Squared distances add up away from the corner: (2-1)² + (2-2)² + (5-3)² = 5.
    const double at[3] = {2, 2, 5};
    EXPECT_NEAR(q.evaluate(at), 5.0, 1e-9);
}

TEST(Quadric, onePlaneHasNoOptimum)
{
    // All points with z = 1 have error 0, so no single best point exists, and the call must leave
    // both outputs as they were.
    const marv::Quadric q = plane(0, 0, 1, 0, 0, 1);
    float p[3] = {4, 5, 6};
    double error = 42;
    EXPECT_FALSE(q.optimalPoint(p, error));
    EXPECT_EQ(p[0], 4.f);
    EXPECT_EQ(error, 42.0);
}

TEST(Quadric, addingIntoAnUnsetQuadricCopiesEverything)
{
    marv::Quadric unset;
    EXPECT_FALSE(unset.isSet());
    const marv::Quadric other = plane(0, 0, 2, 0, 0, 1); // c = 4
    unset += other;
    EXPECT_TRUE(unset.isSet());
    EXPECT_EQ(unset.c, 4.0);
    for (int i = 0; i < 9; ++i)
        EXPECT_EQ(unset.a[i], other.a[i]);
    // A set quadric adds c instead of copying it.
    unset += other;
    EXPECT_EQ(unset.c, 8.0);
}

TEST(Quadric, scalingScalesEveryValue)
{
    marv::Quadric q = plane(0.1f, 0.2f, 0.3f, 0.6f, 0.8f, 0.f);
    const float points[3][3] = {{0, 0, 0}, {1, -2, 0.5f}, {0.3f, 0.3f, 9}};
    double before[3];
    for (int i = 0; i < 3; ++i)
        before[i] = q.evaluate(points[i]);
    // At the origin the distance is 0.1 * 0.6 + 0.2 * 0.8 = 0.22, so the value goes from 0.0484 to
    // about 4840.
    q *= 1e5;
    for (int i = 0; i < 3; ++i)
        EXPECT_NEAR(q.evaluate(points[i]), before[i] * 1e5, 1e-6 * (1 + before[i] * 1e5));
}

} // namespace
