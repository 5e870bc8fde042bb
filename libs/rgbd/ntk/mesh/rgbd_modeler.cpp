/*
 * Grows a coloured point cloud from posed depth frames and supplies the pose helpers needed for
 * it. For each masked depth pixel, addNewView unprojects to a world point, projects that point
 * into the colour camera to fetch a colour, and rotates the camera-frame normal into the world.
 * Points accumulate in m_mesh without being merged until reset clears it.
 */
#include "rgbd_modeler.h"

#include <ntk/geometry/pose_3d.h>
#include <ntk/utils/debug.h>
#include <ntk/utils/time.h>

#include <cmath>

namespace ntk {

RGBDModeler::RGBDModeler() = default;

RGBDModeler::RGBDModeler(const RGBDModeler& other)
    : m_mesh(other.m_mesh),
      m_depthOffset(other.m_depthOffset),
      m_meshSurfelsAsPatches(other.m_meshSurfelsAsPatches)
{
    other.m_currentFrame.copyTo(m_currentFrame);
}

RGBDModeler::~RGBDModeler() = default;

void RGBDModeler::reset()
{
    m_mesh.clear();
}

Pose3D colorPoseFromDepthPose(const RGBDImage& frame, const Pose3D& depthPose)
{
    Pose3D pose = depthPose;
    const RGBDImageInfo& info = frame.info();
    if (info.calibration)
        pose.setFromOpencvCamera(info.rgbIntrinsics(), info.calibration->R, info.calibration->T);
    return pose;
}

Pose3D cameraToWorldRotation(const Pose3D& pose)
{
    Pose3D rotation;
    // Only the upper-left 3x3 block is kept, with a zero translation, so that directions are
    // turned but not shifted; clone gives the block its own continuous storage.
    const cv::Mat linear = pose.cameraTransformMatDouble()(cv::Rect(0, 0, 3, 3)).clone();
    rotation.applyTransformBefore(cv::Vec3f(0, 0, 0), linear);
    rotation.invert();
    return rotation;
}

// Appends every masked pixel of the frame as a coloured point with its world normal. Pixels whose
// point projects outside the colour image are skipped.
bool RGBDModeler::addNewView(const RGBDImage& frame, const Pose3D& depthPose)
{
    const cv::Mat& depth = frame.depth();
    const cv::Mat& mask = frame.depthMask();
    const cv::Mat& color = frame.rgb();
    // An incomplete frame adds nothing yet counts as success; false is kept for missing
    // calibration.
    if (depth.empty() || mask.empty() || color.empty())
        return true;
    if (!frame.calibration()) {
        ntk_log_warning("RGBDModeler::addNewView: the frame has no calibration, skipped.");
        return false;
    }

    const Pose3D colorPose = colorPoseFromDepthPose(frame, depthPose);
    const Pose3D rotation = cameraToWorldRotation(depthPose);
    const bool hasNormals = !frame.normal().empty();

    for (int row = 0; row < depth.rows; ++row) {
        const float* depthRow = depth.ptr<float>(row);
        const uchar* maskRow = mask.ptr<uchar>(row);
        for (int col = 0; col < depth.cols; ++col) {
            if (!maskRow[col])
                continue;
            const cv::Point3f point = depthPose.unprojectFromImage(
                cv::Point2f(float(col), float(row)), double(depthRow[col] + m_depthOffset));
            // Colour comes from another camera, so the depth pixel's row and column cannot index
            // the colour image; the world point is projected there instead.
            const cv::Point3f projected = colorPose.projectToImage(point);
            // Truncation toward zero keeps (-1, size) on each axis; NaN fails the test.
            if (!(projected.x > -1.0f && projected.x < float(color.cols) && projected.y > -1.0f
                  && projected.y < float(color.rows)))
                continue;
            // In an image 640 pixels wide, -0.4 becomes column 0 and 639.7 becomes column 639.
            const int x = int(projected.x);
            const int y = int(projected.y);

            const cv::Vec3f cameraNormal =
                hasNormals ? frame.normal().at<cv::Vec3f>(row, col) : cv::Vec3f(0, 0, 1);
            cv::Point3f normal = rotation.transformToCamera(
                cv::Point3f(cameraNormal[0], cameraNormal[1], cameraNormal[2]));
            // A zero-length normal is stored as it is, since scaling it would divide by zero.
            const float length = std::sqrt(normal.dot(normal));
            if (length > 0)
                normal *= 1.0f / length;

            const cv::Vec3b bgr = color.at<cv::Vec3b>(y, x);
            // The three arrays are parallel: entry i of each describes the same point, so they
            // must grow together.
            m_mesh.vertices.push_back(point);
            m_mesh.colors.push_back(cv::Vec3b(bgr[2], bgr[1], bgr[0]));
            m_mesh.normals.push_back(normal);
        }
    }
    return true;
}

bool DummyRGBDModeler::addNewView(const RGBDImage&, const Pose3D&)
{
    if (m_delayMsecs > 0)
        sleepMsecs(m_delayMsecs);
    return true;
}

} // namespace ntk
