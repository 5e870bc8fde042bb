// Fisheye rectification through warp grids: synthetic fisheye images of known scenes, rectified
// by the preprocessor's rig, must show straight lines straight and points where the rectified
// pinhole cameras put them, on the same row in both cameras of a stereo pair.

#include "calibration/preprocess/FramePreprocessor.h"
#include "calibration/preprocess/RectifiedCameraModel.h"
#include "frames/color/ColorFrameData.h"
#include "frames/color/MultiCameraColorFrame.h"
#include "frames/images/CameraImage.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

namespace {

constexpr double kPi = 3.14159265358979323846;

FisheyeIntrinsics fisheyeCamera(float fx, float cx, float cy)
{
    FisheyeIntrinsics f;
    f.fx = fx;
    f.fy = fx * 1.002f;
    f.cx = cx;
    f.cy = cy;
    f.k1 = 0.02f;
    f.k2 = -0.01f;
    f.k3 = 0.003f;
    f.k4 = -0.0005f;
    f.width = 640;
    f.height = 480;
    return f;
}

// The unit ray of fisheye pixel (u, v): θ from θd by Newton's method.
void fisheyeRay(const FisheyeIntrinsics& f, double u, double v, double ray[3])
{
    const double mx = (u - f.cx) / f.fx, my = (v - f.cy) / f.fy;
    const double thetaD = std::sqrt(mx * mx + my * my);
    if (thetaD < 1e-12) {
        ray[0] = ray[1] = 0.0;
        ray[2] = 1.0;
        return;
    }
    double theta = thetaD;
    for (int i = 0; i < 20; ++i) {
        const double t2 = theta * theta;
        const double value = theta * (1 + t2 * (f.k1 + t2 * (f.k2 + t2 * (f.k3 + t2 * f.k4)))) - thetaD;
        const double slope = 1 + t2 * (3 * f.k1 + t2 * (5 * f.k2 + t2 * (7 * f.k3 + t2 * 9 * f.k4)));
        theta -= value / slope;
    }
    ray[0] = std::sin(theta) * mx / thetaD;
    ray[1] = std::sin(theta) * my / thetaD;
    ray[2] = std::cos(theta);
}

// Grey value of a point (camera 0's frame) on the plane z = depth.
using Pattern = std::function<double(double x, double y)>;

// A camera payload showing the plane z = depth of camera 0's frame through fisheye model f from
// pose (tx, ty, tz, qx, qy, qz, qw: the camera in camera 0's frame).
std::shared_ptr<ColorFrameData> renderFisheye(const FisheyeIntrinsics& f, const float pose[7],
                                              double depth, const Pattern& pattern)
{
    auto payload = ColorFrameData::create();
    payload->allocatePlanes(f.width, f.height);
    ImageMetadata metadata;
    metadata.intrinsics = KV::Intrinsics(f.width, f.height, f.fx, f.fy, f.cx, f.cy, 0, 0, 0, 0, 0);
    metadata.kannalaBrandt = f;
    std::copy(pose, pose + 7, metadata.cameraPose);
    payload->setMetadata(metadata);
    const Pose3f p = Pose3f::fromExtrinsicsOrNaN(pose);
    CameraImage& luma = payload->planes->luma;
    for (int v = 0; v < f.height; ++v)
        for (int u = 0; u < f.width; ++u) {
            double r[3];
            fisheyeRay(f, u + 0.5, v + 0.5, r);
            double d[3];
            for (int k = 0; k < 3; ++k)
                d[k] = p.r(k, 0) * r[0] + p.r(k, 1) * r[1] + p.r(k, 2) * r[2];
            const double s = (depth - p.m[11]) / d[2];
            const double value = s > 0 ? pattern(p.m[9] + s * d[0], p.m[10] + s * d[1]) : 0.0;
            luma.pixels.data()[v * luma.stride + u] =
                std::uint8_t(std::lround(std::min(255.0, std::max(0.0, value))));
        }
    return payload;
}

const float kIdentityPose[7] = {0, 0, 0, 0, 0, 0, 1};

PreprocessorConfig rectifyingConfig()
{
    PreprocessorConfig config;
    config.fisheyeRectification = true;
    config.focalScale = 0.7f;
    return config;
}

TEST(FisheyeRectification, StraightLinesWhereThePinholeCameraPutsThem)
{
    const FisheyeIntrinsics f = fisheyeCamera(250.0f, 320.0f, 240.0f);
    const double period = 0.25; // metres on the plane z = 1
    // Grey crosses 128 going down at x = (k + 1/4) · period: vertical lines of the plane.
    const auto stripes = [&](double x, double) { return 128.0 + 100.0 * std::cos(2 * kPi * x / period); };
    const auto frame = std::make_shared<bv::MultiCameraColorFrame>();
    frame->addCamera(renderFisheye(f, kIdentityPose, 1.0, stripes));

    MultiCameraFramePreprocessor preprocessor(rectifyingConfig());
    preprocessor.processFrame(frame, 1);
    ASSERT_EQ(preprocessor.rectifierOutput().size(), 1u);
    const std::shared_ptr<CameraImage> image = preprocessor.rectifierOutput()[0];
    ASSERT_TRUE(image);
    const KV::Intrinsics& pinhole = image->metadata.intrinsics;
    EXPECT_EQ(image->width, 640);
    EXPECT_NEAR(pinhole.fx, 0.7f * f.fx, 1e-3f);
    EXPECT_FALSE(image->metadata.kannalaBrandt.isValid());

    int lines = 0;
    for (int k = -3; k <= 2; ++k) {
        const double x = (k + 0.25) * period;
        const double column = pinhole.cx + pinhole.fx * x - 0.5; // pixel index of the crossing
        if (column < 2 || column > image->width - 3)
            continue;
        ++lines;
        double worst = 0.0;
        for (int row = 10; row < image->height - 10; row += 7) {
            const std::uint8_t* pixels = image->pixels.data() + row * image->stride;
            // The downward crossing of 128 nearest the predicted column.
            const int c = int(std::floor(column));
            double found = NAN;
            for (int i = c - 2; i <= c + 2; ++i)
                if (pixels[i] >= 128 && pixels[i + 1] < 128) {
                    found = i + (pixels[i] - 128.0) / (pixels[i] - pixels[i + 1]);
                    break;
                }
            ASSERT_FALSE(std::isnan(found)) << "line " << k << " row " << row;
            worst = std::max(worst, std::fabs(found - column));
        }
        EXPECT_LT(worst, 0.35) << "line " << k;
    }
    EXPECT_GE(lines, 4);
}

// Gaussian dots on a grid of the plane.
double dots(double x, double y)
{
    const double spacing = 0.15, sigma = 0.012;
    const double dx = x - spacing * std::round(x / spacing), dy = y - spacing * std::round(y / spacing);
    return 240.0 * std::exp(-(dx * dx + dy * dy) / (2 * sigma * sigma));
}

// Intensity-weighted centre (pixel-centre convention) of the blob around (u, v).
bool blobCentre(const CameraImage& image, double u, double v, double& cu, double& cv)
{
    const int half = 7;
    double sum = 0, su = 0, sv = 0;
    for (int y = int(v) - half; y <= int(v) + half; ++y)
        for (int x = int(u) - half; x <= int(u) + half; ++x) {
            if (x < 0 || y < 0 || x >= image.width || y >= image.height)
                return false;
            const double w = std::max(0, image.pixels.data()[y * image.stride + x] - 8);
            sum += w;
            su += w * (x + 0.5);
            sv += w * (y + 0.5);
        }
    if (sum <= 0)
        return false;
    cu = su / sum;
    cv = sv / sum;
    return true;
}

TEST(FisheyeRectification, StereoPairSharesRowsAndPinholeProjections)
{
    const FisheyeIntrinsics f0 = fisheyeCamera(250.0f, 320.0f, 240.0f);
    const FisheyeIntrinsics f1 = fisheyeCamera(246.0f, 317.0f, 243.0f);
    // Camera 1: 10 cm to the right, turned 4° about y and 1° about x.
    const double ay = 4.0 * kPi / 180, ax = 1.0 * kPi / 180;
    const double qy[4] = {0, std::sin(ay / 2), 0, std::cos(ay / 2)};
    const double qx[4] = {std::sin(ax / 2), 0, 0, std::cos(ax / 2)};
    // q = qy · qx
    const double q[4] = {qy[3] * qx[0] + qy[0] * qx[3] + qy[1] * qx[2] - qy[2] * qx[1],
                         qy[3] * qx[1] - qy[0] * qx[2] + qy[1] * qx[3] + qy[2] * qx[0],
                         qy[3] * qx[2] + qy[0] * qx[1] - qy[1] * qx[0] + qy[2] * qx[3],
                         qy[3] * qx[3] - qy[0] * qx[0] - qy[1] * qx[1] - qy[2] * qx[2]};
    const float pose1[7] = {0.1f, 0.004f, 0.0f, float(q[0]), float(q[1]), float(q[2]), float(q[3])};
    const double depth = 1.5;
    const auto frame = std::make_shared<bv::MultiCameraColorFrame>();
    frame->addCamera(renderFisheye(f0, kIdentityPose, depth, dots));
    frame->addCamera(renderFisheye(f1, pose1, depth, dots));

    MultiCameraFramePreprocessor preprocessor(rectifyingConfig());
    preprocessor.processFrame(frame, 1);
    ASSERT_EQ(preprocessor.rectifierOutput().size(), 2u);
    ASSERT_TRUE(preprocessor.rig().isSet());
    const KV::Intrinsics& k = preprocessor.rig().rectifiedIntrinsics;
    // The frame carries the rig's first rectifying pose.
    const Pose3f framePose = frame->rectificationPose();
    const Pose3f rigPose = preprocessor.rig().rectifiedFromCamera0.toFloat();
    for (int i = 0; i < 12; ++i)
        EXPECT_FLOAT_EQ(framePose.m[i], rigPose.m[i]);

    const Pose3d cameraPoses[2] = {Pose3f::fromExtrinsicsOrNaN(kIdentityPose).toPose3d(),
                                   Pose3f::fromExtrinsicsOrNaN(pose1).toPose3d()};
    const Pose3d rectifying[2] = {preprocessor.rig().rectifiedFromCamera0,
                                  preprocessor.rig().rectifiedFromCamera1};
    int compared = 0;
    for (double y = -0.3; y <= 0.31; y += 0.15)
        for (double x = -0.3; x <= 0.46; x += 0.15) {
            double rows[2] = {0, 0};
            bool seen = true;
            for (int c = 0; c < 2; ++c) {
                // The dot in camera c, turned into the rectified camera (a pure rotation about
                // the camera's centre), projected by the common pinhole model.
                const BVVector3<double> inCamera = cameraPoses[c].inversed() * BVVector3<double>{x, y, depth};
                const Pose3d& r = rectifying[c];
                double p[3];
                for (int i = 0; i < 3; ++i)
                    p[i] = r.r(i, 0) * inCamera.x + r.r(i, 1) * inCamera.y + r.r(i, 2) * inCamera.z;
                const double u = k.cx + k.fx * p[0] / p[2], v = k.cy + k.fy * p[1] / p[2];
                double cu, cv;
                if (!blobCentre(*preprocessor.rectifierOutput()[size_t(c)], u - 0.5, v - 0.5, cu, cv)) {
                    seen = false;
                    break;
                }
                EXPECT_NEAR(cu, u, 0.3) << "camera " << c << " dot " << x << ", " << y;
                EXPECT_NEAR(cv, v, 0.3) << "camera " << c << " dot " << x << ", " << y;
                rows[c] = cv;
            }
            if (!seen)
                continue;
            ++compared;
            EXPECT_NEAR(rows[0], rows[1], 0.3) << "dot " << x << ", " << y;
        }
    EXPECT_GE(compared, 15);
}

TEST(FisheyeRectification, WarpGridMathsMatchTheModel)
{
    // Identity rotation and a target camera equal to the fisheye's centre: every node holds the
    // fisheye projection of its ray; rays beyond the model's reach stay NaN.
    RectifiedCameraModel model;
    KV::KBIntrinsics kb;
    kb.setKBIntrinsics(200, 200, 100, 80, 0.0f, 0.0f, 0.0f, 0.0f, 200, 160);
    const KV::Intrinsics target(200, 160, 50, 50, 100, 80, 0, 0, 0, 0, 0);
    buildWarpGrid(model, 5, 5, kb, target);
    ASSERT_EQ(model.grid.size(), 5u * 5u * 2u);
    // Node (2, 2) is the principal point; node (4, 2) the ray (2, 0, 1): θ = atan 2.
    EXPECT_NEAR(model.grid[2 * (2 * 5 + 2)], 100.0f, 1e-4f);
    EXPECT_NEAR(model.grid[2 * (2 * 5 + 2) + 1], 80.0f, 1e-4f);
    EXPECT_NEAR(model.grid[2 * (2 * 5 + 4)], 100.0f + 200.0f * std::atan(2.0f), 1e-3f);
    // Between nodes the lookup interpolates; outside the image a sample is black.
    float sx, sy;
    lookUpWarpGrid(model.gridView(), 125.0f, 80.0f, sx, sy);
    EXPECT_NEAR(sx, 100.0f + 0.5f * 200.0f * float(kPi / 4), 1e-3f);
    const std::uint8_t pixels[4] = {0, 100, 200, 255};
    EXPECT_EQ(sampleBilinear8(pixels, 2, 2, 2, 1.0f, 1.0f), 139); // mean of the four, rounded
    EXPECT_EQ(sampleBilinear8(pixels, 2, 2, 2, 0.5f, 1.5f), 200);
    EXPECT_EQ(sampleBilinear8(pixels, 2, 2, 2, 0.4f, 1.0f), 0);
    EXPECT_EQ(sampleBilinear8(pixels, 2, 2, 2, NAN, 1.0f), 0);

    // A rotation of 90° about y turns the target's optical axis to the fisheye's x axis.
    model.rotation = Pose3d::identity();
    model.rotation.r(0, 0) = 0, model.rotation.r(0, 2) = 1;
    model.rotation.r(2, 0) = -1, model.rotation.r(2, 2) = 0;
    buildWarpGrid(model, 5, 5, kb, target);
    // The target's centre ray is the raw ray Rᵀ·(0, 0, 1) = (−1, 0, 0): θ = 90°.
    EXPECT_NEAR(model.grid[2 * (2 * 5 + 2)], 100.0f - 200.0f * float(kPi / 2), 1e-3f);
    // Its left edge looks further back than the model reaches.
    EXPECT_TRUE(std::isnan(model.grid[2 * (2 * 5 + 0)]));
}

TEST(FisheyeRectification, RectifierOutputsHalfSizeCopiesAndReusesReleasedImages)
{
    const FisheyeIntrinsics f = fisheyeCamera(250.0f, 320.0f, 240.0f);
    const auto frame = std::make_shared<bv::MultiCameraColorFrame>();
    frame->addCamera(renderFisheye(f, kIdentityPose, 1.0, [](double x, double) { return x > 0 ? 200.0 : 50.0; }));
    auto model = std::make_shared<RectifiedCameraModel>();
    KV::KBIntrinsics kb;
    kb.setKBIntrinsics(f.fx, f.fy, f.cx, f.cy, f.k1, f.k2, f.k3, f.k4, f.width, f.height);
    const KV::Intrinsics target(640, 480, 175, 175, 320, 240, 0, 0, 0, 0, 0);
    buildWarpGrid(*model, 64, 64, kb, target);
    const std::vector<std::shared_ptr<CameraImage>> sources = {frame->cameraAt(0)->sharedImage(),
                                                               nullptr};

    GpuRectifierParameters parameters;
    parameters.halfSizeOutput = true;
    parameters.halfSizeThreshold = 600; // below the source's 640 columns
    parameters.poolSize = 2;
    WarpGridRectifier rectifier({model, model}, parameters);
    GpuRectifier::Output first = rectifier.process(*frame, sources);
    ASSERT_EQ(first.size(), 2u);
    ASSERT_TRUE(first[0]);
    EXPECT_FALSE(first[1]); // no source image
    EXPECT_EQ(first[0]->width, 320);
    EXPECT_EQ(first[0]->height, 240);
    // Left of the principal point dark, right bright, at half size too.
    EXPECT_EQ(first[0]->pixels.data()[120 * first[0]->stride + 40], 50);
    EXPECT_EQ(first[0]->pixels.data()[120 * first[0]->stride + 280], 200);

    // While the first output is held a second image is used; once released it comes back.
    const CameraImage* held = first[0].get();
    GpuRectifier::Output second = rectifier.process(*frame, sources);
    EXPECT_NE(second[0].get(), held);
    first.clear();
    GpuRectifier::Output third = rectifier.process(*frame, sources);
    EXPECT_EQ(third[0].get(), held);

    // Without the half-size option the output has the target camera's size.
    parameters.halfSizeOutput = false;
    WarpGridRectifier full({model}, parameters);
    EXPECT_EQ(full.process(*frame, sources)[0]->width, 640);
}

TEST(FisheyeRectification, GpuPathMatchesTheCpuPath)
{
    const FisheyeIntrinsics f = fisheyeCamera(250.0f, 320.0f, 240.0f);
    const auto payload = renderFisheye(f, kIdentityPose, 1.0, dots);
    const CameraImage& source = payload->planes->luma;
    RectifiedCameraModel model;
    KV::KBIntrinsics kb;
    kb.setKBIntrinsics(f.fx, f.fy, f.cx, f.cy, f.k1, f.k2, f.k3, f.k4, f.width, f.height);
    buildWarpGrid(model, 64, 64, kb, KV::Intrinsics(640, 480, 175, 175, 320, 240, 0, 0, 0, 0, 0));
    CameraImage onCpu, onGpu;
    onCpu.allocate8bit(640, 480);
    onGpu.allocate8bit(640, 480);
    if (!rectifyImageGpu(model, source.pixels.data(), source.stride, source.width, source.height,
                         onGpu.pixels.data(), onGpu.stride))
        GTEST_SKIP() << "no CUDA device";
    rectifyImageCpu(model, source.pixels.data(), source.stride, source.width, source.height,
                    onCpu.pixels.data(), onCpu.stride);
    // The same maths; float rounding may move a sample by one grey level.
    int differing = 0;
    for (int y = 0; y < 480; ++y)
        for (int x = 0; x < 640; ++x) {
            const int a = onCpu.pixels.data()[y * onCpu.stride + x];
            const int b = onGpu.pixels.data()[y * onGpu.stride + x];
            ASSERT_LE(std::abs(a - b), 1) << x << ", " << y;
            differing += a != b;
        }
    EXPECT_LT(differing, 640 * 480 / 100);
}

} // namespace
