// The public matrix and vector values.

#include <KV/Matrix4.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

namespace {

constexpr float kPi = 3.14159265358979f;

KV::Matrix4 aboutZ(float angle, float tx = 0, float ty = 0, float tz = 0)
{
    KV::Matrix4 m;
    m.fromExtrinsics(tx, ty, tz, 0, 0, std::sin(angle / 2), std::cos(angle / 2));
    return m;
}

void expectNear(const KV::Matrix4& a, const KV::Matrix4& b, float tolerance)
{
    for (int i = 0; i < 16; ++i)
        EXPECT_NEAR(a.m[i], b.m[i], tolerance) << "element " << i;
}

TEST(Matrix4, LayoutAndMarkers)
{
    std::array<float, 16> values;
    for (int i = 0; i < 16; ++i)
        values[i] = float(i);
    const KV::Matrix4 m(values);
    EXPECT_EQ(m.atRowCol(1, 3), 13.0f);
    EXPECT_EQ(m.atRowCol(2, 1), 6.0f);
    EXPECT_EQ(m.translation().y, 13.0f);

    const KV::Matrix4 nan = KV::Matrix4::nan();
    uint32_t bits;
    std::memcpy(&bits, &nan.m[7], 4);
    EXPECT_EQ(bits, 0xFFC00000u);
    EXPECT_TRUE(nan.hasNan());
    EXPECT_FALSE(nan.isZero());
    EXPECT_FALSE(nan.isApprox(nan));

    KV::Matrix4 zero = KV::Matrix4::identity().scaled(0, 0, 0);
    zero.m[15] = -0.0f;
    EXPECT_TRUE(zero.isZero());
    EXPECT_TRUE(zero.isApprox(zero));
    EXPECT_FALSE(zero.isApprox(KV::Matrix4::identity()));
    EXPECT_FALSE(KV::Matrix4::identity().hasNan());
}

TEST(Matrix4, ApproximateEquality)
{
    struct Case {
        float scale;
        bool approx;
    };
    for (const Case c : {Case{1.0f + 1e-6f, true}, Case{1.0f + 1e-4f, false}, Case{1.0f, true}}) {
        KV::Matrix4 scaled = KV::Matrix4::identity();
        for (float& v : scaled.m)
            v *= c.scale;
        EXPECT_EQ(KV::Matrix4::identity().isApprox(scaled), c.approx) << c.scale;
    }
}

TEST(Matrix4, TextOfTheIdentityAndOfARotation)
{
    EXPECT_EQ(KV::Matrix4::identity().toString(),
              "R [0.000 -0.000 0.000] T [0.0000 0.0000 0.0000]");
    EXPECT_EQ(aboutZ(kPi / 2, 1, 2, 3).toString(),
              "R [0.000 -0.000 90.000] T [1.0000 2.0000 3.0000]");
}

TEST(Matrix4, ProductsInverseAndTransforms)
{
    const KV::Matrix4 pose = aboutZ(0.7f, 1, 2, 3).rotated(KV::Vector3<float>{0.1f, -0.2f, 0.3f});
    expectNear(pose * pose.inversed(), KV::Matrix4::identity(), 1e-5f);
    expectNear(KV::Matrix4::identity().inversed(), KV::Matrix4::identity(), 0);
    KV::Matrix4 singular = KV::Matrix4::identity();
    singular.m[1] = singular.m[5] = singular.m[9] = singular.m[13] = 0; // a zero row
    const KV::Matrix4 inverse = singular.inversed();
    EXPECT_FALSE(std::isfinite(inverse.m[0]));

    const KV::Vector3<float> p = aboutZ(kPi / 2, 1, 0, 0) * KV::Vector3<float>{1, 0, 0};
    EXPECT_NEAR(p.x, 1, 1e-6);
    EXPECT_NEAR(p.y, 1, 1e-6);
    // The point product ignores the bottom row.
    const KV::Matrix4 projection = KV::Matrix4::projection(1.0f, 1.5f, 0.1f, 10, KV::RightHanded);
    const KV::Vector3<float> clip = projection * KV::Vector3<float>{1, 1, -2};
    EXPECT_NEAR(clip.x, projection.m[0], 1e-6);

    const KV::Matrix4 moved = KV::Matrix4::identity().translated(1, 2, 3).scaled(2, 1, 1);
    EXPECT_EQ(moved.m[12], 2.0f);
    EXPECT_EQ(moved.rotationOnly().m[12], 0.0f);
    expectNear(pose.transposed().transposed(), pose, 0);
}

TEST(Matrix4, ProjectionsKeepDepthOrderInBothHandednesses)
{
    const float n = 0.5f, f = 8.0f;
    struct Case {
        KV::Handedness handedness;
        float forward; // sign of z in front of the camera
    };
    for (const Case c : {Case{KV::RightHanded, -1}, Case{KV::LeftHanded, 1}}) {
        const KV::Matrix4 p = KV::Matrix4::projection(1.2f, 1.0f, n, f, c.handedness);
        for (const float d : {n, f}) {
            const KV::Vector4 clip = p * KV::Vector4{0, 0, c.forward * d, 1};
            EXPECT_NEAR(clip.z / clip.w, d == n ? -1.0f : 1.0f, 1e-5) << int(c.handedness);
            EXPECT_GT(clip.w, 0);
        }
    }
}

TEST(Matrix4, EulerQuaternionAndRotationVector)
{
    const KV::Vector3<float> angles{0.1f, 0.2f, 0.3f};
    const KV::Vector3<float> back = KV::Matrix4::identity().rotated(angles).rotationAsZYXEuler();
    EXPECT_NEAR(back.x, 0.1f, 1e-6);
    EXPECT_NEAR(back.y, 0.2f, 1e-6);
    EXPECT_NEAR(back.z, 0.3f, 1e-6);

    KV::Matrix4 fromVector;
    fromVector.fromRotationVector({0, 0, kPi / 2});
    expectNear(fromVector, aboutZ(kPi / 2), 1e-6f);
    fromVector.fromRotationVector({1e-9f, 0, 0});
    expectNear(fromVector, KV::Matrix4::identity(), 0);
    const KV::Vector4 q = aboutZ(kPi / 2).rotationAsQuaternion();
    EXPECT_NEAR(q.z, std::sqrt(0.5f), 1e-6);
    EXPECT_NEAR(q.w, std::sqrt(0.5f), 1e-6);
}

TEST(Matrix4, PoseDifferences)
{
    const KV::Matrix4 a = aboutZ(0.4f, 1, 2, 3);
    EXPECT_FLOAT_EQ(a.angleBetweenPoses(a), 0);
    // Nearly equal poses are close, not a full turn apart.
    EXPECT_LT(a.angleBetweenPoses(aboutZ(0.4001f)), 1e-3f);
    EXPECT_NEAR(aboutZ(0).angleBetweenPoses(aboutZ(kPi / 2)), kPi / 2, 1e-5);
    const KV::Vector3<float> rv = aboutZ(0).rvecBetweenPoses(aboutZ(kPi / 2));
    EXPECT_NEAR(rv.z, kPi / 2, 1e-5);
    const KV::Vector3<float> back = aboutZ(kPi / 2).rvecBetweenPoses(aboutZ(0));
    EXPECT_NEAR(back.z, -kPi / 2, 1e-5);
}

TEST(Matrix4, InterpolationAndExtrapolation)
{
    const KV::Matrix4 a = aboutZ(0.2f, 0, 0, 0);
    const KV::Matrix4 b = aboutZ(1.0f, 2, 4, 6);
    expectNear(a.interpolateBetweenPoses(0, b), a, 1e-6f);
    expectNear(a.interpolateBetweenPoses(1, b), b, 1e-6f);
    expectNear(a.interpolateBetweenPoses(0.5, b), aboutZ(0.6f, 1, 2, 3), 1e-6f);
    // Quaternions of opposite sign interpolate without a flip.
    KV::Matrix4 c;
    c.fromExtrinsics(0, 0, 0, 0, 0, -std::sin(0.5f), -std::cos(0.5f));
    expectNear(a.interpolateBetweenPoses(0.5, c), aboutZ(0.6f), 1e-6f);

    const KV::Vector3<float> zero{0, 0, 0};
    expectNear(b.extrapolatePose(zero, zero, zero, zero, 0), b, 1e-6f);
    const KV::Matrix4 ahead =
        aboutZ(0).extrapolatePose({1, 0, 0}, {0, 2, 0}, {0, 0, 0.5f}, zero, 2.0);
    expectNear(ahead, aboutZ(1.0f, 2, 4, 0), 1e-6f);
}

TEST(Matrix4, LookAt)
{
    const KV::Matrix4 view = KV::Matrix4::lookAt({0, 0, 5}, {0, 0, 0}, {0, 1, 0});
    const KV::Vector3<float> origin = view * KV::Vector3<float>{0, 0, 0};
    EXPECT_NEAR(origin.z, -5, 1e-6); // in front of the camera along −z
    const KV::Vector3<float> right = view * KV::Vector3<float>{1, 0, 0};
    EXPECT_NEAR(right.x, 1, 1e-6);
}

} // namespace
