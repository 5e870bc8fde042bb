#include <marv/reconstruct/cpu_raycaster.h>

#include <testsupport/SyntheticCamera.h>

#include <opencv2/core.hpp>

#include <gtest/gtest.h>

#include <cmath>

namespace {

using marv::CpuRaycaster;
using marv::CpuTsdfVolume;
using marv::DepthRegion;
using marv::RaycastIntrinsics;
using marv::VolumeCamera;
using testsupport::CameraIntrinsics;
using testsupport::SyntheticCamera;

VolumeCamera volumeCamera(const SyntheticCamera& camera)
{
    const CameraIntrinsics& k = camera.intrinsics();
    return VolumeCamera::fromCameraToVolume(camera.cameraToWorld().matrix(), k.fx, k.fy, k.cx,
                                            k.cy);
}

RaycastIntrinsics raycastIntrinsics(const CameraIntrinsics& k)
{
    return RaycastIntrinsics{k.fx, k.fy, k.cx, k.cy, k.width, k.height};
}

// A 1 m volume holding the plane z = 0.5 seen from +z: positive (free) above it, negative below.
CpuTsdfVolume planeVolume(bool flipped = false)
{
    const int n = 128;
    const float truncation = 0.02f;
    CpuTsdfVolume volume;
    std::vector<float> tsdf(size_t(n * n * n));
    std::vector<int16_t> weights(tsdf.size(), 10);
    for (int k = 0; k < n; ++k) {
        const float z = (k + 0.5f) / n;
        const float t = std::max(-1.0f, std::min(1.0f, (z - 0.5f) / truncation));
        for (size_t m = 0; m < size_t(n * n); ++m)
            tsdf[size_t(k) * n * n + m] = flipped ? -t : t;
    }
    volume.setFromArrays({n, n, n}, {1.0f, 1.0f, 1.0f}, tsdf.data(), weights.data());
    volume.setTruncationDistance(truncation);
    return volume;
}

DepthRegion wholeImage(float nearDepth = 0.5f)
{
    DepthRegion region;
    region.x = -12.8f;
    region.y = -9.6f;
    region.width = 640 + 25.6f;
    region.height = 480 + 19.2f;
    region.nearDepth = nearDepth;
    region.depthRange = 1.0f;
    return region;
}

} // namespace

TEST(CpuRaycaster, FindsThePlaneWithItsNormalDepthAndShading)
{
    const CpuTsdfVolume volume = planeVolume();
    // Looking down at the plane from 0.6 m, slightly tilted.
    const SyntheticCamera camera = SyntheticCamera::lookAt(
        CameraIntrinsics::vga(), {0.45, 0.5, 1.1}, {0.5, 0.52, 0.5});
    // Points and normals are delivered in a frame shifted by (1, 2, 3) from the volume.
    Eigen::Matrix4d volumeToOutput = Eigen::Matrix4d::Identity();
    volumeToOutput.block<3, 1>(0, 3) = Eigen::Vector3d(1, 2, 3);

    CpuRaycaster raycaster;
    raycaster.raycast(wholeImage(0.5f), volume, volumeCamera(camera), volumeToOutput,
                      raycastIntrinsics(camera.intrinsics()));
    ASSERT_EQ(raycaster.points().size(), cv::Size(640, 480));

    int hits = 0;
    for (int r = 0; r < 480; r += 7) {
        for (int c = 0; c < 640; c += 7) {
            const cv::Vec3f p = raycaster.points().at<cv::Vec3f>(r, c);
            const cv::Vec3f n = raycaster.normals().at<cv::Vec3f>(r, c);
            const float depth = raycaster.depth().at<float>(r, c);
            const cv::Vec3b shade = raycaster.shade().at<cv::Vec3b>(r, c);
            if (std::isnan(p[0]))
                continue;
            ++hits;
            EXPECT_NEAR(p[2] - 3.0f, 0.5f, 1e-3f); // on the plane, in the output frame
            EXPECT_NEAR(n[2], 1.0f, 1e-3f);
            // The hit point seen from the camera is at the measured depth.
            const Eigen::Vector3d world(p[0] - 1.0, p[1] - 2.0, p[2] - 3.0);
            EXPECT_NEAR(depth, camera.project(world).z(), 1e-4);
            EXPECT_EQ(shade[0], shade[1]);
            EXPECT_EQ(shade[1], shade[2]);
            // Light at the eye: 0.3 + 0.5·h + 0.2·(2h² − 1)^20, h = cos(view angle).
            const Eigen::Vector3d toEye = (camera.cameraToWorld().translation() - world).normalized();
            const double h = toEye.z();
            const double intensity = 0.3 + 0.5 * h + 0.2 * std::pow(2 * h * h - 1, 20);
            EXPECT_NEAR(shade[0], int(std::min(1.0, intensity) * 255), 2);
        }
    }
    EXPECT_GT(hits, 5000);
}

TEST(CpuRaycaster, ARayMeetingTheSurfaceFromBehindFindsNothing)
{
    // Negative above the plane and positive below: seen from above, every ray goes from behind
    // the surface into free space.
    const CpuTsdfVolume volume = planeVolume(true);
    const SyntheticCamera camera =
        SyntheticCamera::lookAt(CameraIntrinsics::vga(), {0.5, 0.5, 1.1}, {0.5, 0.5, 0.5});
    CpuRaycaster raycaster;
    raycaster.raycast(wholeImage(0.5f), volume, volumeCamera(camera), Eigen::Matrix4d::Identity(),
                      raycastIntrinsics(camera.intrinsics()));
    EXPECT_EQ(cv::countNonZero(raycaster.depth()), 0);
    EXPECT_EQ(cv::countNonZero(raycaster.shade().reshape(1)), 0);
}

TEST(CpuRaycaster, SubsampledImagesLeavePixelsOutsideTheRegionEmpty)
{
    const CpuTsdfVolume volume = planeVolume();
    const SyntheticCamera camera =
        SyntheticCamera::lookAt(CameraIntrinsics::vga(), {0.5, 0.5, 1.1}, {0.5, 0.5, 0.5});
    DepthRegion region = wholeImage(0.5f);
    region.x = 200; // full-resolution columns 200 to 400, rows 100 to 300
    region.width = 200;
    region.y = 100;
    region.height = 200;

    CpuRaycaster raycaster;
    raycaster.setSubsampling(2);
    raycaster.raycast(region, volume, volumeCamera(camera), Eigen::Matrix4d::Identity(),
                      raycastIntrinsics(camera.intrinsics()));
    ASSERT_EQ(raycaster.depth().size(), cv::Size(320, 240));
    for (int r = 0; r < 240; ++r) {
        for (int c = 0; c < 320; ++c) {
            const bool inside = c >= 100 && c <= 200 && r >= 50 && r <= 150;
            const float depth = raycaster.depth().at<float>(r, c);
            if (inside) {
                ASSERT_NEAR(depth, 0.6f, 2e-3f) << r << " " << c;
            } else {
                ASSERT_EQ(depth, 0.0f) << r << " " << c;
                ASSERT_TRUE(std::isnan(raycaster.points().at<cv::Vec3f>(r, c)[0]));
                ASSERT_TRUE(std::isnan(raycaster.normals().at<cv::Vec3f>(r, c)[0]));
                ASSERT_EQ(raycaster.shade().at<cv::Vec3b>(r, c), cv::Vec3b(0, 0, 0));
            }
        }
    }
}
