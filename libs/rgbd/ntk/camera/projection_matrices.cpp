/*
 * Copies a pose's projection matrix and its inverse from OpenCV's row-by-row storage into plain
 * float arrays.
 */
#include "projection_matrices.h"

#include <ntk/geometry/pose_3d.h>

#include <opencv2/core.hpp>

namespace ntk {

namespace {
// Needs a 4x4 CV_32F matrix; element (1, 2) lands in out[9].
void storeColumnMajor(const cv::Mat& m, float* out)
{
    for (int c = 0; c < 4; ++c)
        for (int r = 0; r < 4; ++r)
            out[c * 4 + r] = m.at<float>(r, c);
}
} // namespace

ColumnMajorProjection projectionMatricesColumnMajor(const Pose3D& pose)
{
    ColumnMajorProjection result;
    storeColumnMajor(pose.invProjectionMatFloat(), result.unprojection);
    storeColumnMajor(pose.projectionMatFloat(), result.projection);
    return result;
}

} // namespace ntk
