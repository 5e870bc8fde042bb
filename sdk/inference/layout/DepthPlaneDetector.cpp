/*
 * Turns one depth frame into world planes with four-corner outlines, in two stages. prepare reads
 * the live tracker once and stores the points, pose, intrinsics and reference direction in a
 * Snapshot; detect and detectRegions then work from that snapshot alone. The points are segmented
 * into labels, the label mask is thinned to large regions, and each region's pixel box is cast as
 * rays onto its plane, moved to the world and squared into a rectangle. The one piece of state
 * kept between calls is the segmentation record, which prepare builds and reset drops.
 */
#include "inference/layout/DepthPlaneDetector.h"

#include "inference/layout/LayoutGeometry.h"

#include "base/geometry/PlaneFitting.h"
#include "base/visual/VisualLogger.h"
#include "frames/depth/DepthFrameData.h"
#include "frames/images/CameraImage.h"
#include "slam/tracker/SparseTracker.h"
#include "slam/world/World.h"
#include "slam/world/WorldQueue.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace bv {
namespace layout {

namespace {

constexpr double kRadiansToDegrees = 57.29577951308232;

using namespace geometry;

// The pose stores its rotation by columns in m[0] to m[8] and its translation in m[9] to m[11].
// With an identity rotation and m[9] = 1, the point (2, 0, 0) becomes (3, 0, 0).
Vec3 transformed(const Pose3f& pose, const Vec3& p)
{
    const float* m = pose.m;
    return {m[0] * p[0] + m[3] * p[1] + m[6] * p[2] + m[9], m[1] * p[0] + m[4] * p[1] + m[7] * p[2] + m[10],
            m[2] * p[0] + m[5] * p[1] + m[8] * p[2] + m[11]};
}

// Leaves the translation out, because a direction such as a plane normal must not shift with the
// camera's position.
Vec3 rotated(const Pose3f& pose, const Vec3& v)
{
    const float* m = pose.m;
    return {m[0] * v[0] + m[3] * v[1] + m[6] * v[2], m[1] * v[0] + m[4] * v[1] + m[7] * v[2],
            m[2] * v[0] + m[5] * v[1] + m[8] * v[2]};
}

// The mask image for the visual logger: label l as l × kDebugLabelStep (wrapping), 255 kept.
void logMask(const CameraImage& labels, const char* name)
{
    VisualLogger& logger = VisualLogger::instance();
    // Leaves before the buffer is allocated, so the masks cost nothing at ordinary verbosity.
    if (logger.verbosity() <= DepthPlaneDetector::kDebugLevel)
        return;
    auto shown = std::make_shared<std::vector<uint8_t>>(size_t(labels.width) * size_t(labels.height));
    for (int32_t y = 0; y < labels.height; ++y)
        for (int32_t x = 0; x < labels.width; ++x) {
            const uint8_t l = labels.pixels.data()[y * labels.stride + x];
            (*shown)[size_t(y) * labels.width + x] =
                l == PlaneSegmentation::kNoPlane ? l : uint8_t(l * DepthPlaneDetector::kDebugLabelStep);
        }
    VisualImage image;
    image.pixels = shown->data();
    image.width = labels.width;
    image.height = labels.height;
    image.stride = labels.width;
    // image.pixels is a bare pointer into the buffer; the shared owner keeps that buffer alive for
    // as long as the logger holds the image.
    image.owner = shown;
    logger.showGrayImage(image, name);
}

// Cuts the rectangle out of four projected corners P0..P3: the longest of the edges (P0, P2),
// (P1, P0), (P3, P1), (P2, P3) runs from S to E; its opposite side is cut square at both ends.
// The outline is E, S, E', S'. False when the opposite side runs across the longest edge.
bool rectangleOutline(const std::array<Vec3, 4>& p, std::array<Vec3, 4>& outline)
{
    // The corners arrive as left-top, left-bottom, right-top, right-bottom. The edges are listed
    // so that k and (k + 2) % 4 are opposite sides, here top, left, bottom, right; changing either
    // order breaks the lookup of the opposite side below.
    const std::array<std::array<int, 2>, 4> edges{{{0, 2}, {1, 0}, {3, 1}, {2, 3}}};
    size_t longest = 0;
    double longestLength = -1.0;
    for (size_t k = 0; k < edges.size(); ++k) {
        const double length = norm(minus(p[size_t(edges[k][1])], p[size_t(edges[k][0])]));
        // The strict comparison keeps the first of equal edges, and a NaN length never wins.
        if (length > longestLength) {
            longestLength = length;
            longest = k;
        }
    }
    const Vec3& s = p[size_t(edges[longest][0])];
    const Vec3& e = p[size_t(edges[longest][1])];
    const Vec3& a = p[size_t(edges[(longest + 2) % 4][0])];
    const Vec3& b = p[size_t(edges[(longest + 2) % 4][1])];
    const Vec3 u = minus(e, s);
    const double across = dot(minus(b, a), u);
    const double uu = dot(u, u);
    // across is zero when the opposite side has no extent along the longest edge, and the next
    // step divides by it. The negated test on uu rejects NaN as well as a zero length.
    if (across == 0.0 || !(uu > 0.0))
        return false;
    // Slides along the line through a and b to the point level with S, so that S to S' is square
    // to the edge. With S (0, 0), E (4, 0), a (3, 2) and b (1, 1), the factor is -12 / -8 = 1.5,
    // which gives S' (0, 0.5) and then E' (4, 0.5).
    const Vec3 sPrime = plus(a, scaled(minus(b, a), dot(minus(s, a), u) / across));
    const Vec3 ePrime = plus(sPrime, scaled(u, dot(minus(e, sPrime), u) / uu));
    outline = {e, s, ePrime, sPrime};
    return true;
}

// The mean of the points of a label's pixels that have depth, camera coordinates. False when
// none has.
bool observedCentroid(const CameraImage& labels, const PointImage& points, uint8_t label, Vec3& centroid)
{
    Vec3 sum{0.0, 0.0, 0.0};
    int64_t count = 0;
    for (int32_t y = 0; y < labels.height; ++y) {
        // Label rows are stepped by their stride, while the points are packed as three floats per
        // pixel. Both images must have the same size for the two pointers to stay on the same
        // pixel.
        const uint8_t* row = labels.pixels.data() + y * labels.stride;
        const float* xyz = points.xyz.data() + size_t(y) * size_t(points.width) * 3;
        for (int32_t x = 0; x < labels.width; ++x, xyz += 3)
            if (row[x] == label && std::isfinite(xyz[0]) && std::isfinite(xyz[1]) && std::isfinite(xyz[2]) &&
                xyz[2] > 0.0f) {
                sum = plus(sum, {xyz[0], xyz[1], xyz[2]});
                ++count;
            }
    }
    // Returns before the division by the count and leaves centroid as the caller set it.
    if (count == 0)
        return false;
    centroid = scaled(sum, 1.0 / double(count));
    return true;
}

} // namespace

bool DepthPlaneDetector::regionBox(const CameraImage& labels, uint8_t label, int32_t box[4])
{
    // Counting pixels per column and per row keeps thin spurs from stretching the box: a spike one
    // pixel high adds 1 to each column it crosses, far below the 16 that a column needs.
    std::vector<int32_t> columns(size_t(labels.width), 0);
    std::vector<int32_t> rows(size_t(labels.height), 0);
    for (int32_t y = 0; y < labels.height; ++y) {
        const uint8_t* row = labels.pixels.data() + y * labels.stride;
        for (int32_t x = 0; x < labels.width; ++x)
            if (row[x] == label) {
                ++columns[size_t(x)];
                ++rows[size_t(y)];
            }
    }
    // Finds the outermost lines that reach the minimum. Lines between them may fall short, so a
    // gap inside the region does not split the box.
    const auto span = [](const std::vector<int32_t>& counts, int32_t& first, int32_t& last) {
        first = -1;
        last = -1;
        for (size_t i = 0; i < counts.size(); ++i)
            if (counts[i] >= DepthPlaneDetector::kMinBoxLinePixels) {
                if (first < 0)
                    first = int32_t(i);
                last = int32_t(i);
            }
        return first >= 0 && first != last;
    };
    // When the columns fail, the row pair is not computed and box[2] and box[3] stay unwritten, so
    // the box may be read only after a true result.
    return span(columns, box[0], box[1]) && span(rows, box[2], box[3]);
}

DepthPlaneDetector::DepthPlaneDetector() = default;

DepthPlaneDetector::~DepthPlaneDetector() = default;

// Snapshots already handed out share ownership of the record and stay usable; the next prepare
// that asks for depth regions builds a new one.
void DepthPlaneDetector::reset() { m_settings.segmentation.reset(); }

std::shared_ptr<PlaneDetector::Snapshot> DepthPlaneDetector::prepare(const std::vector<PlaneKind>& kinds,
                                                                     Tracker& tracker)
{
    auto* sparse = dynamic_cast<SparseTracker*>(&tracker);
    if (!sparse || !sparse->world())
        return nullptr;
    auto snapshot = std::make_shared<Snapshot>();
    // Requests without depth regions do not build the record. If none exists yet, the snapshot
    // carries null and detectRegions returns nothing.
    if (containsKind(kinds, PlaneKind::DepthRegion) && !m_settings.segmentation)
        m_settings.segmentation = std::make_shared<const PlaneSegmenterConfig>();
    snapshot->segmentation = m_settings.segmentation;

    // The live frame and the reference direction, read on the World's queue.
    std::shared_ptr<DepthFrameData> depth;
    slam::Vector3 reference = slam::kNaNVector3;
    // Both values are read in one operation, so they belong to the same state of the world. The
    // lambda writes to locals by reference, and the lines below rely on it having run.
    SparseTracker::runOnWorldQueueReadOnly(
        sparse->config(), sparse->world(), slam::kWorldOperationPriority, "planeDetectionSnapshot",
        [&](const SparseConfig&, const slam::World* world) {
            depth = world->frameInput.primaryFrame;
            reference = world->referenceDirection();
        });
    if (!depth)
        return nullptr;
    ReferencedPose state;
    // The time doubles as a flag: if it is still -1 after the call, there is no tracked frame to
    // take a pose from.
    double time = -1.0;
    sparse->lastFrameState(state, &time);
    if (time == -1.0)
        return nullptr;
    // With an unusable pose the identity stands in, and the resulting planes are then expressed in
    // camera coordinates.
    snapshot->cameraPose = state.pose.hasNaN() ? Pose3f::identity() : state.pose;

    // Must come before millimeterImage is read, since the size, the points and the fallback
    // intrinsics are all taken from that image.
    depth->prepareMillimeters();
    const DepthImage& millimetres = depth->millimeterImage;
    snapshot->intrinsics = depth->metadata.intrinsics.isValid() ? depth->metadata.intrinsics
                                                                : millimetres.metadata.intrinsics;
    snapshot->metadata = depth->metadata;
    snapshot->points.resize(millimetres.width, millimetres.height);
    unprojectDepthMillimetersToPoints(millimetres, snapshot->intrinsics, snapshot->points, {});
    snapshot->referenceDirection = {reference[0], reference[1], reference[2]};
    return snapshot;
}

std::vector<DetectedPlane> DepthPlaneDetector::detect(const std::vector<PlaneKind>& kinds,
                                                      const std::shared_ptr<const PlaneDetector::Snapshot>& snapshot)
{
    // The cast gives null both for a null snapshot and for one made by another kind of detector;
    // either way there are no planes.
    const auto* own = dynamic_cast<const Snapshot*>(snapshot.get());
    if (!own)
        return {};
    // With regions asked for, floor and wall entries are dropped; no other kind gives planes.
    return planesByKind(kinds, [own](PlaneKind kind) {
        return kind == PlaneKind::DepthRegion ? detectRegions(*own) : std::vector<DetectedPlane>{};
    });
}

std::vector<DetectedPlane> DepthPlaneDetector::detectRegions(const Snapshot& snapshot)
{
    const PointImage& points = snapshot.points;
    // The loops below index the points by width and height without further checks, so a buffer of
    // another size is turned away here.
    if (!snapshot.segmentation || points.width <= 0 || points.height <= 0 ||
        points.xyz.size() != size_t(points.width) * size_t(points.height) * 3)
        return {};
    PlaneSegmentation segmentation;
    segmentPlanes(*snapshot.segmentation, points, segmentation, PlaneSegmenterFlags{false, false, true});

    const int32_t width = points.width;
    const int32_t height = points.height;
    CameraImage labels;
    labels.allocate8bit(width, height);
    // If the segmenter did not deliver one label per pixel, the whole mask becomes kNoPlane, no
    // region gathers any pixels and the result is empty.
    if (segmentation.labels.size() == size_t(width) * size_t(height))
        std::memcpy(labels.pixels.data(), segmentation.labels.data(), segmentation.labels.size());
    else
        std::memset(labels.pixels.data(), PlaneSegmentation::kNoPlane, size_t(width) * size_t(height));
    logMask(labels, "Raw Mask before post processing");

    // Cleaning: a pixel stays only where the closing of the mask kept its own label.
    const std::vector<uint8_t> original(labels.pixels.data(), labels.pixels.data() + size_t(width) * height);
    CameraImage::dilateCross(labels, kCleaningPasses);
    CameraImage::erodeCross(labels, kCleaningPasses);
    std::vector<int64_t> counts(segmentation.planes.size(), 0);
    uint8_t* mask = labels.pixels.data();
    for (size_t i = 0; i < original.size(); ++i) {
        if (mask[i] == PlaneSegmentation::kNoPlane)
            continue;
        // A pixel that the closing filled or relabelled differs from the original and is cleared,
        // so cleaning can only remove pixels. The range test also guarantees that each label left
        // in the mask is a valid index into counts and large, which the later passes rely on.
        if (mask[i] == original[i] && mask[i] < counts.size())
            ++counts[mask[i]];
        else
            mask[i] = PlaneSegmentation::kNoPlane;
    }
    logMask(labels, "Raw Mask after filtering");

    // The product is cut to a whole number and the test is strict: at 256 x 192 the threshold is
    // 4915, so a region needs at least 4916 cleaned pixels.
    const int64_t threshold = int64_t(double(width) * kLargeRegionFraction * double(height));
    std::vector<bool> large(counts.size(), false);
    // Size alone is not enough: a region that the segmenter did not list among its central planes
    // is dropped however large it is.
    for (int32_t label : segmentation.centralPlanes)
        if (label >= 0 && size_t(label) < counts.size() && counts[size_t(label)] > threshold)
            large[size_t(label)] = true;
    // Small regions are erased from the mask too, so the box and centroid steps see only the
    // labels that are kept.
    for (size_t i = 0; i < original.size(); ++i)
        if (mask[i] != PlaneSegmentation::kNoPlane && !large[mask[i]])
            mask[i] = PlaneSegmentation::kNoPlane;
    logMask(labels, "Raw Mask after post processing");

    const KV::Intrinsics& k = snapshot.intrinsics;
    const bool distorted = !k.k1k2k3p1p2AreZero();
    // Normals are turned by an orthonormalized copy so that they keep their length, while points
    // go through the pose as it was delivered.
    Pose3f rotation = snapshot.cameraPose;
    rotation.orthonormalize();
    const Vec3 reference = snapshot.referenceDirection;
    // The reference is brought to float precision. NaN survives the conversion and later switches
    // snapping off; the cosine test takes the vector to be of unit length.
    const Vec3 r{float(reference[0]), float(reference[1]), float(reference[2])};
    const double timestamp = depthFrameTime(snapshot.metadata);

    std::vector<DetectedPlane> regions;
    for (size_t i = 0; i < segmentation.planes.size(); ++i) {
        const std::array<float, 4>& q = segmentation.planes[i];
        if (!large[i] || !PlaneEquation{q[0], q[1], q[2], q[3]}.isValid())
            continue;
        int32_t box[4];
        // A large region has counted pixels in the 8-bit mask, so its index fits the cast to
        // uint8_t.
        if (!regionBox(labels, uint8_t(i), box))
            continue;
        const Vec3 n{q[0], q[1], q[2]};
        const double d = q[3];

        // The box corners on the region's plane, in world coordinates.
        const std::array<std::array<int32_t, 2>, 4> pixels{
            {{box[0], box[2]}, {box[0], box[3]}, {box[1], box[2]}, {box[1], box[3]}}};
        std::array<Vec3, 4> corners;
        for (size_t c = 0; c < 4; ++c) {
            float u = float(pixels[c][0]);
            float v = float(pixels[c][1]);
            if (distorted)
                KV::Intrinsics::undistortPixel(u, v, k);
            // The pixel becomes a viewing ray with z = 1, so the factor t found next is also the
            // depth of the hit point.
            const Vec3 ray{(u - k.cx) / k.fx, (v - k.cy) / k.fy, 1.0};
            // Solves n·(t ray) + d = 0. For n = (0, 0, -1), d = 2 and the ray (0.5, 0, 1), t = 2
            // and the corner lies at (1, 0, 2) in camera coordinates.
            const double t = d / -dot(n, ray);
            corners[c] = transformed(snapshot.cameraPose, scaled(ray, t));
        }

        // The world plane through the plane's point nearest the camera.
        const Vec3 cameraNormal = unit(n);
        Vec3 normal = rotated(rotation, cameraNormal);
        // Dividing by the norm allows a plane equation of any scale: n = (0, 0, -2) with d = 4
        // gives the point (0, 0, 2).
        const Vec3 nearest = transformed(snapshot.cameraPose, scaled(cameraNormal, -d / norm(n)));
        double offset = -dot(normal, nearest);
        // The corners came through the raw pose and the normal through the orthonormalized one, so
        // the corners are pulled onto the plane before the rectangle is cut.
        for (Vec3& corner : corners)
            corner = projectedAlong(corner, normal, offset, normal);

        std::array<Vec3, 4> outline;
        if (!rectangleOutline(corners, outline))
            continue;

        // Snap to the reference direction within kSnapAngleDegrees, either sense. The snapped
        // plane goes through the centre of the region's own points: the outline's corners come
        // from the rays of the box corners, which at grazing angles meet the plane far beyond
        // anything seen, and turning the plane about their centre would move it off the region.
        if (!hasNaN(r)) {
            // The absolute value accepts both senses, and the cap keeps rounding from pushing acos
            // out of its domain. A cosine of 0.97 is about 14.1° and snaps; 0.96 is about 16.3°
            // and does not.
            const double cosine = std::min(1.0, std::fabs(dot(unit(normal), r)));
            if (std::acos(cosine) * kRadiansToDegrees <= kSnapAngleDegrees) {
                Vec3 centroid{0.0, 0.0, 0.0};
                // If no pixel of the region has usable depth, the mean of the four outline corners
                // serves instead. Those are already in world coordinates, whereas the observed
                // centroid still needs the camera pose.
                if (!observedCentroid(labels, points, uint8_t(i), centroid)) {
                    for (const Vec3& p : outline)
                        centroid = plus(centroid, scaled(p, 0.25));
                } else {
                    centroid = transformed(snapshot.cameraPose, centroid);
                }
                // The normal takes the sense of the reference as well, so a region that faced the
                // opposite way is flipped. The offset has to be recomputed with it, and the
                // outline moved onto the new plane.
                normal = r;
                offset = -dot(r, centroid);
                for (Vec3& p : outline)
                    p = projectedAlong(p, normal, offset, unit(r));
            }
        }

        DetectedPlane region(PlaneKind::DepthRegion);
        region.plane = {normal[0], normal[1], normal[2], offset};
        region.timestamp = timestamp;
        const Vec3 along = unit(normal);
        for (const Vec3& p : outline) {
            // Takes off the rounding left by the rectangle construction before the corners are
            // narrowed to floats.
            const Vec3 onPlane = projectedAlong(p, normal, offset, along);
            region.boundary.push_back({float(onPlane[0]), float(onPlane[1]), float(onPlane[2])});
        }
        regions.push_back(std::move(region));
    }
    return regions;
}

} // namespace layout
} // namespace bv
