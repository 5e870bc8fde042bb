// Plane fits: the four fitting methods on synthetic point sets, orientation, text form, axes.

#include "base/geometry/PlaneFitting.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

namespace {

std::vector<PlanePoint> gridOnPlaneZ(float z, int n)
{
    std::vector<PlanePoint> points;
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j)
            points.push_back({float(i) * 0.1f - 0.3f, float(j) * 0.1f - 0.2f, z});
    return points;
}

// Points on the tilted plane n·p = 1.2 with n = normalised (0.2, −0.3, 1), a little noise, and
// a share of outliers scattered on both sides of it.
std::vector<PlanePoint> noisyTiltedPlane(int count, double outlierShare, uint32_t seed)
{
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> coordinate(-1.0f, 1.0f);
    std::normal_distribution<float> noise(0.0f, 0.003f);
    std::vector<PlanePoint> points;
    for (int i = 0; i < count; ++i) {
        const float x = coordinate(random), y = coordinate(random);
        float z = (1.2f * std::sqrt(1.13f) - 0.2f * x + 0.3f * y) + noise(random);
        if (i < int(count * outlierShare))
            z += (i % 2 ? 1.0f : -1.0f) * (0.3f + 0.5f * std::fabs(coordinate(random)));
        points.push_back({x, y, z});
    }
    return points;
}

void expectTiltedPlane(const PlaneEquation& plane)
{
    ASSERT_TRUE(plane.isValid());
    const double norm = std::sqrt(plane.a * plane.a + plane.b * plane.b + plane.c * plane.c);
    const double inv = 1.0 / std::sqrt(1.13);
    // Oriented towards the points (in front of the camera): the normal points away from the
    // origin, so the offset is negative.
    EXPECT_NEAR(plane.a / norm, 0.2 * inv, 0.01);
    EXPECT_NEAR(plane.b / norm, -0.3 * inv, 0.01);
    EXPECT_NEAR(plane.c / norm, 1.0 * inv, 0.01);
    EXPECT_NEAR(plane.d / norm, -1.2, 0.01);
}

TEST(PlaneFitting, PointsOnZEqualsOne)
{
    const std::vector<PlanePoint> points = gridOnPlaneZ(1.0f, 5);
    const PlaneEquation fitted = fitPlaneLeastSquares(points);
    EXPECT_NEAR(std::fabs(fitted.c), 1.0, 1e-6);
    EXPECT_NEAR(fitted.c * fitted.d, -1.0, 1e-6);
    const PlaneEquation oriented = orientPlaneTowardPoints(fitted, points);
    EXPECT_NEAR(oriented.a, 0.0, 1e-6);
    EXPECT_NEAR(oriented.b, 0.0, 1e-6);
    EXPECT_NEAR(oriented.c, 1.0, 1e-6);
    EXPECT_NEAR(oriented.d, -1.0, 1e-6);
    // Oriented against points behind the origin, the normal turns round.
    const PlaneEquation flipped = orientPlaneTowardPoints(oriented, gridOnPlaneZ(-1.0f, 3));
    EXPECT_NEAR(flipped.c, -1.0, 1e-6);
    EXPECT_NEAR(flipped.d, 1.0, 1e-6);
}

TEST(PlaneFitting, WeightsSelectThePlane)
{
    // Two parallel planes z = 1 and z = 2; weights on the second pick it.
    std::vector<PlanePoint> points = gridOnPlaneZ(1.0f, 4);
    const std::vector<PlanePoint> far = gridOnPlaneZ(2.0f, 4);
    points.insert(points.end(), far.begin(), far.end());
    std::vector<float> weights(points.size(), 0.0f);
    for (size_t i = 16; i < points.size(); ++i)
        weights[i] = 1.0f;
    const PlaneEquation plane = orientPlaneTowardPoints(fitPlaneWeighted(points, weights), points);
    EXPECT_NEAR(plane.c, 1.0, 1e-5);
    EXPECT_NEAR(plane.d, -2.0, 1e-5);
    EXPECT_FALSE(fitPlaneWeighted(points, {1.0f}).isValid());
}

TEST(PlaneFitting, RansacOfNinePointsIsThePlainFit)
{
    std::vector<PlanePoint> points = noisyTiltedPlane(9, 0.0, 3);
    const PlaneEquation plain = orientPlaneTowardPoints(fitPlaneLeastSquares(points), points);
    const PlaneEquation ransac = fitPlaneRansac(points, points);
    EXPECT_EQ(plain.a, ransac.a);
    EXPECT_EQ(plain.b, ransac.b);
    EXPECT_EQ(plain.c, ransac.c);
    EXPECT_EQ(plain.d, ransac.d);
}

TEST(PlaneFitting, RansacSamplesAndRepeats)
{
    // Ten points, one far off the plane: the plain fit is pulled away, the sampled fit is not.
    std::vector<PlanePoint> points = noisyTiltedPlane(10, 0.0, 5);
    points[0][2] += 3.0f;
    const PlaneEquation plain = orientPlaneTowardPoints(fitPlaneLeastSquares(points), points);
    const PlaneEquation first = fitPlaneRansac(points, points);
    EXPECT_GT(std::fabs(plain.d - first.d), 0.05);
    expectTiltedPlane(first);
    const PlaneEquation second = fitPlaneRansac(points, points);
    EXPECT_EQ(first.a, second.a);
    EXPECT_EQ(first.b, second.b);
    EXPECT_EQ(first.c, second.c);
    EXPECT_EQ(first.d, second.d);
}

// Angle (radians) between the fitted normal and the true one, plus the offset error in metres.
double tiltedPlaneError(const PlaneEquation& plane)
{
    const double norm = std::sqrt(plane.a * plane.a + plane.b * plane.b + plane.c * plane.c);
    const double inv = 1.0 / std::sqrt(1.13);
    const double cosine = (0.2 * plane.a - 0.3 * plane.b + plane.c) * inv / norm;
    return std::acos(std::min(1.0, cosine)) + std::fabs(plane.d / norm + 1.2);
}

TEST(PlaneFitting, OutliersRejectedByRobustAndRansacFits)
{
    // The biweight's scale comes from all residuals, outliers included, so the robust fit pulls
    // the plane back towards the true one without reaching the sampled fit's accuracy.
    struct Case
    {
        double outlierShare;
        double robustShareOfPlainError;
    };
    for (const Case& c : {Case{0.1, 0.6}, Case{0.3, 0.95}}) {
        const std::vector<PlanePoint> points = noisyTiltedPlane(400, c.outlierShare, 11);
        const double plainError =
            tiltedPlaneError(orientPlaneTowardPoints(fitPlaneLeastSquares(points), points));
        EXPECT_GT(plainError, 0.03) << c.outlierShare;
        EXPECT_LT(tiltedPlaneError(fitPlaneRobust(points, points)),
                  c.robustShareOfPlainError * plainError)
            << c.outlierShare;
        SCOPED_TRACE(c.outlierShare);
        expectTiltedPlane(fitPlaneRansac(points, points));
    }
}

TEST(PlaneFitting, DegenerateInput)
{
    // Exactly coplanar points: the robust fit keeps its first fit.
    const std::vector<PlanePoint> flat = gridOnPlaneZ(1.0f, 4);
    const PlaneEquation robust = fitPlaneRobust(flat, flat);
    ASSERT_TRUE(robust.isValid());
    EXPECT_NEAR(robust.c, 1.0, 1e-6);
    EXPECT_NEAR(robust.d, -1.0, 1e-6);
    // Too few points give no valid plane.
    EXPECT_FALSE(fitPlaneRobust({{0, 0, 1}, {1, 0, 1}}, {}).isValid());
    EXPECT_FALSE(fitPlaneLeastSquares({}).isValid());
}

TEST(PlaneFitting, ValidWithAFiniteSumAndANormalComponentAbove1em15)
{
    struct Case
    {
        const char* name;
        PlaneEquation plane;
        bool valid;
    };
    const double nan = std::nan("");
    const double inf = std::numeric_limits<double>::infinity();
    const Case cases[] = {
        {"unit normal", {0, -1, 0, 1.5}, true},
        {"scaled normal", {3, 4, 0, 10}, true},
        {"all zero", {0, 0, 0, 0}, false},
        {"zero normal, offset only", {0, 0, 0, 5}, false},
        {"normal at the limit", {1e-15, -1e-15, 1e-15, 0}, false},
        {"normal below the limit", {1e-16, 0, 0, 1}, false},
        {"normal just above the limit", {0, 0, -2e-15, 0}, true},
        {"NaN normal", {0, nan, 1, 0}, false},
        {"NaN offset", {0, 1, 0, nan}, false},
        {"opposite infinities sum to NaN", {inf, -inf, 1, 0}, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.plane.isValid(), c.valid) << c.name;
}

TEST(PlaneFitting, TextGivesTheUnitNormalAndDistanceOrInvalid)
{
    struct Case
    {
        PlaneEquation plane;
        const char* text;
    };
    const double nan = std::nan("");
    const Case cases[] = {
        {{0, 0, 0, 0}, "[INVALID]"},
        {{0, 0, 0, 5}, "[INVALID]"},
        {{0, nan, 1, 0}, "[INVALID]"},
        {{1e-16, 0, 0, 1}, "[INVALID]"},
        {{0, 0, 2, -2},
         "[normal=0.000 0.000 1.000] [distToOrigin=-1.000] [abcd=0.000, 0.000, 2.000, -2.000]"},
        {{3, 4, 0, 10},
         "[normal=0.600 0.800 0.000] [distToOrigin=2.000] [abcd=3.000, 4.000, 0.000, 10.000]"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.plane.toString(), c.text);
}

TEST(PlaneFitting, BasisIsOrthonormalInThePlane)
{
    const PlanePoint normals[] = {{0, 0, 1}, {0, 0, -2}, {1, 0, 0}, {0.3f, -0.4f, 0.866f}};
    for (const PlanePoint& n : normals) {
        const PlaneBasis basis = planeBasis(n);
        const float len = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
        auto dot = [](const PlanePoint& p, const PlanePoint& q) {
            return p[0] * q[0] + p[1] * q[1] + p[2] * q[2];
        };
        EXPECT_NEAR(dot(basis.u, basis.u), 1.0f, 1e-5f);
        EXPECT_NEAR(dot(basis.v, basis.v), 1.0f, 1e-5f);
        EXPECT_NEAR(dot(basis.u, basis.v), 0.0f, 1e-5f);
        EXPECT_NEAR(dot(basis.u, n) / len, 0.0f, 1e-5f);
        EXPECT_NEAR(dot(basis.v, n) / len, 0.0f, 1e-5f);
    }
}

} // namespace
