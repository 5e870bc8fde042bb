/*
 * Adapts a RANSAC pose solve to OpenCV: the correspondences are narrowed to float, the camera
 * matrix and distortion are built from the intrinsics, and the pose is inverted on the way in and
 * again on the way out. The inversion is needed because the caller's pose is the camera in the
 * points' frame, while OpenCV's rvec and tvec take points into the camera frame.
 */
#include "tracking/dense/registration/PnpRansac.h"

#include "base/geometry/PoseHelpers.h"

#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>

namespace {

constexpr int kMinimumCorrespondences = 4;

} // namespace

bool solvePnpRansacPose(const PnpRansacSettings& settings, const KV::Intrinsics& in,
                        const std::vector<std::array<double, 3>>& points,
                        const std::vector<std::array<double, 2>>& pixels,
                        std::vector<int32_t>& inliers, Pose3d& pose)
{
    inliers.clear();
    if (points.size() != pixels.size() || points.size() < size_t(kMinimumCorrespondences))
        return false;
    std::vector<cv::Point3f> objectPoints;
    std::vector<cv::Point2f> imagePoints;
    objectPoints.reserve(points.size());
    imagePoints.reserve(pixels.size());
    for (size_t i = 0; i < points.size(); ++i) {
        objectPoints.emplace_back(float(points[i][0]), float(points[i][1]), float(points[i][2]));
        imagePoints.emplace_back(float(pixels[i][0]), float(pixels[i][1]));
    }
    const cv::Matx33d camera(in.fx, 0.0, in.cx, 0.0, in.fy, in.cy, 0.0, 0.0, 1.0);
    cv::Mat distortion;
    // OpenCV's order is k1, k2, p1, p2, k3, with the tangential terms before k3; an empty matrix
    // means no distortion.
    if (!in.k1k2k3p1p2AreZero())
        distortion = (cv::Mat_<double>(1, 5) << in.k1, in.k2, in.p1, in.p2, in.k3);

    cv::Mat rvec = cv::Mat::zeros(3, 1, CV_64F), tvec = cv::Mat::zeros(3, 1, CV_64F);
    const bool guess = !pose.hasNaN();
    if (guess) {
        // A copy is orthonormalized because the transpose below is the inverse only for a true
        // rotation.
        Pose3d start = pose;
        orthonormalizeRotation3dInPlace(start.m);
        cv::Matx33d r;
        for (int row = 0; row < 3; ++row)
            for (int column = 0; column < 3; ++column)
                r(row, column) = start.r(row, column);
        const cv::Matx33d rt = r.t();
        cv::Rodrigues(rt, rvec);
        // Inverse of a rigid pose: Rᵀ and -Rᵀt. An unrotated camera at (0, 0, -2) gives tvec (0,
        // 0, 2).
        const cv::Vec3d t = -(rt * cv::Vec3d(start.m[9], start.m[10], start.m[11]));
        tvec = (cv::Mat_<double>(3, 1) << t[0], t[1], t[2]);
    }
    std::vector<int> found;
    cv::solvePnPRansac(objectPoints, imagePoints, camera, distortion, rvec, tvec, guess,
                       settings.iterations, settings.reprojectionError, settings.confidence,
                       found, cv::SOLVEPNP_EPNP);
    inliers.assign(found.begin(), found.end());

    cv::Matx33d r;
    cv::Rodrigues(rvec, r);
    const cv::Matx33d rt = r.t();
    // The same inversion turns OpenCV's result back into the camera's position.
    const cv::Vec3d t = -(rt * cv::Vec3d(tvec.at<double>(0), tvec.at<double>(1), tvec.at<double>(2)));
    for (int row = 0; row < 3; ++row)
        for (int column = 0; column < 3; ++column)
            pose.r(row, column) = rt(row, column);
    pose.m[9] = t[0];
    pose.m[10] = t[1];
    pose.m[11] = t[2];
    return true;
}
