/*
 * Checks conversions between Euler angles, rotation matrices, quaternions, rotation vectors and
 * 4x4 poses, in double and single precision. A matrix written out from sines and cosines serves as
 * the independent reference, and the helpers compare results with it or with a quaternion up to
 * sign. Most tests go there and back and compare the ends; where several answers describe one
 * rotation, they compare the effect of the rotation instead. The remaining cases cover tiny
 * angles, NaN, quarter-turn pitch and opposite or zero vectors.
 */
#include "base/geometry/Rotations.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

constexpr double kPi = 3.14159265358979323846;

// Rz(z)·Ry(y)·Rx(x) written out from the elementary rotations, independently of the code tested.
BVMatrix3<double> eulerReference(double x, double y, double z)
{
    // Applied to a column vector, the product turns about x first, then y, then z. Swapping the
    // order changes the matrix as soon as two angles are non-zero.
    const double cx = std::cos(x), sx = std::sin(x), cy = std::cos(y), sy = std::sin(y);
    const double cz = std::cos(z), sz = std::sin(z);
    BVMatrix3<double> r;
    r(0, 0) = cz * cy;
    r(0, 1) = cz * sy * sx - sz * cx;
    r(0, 2) = cz * sy * cx + sz * sx;
    r(1, 0) = sz * cy;
    r(1, 1) = sz * sy * sx + cz * cx;
    r(1, 2) = sz * sy * cx - cz * sx;
    // Pitch can be read back from this element alone. At ±90 degrees cy is 0, so both elements
    // below and r(0, 0) and r(1, 0) vanish, and roll and yaw can no longer be told apart.
    r(2, 0) = -sy;
    r(2, 1) = cy * sx;
    r(2, 2) = cy * cx;
    return r;
}

template <typename T>
void expectMatrixNear(const BVMatrix3<T>& a, const BVMatrix3<double>& b, double tolerance)
{
    // Both sides use the same matrix template, so index i names the same element in each, whatever
    // the storage order.
    for (int i = 0; i < 9; ++i)
        EXPECT_NEAR(a.m[i], b.m[i], tolerance) << "element " << i;
}

template <typename T>
void expectVectorNear(const BVVector3<T>& a, double x, double y, double z, double tolerance)
{
    EXPECT_NEAR(a.x, x, tolerance);
    EXPECT_NEAR(a.y, y, tolerance);
    EXPECT_NEAR(a.z, z, tolerance);
}

// q and −q are the same rotation.
template <typename T>
void expectSameRotation(const BVVector4<T>& a, const BVVector4<double>& b, double tolerance)
{
    // For matching unit quaternions the dot product is close to 1 or −1, so its sign tells whether
    // b must be negated before comparing.
    const double sign = (a.x * b.x + a.y * b.y + a.z * b.z + a.w * b.w) < 0 ? -1.0 : 1.0;
    EXPECT_NEAR(a.x, sign * b.x, tolerance);
    EXPECT_NEAR(a.y, sign * b.y, tolerance);
    EXPECT_NEAR(a.z, sign * b.z, tolerance);
    EXPECT_NEAR(a.w, sign * b.w, tolerance);
}

// Written out by hand so that the two-vector test does not depend on a library product.
BVVector3<double> rotate(const BVMatrix3<double>& r, const BVVector3<double>& v)
{
    return {r(0, 0) * v.x + r(0, 1) * v.y + r(0, 2) * v.z,
            r(1, 0) * v.x + r(1, 1) * v.y + r(1, 2) * v.z,
            r(2, 0) * v.x + r(2, 1) * v.y + r(2, 2) * v.z};
}

// Euler angles (x, y, z) in radians, pitch strictly between −90 and 90 degrees and the other two
// inside (−π, π), so that every conversion can return them.
const BVVector3<double> kEulerTable[] = {
    {0.0, 0.0, 0.0},       {0.1, 0.0, 0.0},        {0.0, 0.1, 0.0},       {0.0, 0.0, 0.1},
    {1e-7, -2e-7, 3e-7},   {0.3, -0.2, 2.5},       {-1.2, 0.7, -0.4},     {3.1, 0.2, -3.1},
    {-3.0, -1.2, 3.0},     {0.5, 1.5, -0.5},       {0.5, -1.5, 0.5},      {2.0, 1.5707, 1.0},
    {kPi / 2, 0.0, kPi / 2}, {-kPi / 2, 0.25, kPi / 3},
};

} // namespace

TEST(RotationConversionTest, EulerAnglesRoundTripThroughMatricesAndQuaternions)
{
    for (const BVVector3<double>& e : kEulerTable) {
        SCOPED_TRACE(testing::Message() << "angles " << e.x << " " << e.y << " " << e.z);
        const BVMatrix3<double> reference = eulerReference(e.x, e.y, e.z);
        // Pitch 1.5707 is about 1e-4 from π/2 and counts as near; 1.5 is about 0.07 away and does
        // not.
        const bool nearGimbal = std::abs(std::abs(e.y) - kPi / 2) < 1e-3;
        // Near pitch ±90 degrees the roll and yaw are ill-conditioned: a matrix rounding error
        // of ε moves them by about ε / cos(pitch).
        const double angleTolerance = nearGimbal ? 1e-6 : 1e-9;

        const BVMatrix3<double> r = rotationMatrixFromEulerAngles3d(e);
        expectMatrixNear(r, reference, 1e-12);
        // Reads the angles from the converted matrix, not the reference, so this is a true round
        // trip.
        expectVectorNear(eulerAnglesFromRotationMatrix3d(r), e.x, e.y, e.z, angleTolerance);

        const BVVector4<double> q = quaternionFromEulerAngles(e);
        EXPECT_NEAR(q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w, 1.0, 1e-12);
        expectMatrixNear(rotationMatrixFromQuaternion3d(q), reference, 1e-12);
        // A matrix does not determine the sign of its quaternion, hence the comparison up to sign.
        expectSameRotation(quaternionFromRotationMatrix3d(reference), q, 1e-12);
        expectVectorNear(eulerAnglesFromQuaternion(q), e.x, e.y, e.z, angleTolerance);

        const BVVector3<double> v = rotationVectorFromQuaternion3d(q);
        // The rotation vector must take the shorter way round, so its length never exceeds π; the
        // slack covers rounding.
        EXPECT_LE(std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z), kPi + 1e-12);
        expectSameRotation(quaternionFromRotationVector3d(v), q, 1e-12);

        // Single precision, same rules.
        const BVVector3<float> ef{float(e.x), float(e.y), float(e.z)};
        const BVMatrix3<float> rf = rotationMatrixFromEulerAngles3f(ef);
        // The reference is rebuilt from the rounded float angles, so rounding the input does not
        // count as a conversion error.
        expectMatrixNear(rf, eulerReference(ef.x, ef.y, ef.z), 1e-6);
        // A float error near 1e-7 divided by a cosine near 1e-4 moves the angles by about 1e-3,
        // far beyond 1e-5. The matrix check above still covers this row.
        if (!nearGimbal)
            expectVectorNear(eulerAnglesFromRotationMatrix3f(rf), ef.x, ef.y, ef.z, 1e-5);
        const BVVector4<float> qf{float(q.x), float(q.y), float(q.z), float(q.w)};
        expectSameRotation(quaternionFromRotationVector3f(rotationVectorFromQuaternion3f(qf)), q, 1e-6);
        // Going back to a matrix removes the quaternion's sign ambiguity.
        expectMatrixNear(rotationMatrixFromQuaternion3f(quaternionFromRotationMatrix3f(rf)),
                         eulerReference(ef.x, ef.y, ef.z), 1e-6);
        if (!nearGimbal)
            expectVectorNear(eulerAnglesFromQuaternion(qf), e.x, e.y, e.z, 1e-5);
    }
}

TEST(RotationConversionTest, DegreesAndTranslationRoundTripThroughMatrix4)
{
    const EulerDegreesAndTranslation table[] = {
        {0, 0, 0, 0, 0, 0},         {10, 20, 30, 1, 2, 3},       {-170, 89, 170, -0.5f, 0, 7},
        {45, -89, -45, 0, -100, 0}, {179, 0.5f, -179, 1e3f, 1e-3f, -1},
    };
    for (const EulerDegreesAndTranslation& in : table) {
        SCOPED_TRACE(testing::Message() << in.angleX << " " << in.angleY << " " << in.angleZ);
        const BVMatrix4<float> m = matrix4FromEulerDegreesAndTranslation(in);
        // The bottom row of a rigid pose is constant, so it is compared exactly.
        EXPECT_EQ(m(3, 0), 0.0f);
        EXPECT_EQ(m(3, 1), 0.0f);
        EXPECT_EQ(m(3, 2), 0.0f);
        EXPECT_EQ(m(3, 3), 1.0f);
        EXPECT_EQ(m(0, 3), in.tx);
        const BVMatrix3<double> reference =
            eulerReference(in.angleX * kPi / 180, in.angleY * kPi / 180, in.angleZ * kPi / 180);
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c)
                EXPECT_NEAR(m(r, c), reference(r, c), 1e-6);

        const EulerDegreesAndTranslation out = poseToEulerAndTranslation(m);
        // Pitch near ±90 degrees leaves roll and yaw with a larger float error.
        const float tolerance = std::abs(in.angleY) > 80 ? 5e-2f : 1e-3f;
        EXPECT_NEAR(out.angleX, in.angleX, tolerance);
        // Pitch keeps the tight tolerance in all rows; near ±90 degrees it is roll and yaw that
        // trade error with each other.
        EXPECT_NEAR(out.angleY, in.angleY, 1e-3f);
        EXPECT_NEAR(out.angleZ, in.angleZ, tolerance);
        // The translation must pass both ways unchanged, so equality is required, not closeness.
        EXPECT_EQ(out.tx, in.tx);
        EXPECT_EQ(out.ty, in.ty);
        EXPECT_EQ(out.tz, in.tz);
    }
}

TEST(RotationConversionTest, RotationVectorEdgeCases)
{
    // 1.8π about z is the shorter −0.2π.
    const BVVector3<double> v = rotationVectorFromQuaternion3d(
        {0.0, 0.0, std::sin(0.9 * kPi), std::cos(0.9 * kPi)});
    // w = cos(0.9π) is negative. Negating the quaternion gives a half angle of −0.1π, which
    // doubles to −0.2π.
    expectVectorNear(v, 0.0, 0.0, -0.2 * kPi, 1e-12);

    // Both signs of the identity quaternion are no rotation.
    expectVectorNear(rotationVectorFromQuaternion3d({0, 0, 0, 1}), 0, 0, 0, 0);
    // Twice the arccosine of −1 would be a full turn of 2π; the result must be zero, with no
    // tolerance at all.
    expectVectorNear(rotationVectorFromQuaternion3d({0, 0, 0, -1}), 0, 0, 0, 0);
    expectVectorNear(rotationVectorFromQuaternion3f({0, 0, 0, -1}), 0, 0, 0, 0);

    // First-order form below 1e-5 rad.
    expectVectorNear(rotationVectorFromQuaternion3d({1e-7, 0, 0, 1}), 2e-7, 0, 0, 1e-20);

    // Tiny vectors and tiny angles are exactly the identity.
    const BVVector4<double> tiny = quaternionFromRotationVector3d({1e-9, 0, 0});
    // Exact zero, not the half angle 5e-10: turns this small are snapped to the identity.
    EXPECT_EQ(tiny.x, 0.0);
    EXPECT_EQ(tiny.w, 1.0);
    for (const BVVector3<double>& axis :
         {BVVector3<double>{1, 0, 0}, BVVector3<double>{0, 0, 0}, BVVector3<double>{-3, 4, 12}}) {
        // The zero axis is in the list because normalizing it would divide by zero; with a tiny
        // angle it must not matter.
        const BVVector4<double> q = quaternionFromAngleAxis(1e-9, axis);
        EXPECT_EQ(q.x, 0.0);
        EXPECT_EQ(q.y, 0.0);
        EXPECT_EQ(q.z, 0.0);
        EXPECT_EQ(q.w, 1.0);
    }
    // The axis may have any length.
    const BVVector4<float> half = quaternionFromAngleAxis(float(kPi), BVVector3<float>{0, 5, 0});
    // A half turn about y is (0, 1, 0, 0). Without normalizing the axis, y would come out as 5.
    EXPECT_NEAR(half.y, 1.0f, 1e-6f);
    EXPECT_NEAR(half.w, 0.0f, 1e-6f);

    // NaN in, NaN out.
    EXPECT_TRUE(std::isnan(quaternionFromRotationVector3d({NAN, 0, 0}).w));
    EXPECT_TRUE(std::isnan(rotationVectorFromQuaternion3d({NAN, 0, 0, 1}).x));
    // Just the roll is NaN, so the pitch element r(2, 0) stays finite and the NaN has to come
    // through r(2, 1) and r(2, 2).
    EXPECT_TRUE(std::isnan(eulerAnglesFromRotationMatrix3d(eulerReference(NAN, 0, 0)).x));
}

TEST(RotationConversionTest, QuarterTurnPitchRebuildsTheRotation)
{
    // Exactly +90 degrees about y: the gimbal branch.
    const double h = std::sqrt(0.5);
    // Both have 2(wy − zx) = 1, the sine of a +90 degree pitch; the second also carries a turn
    // about another axis.
    for (const BVVector4<double>& q :
         {BVVector4<double>{0, h, 0, h}, BVVector4<double>{0.5, 0.5, -0.5, 0.5}}) {
        const BVVector3<double> e = eulerAnglesFromQuaternion(q);
        // Rounding can push that sine just above 1, where an unclamped arcsine returns NaN.
        EXPECT_FALSE(std::isnan(e.x) || std::isnan(e.y) || std::isnan(e.z));
        // At this pitch only the difference of roll and yaw matters, so many angle pairs are
        // right. The rebuilt matrices are compared, not the angles.
        expectMatrixNear(rotationMatrixFromEulerAngles3d(e), rotationMatrixFromQuaternion3d(q), 1e-12);
        const BVVector4<float> qf{float(q.x), float(q.y), float(q.z), float(q.w)};
        const BVVector3<float> ef = eulerAnglesFromQuaternion(qf);
        expectMatrixNear(rotationMatrixFromEulerAngles3f(ef), rotationMatrixFromQuaternion3d(q), 1e-6);
    }
}

TEST(RotationConversionTest, TwoVectorsGiveTheTurnBetweenThem)
{
    const double s = 0.6, c = 0.8;
    // Besides ordinary pairs the rows hold parallel, exactly opposite and nearly opposite
    // directions. For opposite vectors the cross product is zero and any perpendicular axis will
    // do, so no particular quaternion is expected.
    const struct {
        BVVector3<float> a, b;
    } table[] = {
        {{1, 0, 0}, {0, 1, 0}},       {{1, 0, 0}, {5, 0, 0}},         {{0, 0, 2}, {0, 0, -3}},
        {{1, 0, 0}, {-1, 0, 0}},      {{0, 1, 0}, {0, -1, 0}},        {{1, 2, 3}, {-1, -2, -3}},
        {{0.3f, -0.4f, 0.5f}, {-0.3f, 0.4f, -0.5f}},                  {{1, 2, 3}, {-1, -2, -3.00001f}},
        {{1, 1, 0}, {float(c), float(s), 0.1f}}, {{-2, 0.5f, 7}, {3, 3, -1}},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(testing::Message() << row.a.x << " " << row.a.y << " " << row.a.z << " -> "
                                        << row.b.x << " " << row.b.y << " " << row.b.z);
        const BVVector4<float> q = quaternionFromTwoVectors(row.a, row.b);
        const double norm = double(q.x) * q.x + double(q.y) * q.y + double(q.z) * q.z + double(q.w) * q.w;
        ASSERT_FALSE(std::isnan(norm));
        EXPECT_NEAR(norm, 1.0, 1e-6);

        const BVMatrix3<double> r = rotationMatrixFromQuaternion3d({q.x, q.y, q.z, q.w});
        const double la = std::sqrt(double(row.a.x) * row.a.x + double(row.a.y) * row.a.y + double(row.a.z) * row.a.z);
        const double lb = std::sqrt(double(row.b.x) * row.b.x + double(row.b.y) * row.b.y + double(row.b.z) * row.b.z);
        // Both sides are scaled to unit length because the turn concerns direction alone: (1, 0,
        // 0) to (5, 0, 0) is no rotation.
        const BVVector3<double> turned = rotate(r, {row.a.x / la, row.a.y / la, row.a.z / la});
        expectVectorNear(turned, row.b.x / lb, row.b.y / lb, row.b.z / lb, 1e-5);
    }

    // A zero direction has no turn.
    const BVVector4<float> none = quaternionFromTwoVectors({0, 0, 0}, {1, 0, 0});
    // The identity is returned where normalizing the zero vector would divide by zero.
    EXPECT_EQ(none.w, 1.0f);
    EXPECT_EQ(none.x, 0.0f);
}
