/*
 * Turns what the engine core returned into the public result types; the functions work on their
 * arguments alone and keep no state between calls. A prediction runs from predictionStateOf
 * through reexpressedPose to predictionOf, and a floor marker from floorMarkerMesh through
 * floorMarkerPoint to addFloorMarker. Statistics come in as seconds; the HUD lines and the
 * snapshot record multiply them by 1000, while metricsOf passes them on unscaled. Missing samples
 * mostly become 0, and missing poses and planes become NaN or an empty optional.
 */
#include "xr/engine/PontraEngineFacadeResults.h"

#include "base/Log.h"
#include "frames/camera/CameraModel.h"
#include "frames/geometry/PoseGeometry.h"
#include "render/renderer/MeshRendererVboGLES2.h"

#include <cmath>

namespace PE {

namespace {

constexpr double kMs = 1000.0;

// The last floor of a layout (kind 1).
constexpr int32_t kFloorKind = 1;
// The pixel the floor marker's viewing ray goes through, as fractions of the image size.
constexpr float kMarkerPixelX = 0.5f;
constexpr float kMarkerPixelY = 3.0f / 5.0f;
// The ray's second point lies this many ray lengths from the camera.
constexpr float kMarkerRayLength = 2.0f;

// The floor, kind 1, is not drawn as a quad; floorMarkerMesh marks it instead.
bool isLayoutQuadKind(int32_t kind) { return kind == 0 || kind == 2; }

// The extremes are read only once a sample exists, so an empty record gives 0 and not whatever its
// fields hold.
double minimumOrZero(const bv::RunningStatistics& s) { return s.count > 0 ? s.minimum : 0.0; }
double maximumOrZero(const bv::RunningStatistics& s) { return s.count > 0 ? s.maximum : 0.0; }
// Tests periodCount and not count: the two are counted apart, so having samples does not by itself
// make a period usable.
double minimumPeriodOrZero(const bv::RunningStatistics& s) { return s.periodCount > 0 ? s.minimumPeriod : 0.0; }
double maximumPeriodOrZero(const bv::RunningStatistics& s) { return s.periodCount > 0 ? s.maximumPeriod : 0.0; }

double framesPerSecond(const bv::RunningStatistics& s)
{
    if (s.count < 2)
        return 0.0;
    const double span = s.lastTimestamp - s.firstTimestamp;
    // Samples that share one timestamp span 0 s and give 0 instead of a division by zero; a NaN
    // span fails the test as well.
    return span > 0 ? s.count / span : 0.0;
}

BVVector3<float> sub(const BVVector3<float>& a, const BVVector3<float>& b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
BVVector3<float> add(const BVVector3<float>& a, const BVVector3<float>& b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
BVVector3<float> scaled(const BVVector3<float>& a, float s) { return {a.x * s, a.y * s, a.z * s}; }
float dot(const BVVector3<float>& a, const BVVector3<float>& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
BVVector3<float> cross(const BVVector3<float>& a, const BVVector3<float>& b)
{
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
BVVector3<float> normalised(const BVVector3<float>& a)
{
    const float n = std::sqrt(dot(a, a));
    // A zero vector, or one whose length is NaN, fails the test and comes back unchanged.
    return n > 0 ? scaled(a, 1.0f / n) : a;
}

} // namespace

Pose3f poseOfMatrix(const KV::Matrix4& matrix) { return toAffine3x4(matrix); }

KV::Matrix4 matrixOfPose(const Pose3f& pose) { return bv::matrixOfPose(pose); }

int32_t predictionTarget(int32_t frameOfReference)
{
    switch (frameOfReference) {
    case 0:
        return 0;
    case 1:
        return 2;
    case 2:
        return 1;
    default:
        return kNoTarget;
    }
}

PredictionState predictionStateOf(const bv::StateQueryAnswer& answer)
{
    PredictionState s;
    s.pose = answer.state.pose;
    s.kind = answer.state.frameId;
    s.extrinsicA = answer.state.frameTransform1;
    s.extrinsicB = answer.state.frameTransform2;
    for (size_t v = 0; v < 4; ++v)
        s.vectors[v] = {{answer.motion[v][0], answer.motion[v][1], answer.motion[v][2]}};
    s.stateTime = answer.status.time;
    // The answer carries ages, the state keeps absolute times. A state time of 10.00 s with a pose
    // age of 0.03 s gives a reference time of 9.97 s; predictionOf subtracts again and gets the
    // 0.03 s back.
    s.referenceTimes = {{s.stateTime - answer.status.gyroAge, s.stateTime - answer.status.accelAge,
                         s.stateTime - answer.status.poseAge}};
    return s;
}

// Extrinsics multiply on the right because they act in the camera's own frame, before P takes the
// result to the world. A change between kinds 1 and 2 goes by way of camera 0: from kind 1 to
// target 2, P A⁻¹ first undoes the source's extrinsics and B then applies the target's. Swapping
// the factors would give a different pose.
Pose3f reexpressedPose(const PredictionState& s, int32_t target)
{
    const Pose3f& P = s.pose;
    const Pose3f& A = s.extrinsicA;
    const Pose3f& B = s.extrinsicB;
    switch (target) {
    case 0:
        switch (s.kind) {
        case 0:
            return P;
        case 1:
            return P * A.inversed();
        case 2:
            return P * B.inversed();
        default:
            return Pose3f();
        }
    case 1:
        switch (s.kind) {
        case 0:
            return P * A;
        case 1:
        case 4:
            return P;
        case 2:
            return P * B.inversed() * A;
        default:
            return Pose3f();
        }
    case 2:
        switch (s.kind) {
        case 0:
            return P * B;
        case 1:
            return P * A.inversed() * B;
        case 2:
        case 4:
            return P;
        default:
            return Pose3f();
        }
    default:
        return Pose3f();
    }
}

KV::TrackerPrediction predictionOf(bool found, const PredictionState& s, int32_t target)
{
    KV::TrackerPrediction p;
    p.isValid = found;
    p.stateTime = s.stateTime;
    // Without an answer the motion vectors, the three gaps and the pose keep the defaults of
    // TrackerPrediction.
    if (!found)
        return p;
    p.timeSinceReference1 = s.stateTime - s.referenceTimes[0];
    p.timeSinceReference2 = s.stateTime - s.referenceTimes[1];
    // This third gap, the age of the pose, is the one predictCameraPose records in its prediction
    // statistics.
    p.timeSinceReference3 = s.stateTime - s.referenceTimes[2];
    float* vectors[4] = {p.motionVector1, p.motionVector2, p.motionVector3, p.motionVector4};
    for (int v = 0; v < 4; ++v)
        for (int i = 0; i < 3; ++i)
            vectors[v][i] = float(s.vectors[v][i]);
    const Pose3f pose = reexpressedPose(s, target);
    // A single NaN in the pose turns the whole matrix into NaN, so no half-valid pose gets out.
    // isValid still follows found alone, so a valid prediction can carry a NaN pose.
    p.pose = pose.hasNaN() ? KV::Matrix4::nan() : matrixOfPose(pose);
    return p;
}

KV::PontraEngine::TrackerStatus trackerStatusOf(const TrackerStatusSnapshot& snapshot)
{
    KV::PontraEngine::TrackerStatus status;
    // Readiness is the low byte of the code (the core's own test reads the whole code).
    status.isReady = (snapshot.motionInitialised & 0xff) != 0;
    // Good tracking requires readiness, so the second flag cannot be set without the first. A code
    // of 0x100 has a low byte of 0 and therefore gives neither.
    status.isTrackingGood = status.isReady && trackingGood(snapshot);
    status.progress = snapshot.scaleAccuracy;
    return status;
}

KV::PerformanceMetrics metricsOf(const bv::RunningStatistics& frameTimes, int32_t trackerValue)
{
    KV::PerformanceMetrics metrics;
    metrics.trackingFps = float(framesPerSecond(frameTimes));
    // Only the minimum is guarded against an empty record; the mean goes out as the record holds
    // it. Both stay in the unit of the samples.
    metrics.minFrameTime = float(minimumOrZero(frameTimes));
    metrics.meanFrameTime = float(frameTimes.mean);
    metrics.trackerValue = trackerValue;
    return metrics;
}

bool spansMoreThan(const bv::RunningStatistics& stats, double seconds)
{
    // A NaN first timestamp stands for a record without samples. The comparison is strict: with a
    // limit of 0.06 s, samples from 1.00 to 1.05 s are not enough and samples from 1.00 to 1.07 s
    // are.
    return !std::isnan(stats.firstTimestamp) && stats.lastTimestamp - stats.firstTimestamp > seconds;
}

// Both lines come from one record: the first uses its period fields, the spacing of the calls, and
// the second its sampled values, their durations. A mean of 0.0042 s prints as 4.2.
HudTimingLines hudTimingLines(const bv::RunningStatistics& s)
{
    HudTimingLines lines;
    lines.trackerFps = bv::formatString("Tracking: %.1f FPS - Period: %.1f Avg / %.1f Min / %.1f Max (ms)",
                                        framesPerSecond(s), s.meanPeriod * kMs, minimumPeriodOrZero(s) * kMs,
                                        maximumPeriodOrZero(s) * kMs);
    lines.startTrackingToPose = bv::formatString("StartTrackingToPose: %.1f Avg / %.1f Max (ms)", s.mean * kMs,
                                                 maximumOrZero(s) * kMs);
    return lines;
}

std::optional<int32_t> coreUsageHint(int32_t hint)
{
    switch (hint) {
    case 0:
        return -1;
    case 1:
        return 0;
    case 2:
        return 1;
    default:
        // An unknown hint needs an empty optional, because -1 is already the core's value for hint
        // 0. PontraEngine::setUsageHint then leaves the core alone.
        return std::nullopt;
    }
}

bool floorOfRoomLayout(const std::vector<RoomLayoutPlane>& planes, KV::Vector4& plane)
{
    // Cleared before the search, so that a layout without a floor leaves no stale equation in the
    // caller's plane.
    plane = {NAN, NAN, NAN, NAN};
    bool found = false;
    for (const RoomLayoutPlane& p : planes) {
        if (p.kind != kFloorKind)
            continue;
        // The loop goes on after a match, so a later floor record overwrites an earlier one.
        plane = {float(p.equation[0]), float(p.equation[1]), float(p.equation[2]), float(p.equation[3])};
        found = true;
    }
    return found;
}

bv::BigMesh layoutPlanesMesh(const std::vector<RoomLayoutPlane>& planes)
{
    bv::BigMesh mesh;
    for (const RoomLayoutPlane& p : planes) {
        if (!isLayoutQuadKind(p.kind) || p.corners.size() < 4)
            continue;
        // Face indices count from the vertices already in the mesh: the second quad starts at 4
        // and gets the faces 4, 5, 6 and 4, 6, 7.
        const int32_t first = int32_t(mesh.vertices.size());
        const bv::BigMesh::TexCoord uvs[4] = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
        for (int i = 0; i < 4; ++i) {
            mesh.vertices.push_back({p.corners[i][0], p.corners[i][1], p.corners[i][2]});
            mesh.texCoords.push_back(uvs[i]);
        }
        // The two triangles share the diagonal from corner 0 to corner 2, so the corners must come
        // in order around the quad.
        mesh.faces.push_back({first, first + 1, first + 2});
        mesh.faces.push_back({first, first + 2, first + 3});
    }
    return mesh;
}

std::optional<BVVector3<float>> floorMarkerPoint(const FloorMarkerView& view, const std::array<double, 4>& floor)
{
    const KV::Intrinsics& in = view.intrinsics;
    if (view.worldFromCamera.hasNaN() || view.inverseSecondExtrinsics.hasNaN() || !in.isValid())
        return std::nullopt;
    // The pose moved to the midpoint between the two cameras.
    const BVVector3<float> t = view.inverseSecondExtrinsics.translation();
    // The shift multiplies on the right and so moves the camera along its own axes without turning
    // it. With t = (0.06, 0, 0) the origin moves by -0.03 along the camera's x axis.
    Pose3f pose = view.worldFromCamera * Pose3f::fromTranslation(0.5f * t.x, 0.5f * t.y, 0.5f * t.z).inversed();
    pose.orthonormalize();

    // In an image of 640 x 480 this is pixel (320, 288), a little below the centre.
    float u = kMarkerPixelX * float(in.width), v = kMarkerPixelY * float(in.height);
    if (in.k1 != 0 || in.k2 != 0 || in.p1 != 0 || in.p2 != 0 || in.k3 != 0)
        Intrinsics::undistortPixel(in, u, v, u, v);
    const BVVector3<float> ray{(u - in.cx) / in.fx, (v - in.cy) / in.fy, 1.0f};
    const BVVector3<float> origin = pose.translation();
    // Subtracting the origin takes the translation out of the transformed point and leaves just
    // the rotated ray.
    const BVVector3<float> rotated = sub(pose * ray, origin);
    const BVVector3<float> through = add(origin, scaled(rotated, kMarkerRayLength));

    const BVVector3<float> normal{float(floor[0]), float(floor[1]), float(floor[2])};
    // The length of this vector does not affect the meeting point: a direction twice as long
    // halves s.
    const BVVector3<float> direction = sub(through, origin);
    const float denominator = dot(normal, direction);
    // Zero means that the ray runs parallel to the plane. NaN or infinity in the normal or the
    // direction is caught here too, and the test on s below catches a quotient that overflows.
    if (denominator == 0.0f || !std::isfinite(denominator))
        return std::nullopt;
    // Solves normal · (origin + s direction) + d = 0 for s. With the origin at (0, 0, 0),
    // direction (0, 1, 2) and floor (0, 1, 0, -1.5), the denominator is 1, s is 1.5 and the point
    // is (0, 1.5, 3).
    const float s = -(dot(normal, origin) + float(floor[3])) / denominator;
    if (!std::isfinite(s))
        return std::nullopt;
    return add(origin, scaled(direction, s));
}

void addFloorMarker(bv::BigMesh& mesh, const BVVector3<float>& point, const std::array<double, 4>& floor)
{
    const BVVector3<float> n = normalised({float(floor[0]), float(floor[1]), float(floor[2])});
    // An in-plane axis away from the normal, then the second one across both.
    const BVVector3<float> reference =
        std::fabs(n.x) < 0.9f ? BVVector3<float>{1.0f, 0.0f, 0.0f} : BVVector3<float>{0.0f, 1.0f, 0.0f};
    // Crossing the normal with a nearly parallel axis would give almost nothing, hence the switch
    // at 0.9 above. Both axes are half a side long, so point ± a ± b spans the full 0.5 m. For n =
    // (0, 1, 0), a is (0, 0, -0.25) and b is (-0.25, 0, 0).
    const BVVector3<float> a = scaled(normalised(cross(n, reference)), 0.5f * kFloorMarkerSize);
    const BVVector3<float> b = scaled(normalised(cross(n, a)), 0.5f * kFloorMarkerSize);
    // Colours and normals are appended only if the mesh is empty or has one for each vertex so
    // far; otherwise the arrays would no longer line up with the vertices. Both answers are taken
    // before the loop, since its first push already changes the vertex count.
    const bool withColours = mesh.vertices.empty() || mesh.colors.size() == mesh.vertices.size();
    const bool withNormals = mesh.vertices.empty() || mesh.normals.size() == mesh.vertices.size();
    const int32_t first = int32_t(mesh.vertices.size());
    const BVVector3<float> corners[4] = {sub(sub(point, a), b), sub(add(point, a), b), add(add(point, a), b),
                                         add(sub(point, a), b)};
    for (const BVVector3<float>& c : corners) {
        mesh.vertices.push_back(c);
        if (withColours)
            mesh.colors.push_back({0.0f, 0.0f, 0.0f});
        if (withNormals)
            mesh.normals.push_back(n);
    }
    mesh.faces.push_back({first, first + 1, first + 2});
    mesh.faces.push_back({first, first + 2, first + 3});
}

bv::BigMesh floorMarkerMesh(const std::vector<RoomLayoutPlane>& planes, const FloorMarkerView& view)
{
    bv::BigMesh mesh;
    for (const RoomLayoutPlane& p : planes) {
        if (p.kind != kFloorKind)
            continue;
        // The view is the same for each record, so an incomplete one leaves the mesh empty, while
        // a plane parallel to the ray loses only its own marker.
        if (const std::optional<BVVector3<float>> point = floorMarkerPoint(view, p.equation))
            addFloorMarker(mesh, *point, p.equation);
    }
    return mesh;
}

bv::BigMesh pointsMesh(const std::vector<MapPoint>& points)
{
    bv::BigMesh mesh;
    mesh.vertices.reserve(points.size());
    for (const MapPoint& p : points)
        mesh.vertices.push_back({p[0], p[1], p[2]});
    return mesh;
}

bv::BigMesh segmentsMesh(const std::vector<MapSegment>& segments, bool withLines)
{
    bv::BigMesh mesh;
    mesh.vertices.reserve(2 * segments.size());
    // Without line indices the pairing survives only in the vertex order, so the vertices must not
    // be reordered or merged.
    if (withLines)
        mesh.lines.reserve(segments.size());
    for (const MapSegment& s : segments) {
        // Taken before the two pushes, as it must name the segment's first vertex: segment 3 gets
        // the pair 6, 7.
        const int32_t first = int32_t(mesh.vertices.size());
        for (const MapPoint& p : s)
            mesh.vertices.push_back({p[0], p[1], p[2]});
        if (withLines)
            mesh.lines.push_back({first, first + 1});
    }
    return mesh;
}

void writeSnapshotTimings(const EngineTimingStats& s, KV::PontraEngineInternalState& state)
{
    KV::PontraEngineInternalState::Record& r = state.record();
    r.trackingDurationMs = s.frameTimes.lastValue * kMs;
    r.trackingPeriodMs = s.frameTimes.lastPeriod * kMs;
    r.eoeToStartTrackingMs = s.latency.lastValue * kMs;
    r.predictionGapMs = s.predictions.lastValue * kMs;
    r.predictionPeriodMs = s.predictions.lastPeriod * kMs;
    // Until the latency samples span more than 0.06 s, the fields below keep what the record held
    // before, while those above are refreshed at each call.
    if (!spansMoreThan(s.latency, kLatencyWindowSpan))
        return;
    r.gyroPeriodMs = s.gyroLatency.meanPeriod * kMs;
    // The secondary fields carry the longest period, beside the mean in the primary ones.
    r.gyroPeriodSecondaryMs = maximumPeriodOrZero(s.gyroLatency) * kMs;
    r.accelPeriodMs = s.accelLatency.meanPeriod * kMs;
    r.accelPeriodSecondaryMs = maximumPeriodOrZero(s.accelLatency) * kMs;
    r.minPredictionMs = minimumOrZero(s.predictions) * kMs;
    r.maxPredictionMs = maximumOrZero(s.predictions) * kMs;
}

} // namespace PE
