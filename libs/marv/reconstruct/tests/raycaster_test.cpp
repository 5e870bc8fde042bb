#include "fusion_frames.h"

#include <marv/reconstruct/cpu_raycaster.h>

#include <testsupport/FusionScenes.h>
#include <testsupport/SyntheticCamera.h>

#include <ntk/thread/worker_thread_pool.h>

#include <Eigen/Geometry>

#include <opencv2/core.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using marv::CpuRaycaster;
using marv::CpuTsdfVolume;
using marv::DepthRegion;
using marv::RaycastIntrinsics;
using marv::VolumeCamera;
using testsupport::CameraIntrinsics;
using testsupport::SyntheticCamera;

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

// The box room with its sphere in a 2.56 m volume of 128³ voxels (the room's centre at the
// volume's), fused from a few views of the orbit around the sphere.
const float kRoomOffset = 1.28f;

VolumeCamera roomCamera(const SyntheticCamera& camera)
{
    return fusiontest::volumeCamera(camera, kRoomOffset);
}

CpuTsdfVolume roomVolume(const std::shared_ptr<vortk::WorkerThreadPool>& pool)
{
    const testsupport::SyntheticScene scene = testsupport::boxRoomWithSphere();
    CpuTsdfVolume volume(pool);
    volume.setResolution({128, 128, 128}, {2.56f, 2.56f, 2.56f});
    volume.setTruncationDistance(0.05f);
    for (double degrees : {0.0, 25.0, 50.0}) {
        const SyntheticCamera camera = testsupport::orbitCamera(degrees);
        const cv::Mat depth = scene.render(camera).depth;
        volume.integrate(depth, marv::computeDepthRegion(depth, cv::Mat()), roomCamera(camera));
    }
    return volume;
}

// One ray marched sample by sample with no empty-space skipping, as the raycaster's own rules
// say: from the later of the grid entry and the start depth, in steps of 0.8 truncations, to the
// first change from positive to negative of the voxel each sample falls in, refined once by
// linear interpolation of trilinear samples. Returns the distance along the ray, or NaN.
float referenceMarch(const CpuTsdfVolume& volume, const Eigen::Vector3f& origin,
                     const Eigen::Vector3f& dir, float startTime)
{
    const int res[3] = {volume.resX(), volume.resY(), volume.resZ()};
    const Eigen::Vector3f size(volume.voxelSizeX(), volume.voxelSizeY(), volume.voxelSizeZ());
    const Eigen::Vector3f inv = size.cwiseInverse();
    const Eigen::Vector3f extent(res[0] * size.x(), res[1] * size.y(), res[2] * size.z());
    const float step = 0.8f * volume.truncationDistance();
    const float limit = 3.0f * (extent.x() + extent.y() + extent.z());
    const float nan = std::numeric_limits<float>::quiet_NaN();
    float tIn = -std::numeric_limits<float>::infinity(), tOut = -tIn;
    for (int a = 0; a < 3; ++a) {
        tIn = std::max(tIn, ((dir[a] > 0 ? 0.0f : extent[a]) - origin[a]) / dir[a]);
        tOut = std::min(tOut, ((dir[a] > 0 ? extent[a] : 0.0f) - origin[a]) / dir[a]);
    }
    tIn = std::max(tIn, 0.0f);
    float t = std::max(tIn, startTime);
    if (!(tIn < tOut) || !(t < limit))
        return nan;
    const auto value = [&](const Eigen::Vector3f& p, bool clamp) {
        int idx[3];
        for (int a = 0; a < 3; ++a) {
            float q = p[a] * inv[a];
            if (clamp)
                q = std::max(0.0f, std::min(float(res[a] - 1), q));
            idx[a] = int(q);
        }
        return int(volume.voxels()[volume.voxelIndex(idx[0], idx[1], idx[2])].tsdf);
    };
    int previous = value(origin + t * dir, true);
    for (;;) {
        const float tn = t + step;
        const Eigen::Vector3f q(origin.x() + tn * dir.x(), origin.y() + tn * dir.y(),
                                origin.z() + tn * dir.z());
        for (int a = 0; a < 3; ++a) {
            const float c = q[a] * inv[a];
            if (!(c > -1.0f && c < float(res[a])))
                return nan;
        }
        const int current = value(q, false);
        if (previous < 0 && current > 0)
            return nan;
        if (previous > 0 && current < 0)
            break;
        t = tn;
        previous = current;
        if (!(t < limit))
            return nan;
    }
    const Eigen::Vector3f p1 = origin + t * dir, p2 = origin + (t + step) * dir;
    const float ft = volume.interpolate(p1.x(), p1.y(), p1.z());
    const float ft2 = volume.interpolate(p2.x(), p2.y(), p2.z());
    if (std::isnan(ft) || std::isnan(ft2))
        return nan;
    for (int a = 0; a < 3; ++a) {
        const float c = p1[a] * inv[a];
        if (!(c >= 2.0f && c < float(res[a] - 2)))
            return nan;
    }
    return t - step * ft / (ft2 - ft);
}

// Pixels of a camera's view marched one by one: the direction of pixel (r, c) as the raycaster
// takes it for one pixel, and the distance referenceMarch finds along it (NaN for no surface).
struct ReferenceRays
{
    Eigen::Matrix4f cameraToVolume;
    Eigen::Vector3f origin;
    float fx, fy, cx, cy;

    ReferenceRays(const VolumeCamera& view, const CameraIntrinsics& k)
        : cameraToVolume(view.volumeToCamera.inverse().cast<float>()),
          origin(view.centre().cast<float>()), fx(float(k.fx)), fy(float(k.fy)), cx(float(k.cx)),
          cy(float(k.cy))
    {
    }

    float march(const CpuTsdfVolume& volume, int r, int c, float startTime,
                Eigen::Vector3f& dir) const
    {
        const float xn = (float(c) - cx) / fx, yn = (cy - float(r)) / fy;
        dir = ((cameraToVolume * Eigen::Vector4f(xn, yn, -1.0f, 1.0f)).head<3>() - origin)
                  .normalized();
        return referenceMarch(volume, origin, dir, startTime);
    }
};

} // namespace

// Rays skip the bricks that hold no negative value and rows of tiles are shared over a pool:
// neither may change what a ray finds. A pool gives the same images to the bit, and every pixel
// finds the surface a plain march finds, at the same distance.
TEST(CpuRaycaster, SkippingEmptySpaceAndSharingTheWorkChangeNothing)
{
    const auto pool = std::make_shared<vortk::WorkerThreadPool>("RaycastTest", 3);
    const CpuTsdfVolume volume = roomVolume(pool);
    const SyntheticCamera camera = testsupport::orbitCamera(35.0);
    const VolumeCamera view = roomCamera(camera);
    const DepthRegion region = wholeImage(0.3f);
    const Eigen::Matrix4d toWorld =
        Eigen::Affine3d(Eigen::Translation3d(Eigen::Vector3d::Constant(-kRoomOffset))).matrix();

    CpuRaycaster alone, shared(pool);
    alone.raycast(region, volume, view, toWorld, raycastIntrinsics(camera.intrinsics()));
    shared.raycast(region, volume, view, toWorld, raycastIntrinsics(camera.intrinsics()));
    EXPECT_TRUE(fusiontest::sameImage(alone.points(), shared.points()));
    EXPECT_TRUE(fusiontest::sameImage(alone.normals(), shared.normals()));
    EXPECT_TRUE(fusiontest::sameImage(alone.depth(), shared.depth()));
    EXPECT_TRUE(fusiontest::sameImage(alone.shade(), shared.shade()));

    const CameraIntrinsics& k = camera.intrinsics();
    const ReferenceRays rays(view, k);
    const Eigen::Vector3f& origin = rays.origin;
    int hits = 0;
    for (int r = 0; r < k.height; ++r) {
        for (int c = 0; c < k.width; ++c) {
            Eigen::Vector3f dir;
            const float t = rays.march(volume, r, c, 0.8f * region.nearDepth, dir);
            const cv::Vec3f p = shared.points().at<cv::Vec3f>(r, c);
            ASSERT_EQ(std::isnan(t), std::isnan(p[0])) << r << " " << c;
            if (std::isnan(t))
                continue;
            ++hits;
            const Eigen::Vector3f expected = origin + t * dir - Eigen::Vector3f::Constant(kRoomOffset);
            ASSERT_NEAR(p[0], expected.x(), 1e-5f) << r << " " << c;
            ASSERT_NEAR(p[1], expected.y(), 1e-5f) << r << " " << c;
            ASSERT_NEAR(p[2], expected.z(), 1e-5f) << r << " " << c;
        }
    }
    EXPECT_GT(hits, k.width * k.height / 2);
}

// Directions, normals and shading are computed for four pixels of a row at a time, the pixels
// left over one by one: every pixel must get, to the bit, what the formulas give for it alone.
// The window's odd width and offset leave rows of every length from 1 to 16 in the tiles.
TEST(CpuRaycaster, PixelsInLanesMatchTheOnePixelFormulasBitForBit)
{
    const CpuTsdfVolume volume = roomVolume(nullptr);
    const SyntheticCamera camera = testsupport::orbitCamera(35.0);
    const VolumeCamera view = roomCamera(camera);
    DepthRegion region = wholeImage(0.3f);
    region.x = 3;
    region.width = 633;
    CpuRaycaster raycaster;
    raycaster.raycast(region, volume, view, Eigen::Matrix4d::Identity(),
                      raycastIntrinsics(camera.intrinsics()));

    const auto bits = [](float f) {
        uint32_t b;
        std::memcpy(&b, &f, sizeof b);
        return b;
    };
    const CameraIntrinsics& k = camera.intrinsics();
    const ReferenceRays rays(view, k);
    const Eigen::Vector3f& origin = rays.origin;
    int hits = 0;
    for (int r = 0; r < k.height; ++r) {
        for (int c = 3; c <= 636; ++c) {
            Eigen::Vector3f dir;
            const float t = rays.march(volume, r, c, 0.8f * region.nearDepth, dir);
            const cv::Vec3f p = raycaster.points().at<cv::Vec3f>(r, c);
            ASSERT_EQ(std::isnan(t), std::isnan(p[0])) << r << " " << c;
            if (std::isnan(t))
                continue;
            ++hits;
            const Eigen::Vector3f v = origin + t * dir;
            Eigen::Vector3f g;
            volume.centralDifferences(v.x(), v.y(), v.z(), g.data());
            const Eigen::Vector3f n = g / g.norm();
            const Eigen::Vector3f l = (origin - v).normalized();
            const float h = n.dot(l);
            const Eigen::Vector3f reflected = (2.0f * h * n - l).normalized();
            // x^20 as the raycaster takes it, by squaring.
            const float x = std::max(0.0f, reflected.dot(l)), x2 = x * x, x5 = x2 * x2 * x;
            const float specular = (x5 * x5) * (x5 * x5);
            const float intensity =
                std::min(1.0f, 0.3f + 0.5f * std::max(0.0f, h) + 0.2f * specular);
            const cv::Vec3f normal = raycaster.normals().at<cv::Vec3f>(r, c);
            for (int a = 0; a < 3; ++a) {
                ASSERT_EQ(bits(p[a]), bits(v[a])) << r << " " << c << " axis " << a;
                ASSERT_EQ(bits(normal[a]), bits(n[a])) << r << " " << c << " axis " << a;
            }
            // A NaN normal (no gradient) leaves the pixel black.
            const uint8_t grey = std::isnan(n.x()) ? 0 : uint8_t(int(intensity * 255.0f));
            ASSERT_EQ(raycaster.shade().at<cv::Vec3b>(r, c), cv::Vec3b::all(grey)) << r << " " << c;
        }
    }
    EXPECT_GT(hits, k.width * k.height / 2);
}

namespace raycast_lanes_test {

using marv::CpuRaycaster;

uint32_t floatBits(float f)
{
    uint32_t b;
    std::memcpy(&b, &f, sizeof b);
    return b;
}

// An output frame turned by `angle` about `axis` and shifted by `shift`.
Eigen::Matrix4d turnedFrame(double angle, const Eigen::Vector3d& axis, const Eigen::Vector3d& shift)
{
    Eigen::Matrix4d turned = Eigen::Matrix4d::Identity();
    turned.block<3, 3>(0, 0) = Eigen::AngleAxisd(angle, axis.normalized()).toRotationMatrix();
    turned.block<3, 1>(0, 3) = shift;
    return turned;
}

// A scene the lane widths are compared on: a volume, a camera and the region the rays start from.
struct LaneScene
{
    const char* name;
    CpuTsdfVolume volume;
    VolumeCamera view;
    CameraIntrinsics intrinsics;
    DepthRegion region;
};

// The room of the orbit with a square tunnel through the sphere and the wall behind it cleared
// to never-seen voxels (value 0), so that rays cross zeros and pass through to the far wall.
CpuTsdfVolume roomWithAHole()
{
    CpuTsdfVolume volume = roomVolume(nullptr);
    marv::VoxelArray& voxels = volume.voxels();
    for (int k = 40; k < 88; ++k) {
        for (int j = 56; j < 72; ++j) {
            for (int i = 0; i < 128; ++i) {
                if (i > 56 && i < 72)
                    voxels[volume.voxelIndex(i, j, k)] = marv::TsdfVoxel{0, 0};
            }
        }
    }
    return volume;
}

std::vector<LaneScene> laneScenes()
{
    std::vector<LaneScene> scenes;
    const SyntheticCamera orbit = testsupport::orbitCamera(35.0);
    scenes.push_back({"orbit model", roomVolume(nullptr), roomCamera(orbit), orbit.intrinsics(),
                      wholeImage(0.3f)});
    const SyntheticCamera front = testsupport::orbitCamera(0.0);
    scenes.push_back({"hole", roomWithAHole(), roomCamera(front), front.intrinsics(),
                      wholeImage(0.3f)});
    // Eye 1 cm above the plane looking along it: the rays meet it at glancing angles.
    const SyntheticCamera grazing = SyntheticCamera::lookAt(
        CameraIntrinsics::vga(), {0.05, 0.5, 0.51}, {0.95, 0.52, 0.49});
    scenes.push_back({"grazing", planeVolume(), fusiontest::volumeCamera(grazing), grazing.intrinsics(),
                      wholeImage(0.02f)});
    // Outside the grid, looking past its edge: rays enter through a side, leave through others,
    // miss the grid or meet the plane near the faces.
    const SyntheticCamera outside = SyntheticCamera::lookAt(
        CameraIntrinsics::vga(), {1.4, 0.2, 1.1}, {0.8, 0.6, 0.5});
    scenes.push_back({"leaving the volume", planeVolume(), fusiontest::volumeCamera(outside),
                      outside.intrinsics(), wholeImage(0.1f)});
    const SyntheticCamera above =
        SyntheticCamera::lookAt(CameraIntrinsics::vga(), {0.5, 0.5, 1.1}, {0.5, 0.5, 0.5});
    scenes.push_back({"from behind", planeVolume(true), fusiontest::volumeCamera(above), above.intrinsics(),
                      wholeImage(0.5f)});
    return scenes;
}

struct LaneImages
{
    cv::Mat points, normals, shade, depth;
};

LaneImages raycastWith(CpuRaycaster::Lanes lanes, const LaneScene& scene,
                       const Eigen::Matrix4d& volumeToOutput)
{
    CpuRaycaster::setLanes(lanes);
    CpuRaycaster raycaster;
    raycaster.raycast(scene.region, scene.volume, scene.view, volumeToOutput,
                      raycastIntrinsics(scene.intrinsics));
    CpuRaycaster::setLanes(CpuRaycaster::Lanes::Widest);
    return {raycaster.points().clone(), raycaster.normals().clone(), raycaster.shade().clone(),
            raycaster.depth().clone()};
}

} // namespace raycast_lanes_test

// Rays are marched eight (AVX2) or four (SSE2) at once where the processor allows: every width
// gives the images of the one-ray march byte for byte, whose surfaces are the ones a plain march
// sample by sample finds, to the bit. Scenes: the orbit's model (also delivered in a rotated and
// shifted output frame), a hole of never-seen voxels, rays grazing a plane, rays entering and
// leaving the grid, and a surface seen from behind.
TEST(CpuRaycaster, EveryLaneWidthGivesTheImagesOfTheOneRayMarch)
{
    using namespace raycast_lanes_test;
    const auto bits = floatBits;
    const Eigen::Matrix4d turned =
        turnedFrame(0.7, Eigen::Vector3d(1, 2, 3), Eigen::Vector3d(0.3, -1.2, 2.5));
    for (const LaneScene& scene : laneScenes()) {
        SCOPED_TRACE(scene.name);
        for (const Eigen::Matrix4d& output : {Eigen::Matrix4d(Eigen::Matrix4d::Identity()), turned}) {
            const LaneImages one = raycastWith(CpuRaycaster::Lanes::One, scene, output);
            for (CpuRaycaster::Lanes lanes : {CpuRaycaster::Lanes::Four, CpuRaycaster::Lanes::Widest}) {
                SCOPED_TRACE(lanes == CpuRaycaster::Lanes::Four ? "four lanes" : "widest lanes");
                const LaneImages wide = raycastWith(lanes, scene, output);
                EXPECT_TRUE(fusiontest::sameImage(one.points, wide.points));
                EXPECT_TRUE(fusiontest::sameImage(one.normals, wide.normals));
                EXPECT_TRUE(fusiontest::sameImage(one.depth, wide.depth));
                EXPECT_TRUE(fusiontest::sameImage(one.shade, wide.shade));
            }
            if (output != Eigen::Matrix4d::Identity())
                continue;
            // The one-ray march against the plain march, pixel by pixel.
            const ReferenceRays rays(scene.view, scene.intrinsics);
            int hits = 0, empty = 0;
            for (int r = 0; r < one.points.rows; ++r) {
                for (int c = 0; c < one.points.cols; ++c) {
                    Eigen::Vector3f dir;
                    const float t = rays.march(scene.volume, r, c, 0.8f * scene.region.nearDepth, dir);
                    const cv::Vec3f p = one.points.at<cv::Vec3f>(r, c);
                    ASSERT_EQ(std::isnan(t), std::isnan(p[0])) << r << " " << c;
                    if (std::isnan(t)) {
                        ++empty;
                        continue;
                    }
                    ++hits;
                    const Eigen::Vector3f v = rays.origin + t * dir;
                    for (int a = 0; a < 3; ++a)
                        ASSERT_EQ(bits(p[a]), bits(v[a])) << r << " " << c << " axis " << a;
                }
            }
            // Each scene has pixels of both kinds but the surface seen from behind, which has none.
            if (std::string(scene.name) == "from behind") {
                EXPECT_EQ(hits, 0);
            } else {
                EXPECT_GT(hits, 1000);
                EXPECT_GT(empty, 1000);
            }
        }
    }
}


// The hits are written out four pixels at a time where four lie side by side: each pixel holds
// the point, the normal and the depth the one-pixel formulas give, to the bit, in a turned and
// shifted output frame too (the surface points and normals in the grid's frame are those written
// with an identity output).
TEST(CpuRaycaster, HitsInTheOutputFrameAreTheOnePixelProducts)
{
    using namespace raycast_lanes_test;
    const auto bits = floatBits;
    const Eigen::Matrix4d turned =
        turnedFrame(-1.1, Eigen::Vector3d(2, -1, 0.5), Eigen::Vector3d(-0.7, 0.4, 1.9));
    const Eigen::Matrix4f q = turned.cast<float>();
    const Eigen::Matrix3f rotation = marv::outputRotation(turned);
    for (const LaneScene& scene : laneScenes()) {
        SCOPED_TRACE(scene.name);
        const Eigen::Matrix4f toCamera = scene.view.volumeToCamera.cast<float>();
        for (CpuRaycaster::Lanes lanes : {CpuRaycaster::Lanes::One, CpuRaycaster::Lanes::Widest}) {
            const LaneImages grid = raycastWith(lanes, scene, Eigen::Matrix4d::Identity());
            const LaneImages moved = raycastWith(lanes, scene, turned);
            int hits = 0;
            for (int r = 0; r < grid.points.rows; ++r) {
                for (int c = 0; c < grid.points.cols; ++c) {
                    const cv::Vec3f p = grid.points.at<cv::Vec3f>(r, c);
                    const cv::Vec3f m = moved.points.at<cv::Vec3f>(r, c);
                    ASSERT_EQ(std::isnan(p[0]), std::isnan(m[0])) << r << " " << c;
                    if (std::isnan(p[0]))
                        continue;
                    ++hits;
                    const Eigen::Vector3f v(p[0], p[1], p[2]);
                    const cv::Vec3f g = grid.normals.at<cv::Vec3f>(r, c);
                    const Eigen::Vector3f n(g[0], g[1], g[2]);
                    const Eigen::Vector4f point = q * v.homogeneous();
                    const Eigen::Vector3f normal = rotation.lazyProduct(n);
                    const cv::Vec3f mn = moved.normals.at<cv::Vec3f>(r, c);
                    for (int a = 0; a < 3; ++a) {
                        ASSERT_EQ(bits(m[a]), bits(point[a])) << r << " " << c << " axis " << a;
                        ASSERT_EQ(bits(mn[a]), bits(normal[a])) << r << " " << c << " axis " << a;
                    }
                    const float depth = -(toCamera.row(2).dot(v.homogeneous()));
                    ASSERT_EQ(bits(moved.depth.at<float>(r, c)), bits(depth)) << r << " " << c;
                    ASSERT_EQ(moved.shade.at<cv::Vec3b>(r, c), grid.shade.at<cv::Vec3b>(r, c));
                }
            }
            if (std::string(scene.name) != "from behind") {
                EXPECT_GT(hits, 0);
            }
        }
    }
}

// Skips land where the additions one by one would: across binades, with steps that fall halfway
// between two floats of t's binade, steps too small to move t, and starts below one step.
TEST(CpuRaycaster, AddingAStepRepeatedlyMatchesTheAdditionsBitForBit)
{
    const auto byLoop = [](float t, float step, int count) {
        for (int n = 0; n < count; ++n)
            t += step;
        return t;
    };
    struct Case
    {
        float t, step;
        int count;
    };
    const Case cases[] = {
        {0.24f, 0.0234375f, 500},      // crosses several binades
        {0.5f, 0.75f * 0x1p-25f, 100}, // three quarters of a unit of [0.5, 1): rounded up
        {1.0f, 0x1p-24f, 40},          // exactly half a unit of [1, 2): ties, rounded to even
        {1.0f, 3 * 0x1p-24f, 41},      // one and a half units: ties again
        {1.0f, 0x1p-26f, 10},          // a quarter of a unit: t never moves
        {0.0f, 0.02f, 300},            // from zero
        {0.001f, 0.02f, 300},          // from below one step
        {3.9999f, 0.01919f, 10000},
        {2.5f, 0.02f, 0},
    };
    for (const Case& c : cases) {
        const float expected = byLoop(c.t, c.step, c.count);
        const float got = marv::addRepeatedly(c.t, c.step, c.count);
        EXPECT_EQ(0, std::memcmp(&expected, &got, sizeof(float)))
            << c.t << " + " << c.count << " x " << c.step << ": " << got << " vs " << expected;
    }
    std::mt19937 random(15);
    std::uniform_real_distribution<float> start(0.0f, 6.0f), step(0.005f, 0.05f);
    std::uniform_int_distribution<int> count(0, 800);
    for (int n = 0; n < 20000; ++n) {
        const float t = start(random), s = step(random);
        const int k = count(random);
        const float expected = byLoop(t, s, k);
        const float got = marv::addRepeatedly(t, s, k);
        ASSERT_EQ(0, std::memcmp(&expected, &got, sizeof(float)))
            << t << " + " << k << " x " << s << ": " << got << " vs " << expected;
    }
}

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
    raycaster.raycast(wholeImage(0.5f), volume, fusiontest::volumeCamera(camera), volumeToOutput,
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
    // The images first hold a render of the plane seen from its front: nothing of it may remain.
    raycaster.raycast(wholeImage(0.5f), planeVolume(), fusiontest::volumeCamera(camera),
                      Eigen::Matrix4d::Identity(), raycastIntrinsics(camera.intrinsics()));
    ASSERT_GT(cv::countNonZero(raycaster.depth()), 0);
    raycaster.raycast(wholeImage(0.5f), volume, fusiontest::volumeCamera(camera), Eigen::Matrix4d::Identity(),
                      raycastIntrinsics(camera.intrinsics()));
    EXPECT_EQ(cv::countNonZero(raycaster.depth()), 0);
    EXPECT_EQ(cv::countNonZero(raycaster.shade().reshape(1)), 0);
    cv::Mat points = raycaster.points().reshape(1), normals = raycaster.normals().reshape(1);
    EXPECT_EQ(cv::countNonZero(points == points), 0); // every point and normal NaN
    EXPECT_EQ(cv::countNonZero(normals == normals), 0);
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
    raycaster.raycast(region, volume, fusiontest::volumeCamera(camera), Eigen::Matrix4d::Identity(),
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
