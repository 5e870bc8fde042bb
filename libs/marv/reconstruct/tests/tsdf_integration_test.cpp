#include <marv/reconstruct/cpu_tsdf_volume.h>

#include "fusion_frames.h"

#include <testsupport/SyntheticCamera.h>
#include <testsupport/SyntheticScene.h>

#include <opencv2/core.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <random>
#include <utility>
#include <vector>

namespace {

using marv::CpuTsdfVolume;
using marv::DepthRegion;
using marv::VolumeCamera;
using testsupport::CameraIntrinsics;
using testsupport::SyntheticCamera;

CpuTsdfVolume cubeVolume(int resolution, float truncation)
{
    CpuTsdfVolume volume;
    volume.setResolution({resolution, resolution, resolution}, {1.0f, 1.0f, 1.0f});
    volume.setTruncationDistance(truncation);
    return volume;
}

// A camera at (0.5, 0.5, 1.5) looking down -z at the plane z = 0.5 of a 1 m volume: depth 1 m.
SyntheticCamera frontCamera()
{
    return SyntheticCamera::lookAt(CameraIntrinsics::vga(), {0.5, 0.5, 1.5}, {0.5, 0.5, 0.5});
}

void integrate(CpuTsdfVolume& volume, const cv::Mat& depth, const SyntheticCamera& camera)
{
    volume.integrate(depth, marv::computeDepthRegion(depth, cv::Mat()), fusiontest::volumeCamera(camera));
}

} // namespace

TEST(TsdfVolume, TruncationIsAtLeastTwoVoxels)
{
    struct Case
    {
        float requested;
        float stored;
    };
    const Case cases[] = {{0.005f, 2.1f * 0.00390625f}, {0.01f, 0.01f}, {0.0082f, 0.0082031f}};
    for (const Case& c : cases) {
        CpuTsdfVolume volume = cubeVolume(256, c.requested);
        EXPECT_FLOAT_EQ(volume.voxelSizeX(), 0.00390625f);
        EXPECT_NEAR(volume.truncationDistance(), c.stored, 1e-7f) << c.requested;
    }
}

TEST(TsdfVolume, IntegratesAPlaneWithClampedFreeSpaceAndUntouchedBackSpace)
{
    CpuTsdfVolume volume = cubeVolume(128, 0.02f);
    const SyntheticCamera camera = frontCamera();
    const cv::Mat depth(480, 640, CV_32FC1, cv::Scalar(1.0f));
    integrate(volume, depth, camera);

    const float voxel = volume.voxelSizeZ();
    const int i = 64, j = 64; // column through the image centre
    auto voxelAtZ = [&](float z) {
        return volume.voxels()[volume.voxelIndex(i, j, int(z / voxel))];
    };
    // 3 cm in front of the surface: t clamps to 1.
    EXPECT_EQ(voxelAtZ(0.53f).tsdf, 32767);
    EXPECT_EQ(voxelAtZ(0.53f).weight, 25); // max(1, int(0.4 / 1 m × 64))
    // 3 cm behind: beyond the truncation, never touched.
    EXPECT_EQ(voxelAtZ(0.47f).weight, 0);
    EXPECT_EQ(voxelAtZ(0.47f).tsdf, 0);
    // Across the surface the value changes sign, with magnitude sdf / truncation.
    for (int k = int(0.49f / voxel); k <= int(0.51f / voxel); ++k) {
        const float z = (k + 0.5f) * voxel;
        const float expected = (z - 0.5f) / 0.02f;
        const auto v = volume.voxels()[volume.voxelIndex(i, j, k)];
        EXPECT_NEAR(v.tsdf / 32767.0f, expected, 2e-3f) << "z " << z;
    }
}

TEST(TsdfVolume, PixelsNearDepthEdgesWeighOne)
{
    CpuTsdfVolume volume = cubeVolume(256, 0.01f);
    const SyntheticCamera camera = frontCamera();
    const int edge = 400; // columns from here on measure nothing
    cv::Mat depth(480, 640, CV_32FC1, cv::Scalar(1.0f));
    depth.colRange(edge, 640).setTo(0.0f);
    integrate(volume, depth, camera);

    // Voxels of the layer just in front of the plane, along the row through the image centre.
    const int k = int(0.505f / volume.voxelSizeZ());
    const int j = 128;
    int reliable = 0, nearEdge = 0;
    for (int i = 0; i < 256; ++i) {
        const Eigen::Vector3d centre((i + 0.5) * volume.voxelSizeX(), (j + 0.5) * volume.voxelSizeY(),
                                     (k + 0.5) * volume.voxelSizeZ());
        const int u = int(camera.project(centre).x() + 0.5);
        const int weight = volume.voxels()[volume.voxelIndex(i, j, k)].weight;
        if (u < 0 || u >= 640)
            continue;
        if (u >= edge) {
            EXPECT_EQ(weight, 0) << "column " << u;
        } else if (u >= edge - 4) { // the edge pixel and the three before it are eroded
            EXPECT_EQ(weight, 1) << "column " << u;
            ++nearEdge;
        } else {
            EXPECT_EQ(weight, 25) << "column " << u;
            ++reliable;
        }
    }
    EXPECT_GT(nearEdge, 0);
    EXPECT_GT(reliable, 0);
}

TEST(TsdfVolume, WeightStaysCappedWhileTheValueFollowsNewMeasurements)
{
    CpuTsdfVolume volume = cubeVolume(128, 0.02f);
    const int i = 64, j = 64, k = int(0.51f / volume.voxelSizeZ());
    marv::TsdfVoxel& voxel = volume.voxels()[volume.voxelIndex(i, j, k)];
    voxel.tsdf = -20000;
    voxel.weight = 16384;

    const cv::Mat depth(480, 640, CV_32FC1, cv::Scalar(1.0f));
    for (int n = 0; n < 3; ++n) {
        const int before = voxel.tsdf;
        integrate(volume, depth, frontCamera());
        EXPECT_EQ(voxel.weight, 16384);
        EXPECT_GT(voxel.tsdf, before); // moves toward the positive measurement
    }
}

TEST(TsdfVolume, DepthRegionBoundsTheValidMaskedPixels)
{
    struct Case
    {
        cv::Rect valid;  // pixels with depth
        cv::Rect masked; // pixels whose mask is set (empty rect = no mask)
        DepthRegion expected;
    };
    const float w = 640, h = 480;
    const Case cases[] = {
        // Whole image.
        {{0, 0, 640, 480}, {}, {-0.02f * w, -0.02f * h, 0.8f, 639 + 0.04f * w, 479 + 0.04f * h,
                                1.2f - 0.8f}},
        // A rectangle, with the mask cutting it further.
        {{100, 50, 200, 100}, {150, 0, 490, 480},
         {150 - 0.02f * w, 50 - 0.02f * h, 0.8f, 149 + 0.04f * w, 99 + 0.04f * h, 0.4f}},
        // Nothing valid: the initial extremes.
        {{0, 0, 0, 0}, {}, {0.98f * w, 0.98f * h, 8e9f, -0.96f * w, -0.96f * h, -8e9f}},
    };
    for (const Case& c : cases) {
        cv::Mat depth(480, 640, CV_32FC1, cv::Scalar(0.0f));
        depth(c.valid).setTo(1.0f);
        cv::Mat mask;
        if (c.masked.area() > 0) {
            mask = cv::Mat(480, 640, CV_8UC1, cv::Scalar(0));
            mask(c.masked).setTo(255);
        }
        const DepthRegion r = marv::computeDepthRegion(depth, mask);
        EXPECT_FLOAT_EQ(r.x, c.expected.x);
        EXPECT_FLOAT_EQ(r.y, c.expected.y);
        EXPECT_FLOAT_EQ(r.width, c.expected.width);
        EXPECT_FLOAT_EQ(r.height, c.expected.height);
        EXPECT_FLOAT_EQ(r.nearDepth, c.expected.nearDepth);
        EXPECT_NEAR(r.depthRange, c.expected.depthRange, 1e-5f * std::abs(c.expected.depthRange));
    }
}

// The region found eight pixels at a time is the one the one-pixel loop finds, field for field:
// scattered depths with holes, NaN and infinity, masked or not, in a width that is not a multiple
// of eight, and images whose only valid pixels lie past the last whole group of a row or inside
// the groups.
TEST(TsdfVolume, DepthRegionLanesFindTheSameRegion)
{
    cv::RNG rng(11);
    cv::Mat scattered(97, 637, CV_32FC1);
    rng.fill(scattered, cv::RNG::UNIFORM, cv::Scalar(0.3), cv::Scalar(4.0));
    for (int i = 0; i < 20000; ++i) {
        float& d = scattered.at<float>(rng.uniform(0, scattered.rows), rng.uniform(0, scattered.cols));
        const int kind = rng.uniform(0, 4);
        d = kind == 0 ? 0.0f : kind == 1 ? std::nanf("") : kind == 2 ? 1e-6f : d;
    }
    scattered(cv::Rect(0, 0, 637, 5)).setTo(0.0f);
    scattered.at<float>(40, 3) = std::numeric_limits<float>::infinity();
    cv::Mat mask(scattered.size(), CV_8UC1);
    rng.fill(mask, cv::RNG::UNIFORM, cv::Scalar(0), cv::Scalar(2));
    cv::Mat tail(30, 45, CV_32FC1, cv::Scalar(0.0f));
    tail.at<float>(7, 42) = 2.5f;
    tail.at<float>(20, 41) = 0.7f;
    cv::Mat inside(24, 40, CV_32FC1, cv::Scalar(0.0f));
    inside.at<float>(5, 9) = 1.5f;
    inside.at<float>(5, 13) = 1.2f;
    inside.at<float>(9, 3) = 3.0f;
    const std::pair<cv::Mat, cv::Mat> images[] = {
        {scattered, cv::Mat()}, {scattered, mask}, {tail, cv::Mat()}, {inside, cv::Mat()}};
    for (size_t i = 0; i < 4; ++i) {
        CpuTsdfVolume::setIntegrationLanes(CpuTsdfVolume::Lanes::One);
        const DepthRegion one = marv::computeDepthRegion(images[i].first, images[i].second);
        CpuTsdfVolume::setIntegrationLanes(CpuTsdfVolume::Lanes::Widest);
        const DepthRegion lanes = marv::computeDepthRegion(images[i].first, images[i].second);
        EXPECT_EQ(std::memcmp(&one, &lanes, sizeof one), 0) << "image " << i;
        EXPECT_LT(one.x, float(images[i].first.cols)) << "image " << i; // something was found
    }
}

TEST(TsdfVolume, InterpolationIsTrilinearInsideAndNaNOnTheOuterLayers)
{
    const int n = 16;
    CpuTsdfVolume volume;
    std::vector<float> field(size_t(n * n * n));
    std::vector<int16_t> weights(field.size(), 1);
    // A linear field of the voxel centres: f = 0.5·x - 0.25·y + 0.125·z (voxel units / n).
    for (int k = 0; k < n; ++k)
        for (int j = 0; j < n; ++j)
            for (int i = 0; i < n; ++i)
                field[size_t(i + n * (j + n * k))] = (0.5f * i - 0.25f * j + 0.125f * k) / n;
    volume.setFromArrays({n, n, n}, {1.0f, 1.0f, 1.0f}, field.data(), weights.data());
    const float s = 1.0f / n;

    auto linear = [&](float x, float y, float z) {
        return (0.5f * (x / s - 0.5f) - 0.25f * (y / s - 0.5f) + 0.125f * (z / s - 0.5f)) / n;
    };
    const float inside[][3] = {{0.3f, 0.4f, 0.5f}, {0.13f, 0.71f, 0.29f}, {1.6f * s, 0.5f, 14.4f * s}};
    for (const auto& p : inside)
        EXPECT_NEAR(volume.interpolate(p[0], p[1], p[2]), linear(p[0], p[1], p[2]), 1e-4f);

    const float outside[][3] = {{0.5f * s, 0.5f, 0.5f},   // first layer along x
                                {0.5f, 15.5f * s, 0.5f},  // last layer along y
                                {0.5f, 0.5f, -0.1f},      // outside the grid
                                {0.5f, 0.5f, 1.2f},
                                {std::nanf(""), 0.5f, 0.5f}};
    for (const auto& p : outside)
        EXPECT_TRUE(std::isnan(volume.interpolate(p[0], p[1], p[2])))
            << p[0] << " " << p[1] << " " << p[2];

    // Central differences one voxel apart, as six separate samples would give them; NaN where one
    // of the two samples of an axis is.
    const float points[][3] = {{0.3f, 0.4f, 0.5f}, {2.2f * s, 0.5f, 0.5f}, {1.5f * s, 0.5f, 0.5f},
                               {0.5f, 13.9f * s, 0.2f}, {0.5f, 14.1f * s, 0.2f}};
    for (const auto& p : points) {
        float d[3];
        volume.centralDifferences(p[0], p[1], p[2], d);
        for (int a = 0; a < 3; ++a) {
            float plus[3] = {p[0], p[1], p[2]}, minus[3] = {p[0], p[1], p[2]};
            plus[a] += s;
            minus[a] -= s;
            const float expected = volume.interpolate(plus[0], plus[1], plus[2]) -
                                   volume.interpolate(minus[0], minus[1], minus[2]);
            if (std::isnan(expected))
                EXPECT_TRUE(std::isnan(d[a])) << a << " at " << p[0] << " " << p[1];
            else
                EXPECT_NEAR(d[a], expected, 1e-5f) << a << " at " << p[0] << " " << p[1];
        }
    }
}

// The samples are computed several values at a time: a trilinear sample must be bit for bit the
// blend written out here the way the sampling rules give it (NaN in the outer voxel layers), and
// away from the faces the central differences, which share voxels and rows between their six
// samples, the difference of six separate blends with the shared fractions; on a random field
// (the raycast's surface points and normals depend on these bits).
TEST(TsdfVolume, SamplesAndCentralDifferencesAreTheBlendsBitForBit)
{
    const int n = 12;
    std::mt19937 random(7);
    std::uniform_real_distribution<float> value(-1.0f, 1.0f), where(0.0f, 1.0f);
    std::vector<float> field(size_t(n * n * n));
    for (float& f : field)
        f = value(random);
    const std::vector<int16_t> weights(field.size(), 1);
    CpuTsdfVolume volume;
    const std::array<float, 3> size{0.6f, 0.72f, 0.84f};
    volume.setFromArrays({n, n, n}, size, field.data(), weights.data());
    const float voxel[3] = {volume.voxelSizeX(), volume.voxelSizeY(), volume.voxelSizeZ()};

    const auto tsdf = [&](int i, int j, int k) {
        return float(volume.voxels()[volume.voxelIndex(i, j, k)].tsdf);
    };
    int inner = 0, wideSamples = 0;
    for (int trial = 0; trial < 3000; ++trial) {
        const float p[3] = {where(random) * size[0], where(random) * size[1],
                            where(random) * size[2]};
        int g[3];
        float f[3];
        bool wide = true, inside = true;
        for (int a = 0; a < 3; ++a) {
            const float q = p[a] * (1.0f / voxel[a]);
            wide = wide && q >= 2.0f && q < float(n - 2);
            inside = inside && q >= 1.0f && q < float(n - 1);
            g[a] = int(q);
            if ((float(g[a]) + 0.5f) * voxel[a] > p[a])
                --g[a];
            f[a] = q - (float(g[a]) + 0.5f);
        }
        const auto blend = [&](int x, int y, int z) {
            const auto row = [&](int yy, int zz) {
                return tsdf(x, yy, zz) + (tsdf(x + 1, yy, zz) - tsdf(x, yy, zz)) * f[0];
            };
            const float c0 = row(y, z) + (row(y + 1, z) - row(y, z)) * f[1];
            const float c1 = row(y, z + 1) + (row(y + 1, z + 1) - row(y, z + 1)) * f[1];
            return (c0 + (c1 - c0) * f[2]) * (1.0f / 32767.0f);
        };
        const float sample = volume.interpolate(p[0], p[1], p[2]);
        if (inside) {
            const float blended = blend(g[0], g[1], g[2]);
            ASSERT_EQ(0, std::memcmp(&blended, &sample, sizeof sample))
                << p[0] << " " << p[1] << " " << p[2] << ": " << sample << " " << blended;
            ++inner;
        } else {
            ASSERT_TRUE(std::isnan(sample)) << p[0] << " " << p[1] << " " << p[2];
        }
        if (!wide)
            continue;
        ++wideSamples;
        const float expected[3] = {
            blend(g[0] + 1, g[1], g[2]) - blend(g[0] - 1, g[1], g[2]),
            blend(g[0], g[1] + 1, g[2]) - blend(g[0], g[1] - 1, g[2]),
            blend(g[0], g[1], g[2] + 1) - blend(g[0], g[1], g[2] - 1)};
        float d[3];
        volume.centralDifferences(p[0], p[1], p[2], d);
        ASSERT_EQ(0, std::memcmp(expected, d, sizeof(d)))
            << p[0] << " " << p[1] << " " << p[2] << ": " << d[0] << " " << d[1] << " " << d[2];
    }
    EXPECT_GT(wideSamples, 500);
    EXPECT_GT(inner, wideSamples);
    EXPECT_LT(inner, 3000);
}

// Frustum culling must never skip a voxel near the measured surface: for random views of a scene,
// every voxel within half a truncation distance of the surface seen at its pixel is updated.
TEST(TsdfVolume, CullingKeepsEveryVoxelNearTheSurface)
{
    const int n = 96;
    const float truncation = 0.03f;
    testsupport::SyntheticScene scene;
    scene.addSphere({0.5, 0.45, 0.5}, 0.18, testsupport::Material());
    scene.addBox({0.2, 0.05, 0.3}, {0.45, 0.2, 0.7}, testsupport::Material());
    scene.addPlane({0.5, 0.05, 0.5}, {0.0, 1.0, 0.0}, testsupport::Material());
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);

    for (int view = 0; view < 8; ++view) {
        CpuTsdfVolume volume = cubeVolume(n, truncation);
        const Eigen::Vector3d target(0.5 + 0.2 * unit(rng), 0.4 + 0.2 * unit(rng), 0.5 + 0.2 * unit(rng));
        Eigen::Vector3d dir(unit(rng), 0.3 + 0.7 * std::abs(unit(rng)), unit(rng));
        const Eigen::Vector3d eye = target + dir.normalized() * (0.7 + 0.3 * std::abs(unit(rng)));
        const Eigen::Vector3d up(unit(rng), 1.0, unit(rng));
        CameraIntrinsics k = CameraIntrinsics::vga();
        const SyntheticCamera camera = SyntheticCamera::lookAt(k, eye, target, up.normalized());
        testsupport::RenderOptions options;
        options.maxDepth = 1.2; // leaves holes, so that the region is a part of the image
        const cv::Mat depth = scene.render(camera, options).depth;
        integrate(volume, depth, camera);

        int checked = 0, missed = 0;
        for (int kk = 0; kk < n; ++kk) {
            for (int j = 0; j < n; ++j) {
                for (int i = 0; i < n; ++i) {
                    const Eigen::Vector3d v((i + 0.5) / n, (j + 0.5) / n, (kk + 0.5) / n);
                    const Eigen::Vector3d q = camera.project(v);
                    if (q.z() <= 0)
                        continue;
                    const int u = int(q.x() + 0.5), r = int(q.y() + 0.5);
                    if (u < 0 || u >= k.width || r < 0 || r >= k.height)
                        continue;
                    const float d = depth.at<float>(r, u);
                    if (d < 1e-5f)
                        continue;
                    const double ray = camera.pixelDirection(u, r).norm() * d;
                    const double sdf = ray - (camera.cameraToWorld().translation() - v).norm();
                    if (std::abs(sdf) > truncation / 2)
                        continue;
                    ++checked;
                    if (volume.voxels()[volume.voxelIndex(i, j, kk)].weight == 0)
                        ++missed;
                }
            }
        }
        EXPECT_GT(checked, 1000) << "view " << view;
        EXPECT_EQ(missed, 0) << "view " << view << " of " << checked;
    }
}

namespace tsdf_lanes_test {

// A few views of a sphere on a box and a floor, integrated one after another into a 1 m volume
// whose rows are not a multiple of eight voxels long, with the widest lanes `lanes` allows. The
// rows have 101 voxels, or `rowVoxels` (the other axes keep 101).
marv::CpuTsdfVolume integrateViews(CpuTsdfVolume::Lanes lanes, int rowVoxels = 101)
{
    CpuTsdfVolume::setIntegrationLanes(lanes);
    CpuTsdfVolume volume;
    volume.setResolution({rowVoxels, 101, 101}, {1.0f, 1.0f, 1.0f});
    volume.setTruncationDistance(0.03f);
    testsupport::SyntheticScene scene;
    scene.addSphere({0.5, 0.45, 0.5}, 0.18, testsupport::Material());
    scene.addBox({0.2, 0.05, 0.3}, {0.45, 0.2, 0.7}, testsupport::Material());
    scene.addPlane({0.5, 0.05, 0.5}, {0.0, 1.0, 0.0}, testsupport::Material());
    testsupport::RenderOptions options;
    options.maxDepth = 1.4;
    options.depthNoiseStdDev = 0.002;
    for (int view = 0; view < 6; ++view) {
        const double angle = 0.35 * view;
        const Eigen::Vector3d eye(0.5 + 0.8 * std::sin(angle), 0.75, 0.5 + 0.8 * std::cos(angle));
        const SyntheticCamera camera =
            SyntheticCamera::lookAt(CameraIntrinsics::vga(), eye, {0.5, 0.35, 0.5});
        options.noiseSeed = uint64_t(view + 1);
        integrate(volume, scene.render(camera, options).depth, camera);
    }
    CpuTsdfVolume::setIntegrationLanes(CpuTsdfVolume::Lanes::Widest);
    return volume;
}

} // namespace tsdf_lanes_test

// The eight-lane, four-lane and one-voxel loops give the same voxels and the same summary of
// bricks holding negative values, bit for bit: on rows of 101 voxels, and on rows of 299, which
// the eight-lane loop walks in more than one segment of blocks.
TEST(TsdfVolume, IntegrationLanesGiveTheSameVoxelsBitForBit)
{
    using tsdf_lanes_test::integrateViews;
    for (const int rowVoxels : {101, 299}) {
        const CpuTsdfVolume one = integrateViews(CpuTsdfVolume::Lanes::One, rowVoxels);
        int observed = 0, negative = 0;
        for (const marv::TsdfVoxel& v : one.voxels()) {
            observed += v.weight > 0 ? 1 : 0;
            negative += v.tsdf < 0 ? 1 : 0;
        }
        ASSERT_GT(observed, 100000);
        ASSERT_GT(negative, 10000);
        const size_t bricks = size_t(one.bricksX()) * size_t(one.bricksY()) * size_t(one.bricksZ());
        for (const CpuTsdfVolume::Lanes lanes : {CpuTsdfVolume::Lanes::Four, CpuTsdfVolume::Lanes::Widest}) {
            const CpuTsdfVolume other = integrateViews(lanes, rowVoxels);
            ASSERT_EQ(other.voxels().size(), one.voxels().size());
            EXPECT_EQ(std::memcmp(other.voxels().data(), one.voxels().data(),
                                  one.voxels().size() * sizeof(marv::TsdfVoxel)),
                      0)
                << "lanes " << int(lanes) << ", rows of " << rowVoxels;
            EXPECT_EQ(std::memcmp(other.brickFlags(), one.brickFlags(), bricks), 0)
                << "lanes " << int(lanes) << ", rows of " << rowVoxels;
        }
    }
}

namespace tsdf_brick_test {

// The summary a volume recomputes from its voxels alone, as after writing them from outside.
CpuTsdfVolume recomputedSummary(const CpuTsdfVolume& volume)
{
    CpuTsdfVolume copy = volume;
    copy.voxels(); // marks the summary stale
    copy.refreshBricks();
    return copy;
}

void expectSameSummary(const CpuTsdfVolume& a, const CpuTsdfVolume& b)
{
    const size_t bricks = size_t(a.bricksX()) * size_t(a.bricksY()) * size_t(a.bricksZ());
    EXPECT_EQ(std::memcmp(a.brickFlags(), b.brickFlags(), bricks), 0);
}

} // namespace tsdf_brick_test

// Voxels behind a surface that a later view sees as free space turn positive: their bricks must
// stop reporting negative values (a raycast would otherwise march them sample by sample), and
// the summary kept through integration must be the one the voxels give.
TEST(TsdfVolume, BricksStopReportingNegativeValuesOnceTheirVoxelsTurnPositive)
{
    CpuTsdfVolume volume = cubeVolume(128, 0.03f);
    const SyntheticCamera camera = frontCamera();
    const CameraIntrinsics& k = camera.intrinsics();
    integrate(volume, cv::Mat(k.height, k.width, CV_32FC1, cv::Scalar(1.0f)), camera);
    // The voxels just behind the plane z = 0.5 are negative; the brick of voxel (64, 64, 62)
    // (z = 0.486) holds some.
    ASSERT_LT(volume.voxels()[volume.voxelIndex(64, 64, 62)].tsdf, 0);
    ASSERT_TRUE(volume.brickMayHoldNegative(64, 64, 62));
    tsdf_brick_test::expectSameSummary(volume, tsdf_brick_test::recomputedSummary(volume));

    // The plane seen 0.1 m further back, three times: the old surface's voxels are free space
    // now (one view would leave the deepest of them negative, by weight).
    for (int view = 0; view < 3; ++view)
        integrate(volume, cv::Mat(k.height, k.width, CV_32FC1, cv::Scalar(1.1f)), camera);
    ASSERT_GT(volume.voxels()[volume.voxelIndex(64, 64, 62)].tsdf, 0);
    EXPECT_FALSE(volume.brickMayHoldNegative(64, 64, 62));
    EXPECT_TRUE(volume.brickMayHoldNegative(64, 64, 49)); // z = 0.387, behind the new plane
    tsdf_brick_test::expectSameSummary(volume, tsdf_brick_test::recomputedSummary(volume));

    // Noisy views from several sides flip many voxels back and forth, in every lane width.
    for (const CpuTsdfVolume::Lanes lanes :
         {CpuTsdfVolume::Lanes::One, CpuTsdfVolume::Lanes::Four, CpuTsdfVolume::Lanes::Widest}) {
        const CpuTsdfVolume views = tsdf_lanes_test::integrateViews(lanes);
        tsdf_brick_test::expectSameSummary(views, tsdf_brick_test::recomputedSummary(views));
    }
}
