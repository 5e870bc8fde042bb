// Normals from raw disparity images: analytic planes and a sphere, borders, holes, and the
// separable filter behind the filtered variant.

#include "IcpFixtures.h"

#include "tracking/dense/variants/icp/DepthNormalEstimator.h"
#include "tracking/dense/variants/icp/DepthGradientFilter.h"

#include <gtest/gtest.h>

#include <cmath>

using bv::DepthNormalEstimator;

namespace {

// The principal point is the middle of the 80 × 60 image, so pixel (40, 30), used throughout as
// the centre, lies half a pixel from the optical axis.
KV::Intrinsics smallCamera() { return KV::Intrinsics(80, 60, 70.0f, 70.0f, 40.0f, 30.0f, 0, 0, 0, 0, 0); }

bool isNaNNormal(const float* n) { return std::isnan(n[0]) && std::isnan(n[1]) && std::isnan(n[2]); }

// The angle (degrees) between a computed normal and an expected unit normal.
double angleTo(const float* n, const double expected[3])
{
    // The absolute value makes opposite normals count as equal, so the direction towards the
    // camera needs its own check on z. The limit of 1 keeps acos in its domain when rounding
    // pushes the product of two unit vectors slightly above it.
    const double dot = n[0] * expected[0] + n[1] * expected[1] + n[2] * expected[2];
    return std::acos(std::min(1.0, std::fabs(dot))) * 180.0 / icptest::kPi;
}

struct Variant {
    const char* name;
    bool filtered;
};

// Runs either variant on the same raw image, so that a test can apply the same checks to both. raw
// needs packed rows, since floatView is empty otherwise.
void compute(DepthNormalEstimator& estimator, const DepthImage& raw, NormalImage& normals, bool filtered)
{
    if (filtered)
        estimator.computeNormalsFiltered(raw.floatView(), normals);
    else
        estimator.computeNormals(raw.floatView(), normals);
}

} // namespace

TEST(DepthImageFloatView, WrapsPackedRowsWithoutCopying)
{
    DepthImage image;
    image.resetTo(5, 3);
    *image.pixelAt(4, 2) = 7.5f;
    const FloatImageView view = image.floatView();
    ASSERT_FALSE(view.empty());
    EXPECT_EQ(view.width, 5);
    EXPECT_EQ(view.height, 3);
    // The stride is in bytes: 5 floats of 4 bytes each.
    EXPECT_EQ(view.stride, 20);
    EXPECT_EQ(view.row(2)[4], 7.5f);
    view.row(0)[1] = 2.0f;
    EXPECT_EQ(*image.pixelAt(1, 0), 2.0f) << "the view shares the pixels";
    // An empty image, and rows that are not packed, give nothing to view.
    EXPECT_TRUE(DepthImage().floatView().empty());
    // 24 bytes is one float more than the 20 that five pixels fill, so the rows no longer follow
    // each other directly.
    image.stride = 24;
    EXPECT_TRUE(image.floatView().empty());
}

TEST(DepthNormalEstimator, ConstantRawValuesFacingTheCameraGiveMinusZ)
{
    const KV::Intrinsics in = smallCamera();
    DepthImage depth, raw;
    // A flat wall 1.5 m ahead, parallel to the image: the raw values are all equal and both
    // gradients are zero, which leaves a normal along z alone.
    icptest::makeDepth(depth, in, [](int32_t, int32_t) { return 1500.0f; });
    icptest::makeRaw(raw, depth);
    DepthNormalEstimator estimator(in, kvtest::kinectShiftModel());
    for (const Variant v : {Variant{"sobel", false}, Variant{"filtered", true}}) {
        SCOPED_TRACE(v.name);
        NormalImage normals;
        compute(estimator, raw, normals, v.filtered);
        ASSERT_EQ(normals.width, in.width);
        ASSERT_EQ(normals.height, in.height);
        const float* centre = normals.at(40, 30);
        EXPECT_NEAR(centre[0], 0.0f, 1e-6f);
        EXPECT_NEAR(centre[1], 0.0f, 1e-6f);
        EXPECT_NEAR(centre[2], -1.0f, 1e-6f);
        // Borders: NaN for Sobel, computed (edge pixels repeated) for the filtered variant.
        for (const auto& at : {std::pair<int, int>{0, 0}, {79, 30}, {40, 59}, {40, 0}}) {
            const float* n = normals.at(at.first, at.second);
            if (v.filtered)
                EXPECT_NEAR(n[2], -1.0f, 1e-6f) << at.first << "," << at.second;
            else
                EXPECT_TRUE(isNaNNormal(n)) << at.first << "," << at.second;
        }
    }
}

TEST(DepthNormalEstimator, TiltedPlanesAndASphereMatchTheirAnalyticNormals)
{
    const KV::Intrinsics in = smallCamera();
    DepthNormalEstimator estimator(in, kvtest::kinectShiftModel());
    struct Plane {
        double n[3];
        double d;
    };
    // Unit normals pointing back at the camera (n · P = d with d < 0 for points in front).
    const double s = 1.0 / std::sqrt(2.0);
    // Each normal has unit length, for example 0.09 + 0.16 + 0.75 = 1 for the last. The distance
    // is in metres: with n = (0, 0, -1) and d = -1.2, n · P = d gives z = 1.2.
    for (const Plane plane : {Plane{{0, 0, -1}, -1.2}, Plane{{s, 0, -s}, -1.0}, Plane{{0, -0.6, -0.8}, -1.5},
                              Plane{{0.3, 0.4, -std::sqrt(0.75)}, -2.0}}) {
        SCOPED_TRACE(testing::Message() << plane.n[0] << " " << plane.n[1] << " " << plane.n[2]);
        DepthImage depth, raw;
        icptest::makeDepth(depth, in, [&](int32_t x, int32_t y) { return icptest::planeDepthMm(in, plane.n, plane.d, x, y); });
        icptest::makeRaw(raw, depth);
        for (const bool filtered : {false, true}) {
            NormalImage normals;
            compute(estimator, raw, normals, filtered);
            double worst = 0;
            // The margin of two pixels keeps the samples off the border, where the Sobel variant
            // gives NaN.
            for (int32_t y = 2; y < in.height - 2; y += 3)
                for (int32_t x = 2; x < in.width - 2; x += 3)
                    worst = std::max(worst, angleTo(normals.at(x, y), plane.n));
            // Along a plane the inverse depth is linear in pixel x and y, so differences of
            // disparity carry no curvature error. That allows a far tighter limit than the 1
            // degree used on the sphere.
            EXPECT_LT(worst, 0.05) << (filtered ? "filtered" : "sobel");
            // Facing the camera: the normal's z is negative.
            EXPECT_LT(normals.at(40, 30)[2], 0.0f);
        }
    }
    // A sphere of radius 0.4 m, 1.5 m ahead: the normal is the direction from the centre, up to
    // the discretisation of the gradient over the curved surface.
    const double centre[3] = {0.05, -0.03, 1.5};
    DepthImage depth, raw;
    // The nearest point of the sphere is about 1.1 m away, and its outline has a radius of roughly
    // 19 pixels around (42, 29). The sampled window below lies inside it.
    icptest::makeDepth(depth, in, [&](int32_t x, int32_t y) { return icptest::sphereDepthMm(in, centre, 0.4, x, y); });
    icptest::makeRaw(raw, depth);
    NormalImage normals;
    estimator.computeNormals(raw.floatView(), normals);
    int checked = 0;
    for (int32_t y = 18; y < 44; y += 2)
        for (int32_t x = 28; x < 54; x += 2) {
            const double z = *depth.pixelAt(x, y) * 0.001;
            // Back-projects the pixel's centre, hence the 0.5, with the depth turned from
            // millimetres to metres. This has to agree with the convention by which the depth
            // image was made.
            const double p[3] = {(x + 0.5 - in.cx) / in.fx * z, (y + 0.5 - in.cy) / in.fy * z, z};
            // From the sphere's centre to the surface point, so on the visible side it points back
            // at the camera and its z is negative.
            double e[3] = {p[0] - centre[0], p[1] - centre[1], p[2] - centre[2]};
            const double len = std::sqrt(e[0] * e[0] + e[1] * e[1] + e[2] * e[2]);
            for (double& v : e)
                v /= len;
            // Well inside the outline only.
            if (e[2] > -0.6)
                continue;
            EXPECT_LT(angleTo(normals.at(x, y), e), 1.0) << x << "," << y;
            ++checked;
        }
    // The window has 13 × 13 = 169 samples. The count keeps the test from passing when the outline
    // condition skips nearly all of them.
    EXPECT_GT(checked, 50);
}

TEST(DepthNormalEstimator, HolesSpreadToTheirNeighbourhoodAndWrongSizesGiveNaN)
{
    const KV::Intrinsics in = smallCamera();
    DepthImage depth, raw;
    icptest::makeDepth(depth, in, [](int32_t, int32_t) { return 900.0f; });
    icptest::makeRaw(raw, depth);
    *raw.pixelAt(20, 20) = NAN;
    DepthNormalEstimator estimator(in, kvtest::kinectShiftModel());
    NormalImage normals;
    estimator.computeNormals(raw.floatView(), normals);
    for (int32_t y = 18; y <= 22; ++y)
        for (int32_t x = 18; x <= 22; ++x) {
            // The Sobel kernel is 3 × 3, so the hole reaches one pixel each way. Of the 25 pixels
            // examined exactly 9 must be NaN and the other 16 must not, which also catches a hole
            // that spreads too far.
            const bool neighbour = std::abs(x - 20) <= 1 && std::abs(y - 20) <= 1;
            EXPECT_EQ(isNaNNormal(normals.at(x, y)), neighbour) << x << "," << y;
        }
    // A source that is not the camera's size is not read: every normal NaN, none out of bounds.
    DepthImage small;
    small.resetTo(10, 10);
    // normals still holds the result of the full-size image, so the call has to overwrite it and
    // keep the camera's size, not take on 10 × 10.
    estimator.computeNormals(small.floatView(), normals);
    ASSERT_EQ(normals.width, in.width);
    EXPECT_TRUE(isNaNNormal(normals.at(40, 30)));
    estimator.computeNormalsFiltered(small.floatView(), normals);
    EXPECT_TRUE(isNaNNormal(normals.at(40, 30)));
    // allocateNormals only sizes.
    NormalImage sized;
    estimator.allocateNormals(raw.floatView(), sized);
    EXPECT_EQ(sized.values.size(), size_t(in.width) * in.height * 3);
}

TEST(DepthNormalEstimator, MatchesItsOwnCameraAndModelOnly)
{
    const KV::Intrinsics in = smallCamera();
    DepthNormalEstimator estimator(in, kvtest::kinectShiftModel());
    EXPECT_TRUE(estimator.matches(in, kvtest::kinectShiftModel()));
    KV::Intrinsics moved = in;
    // A shift of a thousandth of a pixel already counts as another camera, so an estimator must
    // not be reused after even a small change of calibration.
    moved.cx += 1e-3f;
    EXPECT_FALSE(estimator.matches(moved, kvtest::kinectShiftModel()));
    ShiftModel other = kvtest::kinectShiftModel();
    other.planePixelSize *= 1.01f;
    EXPECT_FALSE(estimator.matches(in, other));
    // The offset of the raw values: (p0 + 200.375 p2) / (0.25 p2) = 4 p0 / p2 + 801.5.
    const ShiftModel m = kvtest::kinectShiftModel();
    EXPECT_NEAR(estimator.gradientFilter().depthOffset, 4.0f * m.cmosAndEmitterDistance / m.planePixelSize + 801.5f, 1e-3f);
    EXPECT_EQ(estimator.gradientFilter().imageWidth, in.width);
    EXPECT_EQ(estimator.gradientFilter().imageHeight, in.height);
    // With p0 = 0 and p2 = 1 the first term vanishes and the constant 200.375 / 0.25 = 801.5 is
    // left.
    EXPECT_FLOAT_EQ(bv::DepthGradientFilter(4, 4, in, 0.0f, 1.0f, 1.0f).depthOffset, 801.5f);
}

TEST(SeparableCorrelate, GivesTheScaledSobelGradientsWithReplicatedBorders)
{
    const bv::DepthGradientFilter filter(6, 5, smallCamera(), 75, 1200, 0.1042f);
    struct Case {
        const char* name;
        int32_t width, height;
        float dx, dy, constant; // value = dx·x + dy·y + constant
        float gx, gy;           // expected at every pixel
    };
    const Case cases[] = {
        {"constant", 6, 5, 0.0f, 0.0f, 7.0f, 0.0f, 0.0f},
        {"ramp along x", 6, 5, 1.0f, 0.0f, 0.0f, 1.0f, 0.0f},
        {"ramps along both", 6, 5, 3.0f, 10.0f, 2.0f, 3.0f, 10.0f},
        // Narrower or lower than the kernel: no valid output, zeros throughout.
        {"two columns", 2, 5, 1.0f, 1.0f, 0.0f, 0.0f, 0.0f},
        {"one row", 6, 1, 1.0f, 0.0f, 0.0f, 0.0f, 0.0f},
    };
    // Shared by all cases, so a call must also cope with contents and sizes left by an earlier,
    // larger image.
    std::vector<float> rows, columns, gx, gy;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<float> image(size_t(c.width * c.height));
        for (int32_t y = 0; y < c.height; ++y)
            for (int32_t x = 0; x < c.width; ++x)
                image[size_t(y * c.width + x)] = c.dx * x + c.dy * y + c.constant;
        bv::separableCorrelate(image.data(), c.width, c.height, filter.horizontalDerivative, filter.verticalSmoothing,
                               rows, columns, gx);
        bv::separableCorrelate(image.data(), c.width, c.height, filter.horizontalSmoothing, filter.verticalDerivative,
                               rows, columns, gy);
        ASSERT_EQ(gx.size(), image.size());
        ASSERT_EQ(gy.size(), image.size());
        // The border is included. It repeats computed gradients, not input pixels: repeating the
        // input would give 0.5 · (1 − 0) = 0.5 instead of 1 at the left edge of the ramp along x.
        for (size_t i = 0; i < image.size(); ++i) {
            EXPECT_FLOAT_EQ(gx[i], c.gx) << i;
            EXPECT_FLOAT_EQ(gy[i], c.gy) << i;
        }
    }
    // A curved image: the border columns repeat their inner neighbours.
    std::vector<float> image(30);
    for (int32_t y = 0; y < 5; ++y)
        for (int32_t x = 0; x < 6; ++x)
            image[size_t(y * 6 + x)] = float(x * x);
    // With x² the gradient differs from column to column: columns 1 to 4 give 2, 4, 6 and 8, so
    // column 0 must repeat the 2 and column 5 the 8.
    bv::separableCorrelate(image.data(), 6, 5, filter.horizontalDerivative, filter.verticalSmoothing, rows, columns, gx);
    for (int32_t y = 0; y < 5; ++y) {
        EXPECT_FLOAT_EQ(gx[size_t(y * 6 + 0)], gx[size_t(y * 6 + 1)]);
        EXPECT_FLOAT_EQ(gx[size_t(y * 6 + 5)], gx[size_t(y * 6 + 4)]);
        EXPECT_FLOAT_EQ(gx[size_t(y * 6 + 2)], 4.0f); // 0.5 · (9 − 1)
    }
    // Kernels of unequal or even length are refused.
    bv::separableCorrelate(image.data(), 6, 5, filter.horizontalDerivative, {0.5f, 0.5f}, rows, columns, gx);
    // gx held the 30 gradients of the call before, so a refusal has to clear the output and not
    // leave old values behind.
    EXPECT_TRUE(gx.empty());
}

TEST(SeparableCorrelate, LineCorrelationDoesNotFlipTheKernelAndTransposeSwapsAxes)
{
    // Six taps exercise the four-at-a-time sum and its remainder; strides of 2 pick every
    // other element.
    const float input[] = {1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7, 0, 8, 0};
    const float kernel[] = {1, 10, 100, 1000, 10000, 100000};
    float out[4] = {-1, -1, -1, -1};
    // With the stride of 2 the input reads 1, 2, 3 and so on, and each kernel tap puts its element
    // in its own decimal place: 1·1 + 2·10 + … + 6·100000 = 654321. A flipped kernel would give
    // 123456. The second output starts one element later.
    bv::correlateLine(input, 2, kernel, 1, out, 2, 2, 6);
    EXPECT_FLOAT_EQ(out[0], 654321.0f);
    EXPECT_FLOAT_EQ(out[2], 765432.0f);
    // The output stride is 2 as well, so the element between the two results must keep its initial
    // value.
    EXPECT_FLOAT_EQ(out[1], -1.0f);

    const float source[] = {1, 2, 3, 4, 5, 6}; // 3 columns, 2 rows
    float transposed[6] = {};
    bv::transposeImage(source, 3, 2, transposed);
    // The result has 2 columns and 3 rows; each of its rows is a source column: (1, 4), (2, 5),
    // (3, 6).
    EXPECT_EQ(std::vector<float>(transposed, transposed + 6), (std::vector<float>{1, 4, 2, 5, 3, 6}));
}
