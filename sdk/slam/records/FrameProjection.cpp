/*
 * Projects points and segments into the cameras of a frame or a camera record, and derives depth
 * states, line errors and pyramid levels. Frame and FrameImageData hold the same camera fields,
 * partly under other names, so projectionCameraOf wraps either in one view and shared helpers work
 * on that. A line error goes through every stage: world to camera, clipping at the camera plane,
 * projection, then the distances of the observed endpoints.
 */
#include "slam/records/FrameProjection.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>

namespace bv {
namespace slam {

namespace {

// Each halving moves the end behind the camera half-way to the other end: 2100 of them take
// any pair of finite depths across the plane (the double range spans 2^-1074 to 2^1024), so
// only an infinite or NaN depth runs out of them.
constexpr int kMaxClipHalvings = 2100;

// The fields of one camera that the projections read.
struct ProjectionCamera {
    int32_t kind;
    // References into the record, so a view must not outlive it; the callers here build one for a
    // single call.
    const KV::Intrinsics& first;
    const KV::Intrinsics& second;
    const Pose3d& secondFromFirst;
    const Pose3d& cameraFromWorld;
    const KeypointSet& keypoints;
};

// The frame's inverse pose serves as camera-from-world, so its body axes are also those of its
// first camera. A camera record brings its own inverse pose.
ProjectionCamera projectionCameraOf(const Frame& f)
{
    return {f.cameraKind,           f.primaryIntrinsics, f.secondaryIntrinsics,
            f.secondaryFromPrimary, f.inversePose,       f.detectedKeypoints};
}

ProjectionCamera projectionCameraOf(const FrameImageData& c)
{
    return {c.cameraKind,           c.primaryIntrinsics, c.secondaryIntrinsics,
            c.secondaryFromPrimary, c.inverseCameraPose, c.detectedKeypoints};
}

// Moves `behind` towards `front` by halvings until it lies in front (z > 0).
bool halveIntoView(Vector3& behind, const Vector3& front)
{
    for (int i = 0; i < kMaxClipHalvings; ++i) {
        // With depths -3 (behind) and 1 (front) the end moves to -1, to 0 and to 0.5, where it
        // stops. It ends somewhere in front of the camera, not at a fixed near plane.
        for (int axis = 0; axis < 3; ++axis)
            behind[axis] = (behind[axis] + front[axis]) / 2.0;
        if (behind[2] > 0.0)
            return true;
    }
    return false;
}

// The borders count as inside, so x equal to the width passes. A NaN coordinate fails every
// comparison and gives false.
bool clippedPixelInImage(const PixelPoint& p, const KV::Intrinsics& in)
{
    return p.x >= 0.0f && p.x <= float(in.width) && p.y >= 0.0f && p.y <= float(in.height);
}

// Takes points in first-camera coordinates and changes a clipped one in place. True needs at least
// one projected end inside the image; a segment that only crosses it, with both ends outside,
// gives false although both pixels have been written.
bool clipAndProject(const ProjectionCamera& camera, Vector3& p1, Vector3& p2, PixelPoint& pixel1,
                    PixelPoint& pixel2)
{
    if (p1[2] <= 0.0 && p2[2] <= 0.0)
        return false;
    // At most one end is behind the camera from here on, so the other can serve as the target of
    // the halving.
    if (p1[2] <= 0.0) {
        if (!halveIntoView(p1, p2))
            return false;
    } else if (p2[2] <= 0.0) {
        if (!halveIntoView(p2, p1))
            return false;
    }
    const auto toFloat = [](const Vector3& p) {
        return BVVector3<float>{float(p[0]), float(p[1]), float(p[2])};
    };
    pixel1 = projectPointDistorted(toFloat(p1), camera.first, true);
    pixel2 = projectPointDistorted(toFloat(p2), camera.first, true);
    return clippedPixelInImage(pixel1, camera.first) || clippedPixelInImage(pixel2, camera.first);
}

// A plain pinhole projection of a first-camera point, without distortion and without a test
// against the image bounds. The pixel is left untouched when the result is false.
bool projectIntoSecond(const ProjectionCamera& camera, const Vector3& point, PixelPoint& pixel)
{
    constexpr int32_t kStereoPair = 2;
    if (camera.kind != kStereoPair)
        return false;
    const BVVector3<double> q =
        camera.secondFromFirst * BVVector3<double>{point[0], point[1], point[2]};
    // Written as a negation so that a NaN depth is refused as well.
    if (!(q.z > 0.0))
        return false;
    const KV::Intrinsics& k = camera.second;
    // With fx 500, cx 320 and a point at x 0.2, z 2 this gives 500 * 0.2 / 2 + 320 = 370.
    pixel = {static_cast<float>(double(k.fx) * q.x / q.z + double(k.cx)),
             static_cast<float>(double(k.fy) * q.y / q.z + double(k.cy))};
    return true;
}

int32_t depthStateOf(const ProjectionCamera& camera, size_t keypoint)
{
    constexpr int32_t kThirdKind = 3;
    constexpr int32_t kStereoPair = 2;
    const std::vector<double>& depths = camera.keypoints.depths;
    // Answered before the index is looked at, so this kind never throws.
    if (camera.kind == kThirdKind)
        return FeatureMatch::kNoDepth;
    // A keypoint the depths have not reached yet has none; an index past every keypoint is the
    // caller's fault.
    if (keypoint >= depths.size() && keypoint >= camera.keypoints.keypoints.size())
        throw std::out_of_range("pointDepthState: keypoint index outside the keypoints");
    if (keypoint >= depths.size() || std::isnan(depths[keypoint]))
        return FeatureMatch::kNoDepth;
    return camera.kind == kStereoPair ? FeatureMatch::kDepthFromStereoOrMesh
                                      : FeatureMatch::kDepthFromDepthImage;
}

int32_t lineDepthStateOf(int32_t kind, const std::vector<LineSegment2D>& segments,
                         const std::vector<DepthPair>& depths, size_t segment)
{
    constexpr int32_t kThirdKind = 3;
    constexpr int32_t kStereoPair = 2;
    if (kind == kStereoPair || kind == kThirdKind)
        return FeatureMatch::kNoDepth;
    // Segments found before their depths have none; an index past every segment is the
    // caller's fault.
    if (segment >= depths.size() && segment >= segments.size())
        throw std::out_of_range("lineDepthState: line index outside the lines");
    // The sum is NaN as soon as one end has no depth, so a segment counts only with both.
    if (segment >= depths.size() || std::isnan(depths[segment].start + depths[segment].end))
        return FeatureMatch::kNoDepth;
    return FeatureMatch::kDepthFromDepthImage;
}

double lineObservationError(const ProjectionCamera& camera, const Vector3& a, const Vector3& b,
                            PixelPoint o1, PixelPoint o2)
{
    const auto toCamera = [&camera](const Vector3& p) {
        const BVVector3<double> q = camera.cameraFromWorld * BVVector3<double>{p[0], p[1], p[2]};
        return Vector3{q.x, q.y, q.z};
    };
    // Clipping alters these local copies; the caller's world segment stays as it is.
    Vector3 p1 = toCamera(a);
    Vector3 p2 = toCamera(b);
    PixelPoint q1{};
    PixelPoint q2{};
    if (!clipAndProject(camera, p1, p2, q1, q2))
        return kLineNotVisibleError;
    const double dx = double(q2.x) - q1.x;
    // Subtracted the other way round from dx, which makes (dy, dx) perpendicular to the projected
    // segment.
    const double dy = double(q1.y) - q2.y;
    const double length2 = dx * dx + dy * dy;
    constexpr double kMinProjectedLength2 = 1.0; // pixels²
    // So short a projection gives no dependable direction, and a zero length would divide by zero
    // below.
    if (length2 < kMinProjectedLength2)
        return kLineNotVisibleError;
    const double length = std::sqrt(length2);
    const double nx = dy / length;
    const double ny = dx / length;
    // Places the projected segment on the line's zero. For projections (0, 0) and (10, 0) the
    // normal is (0, 1) and c is 0, so observed ends (2, 3) and (20, -4) score 9 + 16 = 25.
    const double c = -(nx * q2.x + ny * q2.y);
    const double d1 = nx * o1.x + ny * o1.y + c;
    const double d2 = nx * o2.x + ny * o2.y + c;
    return d1 * d1 + d2 * d2;
}

} // namespace

bool FrameImageData::projectSegmentClipped(Vector3& p1, Vector3& p2, PixelPoint& pixel1,
                                           PixelPoint& pixel2) const
{
    return clipAndProject(projectionCameraOf(*this), p1, p2, pixel1, pixel2);
}

bool Frame::projectSegmentClipped(Vector3& p1, Vector3& p2, PixelPoint& pixel1,
                                  PixelPoint& pixel2) const
{
    return clipAndProject(projectionCameraOf(*this), p1, p2, pixel1, pixel2);
}

bool FrameImageData::projectToSecondCamera(const Vector3& point, PixelPoint& pixel) const
{
    return projectIntoSecond(projectionCameraOf(*this), point, pixel);
}

bool Frame::projectToSecondCamera(const Vector3& point, PixelPoint& pixel) const
{
    return projectIntoSecond(projectionCameraOf(*this), point, pixel);
}

int32_t FrameImageData::pointDepthState(size_t keypoint) const
{
    return depthStateOf(projectionCameraOf(*this), keypoint);
}

int32_t Frame::pointDepthState(size_t keypoint) const
{
    return depthStateOf(projectionCameraOf(*this), keypoint);
}

int32_t FrameImageData::lineDepthState(size_t segment) const
{
    return lineDepthStateOf(cameraKind, lineSegments, lineSegmentDepths, segment);
}

int32_t Frame::lineDepthState(size_t segment) const
{
    return lineDepthStateOf(cameraKind, lineSegments, lineSegmentDepths, segment);
}

int32_t Frame::predictScaleLevel(const PointFeature& point, double distance) const
{
    const size_t levels = levelScales.size();
    if (levels == 0)
        throw std::out_of_range("predictScaleLevel: the frame has no pyramid levels");
    // A single level has no levelScales[1] to read below.
    if (levels == 1)
        return 0;
    // valueB is the maximum distance given to addPointFeature, and levelScales[1] is taken as the
    // ratio between neighbouring levels. With valueB 8, distance 5 and ratio 1.2, log(1.6) /
    // log(1.2) is about 2.58, which gives level 3.
    const double level = std::ceil(std::log(point.valueB / distance) / std::log(levelScales[1]));
    // The negated test sends NaN to level 0 too.
    if (!(level > 0.0))
        return 0;
    const double last = static_cast<double>(levels - 1);
    // Limited while still a double, because converting an infinite or too large value to int32_t
    // is undefined.
    return static_cast<int32_t>(level >= last ? last : level);
}

double lineReprojectionError(const Vector3& a, const Vector3& b, const Frame& frame, PixelPoint o1,
                             PixelPoint o2)
{
    return lineObservationError(projectionCameraOf(frame), a, b, o1, o2);
}

double lineReprojectionError(const Vector3& a, const Vector3& b, const Frame::ImageData& camera,
                             PixelPoint o1, PixelPoint o2)
{
    return lineObservationError(projectionCameraOf(camera), a, b, o1, o2);
}

} // namespace slam
} // namespace bv
