/*
 * Cuts a frame's depth mask down to the scanned subject, either not at all or by a box.
 * Initialisation picks a reference pose, and initializeFromPose stores it and derives the
 * sensor-base pose from the calibration. Filtering then works frame by frame on the pose it is
 * handed and does not read the stored poses. Mask pixels are cleared but not set, so a pixel
 * rejected earlier stays rejected.
 */
#include "image_segmentor.h"

#include <ntk/camera/rgbd_image.h>
#include <ntk/utils/debug.h>

#include <cmath>


namespace ntk {

namespace {

constexpr float kMinDepth = 0.00001f; // metres: below this a pixel has no measurement
// Gravity vectors shorter than this have no usable direction.
constexpr double kMinGravityLength = 1e-5;

// A NaN coordinate fails the comparisons and counts as outside. The upper bound is origin plus
// size, so x = 1 with width 2 accepts 1 to 3.
bool inside(const Box3f& b, float x, float y, float z)
{
    return x >= b.x && x <= b.x + b.width && y >= b.y && y <= b.y + b.height && z >= b.z
           && z <= b.z + b.depth;
}

} // namespace

ImageSegmentor::ImageSegmentor() = default;
ImageSegmentor::~ImageSegmentor() = default;

bool ImageSegmentor::initializeFromFirstImage(const RGBDImage& frame, const Pose3D& pose)
{
    return initializeFromPose(frame, pose);
}

bool ImageSegmentor::initializeFromPose(const RGBDImage& frame, const Pose3D& pose)
{
    m_referencePose = pose;
    m_sensorBasePose = pose;
    const Ptr<RGBDCalibration> calibration = frame.calibration();
    if (!calibration || !calibration->depth_pose) {
        ntk_log_warning("ImageSegmentor::initializeFromFirstImage: Uncalibrated image.");
        return false;
    }
    m_sensorBasePose.applyPoseAfter(calibration->depth_pose->inverted());
    return true;
}

bool ImageSegmentor::filterImage(RGBDImage&, const Pose3D&)
{
    return true;
}

ImageSegmentorFromBoundingBox::ImageSegmentorFromBoundingBox(const BoundingBox& box, bool projectedExtent)
    : m_box(box.box), m_projectedExtent(projectedExtent)
{
}

bool ImageSegmentorFromBoundingBox::initializeFromFirstImage(const RGBDImage& frame, const Pose3D& pose)
{
    const RGBDImageInfo& info = frame.info();
    if (info.estimatedPose.hasCameraParams())
        return initializeFromPose(frame, info.estimatedPose);
    if (!info.sensorMotion.hasData())
        return initializeFromPose(frame, pose);
    const cv::Vec3d gravity(info.sensorMotion.gravity[0], info.sensorMotion.gravity[1],
                            info.sensorMotion.gravity[2]);
    // A sensor that measured no gravity gives no direction: turning the pose onto it would make
    // every point of the scan fall outside the box.
    const double length = cv::norm(gravity);
    // Written as a negated >= so that a NaN length is caught as well; an infinite one needs its
    // own test.
    if (!(length >= kMinGravityLength) || !std::isfinite(length))
        return initializeFromPose(frame, pose);
    const cv::Point3f centre(m_box.x + m_box.width / 2, m_box.y + m_box.height / 2,
                             m_box.z + m_box.depth / 2);
    return initializeFromPose(frame, Pose3D(pose, gravity, centre));
}

bool ImageSegmentorFromBoundingBox::filterImage(RGBDImage& frame, const Pose3D& pose)
{
    const cv::Mat& depth = frame.depth();
    // A reference into the frame, so the writes below change the frame itself.
    cv::Mat& mask = frame.depthMaskRef();
    // Both images are indexed with the depth image's rows and columns, so a mask of another size
    // leaves the frame unfiltered.
    if (depth.empty() || mask.size() != depth.size())
        return true;

    Box3f extent; // (column, row, depth) of the projected corners
    if (m_projectedExtent) {
        // The bits of `corner` choose the far side per axis: 5 is binary 101 and gives x + width,
        // y, z + depth.
        for (int corner = 0; corner < 8; ++corner) {
            const cv::Point3f p(m_box.x + ((corner & 1) ? m_box.width : 0.0f),
                                m_box.y + ((corner & 2) ? m_box.height : 0.0f),
                                m_box.z + ((corner & 4) ? m_box.depth : 0.0f));
            extent.extend(pose.projectToImage(p));
        }
    }

    for (int row = 0; row < depth.rows; ++row) {
        const float* depthRow = depth.ptr<float>(row);
        uchar* maskRow = mask.ptr<uchar>(row);
        for (int col = 0; col < depth.cols; ++col) {
            const float h = depthRow[col];
            // Skips pixels already masked out; the negated test also skips NaN depth.
            if (!maskRow[col] || !(h >= kMinDepth))
                continue;
            bool keep;
            if (m_projectedExtent) {
                // The pixel position and its depth are compared directly with the extent, which
                // saves an unprojection per pixel.
                keep = inside(extent, float(col), float(row), h);
            } else {
                const cv::Point3f p = pose.unprojectFromImage(cv::Point2f(float(col), float(row)), h);
                keep = inside(m_box, p.x, p.y, p.z);
            }
            if (!keep)
                maskRow[col] = 0;
        }
    }
    return true;
}

} // namespace ntk
