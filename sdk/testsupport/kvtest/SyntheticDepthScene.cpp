/*
 * Casts one ray per pixel into the scene, keeps the nearest hit as depth in millimetres, and can
 * pack such an image into a shift sensor's frame. Planes and spheres are moved into the camera
 * frame when a row brings its own pose; boxes stay in the world and the ray is moved to them
 * instead. The two can be compared because the ray has z = 1 in the camera frame, so its parameter
 * is the depth in metres either way. Noise and dropped pixels draw from one generator seeded by
 * the scene, so a repeated call gives the same image.
 */
#include "kvtest/SyntheticDepthScene.h"

#include "frames/depth/DepthFrameData.h"

#include <algorithm>
#include <cmath>
#include <random>

namespace kvtest {

namespace {

constexpr float kFarthest = 20.0f; // metres

// The scene in the camera frame of a pose (camera to world): planes n·p + d = 0 become
// (Rᵀn)·p + (n·t + d) = 0, sphere centres Rᵀ(c − t).
void sceneInCameraFrame(const DepthScene& scene, const Pose3f& pose,
                        std::vector<std::array<float, 4>>& planes,
                        std::vector<std::array<float, 4>>& spheres)
{
    planes.clear();
    spheres.clear();
    // m holds the rotation column by column in m[0] to m[8] and the translation in m[9] to m[11].
    // Summing over m[3 * c] to m[3 * c + 2] therefore multiplies by the transpose, which turns
    // world directions into camera directions.
    const float* m = pose.m;
    for (const auto& p : scene.planes) {
        std::array<float, 4> out;
        for (int c = 0; c < 3; ++c)
            out[c] = m[3 * c] * p[0] + m[3 * c + 1] * p[1] + m[3 * c + 2] * p[2];
        out[3] = p[0] * m[9] + p[1] * m[10] + p[2] * m[11] + p[3];
        planes.push_back(out);
    }
    for (const auto& s : scene.spheres) {
        const float d[3] = {s[0] - m[9], s[1] - m[10], s[2] - m[11]};
        std::array<float, 4> out;
        for (int c = 0; c < 3; ++c)
            out[c] = m[3 * c] * d[0] + m[3 * c + 1] * d[1] + m[3 * c + 2] * d[2];
        out[3] = s[3];
        spheres.push_back(out);
    }
}

// The ray parameter at which origin + t·direction enters the box (min, max), or 0 when it misses
// the box or meets it only behind the origin (slab test).
float boxEntry(const std::array<float, 6>& box, const float origin[3], const float direction[3])
{
    // The ray is inside the box where it is inside all three slabs at once: from the latest entry
    // to the earliest exit.
    float entry = -INFINITY, exit = INFINITY;
    for (int a = 0; a < 3; ++a) {
        // A ray parallel to this pair of faces would divide by zero. It either stays between them,
        // and the axis sets no limit, or never gets there.
        if (direction[a] == 0.0f) {
            if (origin[a] < box[size_t(a)] || origin[a] > box[size_t(a) + 3])
                return 0.0f;
            continue;
        }
        float t0 = (box[size_t(a)] - origin[a]) / direction[a];
        float t1 = (box[size_t(a) + 3] - origin[a]) / direction[a];
        if (t0 > t1)
            std::swap(t0, t1);
        entry = std::max(entry, t0);
        exit = std::min(exit, t1);
    }
    if (entry > exit || exit <= 0.0f)
        return 0.0f;
    // An origin inside the box has a negative entry and gives 0, which the caller takes as a miss:
    // a box around the camera is not seen.
    return entry > 0.0f ? entry : 0.0f;
}

} // namespace

DepthSceneCamera vgaDepthCamera()
{
    DepthSceneCamera camera;
    camera.width = 640;
    camera.height = 480;
    camera.fx = camera.fy = 525.0f;
    camera.cx = 320.0f;
    camera.cy = 240.0f;
    return camera;
}

std::vector<float> renderDepthMillimetres(const DepthSceneCamera& camera, const DepthScene& scene)
{
    std::mt19937 random(scene.seed);
    std::normal_distribution<float> noise(0.0f, scene.noiseMm);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    std::vector<float> depth(size_t(camera.width) * size_t(camera.height), 0.0f);
    // These copies serve an image without row poses, where the camera frame is the world frame.
    std::vector<std::array<float, 4>> planes = scene.planes, spheres = scene.spheres;
    Pose3f rowPose = Pose3f::identity();
    for (std::int32_t y = 0; y < camera.height; ++y) {
        // A pose list shorter than the image leaves the remaining rows with its last pose, for the
        // boxes as well as for the planes and spheres.
        if (size_t(y) < scene.rowPoses.size()) {
            rowPose = scene.rowPoses[size_t(y)];
            sceneInCameraFrame(scene, rowPose, planes, spheres);
        }
        for (std::int32_t x = 0; x < camera.width; ++x) {
            // The ray (rx, ry, 1): its parameter t is the depth z.
            const float rx = (float(x) + 0.5f - camera.cx) / camera.fx;
            const float ry = (float(y) + 0.5f - camera.cy) / camera.fy;
            float best = kFarthest;
            for (const auto& p : planes) {
                const float along = p[0] * rx + p[1] * ry + p[2];
                if (along == 0.0f)
                    continue;
                // The plane (0, 0, 1, -2) has along = 1 and so t = 2, a depth of 2000 mm at every
                // pixel. A negative t lies behind the camera.
                const float t = -p[3] / along;
                if (t > 0.0f && t < best)
                    best = t;
            }
            for (const auto& s : spheres) {
                // |t·r − c|² = radius²
                const float a = rx * rx + ry * ry + 1.0f;
                const float b = -2.0f * (rx * s[0] + ry * s[1] + s[2]);
                const float c = s[0] * s[0] + s[1] * s[1] + s[2] * s[2] - s[3] * s[3];
                const float disc = b * b - 4.0f * a * c;
                if (disc < 0.0f)
                    continue;
                // The smaller root is the near side of the sphere. For a centre (0, 0, 2), radius
                // 0.5 and the ray (0, 0, 1): a = 1, b = -4, c = 3.75, disc = 1, so t = 1.5. From
                // inside a sphere this root is negative and the sphere is not seen.
                const float t = (-b - std::sqrt(disc)) / (2.0f * a);
                if (t > 0.0f && t < best)
                    best = t;
            }
            if (!scene.boxes.empty()) {
                // Boxes stay in world coordinates: the ray goes there (its parameter is still z).
                const float origin[3] = {rowPose.m[9], rowPose.m[10], rowPose.m[11]};
                float direction[3];
                for (int r = 0; r < 3; ++r)
                    direction[r] = rowPose.r(r, 0) * rx + rowPose.r(r, 1) * ry + rowPose.r(r, 2);
                for (const auto& box : scene.boxes) {
                    const float t = boxEntry(box, origin, direction);
                    if (t > 0.0f && t < best)
                        best = t;
                }
            }
            float mm = best < kFarthest ? best * 1000.0f : 0.0f;
            if (mm > 0.0f && scene.noiseMm > 0.0f)
                mm += noise(random);
            // With drops switched on, a number is drawn for every pixel, hit or not, from the
            // generator that also feeds the noise. Changing dropFraction from 0 therefore changes
            // the noise values too.
            if (scene.dropFraction > 0.0f && unit(random) < scene.dropFraction)
                mm = 0.0f;
            depth[size_t(y) * size_t(camera.width) + size_t(x)] = mm;
        }
    }
    return depth;
}

void depthFrameFromMillimetres(DepthFrameData& frame, const DepthSceneCamera& camera,
                               const std::vector<float>& millimetres, double exposureStart)
{
    // The call at the end learns the camera's size, intrinsics, source and times only through this
    // image, so they have to be filled in first.
    DepthImage mm;
    mm.allocate(camera.width, camera.height);
    mm.metadata.recordedIntrinsics = KV::Intrinsics(camera.width, camera.height, camera.fx, camera.fy,
                                                    camera.cx, camera.cy, 0, 0, 0, 0, 0);
    mm.metadata.depthSource = kDepthSourceShiftRecorded;
    mm.metadata.timestamp = exposureStart;
    mm.metadata.recordedTimestamp = exposureStart;
    mm.metadata.exposureDuration = 0.0;
    mm.metadata.recordedExposureDuration = 0.0;
    for (std::int32_t y = 0; y < camera.height; ++y)
        for (std::int32_t x = 0; x < camera.width; ++x) {
            const float v = millimetres[size_t(y) * size_t(camera.width) + size_t(x)];
            *mm.pixelAt(x, y) = v > 0.0f ? v : NAN;
        }
    const float noExtrinsics[7] = {0, 0, 0, 0, 0, 0, 0};
    frame.buildShiftFromMillimeters(mm, true, 255, noExtrinsics);
}

} // namespace kvtest
