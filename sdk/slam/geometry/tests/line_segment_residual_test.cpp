/*
 * Checks the signed pixel distances from two observed image points to the line through a projected
 * landmark segment, in the plain two-value mode and in the sampled mode. Points are chosen in the
 * camera frame and carried back through the inverse of one shared pose, so a test sets depths and
 * image positions directly. Calls go through one wrapper that clears the result array first. The
 * later tests cover segments partly or wholly behind the camera, where the endpoint is either
 * repaired or a fixed marker value is reported.
 */
#include "line_scene.h"

#include "slam/geometry/LineSegmentResidual.h"
#include "slam/geometry/PoseConversions.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

using Residuals = std::array<double, bv::kLineSampledResiduals>;
using Point = Eigen::Vector3d;
using Pixel = Eigen::Vector2d;

constexpr double kResidualAgreement = 1e-9;

struct LineObservation {
    Point p, q;
    Pixel o1, o2;
};

const bv::Se3Pose<double>& residualPose()
{
    // Built on the first call and kept for the whole run, so the reference handed out, also as a
    // default argument of residual(), stays valid.
    static const bv::Se3Pose<double> pose = bv::toQuaternionTranslation(
        linescene::pose(Eigen::Vector3d(0.1, -0.2, 0.05), Eigen::Vector3d(0.2, -0.1, 0.5)));
    return pose;
}

bool residual(const LineObservation& s, Residuals& r, bool sampleMode = false,
              bool frontClamp = true, const bv::Se3Pose<double>& pose = residualPose())
{
    // NaN compares unequal to everything, so an entry that the call leaves unwritten fails the
    // later EXPECT_NEAR and EXPECT_EQ checks instead of passing on stale data.
    r.fill(std::numeric_limits<double>::quiet_NaN());
    return bv::lineSegmentResidual(s.p.data(), s.q.data(), pose, linescene::camera(),
                                   s.o1.data(), s.o2.data(), r.data(), sampleMode, frontClamp);
}

// Landmark point whose camera-frame image under residualPose() is c.
Point fromCamera(const Point& c)
{
    // Inverts the same pose that the residual is evaluated with, so projecting the returned point
    // leads back to c up to rounding.
    const Pose3d landmarkFromCamera = bv::poseFromRotation(residualPose()).inversed();
    const BVVector3<double> x = landmarkFromCamera * BVVector3<double>{c.x(), c.y(), c.z()};
    return {x.x, x.y, x.z};
}

// Random segments in front of the camera with observations near their projection.
std::vector<LineObservation> randomObservations()
{
    std::mt19937 random(122);
    std::uniform_real_distribution<double> lateral(-1.0, 1.0), depth(2.0, 6.0), pixel(-20, 20);
    std::vector<LineObservation> out;
    for (int i = 0; i < 20; ++i) {
        LineObservation s;
        s.p = fromCamera(Point(lateral(random), lateral(random), depth(random)));
        s.q = fromCamera(Point(lateral(random), lateral(random), depth(random)));
        // Drawn independently of the segment: u lies in 120 to 520 and v in 40 to 440, so the
        // residuals are in general far from zero.
        s.o1 = Pixel(320 + 10 * pixel(random), 240 + 10 * pixel(random));
        s.o2 = Pixel(320 + 10 * pixel(random), 240 + 10 * pixel(random));
        out.push_back(s);
    }
    return out;
}

TEST(LineSegmentResidual, SignedPixelDistanceOfAHorizontalLine)
{
    // Identity camera, line v = 240 traversed to the right: the normal is (0, −1).
    const bv::Se3Pose<double> identity = bv::Se3Pose<double>::identity();
    // The distance is measured to the unbounded line, so the u values 300 and 100 have no
    // influence. With normal (0, −1) the results are −(250 − 240) = −10 and −(237 − 240) = 3.
    const LineObservation s{Point(-1, 0, 4), Point(1, 0, 4), Pixel(300, 250), Pixel(100, 237)};
    Residuals r;
    ASSERT_TRUE(residual(s, r, false, true, identity));
    EXPECT_NEAR(r[0], -10.0, kResidualAgreement);
    EXPECT_NEAR(r[1], 3.0, kResidualAgreement);
}

TEST(LineSegmentResidual, SymmetriesOfTheSignedDistances)
{
    for (const LineObservation& s : randomObservations()) {
        Residuals r, swappedEnds, swappedObservations;
        ASSERT_TRUE(residual(s, r));
        // Exchanging the landmark ends reverses the line's direction and with it the normal, so
        // both signs flip. Exchanging the observations only exchanges the two entries.
        ASSERT_TRUE(residual({s.q, s.p, s.o1, s.o2}, swappedEnds));
        ASSERT_TRUE(residual({s.p, s.q, s.o2, s.o1}, swappedObservations));
        EXPECT_NEAR(swappedEnds[0], -r[0], kResidualAgreement);
        EXPECT_NEAR(swappedEnds[1], -r[1], kResidualAgreement);
        EXPECT_NEAR(swappedObservations[0], r[1], kResidualAgreement);
        EXPECT_NEAR(swappedObservations[1], r[0], kResidualAgreement);

        // Observed endpoints on the projected line (the projections themselves, and a point
        // beyond them on the same image line) give zero.
        const Pose3d camera = bv::poseFromRotation(residualPose());
        const Pixel a = linescene::project(camera, s.p), b = linescene::project(camera, s.q);
        Residuals onLine;
        // The factor 2.5 puts the second observation one and a half segment lengths past b, which
        // shows that the line is not cut off at the projected ends.
        ASSERT_TRUE(residual({s.p, s.q, a, a + 2.5 * (b - a)}, onLine));
        EXPECT_NEAR(onLine[0], 0.0, 1e-8);
        EXPECT_NEAR(onLine[1], 0.0, 1e-8);
        // An observation moved by 7 pixels along the line's normal is 7 pixels away.
        const Pixel normal = Pixel(b.y() - a.y(), a.x() - b.x()).normalized();
        Residuals shifted;
        ASSERT_TRUE(residual({s.p, s.q, a + 7.0 * normal, b}, shifted));
        EXPECT_NEAR(shifted[0], 7.0, 1e-6);
    }
}

TEST(LineSegmentResidual, EndpointsOnOnePixelGiveZeros)
{
    const Point p = fromCamera(Point(0.2, 0.1, 2.0));
    const Point q = fromCamera(Point(0.4, 0.2, 4.0));  // on the same viewing ray
    Residuals r, sampled;
    // Both ends project to one pixel, which leaves the line without a direction. The call still
    // succeeds and must write zeros, not the NaN of a zero-length normalisation.
    ASSERT_TRUE(residual({p, q, Pixel(10, 20), Pixel(500, 400)}, r));
    EXPECT_NEAR(r[0], 0.0, 1e-9);
    EXPECT_NEAR(r[1], 0.0, 1e-9);
    ASSERT_TRUE(residual({p, q, Pixel(10, 20), Pixel(500, 400)}, sampled, true));
    for (double value : sampled)
        EXPECT_NEAR(value, 0.0, 1e-9);
}

TEST(LineSegmentResidual, EndpointBehindTheCameraEqualsAnyFrontPointOfTheSegment)
{
    // The depth runs from 2 to −3 and crosses zero at 2 / 5 = 0.4 of the way. At fraction 0.39 it
    // is still 2 − 1.95 = 0.05.
    const Point pc(0.3, -0.2, 2.0), qc(-0.5, 0.4, -3.0);
    const LineObservation behind{fromCamera(pc), fromCamera(qc), Pixel(200, 300), Pixel(400, 100)};
    Residuals r;
    ASSERT_TRUE(residual(behind, r));
    for (double fraction : {0.05, 0.2, 0.39}) {  // the segment is in front up to 0.4
        // Points of one 3D line share one image line, and those in front of the camera lie on the
        // same side of P's projection, so the choice of fraction may change neither distance nor
        // sign.
        const Point front = pc + fraction * (qc - pc);
        ASSERT_GT(front.z(), 0.0);
        Residuals replaced;
        ASSERT_TRUE(residual({behind.p, fromCamera(front), behind.o1, behind.o2}, replaced));
        EXPECT_NEAR(replaced[0], r[0], 1e-7) << fraction;
        EXPECT_NEAR(replaced[1], r[1], 1e-7) << fraction;
        // Also with P the one behind (the roles exchanged).
        Residuals mirrored, mirroredReplaced;
        ASSERT_TRUE(residual({behind.q, behind.p, behind.o1, behind.o2}, mirrored));
        ASSERT_TRUE(residual({fromCamera(front), behind.p, behind.o1, behind.o2},
                             mirroredReplaced));
        EXPECT_NEAR(mirrored[0], mirroredReplaced[0], 1e-7) << fraction;
    }
    // Without the repair the endpoint is projected through its negative depth.
    Residuals unclamped;
    // Dividing by the negative depth keeps Q on the image line but moves it across P: x/z is 0.15
    // for P, 0.14 for the front point at 0.2, and about 0.167 for Q. The direction reverses, so
    // the residual changes sign and differs by twice its size.
    ASSERT_TRUE(residual(behind, unclamped, false, false));
    EXPECT_GT(std::abs(unclamped[0] - r[0]), 1.0);
}

struct BehindCase {
    std::string name;
    double pDepth, qDepth;
    bool sampleMode;
    bool expectedResult;
    // Number of leading entries that must hold the marker value: 2 in plain mode, 5 in sampled
    // mode.
    int residualCount;
    double cameraShift;  // translation along the optical axis
};

TEST(LineSegmentResidual, SegmentsThatCannotBeSeen)
{
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Unusable segments give the marker in both modes, but plain mode still returns true while
    // sampled mode returns false. The second row shows that a depth of exactly 0 counts as behind.
    const std::vector<BehindCase> cases = {
        {"both behind", -1.0, -2.0, false, true, 2, 0.0},
        {"both behind, sampled", -1.0, 0.0, true, false, 5, 0.0},
        // The translation overflows the far end's depth to minus infinity.
        {"far end at minus infinity", 1.5e308, -1e308, false, true, 2, -1e308},
        {"near end at minus infinity, sampled", -1e308, 1.5e308, true, false, 5, -1e308},
        {"infinite input depth", -inf, 2.0, false, true, 2, 0.0},
        {"far end NaN", 2.0, nan, false, true, 2, 0.0},
        {"both NaN", nan, nan, false, true, 2, 0.0},
    };
    for (const BehindCase& c : cases) {
        SCOPED_TRACE(c.name);
        bv::Se3Pose<double> identity = bv::Se3Pose<double>::identity();
        // Added to both depths: −1e308 − 1e308 exceeds the double range and becomes −inf, while
        // 1.5e308 − 1e308 = 5e307 stays finite and in front.
        identity.translation()[2] = c.cameraShift;
        const LineObservation s{Point(0.1, 0.2, c.pDepth), Point(-0.1, 0.3, c.qDepth),
                                Pixel(100, 100), Pixel(300, 200)};
        Residuals r;
        EXPECT_EQ(residual(s, r, c.sampleMode, true, identity), c.expectedResult);
        for (int i = 0; i < c.residualCount; ++i)
            EXPECT_EQ(r[i], bv::kLineBehindCameraResidual) << i;
    }
}

TEST(LineSegmentResidual, FarEndpointsAreRepairedWithinTheBound)
{
    // The largest finite depth behind the camera against a tiny one in front still converges.
    const bv::Se3Pose<double> identity = bv::Se3Pose<double>::identity();
    // The zero crossing lies about 1e-600 of the way from P to Q, a fraction too small for a
    // double, so the repair has to cope with a ratio it cannot represent directly.
    const LineObservation s{Point(0.0, 0.0, 1e-300), Point(1.0, 0.5, -1e300), Pixel(100, 100),
                            Pixel(300, 200)};
    Residuals r;
    ASSERT_TRUE(residual(s, r, false, true, identity));
    EXPECT_NE(r[0], bv::kLineBehindCameraResidual);
}

TEST(LineSegmentResidual, SampledModeWalksAlongTheObservedSegment)
{
    for (const LineObservation& s : randomObservations()) {
        Residuals two, five;
        ASSERT_TRUE(residual(s, two));
        ASSERT_TRUE(residual(s, five, true));
        // The first sample is the first observation itself and carries no step, hence the tight
        // tolerance. The last one is reached through the rounded step.
        EXPECT_NEAR(five[0], two[0], kResidualAgreement);
        EXPECT_NEAR(five[4], two[1], 1e-3);  // the quarter step is rounded to float
        // The signed distance is affine along the observed segment.
        EXPECT_NEAR(five[2], 0.5 * (five[0] + five[4]), 1e-3);

        Residuals equal;
        // With both observations equal the step is zero, so the samples coincide and the values
        // must be identical to the last bit.
        ASSERT_TRUE(residual({s.p, s.q, s.o1, s.o1}, equal, true));
        for (double value : equal)
            EXPECT_EQ(value, equal[0]);
    }
}

} // namespace
