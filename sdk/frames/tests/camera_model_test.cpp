// Camera-model helpers, the tagged intrinsics and extrinsics records, and the builders and
// references of the depth metadata.

#include "frames/camera/CameraModel.h"
#include "frames/camera/IntrinsicsSerializer.h"
#include "frames/depth/DepthImageMetadata.h"

#include "base/profiling/SteadyClock.h"
#include "kvtest/Fuzz.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

namespace {

// One value of a reference record (its floats are packed, so read through a copy).
float referenceValue(const DepthImageMetadata& m, int index, int value)
{
    // Values 0 to 2 are the translation and 3 to 6 the quaternion as x, y, z, w, so value 6 of an
    // identity reference is 1.
    float values[7];
    m.references[index].copyExtrinsicsTo(values);
    return values[value];
}

const float kNaN = std::numeric_limits<float>::quiet_NaN();

// The focal lengths differ, the centre is off the middle and the five distortion terms are all
// distinct and non-zero, so a swapped or dropped field changes a result. The constructor takes k3
// before p1 and p2.
KV::Intrinsics lens()
{
    return KV::Intrinsics(640, 480, 520, 515, 321.5f, 238.5f, -0.21f, 0.04f, 0.002f, 0.0007f,
                          -0.0004f);
}

// Appends a record of one 4-byte value.
void appendRecord(std::vector<uint8_t>& bytes, uint32_t tag, const void* value)
{
    // Each record is 12 bytes: the tag, the payload length 4, then the value. The bytes are copied
    // straight from memory, so they are in the byte order of the host.
    const uint32_t header[2] = {tag, 4};
    const auto* h = reinterpret_cast<const uint8_t*>(header);
    bytes.insert(bytes.end(), h, h + 8);
    const auto* v = static_cast<const uint8_t*>(value);
    bytes.insert(bytes.end(), v, v + 4);
}

// A tolerance of 0 demands equal values, which the identity checks use. NaN fails at any
// tolerance.
void expectPoseNear(const Pose3f& a, const Pose3f& b, float tolerance)
{
    for (int i = 0; i < 12; ++i)
        EXPECT_NEAR(a.m[i], b.m[i], tolerance) << "value " << i;
}

TEST(IntrinsicsSerializer, GoldenRecordRoundTripAndPartialStreams)
{
    const KV::Intrinsics in = lens();
    std::vector<uint8_t> golden;
    // The stream order places k3 after p1 and p2, unlike the constructor. The index in this array
    // is the tag.
    const float floats[9] = {in.fx, in.fy, in.cx, in.cy, in.k1, in.k2, in.p1, in.p2, in.k3};
    for (uint32_t tag = 0; tag < 9; ++tag)
        appendRecord(golden, tag, &floats[tag]);
    appendRecord(golden, 9, &in.width);
    appendRecord(golden, 10, &in.height);

    const std::vector<uint8_t> bytes = kvtest::serializedBytes(IntrinsicsSerializer(in));
    ASSERT_EQ(bytes.size(), 132u);
    // Comparing with bytes built by hand catches a changed tag or order that a round trip would
    // miss if writer and reader changed together. Eleven records of 12 bytes make the 132.
    EXPECT_EQ(bytes, golden);

    IntrinsicsSerializer back;
    EXPECT_EQ(back.deserialize(ByteBuffer::view(bytes.data(), bytes.size()), 0), 132u);
    // A bitwise comparison is stricter than a tolerance: the floats must pass through the stream
    // without any rounding.
    EXPECT_EQ(std::memcmp(&back.value(), &in, sizeof(in)), 0);

    // Records 0-8 only: the size stays as it was.
    IntrinsicsSerializer sized(KV::Intrinsics(320, 240, 1, 1, 1, 1, 0, 0, 0, 0, 0));
    // Nine records of 12 bytes are 108, which ends just before the width record. The return value
    // counts the bytes of the records read, and a missing tail is no error.
    EXPECT_EQ(sized.deserialize(ByteBuffer::view(bytes.data(), 108), 0), 108u);
    EXPECT_EQ(sized.value().width, 320);
    EXPECT_EQ(sized.value().height, 240);
    EXPECT_FLOAT_EQ(sized.value().fx, in.fx);

    // A stream that starts with tag 1 reads nothing; one that stops after record 4 reads 60.
    IntrinsicsSerializer other;
    EXPECT_EQ(other.deserialize(ByteBuffer::view(bytes.data() + 12, bytes.size() - 12), 0), 0u);
    EXPECT_EQ(other.deserialize(ByteBuffer::view(bytes.data(), 60), 0), 60u);

    // Starts from a valid stream. The property checked is that the reader never reports more bytes
    // than it was given; what it makes of damaged values is left open.
    kvtest::fuzzReader(bytes, [](const ByteBuffer& input) {
        IntrinsicsSerializer reader;
        EXPECT_LE(reader.deserialize(input, 0), input.size());
    });
}

TEST(ExtrinsicsSerializer, GoldenRecordAndPrefixes)
{
    const CameraExtrinsics e{0.025f, -0.001f, 0.002f, 0.0f, 0.7071068f, 0.0f, 0.7071068f};
    std::vector<uint8_t> golden;
    // The members from tx to qw are read as one run of seven floats, so the tags follow their
    // declaration order. Seven records of 12 bytes give the 84 checked below.
    const float* values = &e.tx;
    for (uint32_t tag = 0; tag < 7; ++tag)
        appendRecord(golden, tag, &values[tag]);
    const std::vector<uint8_t> bytes = kvtest::serializedBytes(ExtrinsicsSerializer(e));
    ASSERT_EQ(bytes.size(), 84u);
    EXPECT_EQ(bytes, golden);

    ExtrinsicsSerializer back;
    // An extrinsics value that was never read carries NaN, which sets it apart from a real pose at
    // the origin.
    EXPECT_TRUE(std::isnan(back.value().qw));
    EXPECT_EQ(back.deserialize(ByteBuffer::view(bytes.data(), bytes.size()), 0), 84u);
    EXPECT_EQ(std::memcmp(&back.value(), &e, sizeof(e)), 0);
    // 36 bytes are the three translation records; a stream may end there. Starting at byte 12 puts
    // tag 1 first, and since reading must begin with tag 0, nothing is consumed.
    EXPECT_EQ(back.deserialize(ByteBuffer::view(bytes.data(), 36), 0), 36u);
    EXPECT_EQ(back.deserialize(ByteBuffer::view(bytes.data() + 12, 72), 0), 0u);
}

TEST(CameraModel, MatricesAndTheOpenGlProjection)
{
    // The non-zero k1 has no place in a pinhole matrix, so none of the expected entries depends on
    // it.
    const KV::Intrinsics in(640, 480, 500, 510, 319.5f, 239.5f, 0.3f, 0, 0, 0, 0);
    const BVMatrix3<float> k3 = Intrinsics::toCameraMatrix3f(in);
    EXPECT_EQ(k3(0, 0), 500);
    EXPECT_EQ(k3(1, 1), 510);
    EXPECT_EQ(k3(0, 2), 319.5f);
    EXPECT_EQ(k3(1, 2), 239.5f);
    EXPECT_EQ(k3(2, 2), 1);
    EXPECT_EQ(k3(1, 0), 0);
    const KV::Matrix4 k4 = Intrinsics::toCameraMatrix4f(in);
    // The principal point stays in column 2 when the matrix grows to four by four. Column 3 is the
    // homogeneous one, with 1 in its last row.
    EXPECT_EQ(k4.atRowCol(0, 2), 319.5f);
    EXPECT_EQ(k4.atRowCol(3, 3), 1);
    EXPECT_EQ(k4.atRowCol(2, 3), 0);

    const float n = 0.1f, f = 20.0f;
    const KV::Matrix4 p = bv::glProjectionMatrixFromIntrinsics(in, n, f);
    // Takes a camera-space point, projects it and divides by w, as OpenGL does before its viewport
    // step. The undivided w is passed on as the fourth value.
    auto ndc = [&](float x, float y, float z) {
        const KV::Vector4 c = p * KV::Vector4{x, y, z, 1};
        return KV::Vector4{c.x / c.w, c.y / c.w, c.z / c.w, c.w};
    };
    // Camera space looks along positive z here, and OpenGL depth runs from -1 at the near plane to
    // 1 at the far plane.
    EXPECT_NEAR(ndc(0, 0, n).z, -1, 1e-5);
    EXPECT_NEAR(ndc(0, 0, f).z, 1, 1e-4);
    // A point seen at pixel (u, v) lands at x = 2u/w − 1 and y = 1 − 2v/h (top row up).
    const float z = 2, u = 100, v = 50;
    // Back-projects the pixel to depth 2 with the pinhole model, so projecting it again must lead
    // to the same pixel. For (100, 50) the expected result is x = 200 / 640 - 1 = -0.6875 and y =
    // 1 - 100 / 480, about 0.792.
    const KV::Vector4 q = ndc((u - in.cx) * z / in.fx, (v - in.cy) * z / in.fy, z);
    EXPECT_NEAR(q.x, 2 * u / 640 - 1, 1e-5);
    EXPECT_NEAR(q.y, 1 - 2 * v / 480, 1e-5);
}

TEST(CameraModel, FromIntrinsicsCopiesSizePinholeAndDistortion)
{
    // Unset means a zero size together with NaN in the float fields, so it cannot be mistaken for
    // a real lens whose distortion is zero.
    const CameraModel unset;
    EXPECT_EQ(unset.width, 0);
    EXPECT_TRUE(std::isnan(unset.fx) && std::isnan(unset.cy) && std::isnan(unset.distortion[4]));

    // The constructor takes k1, k2, k3, p1, p2; the block holds k1, k2, p1, p2, k3.
    const CameraModel m = CameraModel::fromIntrinsics(lens());
    EXPECT_EQ(m.width, 640);
    EXPECT_EQ(m.height, 480);
    EXPECT_EQ(m.fx, 520.0f);
    EXPECT_EQ(m.fy, 515.0f);
    EXPECT_EQ(m.cx, 321.5f);
    EXPECT_EQ(m.cy, 238.5f);
    const float block[CameraModel::kDistortionTerms] = {-0.21f, 0.04f, 0.0007f, -0.0004f, 0.002f};
    for (int i = 0; i < CameraModel::kDistortionTerms; ++i)
        EXPECT_EQ(m.distortion[i], block[i]) << "term " << i;

    // An unset intrinsics record stays unset in the model.
    const CameraModel none = CameraModel::fromIntrinsics(KV::Intrinsics());
    EXPECT_EQ(none.width, 0);
    EXPECT_TRUE(std::isnan(none.fx) && std::isnan(none.distortion[0]));
}

TEST(CameraModel, RescalingTable)
{
    const KV::Intrinsics source(640, 480, 600, 580, 320, 240, 0.1f, 0.01f, 0, 0, 0);
    struct Case {
        const char* name;
        KV::Intrinsics result;
        int width, height;
        float fx, fy, cx, cy;
    };
    // Going from 640 x 480 to 320 x 360 scales by 0.5 across and 0.75 down. Per axis, fx becomes
    // 300 and fy 435. The uniform forms apply one factor to both focal lengths, 0.5 for the
    // smaller and 0.75 for the larger, and so keep their ratio. The centre follows each axis in
    // all three, giving (160, 180).
    const Case cases[] = {
        {"per axis", Intrinsics::scaledToSize(320, 360, source), 320, 360, 300, 435, 160, 180},
        {"uniform, smaller", Intrinsics::scaledToSizeUniformFocal(320, 360, source, false), 320,
         360, 300, 290, 160, 180},
        {"uniform, larger", Intrinsics::scaledToSizeUniformFocal(320, 360, source, true), 320,
         360, 450, 435, 160, 180},
        // s = 0.5, centred vertically: (300 − 480 × 0.5) × 0.5 + 0.5 × 240.
        {"calibration", Intrinsics::fromScaledCalibration(source, 320, 300), 320, 300, 300, 290,
         160, 150},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.result.width, c.width);
        EXPECT_EQ(c.result.height, c.height);
        EXPECT_FLOAT_EQ(c.result.fx, c.fx);
        EXPECT_FLOAT_EQ(c.result.fy, c.fy);
        EXPECT_FLOAT_EQ(c.result.cx, c.cx);
        EXPECT_FLOAT_EQ(c.result.cy, c.cy);
        // Distortion terms act on coordinates already divided by the focal length, so a change of
        // image size must leave them alone.
        EXPECT_FLOAT_EQ(c.result.k1, 0.1f);
        EXPECT_FLOAT_EQ(c.result.k2, 0.01f);
    }
}

TEST(CameraModel, FieldOfViewAndLeftEdge)
{
    // Half the width equals the focal length, so the angle is 2 x atan(320 / 320) = 90 degrees.
    KV::Intrinsics flat(640, 480, 320, 320, 320, 240, 0, 0, 0, 0, 0);
    EXPECT_NEAR(Intrinsics::horizontalFieldOfViewDegrees(flat), 90.0f, 1e-4);
    EXPECT_TRUE(Intrinsics::isWideAngle(flat));

    KV::Intrinsics set = lens();
    // Changes the record in place and returns the new fy. The old ratio of fy to fx is kept: fx
    // becomes about 554.26 and fy 554.26 x 515 / 520, about 548.93. The distortion terms are
    // cleared.
    const float fy = Intrinsics::setHorizontalFieldOfView(set, 60);
    EXPECT_EQ(set.k1, 0);
    EXPECT_EQ(set.p2, 0);
    // The angle is measured from half the width, 320, and not from the off-centre cx of 321.5,
    // which would give about 556.9.
    EXPECT_NEAR(set.fx, 320 / std::tan(M_PI / 6), 1e-3);
    EXPECT_FLOAT_EQ(fy, set.fx * 515.0f / 520.0f);
    EXPECT_NEAR(Intrinsics::horizontalFieldOfViewDegrees(set), 60.0f, 1e-3);
    // The two angles lie on either side of the 77-degree limit for a wide lens.
    for (float degrees : {76.0f, 78.0f}) {
        KV::Intrinsics in = flat;
        Intrinsics::setHorizontalFieldOfView(in, degrees);
        EXPECT_EQ(Intrinsics::isWideAngle(in), degrees > 77) << degrees;
    }

    // The left edge of a 500-pixel focal length at k1 = −0.2 comes in to column 26.2.
    const KV::Intrinsics barrel(640, 480, 500, 500, 320, 240, -0.2f, 0, 0, 0, 0);
    EXPECT_FALSE(Intrinsics::exceedsLeftEdgeDistortion(barrel, 20));
    EXPECT_TRUE(Intrinsics::exceedsLeftEdgeDistortion(barrel, 30));
    // A shift of zero does not exceed a limit of zero, so the comparison is strict.
    EXPECT_FALSE(Intrinsics::exceedsLeftEdgeDistortion(flat, 0));
}

TEST(CameraModel, NegligibleDistortionIsMeasuredAtTheLeftEdgeIn640ths)
{
    // The barrel lens moves column 0 to 26.2 of 640; at half the size to 13.1 of 320, the same
    // 26.2 in 640ths.
    const KV::Intrinsics barrel(640, 480, 500, 500, 320, 240, -0.2f, 0, 0, 0, 0);
    const KV::Intrinsics halfBarrel(320, 240, 250, 250, 160, 120, -0.2f, 0, 0, 0, 0);
    // A tenth of the barrel's k1 gives a tenth of the shift: 320 x 0.02 x 0.4096, about 2.6
    // pixels.
    const KV::Intrinsics slight(640, 480, 500, 500, 320, 240, -0.02f, 0, 0, 0, 0);
    KV::Intrinsics unset = barrel;
    // One NaN term has to make the answer false however generous the limit is, hence the 1000
    // pixels in its case. An unset lens must not pass as free of distortion.
    unset.k2 = NAN;
    struct Case {
        const char* name;
        KV::Intrinsics in;
        float pixels;
        bool negligible;
    } cases[] = {
        {"no distortion", KV::Intrinsics(640, 480, 500, 500, 320, 240, 0, 0, 0, 0, 0), 0, true},
        {"barrel within 27 px", barrel, 27, true},
        {"barrel beyond 26 px", barrel, 26, false},
        {"half size within 27 px", halfBarrel, 27, true},
        {"half size beyond 26 px", halfBarrel, 26, false},
        {"slight within 6 px", slight, 6, true},
        {"NaN coefficient", unset, 1000, false},
        {"empty image", KV::Intrinsics(), 1000, false},
    };
    // The first case has no shift and a limit of 0 and still passes, so the limit itself counts as
    // negligible.
    for (const Case& c : cases)
        EXPECT_EQ(Intrinsics::hasNegligibleDistortion(c.in, c.pixels), c.negligible) << c.name;
}

TEST(CameraModel, UndistortionsInvertTheirDistortion)
{
    const KV::Intrinsics full = lens();
    // With zero coefficients the result is the plain corner radius. The corner is taken at a pixel
    // centre, 0.5 or 639.5, so the distance from the middle is 319.5 and not 320; the squared
    // radius is about 0.638.
    EXPECT_NEAR(Intrinsics::maxUndistortedCornerRadiusSquared(640, 480, 500, 500, 320, 240, 0, 0),
                (319.5f * 319.5f + 239.5f * 239.5f) / (500.0f * 500.0f), 1e-6);
    for (float x : {5.5f, 100.0f, 321.5f, 600.0f}) {
        for (float y : {3.5f, 238.5f, 470.0f}) {
            SCOPED_TRACE(testing::Message() << x << ", " << y);
            float dx, dy;
            // (x, y) is the ideal pixel and (dx, dy) its place in the distorted image.
            // Undistorting must lead back to within 0.05 pixel, with the tangential terms and k3
            // of this lens included.
            Intrinsics::distortPixel(full, x, y, dx, dy);
            float ux, uy;
            Intrinsics::undistortPixel(full, dx, dy, ux, uy);
            EXPECT_NEAR(ux, x, 0.05);
            EXPECT_NEAR(uy, y, 0.05);

            // The radial-only forms against their own forward models.
            const float k[2] = {-0.15f, 0.03f};
            const float xn = (x - 320) / 500, yn = (y - 240) / 500;
            const float r2 = xn * xn + yn * yn;
            for (int order : {1, 2}) {
                // Order 1 uses k1 alone, order 2 adds the fourth-power term. At (600, 470), r2 =
                // 0.5252, so the factor is 0.92122 for order 1 and about 0.9295 for order 2, which
                // puts px near 577.9 and 580.3.
                const float radial = 1 + k[0] * r2 + (order == 2 ? k[1] * r2 * r2 : 0);
                const float px = xn * radial * 500 + 320, py = yn * radial * 500 + 240;
                float rx, ry;
                if (order == 1)
                    Intrinsics::undistortPixelRadial1(px, py, 500, 500, 320, 240, k, rx, ry, 10);
                else
                    Intrinsics::undistortPixelRadial2(px, py, 500, 500, 320, 240, k, rx, ry, 10);
                EXPECT_NEAR(rx, x, 0.05) << "order " << order;
                EXPECT_NEAR(ry, y, 0.05) << "order " << order;
            }
        }
    }
    float cx, cy;
    // At the principal point the radius is zero and no term moves the pixel, so it must come back
    // unchanged. This covers the case where a ratio of radii would be 0 / 0.
    Intrinsics::undistortPixel(full, full.cx, full.cy, cx, cy);
    EXPECT_FLOAT_EQ(cx, full.cx);
    EXPECT_FLOAT_EQ(cy, full.cy);
}

TEST(CameraModel, UndistortedIntrinsicsShrinkTheFocalUntilTheBorderFits)
{
    // Zero and positive k1 pull the undistorted corners inwards or leave them nearly in place; the
    // two negative values push them outwards past the border.
    const float k1Values[] = {0.0f, 0.05f, -0.2f, -0.35f};
    for (float k1 : k1Values) {
        SCOPED_TRACE(k1);
        const KV::Intrinsics camera(640, 480, 520, 515, 321, 238, k1, 0.02f, 0, 0, 0);
        KV::Intrinsics out;
        // Fatal on failure, because everything below reads the output.
        ASSERT_TRUE(Intrinsics::undistortedIntrinsics(out, camera));
        EXPECT_EQ(out.width, 640);
        EXPECT_EQ(out.height, 480);
        EXPECT_FLOAT_EQ(out.cx, camera.cx);
        EXPECT_FLOAT_EQ(out.cy, camera.cy);
        EXPECT_TRUE(out.k1k2k3p1p2AreZero());
        // Both focal lengths shrink by the same factor, so the image is not stretched.
        EXPECT_NEAR(out.fy / out.fx, camera.fy / camera.fx, 1e-5);
        // Every undistorted corner of the camera lands inside the new image ...
        for (float x : {0.5f, 639.5f})
            for (float y : {0.5f, 479.5f}) {
                float u, v;
                const float k[2] = {camera.k1, camera.k2};
                Intrinsics::undistortPixelRadial2(x, y, camera.fx, camera.fy, camera.cx,
                                                  camera.cy, k, u, v, 10);
                // Removes the camera's focal length and centre, then applies the new ones, which
                // maps an undistorted pixel into the output image. The bounds below leave one
                // pixel of slack on each side.
                const float px = (u - camera.cx) / camera.fx * out.fx + out.cx;
                const float py = (v - camera.cy) / camera.fy * out.fy + out.cy;
                EXPECT_GT(px, -1.0f);
                EXPECT_LT(px, 641.0f);
                EXPECT_GT(py, -1.0f);
                EXPECT_LT(py, 481.0f);
            }
        // ... and barrel distortion needs a shorter focal length than the camera's.
        if (k1 < 0)
            EXPECT_LT(out.fx, camera.fx * 0.99f);
        else
            EXPECT_FLOAT_EQ(out.fx, camera.fx);
    }
    // On an unset camera the function returns false and does not write its output, so a caller may
    // keep its previous value.
    KV::Intrinsics untouched = KV::Intrinsics::Identity(4, 4);
    EXPECT_FALSE(Intrinsics::undistortedIntrinsics(untouched, KV::Intrinsics()));
    EXPECT_EQ(untouched, KV::Intrinsics::Identity(4, 4));
}

TEST(CameraModel, PoseConversions)
{
    // Seven zeros stand for the identity here, although a zero quaternion is not a rotation. A NaN
    // among the values makes the pose unset instead.
    const float zero[7] = {0, 0, 0, 0, 0, 0, 0};
    expectPoseNear(Pose3f::fromExtrinsicsOrNaN(zero), Pose3f::identity(), 0);
    const float withNaN[7] = {0, 0, kNaN, 0, 0, 0, 1};
    EXPECT_TRUE(Pose3f::fromExtrinsicsOrNaN(withNaN).hasNaN());

    // 90 degrees about z: x goes to y.
    const float s = std::sqrt(0.5f);
    // The half angle of 45 degrees gives z = w = 0.7071. The rotation takes (1, 0, 0) to (0, 1,
    // 0), and adding the translation gives (0.1, 1.2, 0.3).
    const float e[7] = {0.1f, 0.2f, 0.3f, 0, 0, s, s};
    const Pose3f pose = Pose3f::fromExtrinsicsOrNaN(e);
    const BVVector3<float> moved = pose * BVVector3<float>{1, 0, 0};
    EXPECT_NEAR(moved.x, 0.1f, 1e-6);
    EXPECT_NEAR(moved.y, 1.2f, 1e-6);
    EXPECT_NEAR(moved.z, 0.3f, 1e-6);
    float back[7];
    pose.toTranslationAndQuaternion(back);
    // Magnitudes are compared because a quaternion and its negative describe the same rotation,
    // and the conversion may return either. The product of z and w keeps its sign under that flip
    // but changes it for the inverse rotation.
    for (int i = 0; i < 7; ++i)
        EXPECT_NEAR(std::fabs(back[i]), std::fabs(e[i]), 1e-6) << i;
    EXPECT_GT(back[5] * back[6], 0); // the same rotation, not its mirror
    // An unset pose is written out as NaN, not as zeros, since zeros would be read back as the
    // identity.
    Pose3f().toTranslationAndQuaternion(back);
    EXPECT_TRUE(std::isnan(back[0]) && std::isnan(back[6]));
}

TEST(DepthImageMetadata, ShiftConversionConstants)
{
    // The second argument is the pixel size factor and the third an offset on the depth. With
    // factor 1, k1 is -800 - 4 x 6.5 / 0.078 - 1.5 = -1134.8333.
    const ShiftConversion c({6.5f, 90.0f, 0.078f}, 1, 0);
    EXPECT_NEAR(c.k0, -300000.0, 0.01);
    EXPECT_NEAR(c.k1, -1134.8333, 1e-3);
    EXPECT_NEAR(c.inverseFactor, 300000.0f, 0.05f);
    // The relation is its own inverse.
    EXPECT_NEAR(c.shiftOfDepth(c.depthOfShift(835)), 835, 1e-9);
    const ShiftConversion half({6.5f, 90.0f, 0.078f}, 2, 5);
    // Factor 2 halves the first two terms but not the last: -400 - 166.667 - 1.5 = -568.167. The
    // offset of 5 is added after the division, so it is taken off again before comparing below.
    EXPECT_NEAR(half.k1, -400 - 4 * 6.5 / (2 * 0.078) - 1.5, 1e-3);
    EXPECT_NEAR(half.depthOfShift(1000) - 5, half.k0 / (1000 + half.k1), 1e-9);
}

TEST(DepthImageMetadata, BuildersAndReferences)
{
    const DepthImageMetadata shift = DepthImageMetadata::forShiftFrame(640, 480, 12.5);
    EXPECT_EQ(shift.depthSource, 2);
    EXPECT_EQ(shift.recordedTimestamp, 12.5);
    EXPECT_EQ(shift.recordedExposureDuration, 0);
    EXPECT_EQ(shift.pixelSizeFactor, 1);
    EXPECT_EQ(shift.shiftParameters.zeroPlaneDistance, 90);
    EXPECT_TRUE(std::isnan(shift.shiftParameters.spare));
    EXPECT_FLOAT_EQ(shift.shiftModel.planePixelSize, 0.078f);
    const KV::Intrinsics& in = shift.recordedIntrinsics;
    EXPECT_EQ(in.width, 640);
    EXPECT_EQ(in.height, 480);
    EXPECT_FLOAT_EQ(in.fx, 570.5f);
    EXPECT_FLOAT_EQ(in.cx, 320);
    EXPECT_FLOAT_EQ(in.cy, 240);
    EXPECT_FLOAT_EQ(in.k1, -0.024f);
    EXPECT_TRUE(shift.isValid());
    // The identity is stored with w = 1, both in the reference table and in the separate field for
    // reference 0.
    EXPECT_EQ(referenceValue(shift, 0, 6), 1);
    EXPECT_EQ(shift.reference0Extrinsics[6], 1);
    expectPoseNear(shift.referencePose(0), Pose3f::identity(), 0);
    // The centre follows the requested size: half of 360 is 180.
    EXPECT_EQ(DepthImageMetadata::forShiftFrame(640, 360, 0).recordedIntrinsics.cy, 180);

    const DepthImageMetadata plain = DepthImageMetadata::forIntrinsics(lens(), 3.0);
    EXPECT_EQ(plain.depthSource, 0);
    EXPECT_EQ(plain.timestamp, 3.0);
    // Eleven fields of 4 bytes make 44, so the builder has to fill the recorded and the current
    // intrinsics with the same bytes.
    EXPECT_EQ(std::memcmp(&plain.recordedIntrinsics, &plain.intrinsics, 44), 0);

    // A registered reference (all zero) is the identity.
    DepthImageMetadata m = plain;
    const float zero[7] = {0, 0, 0, 0, 0, 0, 0};
    m.setReference(3, zero, true);
    EXPECT_TRUE(m.isRegisteredTo(3));
    expectPoseNear(m.referencePose(3), Pose3f::identity(), 0);
    // A reference that was never set reads as NaN, which keeps it apart from the all-zero one that
    // means identity.
    EXPECT_TRUE(m.referencePose(4).hasNaN());

    // Stereo frames fill references 0 and 2, and the tracker record inverts them.
    StereoFrameRecord record{};
    record.timestamp = 7.0;
    record.exposureDuration = 0.004;
    record.depthIntrinsics = lens();
    const float first[7] = {0.025f, 0, 0, 0, 0, 0, 1};
    const float second[7] = {-0.05f, 0.01f, 0, 0, 0, 0, 1};
    // The first pose goes to reference 0 and the second to reference 2; reference 1 is not part of
    // this record.
    std::memcpy(record.firstExtrinsics, first, sizeof(first));
    std::memcpy(record.secondExtrinsics, second, sizeof(second));
    DepthImageMetadata stereo;
    stereo.setFromStereoFrame(record);
    EXPECT_EQ(stereo.depthSource, 1);
    EXPECT_EQ(stereo.recordedTimestamp, 7.0);
    EXPECT_EQ(stereo.reference0Extrinsics[0], 0.025f);
    EXPECT_EQ(referenceValue(stereo, 2, 0), -0.05f);
    EXPECT_FALSE(stereo.isRegisteredTo(0));
    EXPECT_TRUE(stereo.canApplyExpensiveCorrection());

    const auto camera = cameraRecordFromDepthMetadata<int64_t>(99, 4, &stereo);
    EXPECT_EQ(camera.header, 99);
    EXPECT_EQ(camera.value, 4);
    // Neither pose has a rotation, so inverting one just negates its translation: 0.025 along x
    // becomes -0.025, and 0.01 along y becomes -0.01.
    EXPECT_FLOAT_EQ(camera.firstCamera.m[9], -0.025f);
    EXPECT_FLOAT_EQ(camera.secondCamera.m[10], -0.01f);
    const DepthImageMetadata invalid;
    // A null pointer and a default-constructed record both have to give NaN cameras. The cast
    // gives the two list elements one type, without which the loop could not deduce its list.
    for (const DepthImageMetadata* bad : {static_cast<const DepthImageMetadata*>(nullptr), &invalid}) {
        const auto none = cameraRecordFromDepthMetadata<int>(1, 2, bad);
        EXPECT_TRUE(none.firstCamera.hasNaN());
        EXPECT_TRUE(none.secondCamera.hasNaN());
    }
}

TEST(DepthImageMetadata, SyncCopiesTheSourceIntoTheRecordedFields)
{
    DepthImageMetadata source = DepthImageMetadata::forIntrinsics(lens(), 4.0);
    // The values are set on the source's current fields, not on its recorded ones, because those
    // are what the target's recorded fields must receive.
    source.exposureDuration = 0.02;
    source.reference0Registered = 1;
    const float pose[7] = {1, 2, 3, 0, 0, 0, 1};
    std::memcpy(source.reference0Extrinsics, pose, sizeof(pose));
    source.depthOffset = 7;
    DepthImageMetadata target;
    target.syncRecordedFields(source);
    EXPECT_EQ(target.timestamp, 4.0);
    EXPECT_EQ(target.recordedTimestamp, 4.0);
    EXPECT_EQ(target.recordedExposureDuration, 0.02);
    EXPECT_EQ(target.depthOffset, 7);
    // The registration flag and pose of reference 0 live in separate fields of the source and must
    // arrive in entry 0 of the target's reference table.
    EXPECT_EQ(target.references[0].registered, 1);
    EXPECT_EQ(referenceValue(target, 0, 2), 3);
    EXPECT_EQ(target.depthSource, 255); // outside the synchronised block
}

TEST(Clocks, SecondsAndMilliseconds)
{
    const double a = bv::nowInSeconds();
    const double b = bv::nowInSeconds();
    // Equality is allowed because two calls in a row can fall on the same clock tick.
    EXPECT_LE(a, b);
    // Both functions must count from the same starting point; the wide tolerance of one second
    // absorbs a pause between the two calls.
    EXPECT_NEAR(bv::nowInMilliseconds() * 0.001, bv::nowInSeconds(), 1.0);
}

} // namespace
