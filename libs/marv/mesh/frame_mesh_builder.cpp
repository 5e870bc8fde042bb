/*
 * Turns one depth image into a mesh of points, surfels or textured triangles. The entry point
 * settles which camera poses to use, checks the images and hands over to one of three builders,
 * which append to the shared result mesh after it was cleared. Points and surfels visit the pixels
 * picked by a sampling mask, whereas triangles use the full depth mask, since they connect
 * neighbouring pixels. Colour comes from projecting the 3D point into the colour image; without
 * colour, grey values stand in.
 */
#include "frame_mesh_builder.h"

#include <ntk/camera/rgbd_calibration.h>
#include <ntk/camera/rgbd_image.h>
#include <ntk/geometry/pose_3d.h>
#include <ntk/mesh/surfel.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <cstdint>

namespace ntk {

namespace {

// Grey of a depth without intensity: 10 m is 255.
constexpr double kGreyDepthRange = 10.0;
// Surfel radius: half the pixel diagonal at the sampled spacing.
constexpr double kHalfDiagonal = 0.7071067811865476;
// Surfels seen at grazing angles grow at most twice.
constexpr float kMinSurfelNormalZ = 0.5f;

// The low 8 bits of the value truncated to an integer (0 for values that are not finite).
uint8_t lowByte(double value)
{
    if (!std::isfinite(value) || std::fabs(value) >= 2147483647.0)
        return 0;
    // Larger values wrap around instead of saturating: a depth of 12 m gives 306, which is stored
    // as 50.
    return uint8_t(int(value) & 0xFF);
}

// Rounding down after adding a half keeps negative positions apart from pixel 0: -0.6 becomes -1,
// which colorAt treats as outside, while -0.4 becomes 0.
int nearest(float v) { return int(std::floor(v + 0.5f)); }

// Colour-image pixel as (red, green, blue); black outside the image.
cv::Vec3b colorAt(const cv::Mat& bgr, int row, int col)
{
    if (bgr.empty() || bgr.type() != CV_8UC3 || row < 0 || col < 0 || row >= bgr.rows || col >= bgr.cols)
        return cv::Vec3b(0, 0, 0);
    const cv::Vec3b& p = bgr.at<cv::Vec3b>(row, col);
    return cv::Vec3b(p[2], p[1], p[0]);
}

bool validAt(const cv::Mat& mask, int row, int col) { return mask.at<uint8_t>(row, col) != 0; }

} // namespace

FrameMeshBuilder::FrameMeshBuilder() = default;

// Marks pixels on a regular grid whose step is the inverse of the sampling factor, then drops
// those without valid depth. A factor of 0.5 gives a step of 2, so every second row and column is
// visited. A factor that is zero, negative or not a number leaves the mask empty.
cv::Mat FrameMeshBuilder::samplingMask(const cv::Mat& depthMask) const
{
    cv::Mat mask = cv::Mat::zeros(depthMask.size(), CV_8UC1);
    const double step = m_samplingFactor > 0 ? 1.0 / m_samplingFactor : 0.0;
    if (step <= 0 || !std::isfinite(step))
        return mask;
    // Stopping below the last index keeps the rounded position inside the image: r stays under
    // rows - 1, so floor(r + 0.5) is at most rows - 1.
    for (double r = 0; r < depthMask.rows - 1; r += step)
        for (double s = 0; s < depthMask.cols - 1; s += step)
            mask.at<uint8_t>(int(std::floor(r + 0.5)), int(std::floor(s + 0.5))) = 1;
    cv::bitwise_and(mask, depthMask, mask);
    return mask;
}

// The early returns leave the mesh as the previous build left it, because clearing happens inside
// the switch. A caller cannot tell from here that nothing was built.
void FrameMeshBuilder::build(const RGBDImage& image, const Pose3D& depthPose, const Pose3D& colorPose)
{
    Pose3D depth = depthPose;
    Pose3D color = colorPose;
    // A pose without camera parameters is replaced as a whole by the calibration's, its position
    // included. Both calibration poses must exist even if one of them is needed.
    if (!depthPose.hasCameraParams() || !colorPose.hasCameraParams()) {
        const Ptr<RGBDCalibration> calibration = image.calibration();
        if (!calibration || !calibration->depth_pose || !calibration->rgb_pose)
            return;
        if (!depthPose.hasCameraParams())
            depth = *calibration->depth_pose;
        if (!colorPose.hasCameraParams())
            color = image.info().rgbPose();
    }
    // The builders index the mask with depth coordinates and no bounds check, so the two sizes
    // must agree.
    if (image.depth().empty() || image.depthMask().size() != image.depth().size())
        return;
    switch (m_meshType) {
    case Points:
        m_mesh.clear();
        buildPoints(image, depth, color);
        break;
    case Surfels:
        m_mesh.clear();
        buildSurfels(image, depth, color);
        break;
    case Triangles:
        m_mesh.clear();
        buildTriangles(image, depth, color);
        break;
    default:
        break;
    }
}

void FrameMeshBuilder::buildPoints(const RGBDImage& image, const Pose3D& depthPose, const Pose3D& colorPose)
{
    const cv::Mat& depth = image.depth();
    const cv::Mat mask = samplingMask(image.depthMask());
    m_mesh.vertices.reserve(depth.total());
    m_mesh.colors.reserve(depth.total());

    cv::Mat points;
    depthPose.unprojectDepthImageToPoints4(depth, mask, points);
    // Colour positions exist only where a projection was computed; elsewhere points are black.
    const bool projected = m_useColor && !image.rawRgb().empty();
    cv::Mat positions;
    if (projected) {
        // Prefilled with -1, so that a position left unwritten by the projection lies outside the
        // colour image and comes out black.
        positions = cv::Mat(points.size(), CV_32FC4, cv::Scalar::all(-1));
        colorPose.projectPointImage(points, mask, positions);
    }
    const cv::Mat& intensity = image.intensity();
    const bool hasIntensity = intensity.size() == depth.size() && intensity.type() == CV_32FC1;
    for (int r = 0; r < depth.rows; ++r)
        for (int c = 0; c < depth.cols; ++c) {
            if (!validAt(mask, r, c))
                continue;
            const cv::Vec4f& p = points.at<cv::Vec4f>(r, c);
            m_mesh.vertices.emplace_back(p[0], p[1], p[2]);
            // Both branches append one colour per vertex, which keeps the colour and vertex lists
            // parallel.
            if (m_useColor) {
                cv::Vec3b rgb(0, 0, 0);
                if (projected) {
                    const cv::Vec4f& q = positions.at<cv::Vec4f>(r, c);
                    // The projected position holds x first, while colorAt takes the row first.
                    rgb = colorAt(image.rgb(), nearest(q[1]), nearest(q[0]));
                }
                m_mesh.colors.push_back(rgb);
            } else {
                // The grey of a point 10 m away is 255.
                const double value = hasIntensity ? double(intensity.at<float>(r, c))
                                                  : double(depth.at<float>(r, c)) * 255.0 / kGreyDepthRange;
                const uint8_t g = lowByte(value);
                m_mesh.colors.emplace_back(g, g, g);
            }
        }
}

void FrameMeshBuilder::buildSurfels(const RGBDImage& image, const Pose3D& depthPose, const Pose3D& colorPose)
{
    const cv::Mat& depth = image.depth();
    const cv::Mat mask = samplingMask(image.depthMask());
    const cv::Mat& amplitude = image.amplitude();
    const bool hasAmplitude = amplitude.size() == depth.size() && amplitude.type() == CV_32FC1;
    double minAmplitude = 0, maxAmplitude = 0;
    if (hasAmplitude)
        cv::minMaxLoc(amplitude, &minAmplitude, &maxAmplitude);
    // The range spans the whole amplitude image, masked pixels included. With amplitudes from 20
    // to 120, a value of 70 becomes 127.
    const double amplitudeRange = maxAmplitude - minAmplitude;
    const cv::Mat& normals = image.normal();
    const bool hasNormals = normals.size() == depth.size() && normals.type() == CV_32FC3;
    const double fx = depthPose.focalX();

    for (int i = 0; i < depth.rows; ++i)
        for (int k = 0; k < depth.cols; ++k) {
            if (!validAt(mask, i, k))
                continue;
            const float d = depth.at<float>(i, k);
            Surfel surfel;
            surfel.location = depthPose.unprojectFromImage(cv::Point2f(float(k), float(i)), d);
            // The fallback normal has z = 1, so the radius below is not enlarged for it.
            surfel.normal = hasNormals ? cv::Point3f(normals.at<cv::Vec3f>(i, k)) : cv::Point3f(0, 0, 1);
            if (m_useColor) {
                const cv::Point3f q = colorPose.projectToImage(surfel.location);
                surfel.color = colorAt(image.rgb(), nearest(q.y), nearest(q.x));
            } else {
                // A flat amplitude image has no contrast to show: grey 0.
                double value = double(d) * 255.0 / kGreyDepthRange;
                if (hasAmplitude)
                    value = amplitudeRange > 0 ? (amplitude.at<float>(i, k) - minAmplitude) * 255.0 / amplitudeRange : 0.0;
                const uint8_t g = lowByte(value);
                surfel.color = cv::Vec3b(g, g, g);
            }
            // The quotient d / fx is the width of one pixel at that depth: 2 m with a focal length
            // of 500 gives 4 mm. The lower bound on normal.z also keeps the divisor from reaching
            // zero or turning negative for normals that face the other way.
            surfel.radius = float(m_samplingFactor * kHalfDiagonal * d / (fx * std::max(surfel.normal.z, kMinSurfelNormalZ)));
            m_mesh.addPlane(surfel);
        }
}

// Runs in two sweeps: the first creates a vertex per usable pixel and records its number, the
// second joins neighbouring pixels that both have one. The texture has to be chosen beforehand,
// because its size scales the texture coordinates.
void FrameMeshBuilder::buildTriangles(const RGBDImage& image, const Pose3D& depthPose, const Pose3D& colorPose)
{
    const cv::Mat& depth = image.depth();
    const cv::Mat& depthMask = image.depthMask();
    const cv::Mat& rgb = image.rgb();
    const cv::Mat& intensity = image.intensity();

    if (m_useColor) {
        rgb.copyTo(m_mesh.texture);
    } else if (!intensity.empty() && intensity.type() == CV_32FC1) {
        double low = 0, high = 0;
        cv::minMaxLoc(intensity, &low, &high);
        // A flat intensity image has no contrast to show: grey 0.
        const double scale = high > low ? 255.0 / (high - low) : 0.0;
        cv::Mat grey;
        // Stretches the intensities over the full byte range: with values from 10 to 60 the scale
        // is 5.1, so 10 maps to 0 and 60 to 255.
        intensity.convertTo(grey, CV_8UC1, scale, -low * scale);
        cv::cvtColor(grey, m_mesh.texture, cv::COLOR_GRAY2BGR);
    } else {
        m_mesh.texture = cv::Mat3b(depth.size(), cv::Vec3b(255, 255, 255));
    }
    const float textureCols = float(m_mesh.texture.cols);
    const float textureRows = float(m_mesh.texture.rows);

    m_mesh.vertices.reserve(depth.total());
    m_mesh.texcoords.reserve(depth.total());
    m_mesh.colors.reserve(depth.total());
    // Vertex number per pixel, -1 for none. Skipped pixels make vertex numbers run behind pixel
    // numbers, so the faces need this lookup.
    cv::Mat1i index(depth.size(), -1);

    for (int r = 0; r < depth.rows; ++r)
        for (int c = 0; c < depth.cols; ++c) {
            if (!validAt(depthMask, r, c))
                continue;
            const cv::Point3f p = depthPose.unprojectFromImage(cv::Point2f(float(c), float(r)), depth.at<float>(r, c));
            cv::Point2f position{float(c), float(r)};
            cv::Point2f texcoord{float(c) / textureCols, float(r) / textureRows};
            if (m_useColor) {
                const cv::Point3f q = colorPose.projectToImage(p);
                // A point that misses the colour image gets no vertex, and the triangles that
                // would use it disappear. The limit of -1 fits the truncating casts below, which
                // take -0.4 to pixel 0; the finite check must come first, since casting NaN to int
                // is undefined.
                if (!std::isfinite(q.x) || !std::isfinite(q.y) || q.x <= -1.f || q.y <= -1.f
                    || q.x >= float(rgb.cols) || q.y >= float(rgb.rows))
                    continue;
                position = cv::Point2f(q.x, q.y);
                texcoord = cv::Point2f(q.x / float(rgb.cols), q.y / float(rgb.rows));
            }
            index(r, c) = int(m_mesh.vertices.size());
            m_mesh.vertices.push_back(p);
            m_mesh.colors.push_back(colorAt(rgb, int(position.y), int(position.x)));
            m_mesh.texcoords.push_back(texcoord);
        }

    // A pixel can yield two triangles: one with the pixels below and to the right, one with those
    // below and below left. The second fills the other half of the cell to its left, so together
    // they tile the grid, with the same winding.
    for (int i = 0; i < depth.rows; ++i)
        for (int j = 0; j < depth.cols; ++j) {
            const int v = index(i, j);
            if (v < 0)
                continue;
            const float d = depth.at<float>(i, j);
            if (j < depth.cols - 1 && i < depth.rows - 1) {
                const int a = index(i + 1, j);
                const int b = index(i, j + 1);
                // A large depth step usually separates foreground from background, and no triangle
                // should bridge it. Both neighbours are compared with the pixel itself, so they
                // may differ from one another by almost twice the limit.
                if (a >= 0 && b >= 0 && std::fabs(d - depth.at<float>(i + 1, j)) < m_maxDepthStep
                    && std::fabs(d - depth.at<float>(i, j + 1)) < m_maxDepthStep)
                    m_mesh.faces.emplace_back(a, b, v);
            }
            // The tolerance grows with distance: a step of 0.05 becomes 0.15 at 3 m, while closer
            // than 1 m it stays 0.05.
            const float scaledStep = d >= 1.f ? m_maxDepthStep * d : m_maxDepthStep;
            if (j > 0 && i < depth.rows - 1) {
                const int a = index(i + 1, j);
                const int e = index(i + 1, j - 1);
                if (a >= 0 && e >= 0 && std::fabs(d - depth.at<float>(i + 1, j)) < scaledStep
                    && std::fabs(d - depth.at<float>(i + 1, j - 1)) < scaledStep)
                    m_mesh.faces.emplace_back(e, a, v);
            }
        }
    m_mesh.computeVertexNormals();
}

} // namespace ntk
