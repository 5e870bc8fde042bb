// The GPU TSDF volume, run on the host device: its parameters, its download, and integration and
// ray casting checked against analytic values and against the CPU volume of the CPU back end.

#include "fusion_frames.h"
#include "kinfu_host_device.h"
#include "kinfu_test_frames.h"

#include <marv/reconstruct/cpu_raycaster.h>
#include <marv/reconstruct/cpu_tsdf_volume.h>
#include <marv/reconstruct/kinfu-cuda/cuda/tsdf_ops.h>
#include <marv/reconstruct/kinfu-cuda/imgproc.h>
#include <marv/reconstruct/kinfu-cuda/tsdf_volume.h>
#include <marv/reconstruct/marching_cubes.h>

#include <ntk/mesh/mesh.h>
#include <ntk/utils/debug.h>

#include <testsupport/SyntheticScene.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <vector>

namespace {

using kfusion::cuda::DeviceBuffer2D;
using kfusion::cuda::TsdfVolume;
using kinfutest::ScopedHostDevice;
using testsupport::SyntheticCamera;

TEST(GpuTsdfVolume, TruncationDistanceNeverFallsBelowTwoPointOneVoxels)
{
    ScopedHostDevice host;
    // Grids of 512 voxels over 3 m along x, thin along y and z with voxels of the same size.
    const float edge512 = 3.0f / 512.0f;
    struct Case
    {
        cv::Vec3i dims;
        cv::Vec3f size;
        float request;
        float expected;
    };
    const Case cases[] = {
        {{512, 8, 8}, {3.0f, 8 * edge512, 8 * edge512}, 0.01f, 2.1f * edge512}, // about 0.0123047 m
        {{512, 8, 8}, {3.0f, 8 * edge512, 8 * edge512}, 0.02f, 0.02f},
        {{64, 32, 32}, {1.0f, 1.0f, 1.0f}, 0.01f, 2.1f / 32.0f}, // the largest voxel side counts
    };
    for (const Case& c : cases) {
        TsdfVolume volume(c.dims);
        volume.setVolumeSize(c.size);
        volume.setTruncDist(c.request);
        EXPECT_FLOAT_EQ(volume.getTruncDist(), c.expected) << c.dims << " " << c.request;
        EXPECT_EQ(volume.requestedTruncDist(), c.request);
    }

    // Nothing is set here, so the defaults show: a voxel of 0.01171875 m times 256 cells makes 3 m
    // along x.
    TsdfVolume volume(cv::Vec3i(256, 256, 256));
    EXPECT_FLOAT_EQ(volume.getVoxelSize()[0], 0.01171875f);
    EXPECT_FLOAT_EQ(volume.getTruncDist(), 0.03f) << "a new volume: 2.1 voxels (0.0246 m) is less";

    TsdfVolume fine(cv::Vec3i(512, 8, 8));
    fine.setVolumeSize(cv::Vec3f(3.0f, 8 * edge512, 8 * edge512));
    fine.setTruncDist(0.01f);
    EXPECT_NEAR(fine.getTruncDist(), 0.0123047f, 1e-7f);
    // Doubling the size doubles the voxel edge to 0.01171875 m, and 2.1 of those are 0.0246094 m.
    // setTruncDist is not called again, so setVolumeSize has to work the distance out anew from
    // the stored request.
    fine.setVolumeSize(cv::Vec3f(6.0f, 16 * edge512, 16 * edge512));
    EXPECT_NEAR(fine.getTruncDist(), 0.0246094f, 1e-7f) << "the remembered request meets the new voxel size";
    EXPECT_EQ(fine.requestedTruncDist(), 0.01f);
}

TEST(GpuTsdfVolume, WeightsAndPoseAreSetIndependently)
{
    ScopedHostDevice host;
    TsdfVolume volume(cv::Vec3i(32, 32, 32));
    EXPECT_EQ(volume.getWeightScale(), 64);
    EXPECT_EQ(volume.getMaxWeight(), 64 * 256);
    volume.setWeightScale(10);
    // The maximum stays at its initial 64 * 256 = 16384: changing the scale does not rescale it,
    // and below, changing the maximum leaves the scale at 10.
    EXPECT_EQ(volume.getMaxWeight(), 16384);
    volume.setMaxWeight(100);
    EXPECT_EQ(volume.getWeightScale(), 10);
    EXPECT_EQ(volume.deviceView().weight_scale, 10);
    EXPECT_EQ(volume.deviceView().max_weight, 100);

    volume.premultiplyPose(cv::Affine3f().translate(cv::Vec3f(1.0f, 0.0f, 0.0f)));
    EXPECT_EQ(volume.getPose().translation(), cv::Vec3f(1.0f, 0.0f, 0.0f));
    // Turning 90 degrees about z after the shift carries (1, 0, 0) to (0, 1, 0). Multiplied on the
    // other side, the rotation would leave the translation at (1, 0, 0).
    volume.premultiplyPose(cv::Affine3f(cv::Vec3f(0.0f, 0.0f, float(CV_PI / 2)), cv::Vec3f(0.0f, 0.0f, 0.0f)));
    EXPECT_NEAR(volume.getPose().translation()[1], 1.0f, 1e-6f) << "applied after the current pose";
}

// Covers a zero side, a negative side and a grid of 2^33 voxels, a count that does not fit in 32
// bits. The device's allocation count must still be zero after all three.
TEST(GpuTsdfVolume, RejectsGridsItCannotHold)
{
    ScopedHostDevice host;
    const cv::Vec3i cases[] = {{0, 32, 32}, {32, -1, 32}, {2048, 2048, 2048}};
    for (const cv::Vec3i& dims : cases)
        EXPECT_THROW(TsdfVolume volume(dims), ntk::exception) << dims;
    EXPECT_EQ(host.device().allocations(), 0);
}

// Writes two voxels through the device view, which works because the host device's memory can be
// addressed directly, and looks for them in the downloaded arrays.
TEST(GpuTsdfVolume, DownloadGivesOneValueAndOneIntegerWeightPerVoxelInGridOrder)
{
    ScopedHostDevice host;
    TsdfVolume volume(cv::Vec3i(4, 4, 4));
    const kfusion::device::TsdfVolume view = volume.deviceView();
    *view.voxel(1, 2, 3) = kfusion::device::packVoxel(-0.5f, 2.75f);
    *view.voxel(3, 0, 0) = kfusion::device::packVoxel(0.25f, 16384.0f);

    std::vector<float> values;
    std::vector<int16_t> weights;
    volume.downloadTsdf(values, weights);
    ASSERT_EQ(values.size(), 64u);
    ASSERT_EQ(weights.size(), 64u);
    // The grid runs along x first, then y, then z, so voxel (1, 2, 3) has index 1 + 4 * (2 + 4 *
    // 3) = 57. Its value -0.5 survives packing unchanged, hence the exact comparison.
    EXPECT_EQ(values[1 + 4 * (2 + 4 * 3)], -0.5f);
    EXPECT_EQ(weights[1 + 4 * (2 + 4 * 3)], 2) << "2.75 is truncated";
    EXPECT_EQ(values[3], 0.25f);
    EXPECT_EQ(weights[3], 16384);
    // Voxel 0 was not written, so a new volume has to start out as zeros.
    EXPECT_EQ(values[0], 0.0f);
    EXPECT_EQ(weights[0], 0);

    // The same arrays are downloaded into again, so the values of the two written voxels must be
    // overwritten too.
    volume.clear();
    volume.downloadTsdf(values, weights);
    for (size_t i = 0; i < values.size(); ++i)
        ASSERT_TRUE(values[i] == 0.0f && weights[i] == 0) << i;
}

// One column of voxels seen head-on by a camera whose every pixel measures `dist` metres:
// the voxel centres of column (16, 16) lie on the optical axis at z = 0.305 + 0.01 k.
struct ColumnScene
{
    static constexpr int kSide = 32, kDepth = 256;
    // The truncation distance is three voxels, so six voxel centres fall inside the band around a
    // surface.
    static constexpr float kVoxel = 0.01f, kTrunc = 0.03f;
    std::vector<uint32_t> voxels = std::vector<uint32_t>(size_t(kSide) * kSide * kDepth, 0u);
    kfusion::device::TsdfVolume volume{};
    kfusion::device::TsdfIntegrator integrator{};

    ColumnScene()
    {
        // The view points into the scene's own vector, so that vector must not be resized and a
        // scene must not be copied.
        volume.data = voxels.data();
        volume.dims = {kSide, kSide, kDepth};
        volume.voxel_size = {kVoxel, kVoxel, kVoxel};
        volume.trunc_dist = kTrunc;
        volume.max_weight = 16384;
        volume.weight_scale = 64;
        // The centre of voxel (16, 16, 0) is at (0.165, 0.165, 0.005) in the volume. The shift
        // takes it to (0, 0, 0.305), on the optical axis.
        integrator.vol2cam = {{{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}}, {-0.165f, -0.165f, 0.3f}};
        // The axis projects to pixel (4, 4), the middle of the 9 x 9 image, whatever the depth, so
        // the entire column reads the same pixel.
        integrator.proj = {{100.0f, 100.0f}, {4.0f, 4.0f}};
        integrator.dists_size = {9, 9};
        // Has to stay the reciprocal of the volume's truncation distance, which is stored
        // separately.
        integrator.tranc_dist_inv = 1.0f / kTrunc;
    }
    float cameraZ(int k) const { return 0.305f + kVoxel * float(k); }
    // Consecutive k are one slice, 32 * 32 = 1024 elements, apart: k = 0 is element 528 and k = 1
    // is element 1552.
    uint32_t& voxel(int k) { return voxels[size_t(16) + kSide * (16 + size_t(kSide) * size_t(k))]; }
    void integrate(float dist, bool border)
    {
        // Distances are given as half floats, two bytes each, hence the row step of 18 bytes
        // against 9 for the mask. Both arrays live just for this call.
        std::vector<uint16_t> dists(81, kfusion::device::floatToHalf(dist));
        std::vector<uint8_t> mask(81, border ? 1 : 0);
        integrator.integrateColumn(volume, kfusion::cuda::PtrStepSz<uint16_t>(dists.data(), 18, 9, 9),
                                   kfusion::cuda::PtrStepSz<uint8_t>(mask.data(), 9, 9, 9), 16, 16);
    }
};

// Expected weights fall with the measured distance and match 25.6 / dist rounded: 64 at 0.4 m, 26
// at 1 m and 13 at 2 m. A border pixel gets weight 1 instead, as the two cases at 0.4 m show.
TEST(GpuTsdfVolume, IntegrationTruncatesInFrontKeepsFarBehindAndWeighsByDistance)
{
    struct Case
    {
        float dist;
        bool border;
        float weight;
    };
    const Case cases[] = {{0.4f, false, 64.0f}, {2.0f, false, 13.0f}, {0.4f, true, 1.0f}, {1.0f, false, 26.0f}};
    for (const Case& c : cases) {
        ColumnScene scene;
        // For 0.4 m this is (0.49 - 0.305) / 0.01 = 18.5, so float rounding picks voxel 18 or 19.
        // Either lies at least 0.085 m behind the surface, well past the truncation distance.
        const int behind = int(std::lround((c.dist + 3.0f * ColumnScene::kTrunc - 0.305f) / 0.01f));
        // A nonzero marker is needed to tell a voxel that was left alone from one that was written
        // with zeros.
        const uint32_t marked = kfusion::device::packVoxel(-0.5f, 7.0f);
        scene.voxel(behind) = marked;
        scene.integrate(c.dist, c.border);
        for (int k = 0; k < ColumnScene::kDepth; ++k) {
            // Positive in front of the surface. At 0.4 m, voxel 7 is at 0.375 m, so sdf is 0.025
            // and the expected value is 0.025 / 0.03, about 0.83.
            const float sdf = c.dist - scene.cameraZ(k);
            const uint32_t v = scene.voxel(k);
            SCOPED_TRACE(::testing::Message() << "dist " << c.dist << " voxel " << k << " sdf " << sdf);
            if (k == behind) {
                EXPECT_EQ(v, marked) << "three truncation distances behind the surface";
            } else if (sdf < -ColumnScene::kTrunc - 1e-4f) {
                EXPECT_EQ(v, 0u);
            } else if (sdf > ColumnScene::kTrunc + 1e-4f) {
                // In front of the band the value is cut to 1 but the weight still counts: this is
                // observed free space, unlike the untouched voxels behind.
                EXPECT_EQ(kfusion::device::voxelTsdf(v), 1.0f);
                EXPECT_EQ(kfusion::device::voxelWeight(v), c.weight);
            } else if (std::fabs(sdf) < ColumnScene::kTrunc - 1e-4f) {
                // The 0.1 mm margins keep float rounding from deciding the branch at the band's
                // edges. These distances put the voxel centres at odd multiples of 5 mm from the
                // surface, so none falls into the gaps. The tolerance of 0.04 amounts to 1.2 mm.
                EXPECT_NEAR(kfusion::device::voxelTsdf(v), sdf / ColumnScene::kTrunc, 0.04f);
                EXPECT_EQ(kfusion::device::voxelWeight(v), c.weight);
            }
        }
    }
    ColumnScene scene;
    scene.integrate(0.0f, false);
    for (int k = 0; k < ColumnScene::kDepth; ++k)
        ASSERT_EQ(scene.voxel(k), 0u) << "a pixel without distance changes nothing";
}

// A 1 m volume of 64 voxels per axis (its corner at the world origin) holding a floor plane and a
// sphere, seen by a 160 x 120 camera from 1.1 m.
class GpuTsdfAgainstCpu : public ::testing::Test
{
protected:
    static constexpr int kCells = 64;
    // Above 2.1 voxels (2.1 / 64 = 0.0328 m), so the GPU volume takes it as requested and both
    // volumes truncate at the same distance.
    static constexpr float kTrunc = 0.04f;
    testsupport::SyntheticScene scene;
    SyntheticCamera camera;
    cv::Mat depth;

    GpuTsdfAgainstCpu()
    {
        const cv::Vec3b grey(128, 128, 128);
        scene.addPlane({0.0, 0.0, 0.4}, {0.0, 0.0, 1.0}, testsupport::Material::plain(grey));
        // The sphere spans z = 0.43 to 0.67 and so hovers 3 cm above the plane. That is less than
        // the truncation distance, so the two surfaces influence each other's voxels near the
        // silhouette.
        scene.addSphere({0.5, 0.5, 0.55}, 0.12, testsupport::Material::plain(grey));
        testsupport::CameraIntrinsics k;
        k.width = 160;
        k.height = 120;
        k.fx = k.fy = 130.0;
        k.cx = 79.5;
        k.cy = 59.5;
        camera = SyntheticCamera::lookAt(k, {0.45, 0.5, 1.5}, {0.5, 0.5, 0.5});
        depth = scene.render(camera).depth;
    }

    // Repeats the pipeline's steps for one frame: millimetre depth, then distances and the border
    // mask, then integration. The caller must already hold a ScopedHostDevice. The size has to be
    // set because a new volume is not 1 m wide.
    void integrateGpu(TsdfVolume& volume)
    {
        volume.setVolumeSize(cv::Vec3f(1.0f, 1.0f, 1.0f));
        volume.setTruncDist(kTrunc);
        const kfusion::CameraIntrinsics intrinsics = kinfutest::pipelineIntrinsics(camera.intrinsics());
        const DeviceBuffer2D mm = kinfutest::uploadDepth(depth);
        DeviceBuffer2D dists, border, dilated;
        kfusion::cuda::computeDists(mm, intrinsics, dists);
        kfusion::cuda::computeDepthBorder(mm, border, dilated);
        // The dilated mask is the one integration takes; the plain border is just an intermediate
        // result. The pose needs no origin because the volume's corner is the world origin.
        volume.integrate(dists, kinfutest::pipelinePose(camera), intrinsics, dilated);
    }

    marv::VolumeCamera cpuCamera() const { return fusiontest::volumeCamera(camera); }

    void integrateCpu(marv::CpuTsdfVolume& volume)
    {
        volume.setResolution({kCells, kCells, kCells}, {1.0f, 1.0f, 1.0f});
        volume.setTruncationDistance(kTrunc);
        // The CPU volume takes the rendered metres directly, without the millimetre rounding on
        // the GPU side, which accounts for part of the differences tolerated below.
        volume.integrate(depth, marv::computeDepthRegion(depth, cv::Mat()), cpuCamera());
    }
};

TEST_F(GpuTsdfAgainstCpu, IntegrationGivesTheCpuVolumesDistances)
{
    ScopedHostDevice host;
    TsdfVolume gpu(cv::Vec3i(kCells, kCells, kCells));
    integrateGpu(gpu);
    std::vector<float> values;
    std::vector<int16_t> weights;
    gpu.downloadTsdf(values, weights);

    marv::CpuTsdfVolume cpu;
    integrateCpu(cpu);

    size_t gpuOnly = 0, gpuOnlyFreeSpace = 0, cpuOnly = 0;
    std::vector<double> diffs;
    for (size_t i = 0; i < values.size(); ++i) {
        // One index serves both volumes, which relies on their storing voxels in the same order.
        const marv::TsdfVoxel& c = cpu.voxels()[i];
        const bool seenGpu = weights[i] > 0, seenCpu = c.weight > 0;
        if (seenGpu && !seenCpu) {
            ++gpuOnly;
            // Exactly 1.0 is the value written in front of the truncation band, so it identifies
            // free space.
            gpuOnlyFreeSpace += values[i] == 1.0f;
        }
        cpuOnly += seenCpu && !seenGpu;
        if (seenGpu && seenCpu)
            diffs.push_back(std::fabs(double(values[i]) - double(c.tsdf) / marv::kTsdfScale));
    }
    // Fatal, because the mean divides by this count and back() needs an element.
    ASSERT_GT(diffs.size(), 10000u);
    // The CPU volume culls the free space nearer than 0.8 times the closest depth: there the GPU
    // volume holds more voxels, all of them in free space.
    EXPECT_GT(double(gpuOnlyFreeSpace), 0.999 * double(gpuOnly));
    // It also samples the image's outermost pixels a little more generously.
    EXPECT_LT(double(cpuOnly), 0.01 * double(diffs.size()));
    // The GPU volume sees depth in whole millimetres and distances as half floats: together up
    // to about 1 mm at 1 m, that is 1/40 of the truncation distance.
    std::sort(diffs.begin(), diffs.end());
    const double mean = std::accumulate(diffs.begin(), diffs.end(), 0.0) / double(diffs.size());
    // In units of the 4 cm truncation distance: 0.12 mm on average and 1.2 mm at worst.
    EXPECT_LT(mean, 0.003);
    EXPECT_LT(diffs.back(), 0.03);
}

TEST_F(GpuTsdfAgainstCpu, RaycastMatchesTheCpuRaycasterAndTheScene)
{
    ScopedHostDevice host;
    TsdfVolume gpu(cv::Vec3i(kCells, kCells, kCells));
    integrateGpu(gpu);
    const kfusion::CameraIntrinsics intrinsics = kinfutest::pipelineIntrinsics(camera.intrinsics());
    const int rows = depth.rows, cols = depth.cols;
    DeviceBuffer2D points, normals, depthMm;
    // Widths are in bytes: a point or normal is four floats, 16 bytes, and a depth is a 16-bit
    // integer.
    points.create(rows, cols * 16);
    normals.create(rows, cols * 16);
    depthMm.create(rows, cols * 2);
    gpu.raycast(kinfutest::pipelinePose(camera), intrinsics, points, normals);
    // Writes into the same normals image as the call above, so the normals checked below are the
    // ones from the depth raycast.
    gpu.raycastDepth(kinfutest::pipelinePose(camera), intrinsics, depthMm, normals);
    const auto gpuPoints = kinfutest::download<kfusion::device::Vec4f>(points);
    const auto gpuNormals = kinfutest::download<kfusion::device::Vec4f>(normals);
    const auto gpuDepth = kinfutest::download<uint16_t>(depthMm);

    marv::CpuTsdfVolume cpu;
    integrateCpu(cpu);
    marv::CpuRaycaster raycaster;
    const testsupport::CameraIntrinsics& k = camera.intrinsics();
    raycaster.raycast(marv::computeDepthRegion(depth, cv::Mat()), cpu, cpuCamera(), Eigen::Matrix4d::Identity(),
                      marv::RaycastIntrinsics{k.fx, k.fy, k.cx, k.cy, cols, rows});

    // Pixels whose surface point lies inside the volume, two voxels away from its faces, hit it.
    // The raycast finds the scene within half a voxel but at the sphere's silhouette, where the
    // volume blends the two surfaces, and agrees with the CPU raycast to a few millimetres.
    int inside = 0, hits = 0;
    std::vector<double> toScene, toCpu;
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < cols; ++c) {
            const size_t i = size_t(r) * size_t(cols) + size_t(c);
            const float truth = depth.at<float>(r, c);
            const Eigen::Vector3d world = camera.unproject(c, r, truth);
            // The world frame is the volume frame here, so the margin of two voxels, 2 / 64 =
            // 0.03125 m, can be tested on world coordinates directly.
            if (truth > 0.0f && world.minCoeff() > 2.0 / kCells && world.maxCoeff() < 1.0 - 2.0 / kCells)
                ++inside;
            const kfusion::device::Vec4f& p = gpuPoints[i];
            // NaN marks a ray that met no surface.
            if (std::isnan(p.x))
                continue;
            ++hits;
            // Points are in the pipeline's camera frame, where z points forward, so z compares
            // directly with the rendered depth.
            toScene.push_back(std::fabs(double(p.z) - double(truth)));
            // Rounding to whole millimetres costs up to 0.5 mm; the remaining 0.1 mm absorbs float
            // error.
            EXPECT_NEAR(gpuDepth[i] * 0.001f, p.z, 0.0006f);
            const kfusion::device::Vec4f& n = gpuNormals[i];
            // The point is also the direction of its viewing ray, so a negative dot product means
            // that the normal turns back towards the camera.
            EXPECT_LT(n.x * p.x + n.y * p.y + n.z * p.z, 0.0f) << "normals face the camera";
            const float cpuDepth = raycaster.depth().at<float>(r, c);
            if (cpuDepth > 0.0f)
                toCpu.push_back(std::fabs(double(p.z) - double(cpuDepth)));
        }
    }
    // Rays that meet the surface nearer to the volume's faces count as hits as well, so hits may
    // exceed inside; only a shortfall above one percent fails.
    EXPECT_GE(hits, inside * 99 / 100);
    std::sort(toScene.begin(), toScene.end());
    // After sorting, these indices are the median and the 99th percentile. The limit of 8 mm is
    // about half of the 15.6 mm voxel.
    EXPECT_LT(toScene[toScene.size() / 2], 0.002);
    EXPECT_LT(toScene[toScene.size() * 99 / 100], 0.008);
    // Pixels the CPU raycast missed are left out of toCpu, so this keeps the comparison from
    // resting on a few pixels. It also ensures an element for the indexing below.
    ASSERT_GT(toCpu.size(), size_t(hits) * 9 / 10);
    std::sort(toCpu.begin(), toCpu.end());
    EXPECT_LT(toCpu[toCpu.size() / 2], 0.001);
    EXPECT_LT(toCpu[toCpu.size() * 99 / 100], 0.006);

    // A camera looking away from the volume hits nothing.
    const SyntheticCamera away = SyntheticCamera::lookAt(camera.intrinsics(), {0.5, 0.5, 1.5}, {0.5, 0.5, 3.0});
    // The images still hold the hits of the previous view, so this also shows that a miss
    // overwrites old pixels with NaN.
    gpu.raycast(kinfutest::pipelinePose(away), intrinsics, points, normals);
    for (const kfusion::device::Vec4f& p : kinfutest::download<kfusion::device::Vec4f>(points))
        ASSERT_TRUE(std::isnan(p.x));
    for (const kfusion::device::Vec4f& n : kinfutest::download<kfusion::device::Vec4f>(normals))
        ASSERT_TRUE(std::isnan(n.x));
}

TEST_F(GpuTsdfAgainstCpu, DownloadedVolumeMeshesWithTheCpuMarchingCubes)
{
    ScopedHostDevice host;
    TsdfVolume gpu(cv::Vec3i(kCells, kCells, kCells));
    integrateGpu(gpu);
    std::vector<float> values;
    std::vector<int16_t> weights;
    gpu.downloadTsdf(values, weights);

    marv::CpuTsdfVolume cpu;
    // Takes over the downloaded arrays as they are, which ties together the element order, value
    // scale and integer weights of the two volumes.
    cpu.setFromArrays({kCells, kCells, kCells}, {1.0f, 1.0f, 1.0f}, values.data(), weights.data());
    ntk::Mesh mesh;
    marv::VoxelRange range;
    range.xEnd = range.yEnd = range.zEnd = kCells;
    marv::extractMesh(cpu, 1, range, mesh, true);
    ASSERT_GT(mesh.vertices.size(), 500u);
    std::vector<double> toScene;
    for (const cv::Point3f& v : mesh.vertices) {
        const double toPlane = std::fabs(v.z - 0.4);
        // Distance from the sphere's surface: a vertex at its top, (0.5, 0.5, 0.67), is 0.12 from
        // the centre and gives 0.
        const double toSphere = std::fabs(cv::norm(cv::Vec3d(v.x - 0.5, v.y - 0.5, v.z - 0.55)) - 0.12);
        // A vertex is judged by the nearer surface, since the mesh does not tell which one it
        // belongs to.
        toScene.push_back(std::min(toPlane, toSphere));
    }
    // Within half a voxel of the scene, but for the sphere's silhouette.
    std::sort(toScene.begin(), toScene.end());
    EXPECT_LT(toScene[toScene.size() * 99 / 100], 0.008);
    // Even the worst vertex must stay within 3 cm, just under two voxels.
    EXPECT_LT(toScene.back(), 0.03);
}

} // namespace
