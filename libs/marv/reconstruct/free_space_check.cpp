/*
 * Reprojects the source points into the reference image with the corrected pose and marks those
 * that lie in front of the model point at the pixel they hit. Bands of rows fill the marks and
 * count the hits. The marks are then eroded, and the survivors are divided by the count of all
 * hits.
 */
#include "free_space_check.h"

#include <marv/reconstruct/parallel_work.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <Eigen/Core>
#include <Eigen/LU>

#include <algorithm>
#include <cmath>
#include <vector>

namespace marv {

namespace {

// Frame depths below this are not measurements (downsampled holes keep a tiny positive depth).
constexpr float kMinDepth = 0.1f;
// Rows of the checked level per work item of the pool.
constexpr int kFreeSpaceBandRows = 16;

Eigen::Matrix4d transformOf(const ntk::Pose3D& pose)
{
    return Eigen::Map<const Eigen::Matrix4d>(pose.matrixViews().cameraTransform);
}

} // namespace

double freeSpaceViolationShare(const IcpPyramid& reference, const IcpPyramid& source,
                               const ntk::Pose3D& predicted, const ntk::Pose3D& corrected,
                               const FreeSpaceCheck& check, vortk::WorkerThreadPool* pool)
{
    // Only the arrays read below limit the level; reference.depths is left out because
    // buildReferencePyramid empties it.
    const int levels = int(std::min({reference.points.size(), source.points.size(),
                                     source.normals.size(), source.depths.size()}));
    if (levels == 0)
        return 0.0;
    int level = 0;
    // With the default limit of 320, a 640-wide level 0 is passed over for a 320-wide level 1; if
    // no level is narrow enough, the coarsest is used.
    while (level + 1 < levels && source.points[size_t(level)].cols > check.maxWidth)
        ++level;
    const cv::Mat& points = source.points[size_t(level)];
    const cv::Mat& normals = source.normals[size_t(level)];
    const cv::Mat& depths = source.depths[size_t(level)];
    const cv::Mat& model = reference.points[size_t(level)];
    if (points.empty() || model.empty())
        return 0.0;

    // The intrinsics are halved once per level so that projected pixels match the model image of
    // the chosen level.
    ntk::Pose3D referenceCamera = reference.pose;
    for (int l = 0; l < level; ++l)
        referenceCamera.shrinkIntrinsics(2);
    const Eigen::Matrix4d projection =
        Eigen::Map<const Eigen::Matrix4d>(referenceCamera.matrixViews().projection);
    // Source points are world points of the predicted pose: back to the camera, out to the world
    // with the corrected pose, then into the reference image (the projection's third row is the
    // depth along the view).
    const Eigen::Matrix4d toReference =
        projection * transformOf(corrected).inverse() * transformOf(predicted);
    const Eigen::RowVector4d depthRow = projection.row(2);

    cv::Mat inFront(points.size(), CV_8UC1, cv::Scalar(0));
    const int bands = (points.rows + kFreeSpaceBandRows - 1) / kFreeSpaceBandRows;
    std::vector<int> onModelInBand(size_t(bands), 0);
    parallelForEachUnlessBusy(pool, 0, bands, [&](int band) {
        int count = 0;
        const int rowEnd = std::min(points.rows, (band + 1) * kFreeSpaceBandRows);
        for (int r = band * kFreeSpaceBandRows; r < rowEnd; ++r) {
            const cv::Vec3f* p = points.ptr<cv::Vec3f>(r);
            const cv::Vec3f* n = normals.ptr<cv::Vec3f>(r);
            const float* d = depths.ptr<float>(r);
            uint8_t* out = inFront.ptr<uint8_t>(r);
            for (int c = 0; c < points.cols; ++c) {
                // The negated comparison also skips a NaN depth.
                if (!(d[c] > kMinDepth) || std::isnan(p[c][0]) || std::isnan(n[c][0]))
                    continue;
                const Eigen::Vector4d h = toReference * Eigen::Vector4d(p[c][0], p[c][1], p[c][2], 1.0);
                if (!(h.z() > 0))
                    continue;
                // Adding 0.5 before truncation picks the nearest pixel. The range test has to come
                // before the cast, since int(-0.3) is 0 and would pass as a valid column.
                const double u = h.x() / h.z() + 0.5, v = h.y() / h.z() + 0.5;
                if (!(u >= 0 && u < model.cols && v >= 0 && v < model.rows))
                    continue;
                const cv::Vec3f& q = model.at<cv::Vec3f>(int(v), int(u));
                if (std::isnan(q[0]))
                    continue;
                ++count;
                // Both depths run along the reference view: with a margin of 0.05, a model point
                // at 2.00 marks a frame point at 1.90 but not one at 1.97.
                const double modelDepth = depthRow.dot(Eigen::Vector4d(q[0], q[1], q[2], 1.0));
                if (modelDepth - h.z() > double(check.margin))
                    out[c] = 1;
            }
        }
        // Each band writes only its own slot and its own rows of inFront, so the workers need no
        // lock.
        onModelInBand[size_t(band)] = count;
    });
    int onModel = 0;
    for (int count : onModelInBand)
        onModel += count;
    if (onModel == 0)
        return 0.0;
    cv::Mat patches = inFront;
    if (check.patchRadius > 0) {
        const int side = 2 * check.patchRadius + 1;
        // Radius 3 gives a 7 x 7 window, so a 9 x 9 block of marks shrinks to 3 x 3. Pixels
        // outside the image count as unmarked, which also drops marks within 3 pixels of the
        // border.
        cv::erode(inFront, patches, cv::Mat::ones(side, side, CV_8UC1), cv::Point(-1, -1), 1,
                  cv::BORDER_CONSTANT, cv::Scalar(0));
    }
    return double(cv::countNonZero(patches)) / double(onModel);
}

} // namespace marv
