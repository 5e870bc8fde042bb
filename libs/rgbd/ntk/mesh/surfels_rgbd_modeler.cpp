/*
 * Fuses frames into a multimap of surfels keyed by the grid cell of their location. addNewView
 * copies the frame, then updateSurfels projects the known surfels into it and marks the pixels
 * they account for, and addSurfels works on the pixels left over; this order keeps a pixel from
 * being merged in both passes. observe builds the one-pixel surfel that both passes feed to
 * mergeSurfel. A surfel's key must match cellOf of its location, so a change of resolution empties
 * the map.
 */
#include "surfels_rgbd_modeler.h"

#include <ntk/geometry/pose_3d.h>
#include <ntk/utils/time.h>

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <vector>

namespace ntk {

namespace {

constexpr float kMinDepth = 0.00001f;          // metres: below this a pixel has no measurement
constexpr float kMaxViewAngle = 1.5707964f;     // radians: surfaces seen edge-on are ignored
constexpr float kRadiusFactor = 0.70710678f;    // half the diagonal of a pixel's footprint
constexpr float kMinNormalZ = 0.3f;             // caps the footprint growth at grazing angles
constexpr int kMaskDilations = 2;
constexpr int kMaskErosions = 8;
constexpr int kFrequentlySeen = 3;              // surfels seen this often are never erased
constexpr float kDegreesToRadians = float(M_PI / 180.0);

bool isFinite(const cv::Vec3f& v)
{
    return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]);
}

cv::Point3f normalized(const cv::Point3f& p)
{
    const float n = std::sqrt(p.dot(p));
    return n > 0 ? p * (1.0f / n) : p;
}

float angleBetween(const cv::Point3f& a, const cv::Point3f& b)
{
    // Both vectors are expected to have unit length. Rounding can push their dot product to
    // something like 1.0000001, for which acos returns NaN, hence the clamp.
    return std::acos(std::max(-1.0f, std::min(1.0f, a.dot(b))));
}

} // namespace

SurfelsRGBDModeler::SurfelsRGBDModeler()
{
    m_meshSurfelsAsPatches = true;
}

void SurfelsRGBDModeler::setResolution(float metres)
{
    if (std::abs(metres - m_resolution) <= 0.00001f)
        return;
    m_resolution = metres;
    reset();
}

void SurfelsRGBDModeler::reset()
{
    RGBDModeler::reset();
    m_surfels.clear();
}

SurfelCell SurfelsRGBDModeler::cellOf(const cv::Point3f& location) const
{
    SurfelCell cell;
    // With 0.005 m cells, 0.012 gives 2, while -0.004 and 0.004 both give 0: the cells around zero
    // are twice as wide as the others. The resolution must not be zero.
    cell.x = int(location.x / m_resolution);
    cell.y = int(location.y / m_resolution);
    cell.z = int(location.z / m_resolution);
    return cell;
}

float SurfelsRGBDModeler::depthTolerance(float depth)
{
    if (depth < 0.8f)
        return 0.003f;
    if (depth < 1.0f)
        return 0.005f;
    if (depth < 1.5f)
        return 0.01f;
    if (depth < 2.0f)
        return 0.04f;
    if (depth < 3.0f)
        return 0.08f;
    return 0.1f;
}

// Weighted by view counts n (surfel) and m (observation): position and colour are means; the
// normal, best view angle and radius come from whichever was seen more frontally.
void SurfelsRGBDModeler::mergeSurfel(Surfel& s, const Surfel& o)
{
    // With n = 3 and m = 1, positions 1.00 and 1.04 give 1.01, and red values 100 and 110 give
    // 102.5, stored as 103. The counts must not sum to zero.
    const float n = float(s.view_count);
    const float m = float(o.view_count);
    const float total = n + m;
    s.location = (s.location * n + o.location * m) * (1.0f / total);
    for (int c = 0; c < 3; ++c) {
        const float mean = (float(s.color[c]) * n + float(o.color[c]) * m) / total;
        s.color[c] = uchar(std::max(0.0f, std::min(255.0f, std::round(mean))));
    }
    // The normal is taken over whole rather than averaged, so it keeps its length; on equal angles
    // the surfel's own values stay.
    if (s.best_view_angle > o.best_view_angle) {
        s.normal = o.normal;
        s.best_view_angle = o.best_view_angle;
        s.radius = o.radius;
    }
    s.view_count += o.view_count;
}

bool SurfelsRGBDModeler::observe(const RGBDImage& frame, const Pose3D& depthPose,
                                 const Pose3D& rotation, int row, int col, float depth,
                                 Surfel& out) const
{
    const cv::Vec3f n = frame.normal().at<cv::Vec3f>(row, col);
    if (!isFinite(n))
        return false;
    const float d = depth + m_depthOffset;
    const cv::Point3f cameraNormal = normalized(cv::Point3f(n[0], n[1], n[2]));
    const cv::Vec3f ray = depthPose.viewRayAtPixel(row, col);

    out.location = depthPose.unprojectFromImage(cv::Point2f(float(col), float(row)), d);
    out.normal = normalized(rotation.transformToCamera(cameraNormal));
    // The ray is negated to point back to the camera, so a surface facing the camera gets an angle
    // near 0 and one seen edge-on an angle near pi/2.
    out.best_view_angle =
        angleBetween(cv::Point3f(-ray[0], -ray[1], -ray[2]), cameraNormal);
    const cv::Mat& colors = frame.mappedRgb().empty() ? frame.rgb() : frame.mappedRgb();
    // The colour is read at the depth pixel's row and column, which is valid only if both images
    // have the same size; otherwise the surfel is black.
    if (colors.rows == frame.depth().rows && colors.cols == frame.depth().cols) {
        const cv::Vec3b bgr = colors.at<cv::Vec3b>(row, col);
        out.color = cv::Vec3b(bgr[2], bgr[1], bgr[0]);
    } else {
        out.color = cv::Vec3b(0, 0, 0);
    }
    const float meanFocal = float(depthPose.focalX() + depthPose.focalY()) / 2.0f;
    // At a mean focal length of 500, a depth of 1 m and a normal z of 1 give 0.0014, raised to
    // 0.0025 for 0.005 m cells; at 3 m with z at or below 0.3 the radius is 0.014.
    out.radius = std::max(m_resolution / 2.0f,
                          kRadiusFactor * d / (std::max(cameraNormal.z, kMinNormalZ) * meanFocal));
    out.view_count = 1;
    return true;
}

// Surfels that project onto a usable pixel are confirmed (merged), kept or erased; each pixel
// that explains an existing surfel is marked in `used`.
void SurfelsRGBDModeler::updateSurfels(const RGBDImage& frame, const Pose3D& depthPose,
                                       const Pose3D& rotation, cv::Mat1b& used)
{
    const cv::Mat& depth = frame.depth();
    const cv::Mat& mask = frame.depthMask();
    const float maxNormalAngle = m_maxNormalAngle * kDegreesToRadians;
    // Surfels whose cell changed wait here until the loop ends; inserted at once, they could be
    // reached again by the iterator and merged twice with this frame.
    std::vector<Surfel> moved;

    for (auto it = m_surfels.begin(); it != m_surfels.end();) {
        Surfel& s = it->second;
        if (s.view_count <= 0) {
            ++it;
            continue;
        }
        const cv::Point3f p = depthPose.projectToImage(s.location);
        // Rounds to the nearest pixel. The range test runs on floats, before the conversion to
        // int, because converting NaN or a huge value to int is undefined.
        const float fx = std::floor(p.x + 0.5f);
        const float fy = std::floor(p.y + 0.5f);
        if (!(fx >= 0 && fy >= 0 && fx < float(depth.cols) && fy < float(depth.rows))) {
            ++it;
            continue;
        }
        const int x = int(fx), y = int(fy);
        Surfel observation;
        if (!mask.at<uchar>(y, x) || !observe(frame, depthPose, rotation, y, x, depth.at<float>(y, x), observation)
            || observation.best_view_angle > kMaxViewAngle) {
            ++it;
            continue;
        }
        const float d = depth.at<float>(y, x);
        const float z = p.z;
        const float normalAngle = angleBetween(observation.normal, s.normal);

        if (normalAngle > maxNormalAngle) {
            if (d > -z && s.view_count < kFrequentlySeen) {
                // The pixel stays unmarked, so addSurfels can start a new surfel from the same
                // measurement.
                it = m_surfels.erase(it);
                continue;
            }
            ++it;
            continue;
        }
        // At d = 1.2 the tolerance is 0.01: a surfel at 1.195 is merged, one at 1.22 is not.
        if (std::abs(z - d) > depthTolerance(d)) {
            if (observation.best_view_angle < s.best_view_angle && s.view_count < kFrequentlySeen) {
                it = m_surfels.erase(it);
                continue;
            }
            used(y, x) = 1;
            ++it;
            continue;
        }
        mergeSurfel(s, observation);
        used(y, x) = 1;
        // A map key cannot be changed in place, so a surfel whose averaged position crossed into
        // another cell is copied, erased and inserted again.
        if (cellOf(s.location) == it->first) {
            ++it;
            continue;
        }
        moved.push_back(s);
        it = m_surfels.erase(it);
    }
    for (const Surfel& s : moved)
        m_surfels.emplace(cellOf(s.location), s);
}

// Every usable pixel that no surfel explained joins the first surfel of its cell with a similar
// normal, or starts a new one.
void SurfelsRGBDModeler::addSurfels(const RGBDImage& frame, const Pose3D& depthPose,
                                    const Pose3D& rotation, const cv::Mat1b& used)
{
    const cv::Mat& depth = frame.depth();
    const cv::Mat& mask = frame.depthMask();
    const float maxNormalAngle = m_maxNormalAngle * kDegreesToRadians;
    for (int row = 0; row < depth.rows; ++row) {
        for (int col = 0; col < depth.cols; ++col) {
            const float d = depth.at<float>(row, col);
            if (!mask.at<uchar>(row, col) || used(row, col) || d + m_depthOffset < kMinDepth)
                continue;
            Surfel observation;
            if (!observe(frame, depthPose, rotation, row, col, d, observation))
                continue;
            if (observation.best_view_angle > kMaxViewAngle)
                continue;
            const SurfelCell cell = cellOf(observation.location);
            // Only the pixel's own cell is searched, so close surfels on two sides of a cell
            // border stay separate. Surfels started by earlier pixels of this frame are found too,
            // and each merge raises view_count.
            auto range = m_surfels.equal_range(cell);
            bool merged = false;
            for (auto it = range.first; it != range.second; ++it) {
                if (angleBetween(it->second.normal, observation.normal) <= maxNormalAngle) {
                    // No new key is needed: the mean of two positions in one cell lies in that
                    // cell, up to rounding.
                    mergeSurfel(it->second, observation);
                    merged = true;
                    break;
                }
            }
            if (!merged)
                m_surfels.emplace(cell, observation);
        }
    }
}

bool SurfelsRGBDModeler::addNewView(const RGBDImage& frame, const Pose3D& depthPose)
{
    StepTimer timer("SurfelsRGBDModeler::addNewView", 2);
    frame.copyTo(m_currentFrame);
    const cv::Mat& depth = m_currentFrame.depth();
    if (depth.empty() || m_currentFrame.depthMask().size() != depth.size())
        return true;
    if (m_currentFrame.normal().empty()) {
        // Without normals no pixel can become a surfel; the mask is still closed as the
        // processor would for a frame without a normal map.
        cv::Mat& mask = m_currentFrame.depthMaskRef();
        // An empty kernel means 3x3, so each pass shifts the mask border by one pixel: 2 outwards,
        // then 8 inwards, a net 6 inwards on a straight edge.
        cv::dilate(mask, mask, cv::Mat(), cv::Point(-1, -1), kMaskDilations);
        cv::erode(mask, mask, cv::Mat(), cv::Point(-1, -1), kMaskErosions);
        return true;
    }
    if (m_currentFrame.normal().size() != depth.size())
        return true;

    const Pose3D rotation = cameraToWorldRotation(depthPose);
    cv::Mat1b used(depth.size(), uchar(0));
    updateSurfels(m_currentFrame, depthPose, rotation, used);
    timer.markStep(" -- updating -- ");
    addSurfels(m_currentFrame, depthPose, rotation, used);
    timer.markStep(" -- adding new voxels -- ");
    return true;
}

void SurfelsRGBDModeler::computeMesh()
{
    m_mesh.clear();
    for (const auto& entry : m_surfels) {
        const Surfel& s = entry.second;
        // The first test keeps surfels without views out even when m_minViews is zero or negative.
        if (s.view_count <= 0 || s.view_count < m_minViews)
            continue;
        if (m_meshSurfelsAsPatches)
            m_mesh.addPlane(s);
        else
            m_mesh.addSurfelPoint(s);
    }
}

} // namespace ntk
