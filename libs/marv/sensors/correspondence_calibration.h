#pragma once

// Helpers shared by the grabbers that build their calibration from the sensor's own coordinate
// mapping: sampled correspondences between 3-D points, colour pixels and depth pixels, and the
// OpenCV fits run on them.

#include <opencv2/core/types.hpp>

#include <vector>

namespace cv {
class Mat;
}

namespace ntk {

class RGBDCalibration;

// Correspondences in groups (one group = one "view" for the OpenCV calibration).
struct CorrespondenceGroups
{
    std::vector<std::vector<cv::Point3f>> objectPoints; // metres, camera convention (y down)
    std::vector<std::vector<cv::Point2f>> colorPoints;  // colour pixels
    std::vector<std::vector<cv::Point2f>> depthPoints;  // depth pixels (column, row)

    void startGroup();
    void add(const cv::Point3f& object, const cv::Point2f& color, const cv::Point2f& depth);
    int count() const;
    // Drops the groups too small for a camera fit.
    void dropSmallGroups(int minimumSize);
};

// 3 x 3 camera matrix of doubles.
cv::Mat pinholeMatrix(double fx, double fy, double cx, double cy);

// Zero distortion (1 x 5), identity R, zero T, zero-distortion flags set.
void resetExtrinsicsAndDistortion(RGBDCalibration& calibration);

// Refines calibration.rgb_intrinsics from the correspondences (focal length only: aspect ratio and
// principal point fixed, no tangential distortion) and then zeroes the distortion again. False,
// with the calibration untouched, when there is nothing to fit or OpenCV refuses the points.
bool fitColorIntrinsics(const CorrespondenceGroups& groups, RGBDCalibration& calibration);

// Depth-to-colour transform from a stereo fit (colour camera first, depth camera second) with both
// intrinsics fixed; writes R and T so that a depth-camera point p is R · p + T in the colour
// camera. False,
// leaving them, when OpenCV refuses the points.
bool fitStereoExtrinsics(const CorrespondenceGroups& groups, RGBDCalibration& calibration);

// Creates both poses when missing and rebuilds them from the matrices.
void rebuildPoses(RGBDCalibration& calibration);

} // namespace ntk
