#include "kvtest/RoomFrames.h"

#include <scenemath/BoxRoom.h>

#include <Eigen/Geometry>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>

namespace kvtest {

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr double kMetresToMillimetres = 1000.0;
// Depth noise of a Kinect-class sensor: σ = a + b (z − c)², metres.
constexpr double kNoiseBase = 0.0012;
constexpr double kNoiseQuadratic = 0.0019;
constexpr double kNoiseCentre = 0.4;
// A neighbour this much nearer or farther (relative) leaves a hole.
constexpr double kEdgeJump = 0.05;
// Surfaces farther than this give no depth, metres.
constexpr double kMaxRange = 8.0;
// Shading of the intensity: ambient plus diffuse towards the viewer.
constexpr double kAmbient = 0.35;
constexpr double kDiffuse = 0.65;
// Luma weights of R, G, B.
constexpr double kLumaR = 0.299, kLumaG = 0.587, kLumaB = 0.114;

Eigen::Matrix3d rotationOf(const Pose3f& pose)
{
    Eigen::Matrix3d r;
    for (int c = 0; c < 3; ++c)
        for (int k = 0; k < 3; ++k)
            r(k, c) = pose.r(k, c);
    return r;
}

} // namespace

ShiftModel kinectShiftModel()
{
    return ShiftModel{7.5f, 120.0f, 0.1042f};
}

KV::Intrinsics roomCameraIntrinsics()
{
    return KV::Intrinsics(640, 480, 525.0f, 525.0f, 320.0f, 240.0f, 0, 0, 0, 0, 0);
}

Pose3f roomOrbitPose(double degrees)
{
    const Eigen::Vector3d eye = scenemath::boxRoomOrbitEye(degrees);
    const Eigen::Vector3d forward = (-eye).normalized();
    const Eigen::Vector3d right = forward.cross(Eigen::Vector3d::UnitY()).normalized();
    const Eigen::Vector3d down = forward.cross(right);
    Pose3f pose = Pose3f::identity();
    for (int k = 0; k < 3; ++k) {
        pose.r(k, 0) = float(right[k]);
        pose.r(k, 1) = float(down[k]);
        pose.r(k, 2) = float(forward[k]);
        pose.m[9 + k] = float(eye[k]);
    }
    return pose;
}

namespace {
// Direction of the fixed light (world), when the headlight is off.
constexpr double kFixedLight[3] = {0.3, -1.0, 0.5};

// The random patches: cube edges (metres) of the two layers, their weights in the grey level, and
// the grey range they span.
constexpr double kCoarsePatch = 0.08;
constexpr double kFinePatch = 0.03;
constexpr double kCoarseWeight = 0.6;
constexpr double kFineWeight = 0.4;
constexpr double kPatchDark = 30.0;
constexpr double kPatchBright = 230.0;

// A uniform value in [0, 1) for a cube of a layer: a 64-bit mix (splitmix64's finaliser) of
// its integer coordinates, the layer and the seed.
double cubeValue(const Eigen::Vector3d& point, double edge, uint32_t layer, uint32_t seed)
{
    uint64_t h = (uint64_t(seed) << 32) ^ layer;
    for (int k = 0; k < 3; ++k) {
        // Half a cube off the origin: the walls (±1.2 m, whole multiples of both edges) lie
        // inside a layer of cubes, not on the boundary between two.
        const int64_t cell = int64_t(std::floor(point[k] / edge + 0.5));
        h ^= uint64_t(cell) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
        h ^= h >> 30;
        h *= 0xbf58476d1ce4e5b9ull;
        h ^= h >> 27;
        h *= 0x94d049bb133111ebull;
        h ^= h >> 31;
    }
    return double(h >> 11) * (1.0 / 9007199254740992.0); // 53 bits
}

scenemath::Colour patchColour(const Eigen::Vector3d& point, uint32_t seed)
{
    const double v = kCoarseWeight * cubeValue(point, kCoarsePatch, 0, seed) +
                     kFineWeight * cubeValue(point, kFinePatch, 1, seed);
    const uint8_t grey = uint8_t(std::lround(kPatchDark + (kPatchBright - kPatchDark) * v));
    return {{grey, grey, grey}};
}
} // namespace

void renderRoomFrame(RoomRgbdFrame& frame, const Pose3f& cameraToWorld,
                     const RoomFrameOptions& options, const KV::Intrinsics& in)
{
    static const scenemath::AnalyticScene scene = scenemath::texturedBoxRoomWithSphere();
    const int32_t width = in.width, height = in.height;
    frame.cameraToWorld = cameraToWorld;
    frame.depth.allocate(width, height);
    frame.intensity.allocate8bit(width, height);
    frame.intensity.metadata.intrinsics = in;

    const Eigen::Matrix3d rotation = rotationOf(cameraToWorld);
    const Eigen::Vector3d eye(cameraToWorld.m[9], cameraToWorld.m[10], cameraToWorld.m[11]);
    std::vector<double> truth(size_t(width) * size_t(height), 0.0);
    for (int32_t y = 0; y < height; ++y) {
        uint8_t* grey = frame.intensity.pixels.data() + int64_t(y) * frame.intensity.stride;
        for (int32_t x = 0; x < width; ++x) {
            const Eigen::Vector3d ray((x + 0.5 - in.cx) / in.fx, (y + 0.5 - in.cy) / in.fy, 1.0);
            const Eigen::Vector3d direction = rotation * ray;
            Eigen::Vector3d normal;
            int primitive = -1;
            const double t = scene.intersect(eye, direction, &normal, &primitive);
            if (t <= 0 || t > kMaxRange) {
                grey[x] = 0;
                continue;
            }
            truth[size_t(y) * size_t(width) + size_t(x)] = t; // the ray's z is 1: t is the depth
            const Eigen::Vector3d hit = eye + t * direction;
            const scenemath::Colour c = options.texture == RoomTexture::RandomPatches
                                            ? patchColour(hit, options.textureSeed)
                                            : scene.surfaceColour(primitive, hit);
            // A headlight shades by the viewing ray; a fixed light keeps a surface's brightness
            // the same from every view.
            const Eigen::Vector3d light =
                options.headlight ? Eigen::Vector3d(direction.normalized())
                                  : Eigen::Vector3d(kFixedLight[0], kFixedLight[1], kFixedLight[2]).normalized();
            const double shade = kAmbient + kDiffuse * std::abs(normal.dot(light));
            const double luma = (kLumaR * c[0] + kLumaG * c[1] + kLumaB * c[2]) * shade;
            grey[x] = uint8_t(std::min(255.0, std::max(0.0, std::round(luma))));
        }
    }

    const ShiftModel model = kinectShiftModel();
    const ShiftConversion conversion(model, kKinectPixelSizeFactor, 0.0f);
    std::mt19937 random(options.seed);
    std::normal_distribution<double> unit(0.0, 1.0);
    for (int32_t y = 0; y < height; ++y) {
        float* out = frame.depth.row(y);
        for (int32_t x = 0; x < width; ++x) {
            const double z = truth[size_t(y) * size_t(width) + size_t(x)];
            // Drawn for every pixel so that the noise of a pixel does not depend on the others.
            const double draw = unit(random);
            if (z <= 0) {
                out[x] = kNaN;
                continue;
            }
            bool hole = false;
            if (options.edgeHoles) {
                const int32_t nx[4] = {x - 1, x + 1, x, x};
                const int32_t ny[4] = {y, y, y - 1, y + 1};
                for (int k = 0; k < 4 && !hole; ++k) {
                    if (nx[k] < 0 || ny[k] < 0 || nx[k] >= width || ny[k] >= height)
                        continue;
                    const double other = truth[size_t(ny[k]) * size_t(width) + size_t(nx[k])];
                    hole = other <= 0 || std::abs(other - z) > kEdgeJump * z;
                }
            }
            if (hole) {
                out[x] = kNaN;
                continue;
            }
            double measured = z;
            if (options.noise) {
                const double offset = z - kNoiseCentre;
                measured += (kNoiseBase + kNoiseQuadratic * offset * offset) * draw;
            }
            double mm = measured * kMetresToMillimetres;
            if (options.quantise)
                mm = conversion.depthOfShift(std::round(conversion.shiftOfDepth(mm)));
            out[x] = float(mm);
        }
    }
    DepthImageMetadata metadata;
    metadata.intrinsics = in;
    metadata.recordedIntrinsics = in;
    metadata.shiftModel = model;
    metadata.pixelSizeFactor = kKinectPixelSizeFactor;
    metadata.depthOffset = 0.0f;
    metadata.depthSource = kDepthSourceShiftRecorded;
    frame.depth.setConversion(metadata, model, kKinectPixelSizeFactor, 0.0f, nullptr);
}

bv::BigMesh roomMesh()
{
    const scenemath::TriangleMesh source = scenemath::boxRoomWithSphereMesh();
    bv::BigMesh mesh;
    mesh.vertices.reserve(source.vertices.size());
    for (const Eigen::Vector3f& v : source.vertices)
        mesh.vertices.push_back({v.x(), v.y(), v.z()});
    mesh.faces.reserve(source.faces.size());
    for (const auto& f : source.faces)
        mesh.faces.push_back({f[0], f[1], f[2]});
    return mesh;
}

} // namespace kvtest
