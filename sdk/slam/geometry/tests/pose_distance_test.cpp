// The optical-axis angle and camera distance between two poses: equal axes give exactly zero
// (the dot product is clamped, never NaN by rounding), a turn about y gives its angle, and an
// unset pose gives NaN.

#include "slam/geometry/PoseDistance.h"

#include <gtest/gtest.h>

#include <cmath>

namespace pose_distance_test {

constexpr double kPi = 3.14159265358979323846;

Pose3d turnedAboutY(double radians, double x, double y, double z)
{
    Pose3d pose = Pose3d::identity();
    pose.m[0] = std::cos(radians);
    pose.m[2] = -std::sin(radians);
    pose.m[6] = std::sin(radians);
    pose.m[8] = std::cos(radians);
    pose.m[9] = x;
    pose.m[10] = y;
    pose.m[11] = z;
    return pose;
}

TEST(PoseDistance, AngleAndDistanceBetweenTwoPoses)
{
    double angle = -1.0;
    double distance = -1.0;
    EXPECT_EQ(bv::angleAndDistanceTo(turnedAboutY(0, 0, 0, 0), turnedAboutY(0, 3, 0, 0), angle,
                                     distance),
              3.0);
    EXPECT_EQ(angle, 0.0);
    EXPECT_EQ(distance, 3.0);

    // An axis of length slightly above 1 by rounding: still exactly 0, not NaN.
    Pose3d grown = turnedAboutY(0, 0, 0, 0);
    grown.m[8] = 1.0 + 1e-15;
    EXPECT_EQ(bv::viewingAxisAngle(grown, grown), 0.0);
    EXPECT_EQ(bv::viewingAxisAngle(turnedAboutY(kPi, 0, 0, 0), turnedAboutY(0, 0, 0, 0)), kPi);

    bv::angleAndDistanceTo(turnedAboutY(kPi / 6, 1, 2, 2), turnedAboutY(0, 0, 0, 0), angle,
                           distance);
    EXPECT_NEAR(angle, 30.0, 1e-12);
    EXPECT_DOUBLE_EQ(distance, 3.0);

    bv::angleAndDistanceTo(Pose3d(), turnedAboutY(0, 0, 0, 0), angle, distance);
    EXPECT_TRUE(std::isnan(angle));
    EXPECT_TRUE(std::isnan(distance));
}

} // namespace pose_distance_test
