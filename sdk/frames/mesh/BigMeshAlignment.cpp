// Levelling a BigMesh on its floor and turning it to its smallest footprint.

#include "frames/mesh/BigMesh.h"
#include "frames/mesh/FloorEstimation.h"
#include "frames/mesh/MeshMath.h"

#include "base/geometry/PlaneFitting.h"
#include "base/geometry/PoseHelpers.h"
#include "base/geometry/Rotations.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

namespace bv {

namespace {

// Connected pieces smaller than this share of the largest, or than this many faces, are noise
// for the floor search.
constexpr float kFloorComponentRatio = 0.01f;
constexpr int32_t kFloorComponentMinFaces = 100;
// The length tested against this is that of an edge cross product, which is twice the triangle's
// area. The test comes before the division by that length, so slivers never reach it.
constexpr float kMinTriangleAreaVector = 1e-8f;
// A triangle faces up when −n.y / |n| exceeds this (about 37 degrees from vertical).
constexpr float kUpwardCosine = 0.8f;
// Floor samples: within this height of the floor bin's centre, normals within 30 degrees of up.
constexpr float kFloorSampleBand = 0.3f;
const float kFloorSampleCosine = std::cos(30.0f * float(M_PI) / 180.0f);
// The fitted floor may lean this far from horizontal before the lowest point is used instead.
constexpr double kMaxFloorTiltDegrees = 5.0;
constexpr double kMinPlaneNormalComponent = 1e-15;
constexpr size_t kMinFloorSamples = 3;

constexpr float kYawCoarseStepDegrees = 2.0f;
constexpr int kYawCoarseSteps = 90; // 0 to 180 degrees
constexpr float kYawFineStepDegrees = 0.1f;
constexpr int kYawFineSteps = 20; // ±2 degrees

// Measures the angle between the plane's normal and up, which is (0, -1, 0) because y points down.
// The sign matters: a level plane whose normal points down has b > 0, comes out near 180 degrees
// and is refused. A plane that passes has a b well away from zero, which estimateFloorPose relies
// on when it divides by b.
bool planeIsUsableFloor(const PlaneEquation& plane)
{
    // One NaN among the four terms makes the whole sum NaN, so a single test covers them all.
    if (std::isnan(plane.a + plane.b + plane.c + plane.d))
        return false;
    if (std::fabs(plane.a) <= kMinPlaneNormalComponent && std::fabs(plane.b) <= kMinPlaneNormalComponent &&
        std::fabs(plane.c) <= kMinPlaneNormalComponent)
        return false;
    const double length = std::sqrt(plane.a * plane.a + plane.b * plane.b + plane.c * plane.c);
    // Rounding can push the quotient just past 1, where acos returns NaN and a perfectly level
    // plane would fail the comparison.
    const double cosine = std::clamp(-plane.b / length, -1.0, 1.0);
    return std::acos(cosine) * 180.0 / M_PI <= kMaxFloorTiltDegrees;
}

// Area of the axis-aligned x/z box around the vertices once turned by `degrees` about y. A NaN
// coordinate loses both comparisons inside min and max and so leaves the bounds as they were.
double footprintArea(const std::vector<BigMesh::Point3>& vertices, float degrees)
{
    const double radians = double(degrees) * M_PI / 180.0;
    const float c = float(std::cos(radians)), s = float(std::sin(radians));
    float minX = FLT_MAX, maxX = -FLT_MAX, minZ = FLT_MAX, maxZ = -FLT_MAX;
    for (const BigMesh::Point3& p : vertices) {
        const float x = c * p.x + s * p.z;
        const float z = -s * p.x + c * p.z;
        minX = std::min(minX, x);
        maxX = std::max(maxX, x);
        minZ = std::min(minZ, z);
        maxZ = std::max(maxZ, z);
    }
    return double(maxX - minX) * double(maxZ - minZ);
}

} // namespace

// Adds up the area of upward-facing triangles per height bin, placing each triangle by its first
// vertex alone. Since y points down, a higher bin index means a lower height.
FloorHistogram floorHeightHistogram(const BigMesh& levelled)
{
    using namespace meshmath;
    FloorHistogram h;
    // The lowest point starts below every height, so that a mesh wholly above y = 0 (y points
    // down) still yields its own lowest point rather than 0.
    h.maxY = -FLT_MAX;
    float bestTotal = 0.0f;
    const int32_t count = levelled.vertexCount();
    for (const BigMesh::Face& f : levelled.faces) {
        if (!faceInRange(f, count))
            continue;
        const BigMesh::Point3& p0 = levelled.vertices[f[0]];
        const BigMesh::Point3& p1 = levelled.vertices[f[1]];
        const BigMesh::Point3& p2 = levelled.vertices[f[2]];
        // Taken before the filters below, so walls, slivers and triangles outside the height range
        // still count towards the lowest point. h.maxY stands first in the list because a NaN in a
        // later place is then passed over.
        h.maxY = std::max({h.maxY, p0.y, p1.y, p2.y});
        const BigMesh::Point3 n = cross(sub(p1, p0), sub(p2, p0));
        const float a = norm(n);
        // The comparisons are written negated so that a NaN area, height or normal also skips the
        // triangle.
        if (!(a >= kMinTriangleAreaVector) || !(p0.y > FloorHistogram::kLowest) ||
            !(p0.y < -FloorHistogram::kLowest) || !(-n.y / a > kUpwardCosine))
            continue;
        // Heights within one bin of the upper limit go straight to the last bin, so rounding in
        // the division cannot give them an index past the end.
        const int32_t bin = -FloorHistogram::kLowest - p0.y < FloorHistogram::kBinHeight
                                ? FloorHistogram::kBins - 1
                                : int32_t(std::floor((p0.y - FloorHistogram::kLowest) /
                                                     FloorHistogram::kBinHeight));
        h.area[size_t(bin)] += a;
        // Bin totals only grow, so tracking the maximum here finds the largest bin without a
        // second pass. On a tie the bin that got there first stays.
        if (h.area[size_t(bin)] > bestTotal) {
            bestTotal = h.area[size_t(bin)];
            h.bestBin = bin;
        }
    }
    return h;
}

// Prefers a lower surface over the largest one, so that a big table top does not pass for the
// floor. With bin 40 the best at area 10, a strongest lower bin 43 of area 6 wins; were it bin 41,
// it would count as the same surface and 40 would stay. A negative best bin is handed back
// unchanged.
int32_t chooseFloorBin(const FloorHistogram& histogram)
{
    const int32_t best = histogram.bestBin;
    if (best < 0)
        return best;
    int32_t lower = -1;
    for (int32_t bin = best + 1; bin < FloorHistogram::kBins; ++bin)
        if (lower < 0 || histogram.area[size_t(bin)] > histogram.area[size_t(lower)])
            lower = bin;
    if (lower >= 0 && histogram.area[size_t(lower)] > 0.5f * histogram.area[size_t(best)] &&
        lower - best > 1)
        return lower;
    return best;
}

// Gives a pose that puts the floor at y = 0 and the vertex centroid at x = z = 0. With fewer than
// three vertices it returns false and leaves floorFromMesh untouched; otherwise it succeeds,
// falling back to the lowest point when no usable plane is found.
bool BigMesh::estimateFloorPose(const Pose3f& frameFromMesh, Pose3f& floorFromMesh) const
{
    if (vertices.size() < 3)
        return false;

    BigMesh levelled(*this);
    // Dropping faces comes first: the vertices of the removed pieces then have no face and go in
    // the next call, so they cannot become floor samples. All this happens on the copy.
    levelled.removeSmallComponents(kFloorComponentRatio, kFloorComponentMinFaces);
    levelled.removeUnreferencedVertices();
    if (!levelled.hasPerVertexNormals())
        levelled.computeVertexNormals();
    // Normals are turned by an orthonormalized rotation so that they keep their length; the cosine
    // test on -n.y below assumes unit normals.
    Pose3f rotationOnly = frameFromMesh;
    orthonormalizeRotation3fInPlace(rotationOnly.m);
    const BVMatrix3<float> normalRotation = rotationOnly.rotation();
    for (Point3& p : levelled.vertices)
        p = frameFromMesh * p;
    for (Point3& n : levelled.normals)
        n = meshmath::rotate(normalRotation, n);

    const FloorHistogram histogram = floorHeightHistogram(levelled);
    const float floorHeight = FloorHistogram::binCentre(chooseFloorBin(histogram));

    std::vector<PlanePoint> positions, sampleNormals;
    const bool normalsPerVertex = levelled.normals.size() == levelled.vertices.size();
    for (size_t v = 0; normalsPerVertex && v < levelled.vertices.size(); ++v) {
        const Point3& p = levelled.vertices[v];
        const Point3& n = levelled.normals[v];
        if (std::fabs(p.y - floorHeight) <= kFloorSampleBand && -n.y >= kFloorSampleCosine) {
            positions.push_back({p.x, p.y, p.z});
            sampleNormals.push_back({n.x, n.y, n.z});
        }
    }
    PlaneEquation plane;
    if (positions.size() >= kMinFloorSamples)
        plane = fitPlaneRansac(positions, sampleNormals);
    if (!planeIsUsableFloor(plane)) {
        // Level on the lowest point: of the triangles, or of the vertices of a point cloud.
        float lowest = histogram.maxY;
        if (lowest == -FLT_MAX)
            for (const Point3& p : levelled.vertices)
                if (std::isfinite(p.y))
                    lowest = std::max(lowest, p.y);
        // The plane is ax + by + cz + d = 0, so b = -1 and d = 1.4 describe the level floor y =
        // 1.4.
        plane = {0.0, -1.0, 0.0, lowest == -FLT_MAX ? 0.0 : double(lowest)};
    }

    // Cannot be zero: planeIsUsableFloor refuses a vanishing normal and the fallback normal has
    // length 1. d stays unscaled because only the ratio d / b is used later.
    const double length = std::sqrt(plane.a * plane.a + plane.b * plane.b + plane.c * plane.c);
    const BVVector3<float> normal = {float(plane.a / length), float(plane.b / length),
                                     float(plane.c / length)};
    const Pose3f levelling = Pose3f::fromRotationAndTranslation(
        rotationMatrixFromQuaternion3f(quaternionFromTwoVectors(normal, {0.0f, -1.0f, 0.0f})),
        {0.0f, 0.0f, 0.0f});
    const Pose3f levelledFromMesh = levelling * frameFromMesh;

    // The centroid comes from this mesh's own vertices, small pieces included, in mesh
    // coordinates. Vertices that are not finite are skipped, since one of them would spoil the
    // whole pose.
    double sx = 0.0, sy = 0.0, sz = 0.0;
    size_t finite = 0;
    for (const Point3& p : vertices) {
        if (!std::isfinite(p.x) || !std::isfinite(p.y) || !std::isfinite(p.z))
            continue;
        sx += p.x;
        sy += p.y;
        sz += p.z;
        ++finite;
    }
    const double inverse = finite > 0 ? 1.0 / double(finite) : 0.0;
    const Point3 centroid = {float(sx * inverse), float(sy * inverse), float(sz * inverse)};
    const Point3 movedCentroid = levelledFromMesh * centroid;
    const Pose3f centring =
        Pose3f::fromTranslation(-movedCentroid.x, -movedCentroid.y, -movedCentroid.z);

    // The plane was fitted after frameFromMesh had been applied, so this point needs only
    // levelling and centring, not levelledFromMesh.
    const Point3 onPlane = {0.0f, float(-plane.d / plane.b), 0.0f};
    const float floorY = ((centring * levelling) * onPlane).y;
    // floorY was measured after centring, so this last shift brings the floor to 0 while x and z
    // stay centred.
    floorFromMesh = Pose3f::fromTranslation(0.0f, -floorY, 0.0f) * centring * levelledFromMesh;
    return true;
}

// Searches in two passes, 2 degree steps and then 0.1 degree steps around the best of them. The
// mesh itself is not turned; an empty one gives angle 0.
Pose3f BigMesh::minimumAreaYawRotation(float* angleDegrees) const
{
    float best = 0.0f;
    if (!vertices.empty()) {
        double bestArea = footprintArea(vertices, 0.0f);
        for (int k = 1; k <= kYawCoarseSteps; ++k) {
            const float degrees = float(k) * kYawCoarseStepDegrees;
            const double area = footprintArea(vertices, degrees);
            if (area < bestArea) {
                bestArea = area;
                best = degrees;
            }
        }
        // Kept apart from `best`, which changes during the fine pass and would shift the remaining
        // steps. From a coarse 34 degrees, k = -7 tries 33.3; the result can lie slightly below 0
        // or above 180.
        const float coarse = best;
        for (int k = -kYawFineSteps; k <= kYawFineSteps; ++k) {
            const float degrees = coarse + float(k) * kYawFineStepDegrees;
            const double area = footprintArea(vertices, degrees);
            if (area < bestArea) {
                bestArea = area;
                best = degrees;
            }
        }
    }
    if (angleDegrees)
        *angleDegrees = best;
    const double radians = double(best) * M_PI / 180.0;
    const float c = float(std::cos(radians)), s = float(std::sin(radians));
    BVMatrix3<float> r = {{c, 0.0f, -s, 0.0f, 1.0f, 0.0f, s, 0.0f, c}};
    return Pose3f::fromRotationAndTranslation(r, {0.0f, 0.0f, 0.0f});
}

} // namespace bv
